// The mailbox message service: the road by which the cloud gives the agent
// work. The cloud announces messages in heartbeat replies; this service
// stores each notice, fetches the message, hands it to the handler of its
// type, marks it processed and acknowledges it, after which the cloud stops
// announcing it and the row is deleted.
//
//   auto srv = std::make_shared<mailbox::messagesrvimpl>(factory, host, passes);
//   srv->ProcessMessage(txn, body);      // the heartbeat, for each 200 reply
//
// ProcessMessage: "" or "null" (blanks around allowed) and "[]" are no work;
// a body that is not a JSON array of notices gives the reader's error
// ("JSONInvalidStream", "JSONFailedToDeserialize") and stores nothing. Else
// every notice is stored (a known id keeps its row) and a processing task
// starts, unless one started earlier is still waiting to begin its pass (it
// will read the new rows). The call does not wait for the task.
//
// The task first waits for the long-running plugins (at most three waits of
// 60 seconds, then it sets the flag itself), then runs one pass: it reads
// up to MailboxParallelThreads rows (processed ones too, in storing order)
// and handles them one after another; a row that another pass holds, or
// finished after this pass read its rows, is skipped. A notice without
// message id or URL is no message and is not stored. A failed store write is
// logged, never taken for done. The shut-down ends a task's wait without a
// pass (the rows wait for the next start). Handling one row:
//
//   row already processed        DELETE only
//   fetch (GET) answered         outcome for the row
//     500-508, 510, 511, 401     stays unprocessed, fetched again next pass
//     no answer (transport       stays unprocessed, fetched again next pass:
//       failure, offline)          a message is never given up unseen
//     404, empty or unreadable   given up: processed and acknowledged
//     a message                  routed by its type; processed; acknowledged
//   handler error or crash       processed and acknowledged (a crash also
//                                  sends an error record)
//   handler failed as the cloud  stays unprocessed, handled again next pass
//     could not be reached
//   type without a handler       error record "RegisteredHandlerNotAvailable";
//                                  processed and acknowledged
//   DELETE answered 200          row deleted
//   DELETE failed, other status  stays processed; the next pass sends only
//                                  the DELETE
//
// A message of subType "RestartService" is marked processed before it is
// routed (an agent that restarts inside its handler only acknowledges it
// afterwards). "MoveAgent" (type "SCHEDULE", path "/tovrel/tovrel/moveAgent")
// first writes its new site id into the legacy settings; when that fails it
// is not routed. A message's transactionID becomes the pass's transaction.
// The log line that shows a message masks its secrets (mask.h).
//
// Data safety: a row leaves the store only after the cloud answered its
// acknowledgement with 200; a kill at any point leaves it to the next start,
// which fetches (unprocessed) or only acknowledges (processed) it.
//
// Threads: ProcessMessage runs on the heartbeat's task; the storing of two
// replies' notices follows one another. Passes run on tasks of their own and
// may overlap (a slow handler holds only its own message); the in-progress
// guard (guard.h) gives each message to one pass at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostwarden/mailbox/guard.h"
#include "hostwarden/mailbox/router.h"
#include "hostwarden/mailbox/store.h"
#include "hostwarden/model/factory.h"
#include "hostwarden/model/host.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/model.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::mailbox {

inline constexpr char kErrGetMailboxMsg[] = "ErrGetMailboxMsg";
inline constexpr char kRestartService[] = "RestartService";
inline constexpr char kMoveAgentName[] = "MoveAgent";
inline constexpr char kMoveAgentType[] = "SCHEDULE";
inline constexpr char kMoveAgentPath[] = "/tovrel/tovrel/moveAgent";
inline constexpr char kPassTaskName[] = "GetPersistMailboxMessage";
// The acknowledgement's status code (body {"statusCode":7}).
inline constexpr std::int64_t kAcknowledgedStatusCode = 7;
// Rows one pass reads when the setting is below one.
inline constexpr int kDefaultRowsPerPass = 8;
// The wait for the long-running plugins: this many sessions of this length.
inline constexpr int kLRPWaitSessions = 3;
inline constexpr std::chrono::seconds kLRPWaitSession{60};

// What the mailbox needs of its siblings, filled by the composition root.
struct MailboxHost {
    model::CommonHost common;  // WithRecover runs each processing task
    // The new site id in a "MoveAgent" message text.
    std::function<keelkit::Result<std::string>(const std::string& message)> SiteIDFromMoveAgent;
    // Writes the site id into the legacy settings file and its backup.
    std::function<keelkit::Error(const std::string& siteID)> UpdateLegacySiteID;
};

// The processing tasks of a process: how many run, and whether one is still
// waiting to begin its pass.
class Passes {
  public:
    // True when a new task should start (none is waiting to begin); it
    // then counts as running and waiting.
    bool TryStart();
    // The task ended its wait and begins its pass.
    void Began();
    // The task ended.
    void Ended();
    // Waits until no task runs; false when `limit` passed first.
    bool WaitIdle(std::chrono::milliseconds limit);

  private:
    std::mutex m_;  // guards running_, waiting_
    std::condition_variable idle_;
    int running_ = 0;
    int waiting_ = 0;
};

class messagesrvimpl : public model::MessageSrv {
  public:
    messagesrvimpl(model::Factory& dep, MailboxHost host, std::shared_ptr<Passes> passes,
                   keelkit::logger::Log& log = keelkit::logger::Get());

    keelkit::Error ProcessMessage(const std::string& transactionID,
                                  const std::string& body) override;

    // One pass over the stored rows, on the calling task (no wait).
    void RunPass(model::Transaction& tx);
    // Handles one row (see the table above); its error is the row's result.
    keelkit::Error HandleRow(model::MailboxMessage row, model::Transaction& tx);

  private:
    void persistMailboxMessage(const std::vector<keelschema::agent::HeartbeatMessage>& notices,
                               model::Transaction& tx);
    void startPass(const model::Transaction& tx);
    bool checkLRPRuning(model::Transaction& tx);
    keelkit::Error processMailboxMessage(model::MailboxMessage& row, model::Transaction& tx);
    // Sets and saves IsProcessed; a failed save is logged and returned.
    keelkit::Error markProcessed(model::MailboxMessage& row, model::Transaction& tx);
    keelkit::Result<model::HTTPResponse> request(const model::MailboxMessage& row,
                                                 const std::string& method, model::Transaction& tx);
    keelkit::Error deleteMailboxMessage(const model::MailboxMessage& row, model::Transaction& tx);
    keelkit::Error handleMoveAgentMailbox(const keelschema::agent::MailboxMessage& msg,
                                          model::Transaction& tx);
    keelkit::Error processHandler(const keelschema::agent::MailboxMessage& msg,
                                  model::Transaction& tx);

    model::Factory& dep_;
    MailboxHost host_;
    std::shared_ptr<Passes> passes_;
    keelkit::logger::Log& log_;
    int rowsPerPass_;
};

// True when `err` says that the cloud could not be reached (the network is
// down, the agent is offline): the work is to be tried again, not given up.
bool CloudUnreachable(const keelkit::Error& err);

// A row for log lines: {MessageID:.. URL:.. TimeStampUTC:.. IsProcessed:.. Status:..}.
std::string RowText(const model::MailboxMessage& row);

// The notices of a heartbeat reply body; none for "", "null" (blanks
// around allowed) and "[]"; the JSON reader's error for anything but an
// array of notices.
keelkit::Result<std::vector<keelschema::agent::HeartbeatMessage>> ReadNotices(
    const std::string& body);

// A fetched message body; the JSON reader's error when it is not a message.
keelkit::Result<keelschema::agent::MailboxMessage> ReadMailboxMessage(const std::string& body);

}  // namespace hostwarden::mailbox
