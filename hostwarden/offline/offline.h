// The offline backlog sender: empties the offline store ("agent_messages")
// by posting the stored messages through the message service and deleting
// each row that the cloud accepted or refused for good.
//
//   offline::Cleaner cleaner(comm, "../db/agent_db.db");
//   cleaner.Init(txn);      // table made; serves model::ClearOffline on its loop
//   ...
//   cleaner.Stop();
//   cleaner.Serve(loop, txn);   // or: table made, serves on a loop the caller runs
//
// A pass (one per clearance request) reads the oldest rows and posts them:
// with AgentBatchSize 1 one by one (each re-sent as stored, its persist mark
// blanked and "Halvern-Plugin-Force-Send"/"Halvern-Batch-Send" "false"), else
// up to AgentBatchSize rows joined by "Me$@" into one gzip-compressed POST to
// "/batch". Before each post it waits the request's rate, else
// OfflineMessagePostDelayInSeconds, else 5 seconds (scaled for tests). The
// cloud's answer decides per row: accepted or refused for good -> deleted;
// recoverable code words (ErrCircuitOpen, ErrMaxConcurrency, ErrTimeout,
// ErrAgentMappingNotFound, ErrBlankMessageRecieved for a message with a body)
// -> kept and sent again; server errors, the state machine's refusal (offline,
// broker paused) or its canned 307 -> the pass ends and every row waits.
//
// Rows are deleted only after the cloud's answer (a batch's rows in one
// transaction), so a crash between a post and its deletes sends those rows
// again; none is lost. The store keeps a write-ahead log (one flush per
// commit). A batch reply that is gzip-encoded is decoded first; an empty body
// names no row (so an accepted batch goes). A reply to a batch that cannot be read (not a JSON
// object, too large) keeps every row and ends the pass (unless the cloud refused the batch with a
// client error); after kMaxUnreadableBatchReplies such replies in a row to the same rows, they are
// given up and named in an ERROR line.
//
// Thread-safety: one Cleaner serves one loop; Clean must not run twice at
// once on one Cleaner. The store's writer may insert meanwhile from any task.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostwarden/model/loop.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/state.h"
#include "hostwarden/model/transport.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/db/sqlite/sqlite.h"
#include "keelkit/exception/error.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::offline {

// The cloud's answer to a batch: message hash -> code word.
using BatchStatus = std::map<std::string, std::string>;

// The four bytes between two stored messages of a batch body.
inline constexpr std::string_view kBatchSeparator = "Me$@";
// Most bytes a gzip-encoded batch reply may unpack to.
inline constexpr std::size_t kMaxBatchReplyBytes = keelkit::http::MaxReplyBytes;
// Posts of one batch answered unreadably before its rows are given up.
inline constexpr int kMaxUnreadableBatchReplies = 3;

// Reads a batch reply: its body (unpacked when gzip-encoded) as a JSON object
// of texts; entries whose value is no text are skipped. An empty body is the
// empty object. An error (with what could be read) for a body that is not a
// JSON object or does not unpack (also beyond kMaxBatchReplyBytes).
keelkit::Result<BatchStatus> ParseBatchStatus(const keelkit::http::Response& reply);

// True when the code word asks to keep the row; `data` is the stored message.
bool isErrorRecoverable(const std::string& code, const std::string& data,
                        const std::string& transactionID);

class Cleaner {
  public:
    Cleaner(std::shared_ptr<model::CommunicatorService> comm, std::string dbPath);
    ~Cleaner();

    // Creates or completes the table, then serves clearance requests on a
    // loop of its own. Error: "Failed to Created Table AgentMessage, Error: %+v"
    // (nothing is served then).
    keelkit::Error Init(const std::string& transactionID);
    // Ends the loop (an ongoing wait ends at once) and joins it.
    void Stop();
    // What Init does, on a loop the caller already runs (the start-up's task
    // "ClearOfflineMessages"): creates or completes the table, then serves
    // clearance requests until `loop` stops. The table's error as Init's,
    // at once (nothing is served then). Not together with Init.
    keelkit::Error Serve(model::Loop& loop, const std::string& transactionID);

    // One pass for one request (what the loop runs).
    keelkit::Error Clean(const model::CleanerSettings& settings, const std::string& transactionID);

  private:
    enum class Next { Continue, Done, Stop };
    struct Outcome {
        Next next = Next::Continue;
        keelkit::Error err;
    };
    keelkit::Error createTable();
    // createTable with the error Init and Serve return.
    keelkit::Error prepare();
    void serve(model::Loop& loop);
    Outcome deliver(keelkit::sqlite::Service& db, std::chrono::milliseconds delay,
                    const std::string& txn);
    Outcome sendMessage(keelkit::sqlite::Service& db, const model::AgentMessage& row,
                        const std::string& txn);
    Outcome sendBatch(keelkit::sqlite::Service& db, const std::vector<model::AgentMessage>& rows,
                      const std::string& txn);
    void remove(keelkit::sqlite::Service& db, const model::AgentMessage& row, const char* where,
                const std::string& txn);
    // Deletes the rows in one transaction.
    void removeAll(keelkit::sqlite::Service& db,
                   const std::vector<const model::AgentMessage*>& rows, const char* where,
                   const std::string& txn);
    Outcome unreadableBatchReply(keelkit::sqlite::Service& db,
                                 const std::vector<model::AgentMessage>& rows, int status,
                                 const keelkit::Error& why, const std::string& txn);

    std::shared_ptr<model::CommunicatorService> comm_;
    std::string dbPath_;
    keelkit::logger::Log& log_;
    // The pause between posts. Shared with the stop action of the loop that
    // serves, which may run after this Cleaner is gone.
    std::shared_ptr<keelkit::platform::Sleeper> sleeper_ =
        std::make_shared<keelkit::platform::Sleeper>();
    std::unique_ptr<model::Loop> loop_;
    // The batch last answered unreadably, and how many times in a row.
    struct Unreadable {
        std::vector<std::int64_t> ids;
        int replies = 0;
    } unreadable_;
};

// A new Cleaner over the configured OfflineMessageDBName.
std::unique_ptr<Cleaner> GetCleaner(std::shared_ptr<model::CommunicatorService> comm);

}  // namespace hostwarden::offline
