/*
 * Sends messages kept in a local database again and deletes them according to the answer. A
 * request on the ClearOffline channel wakes serve, which runs Clean; Clean opens the database and
 * calls deliver until no rows are left or a stop is reported. Depending on the configured batch
 * size, deliver passes the rows one by one to sendMessage or together to sendBatch. Both use the
 * status and the codes in the reply to choose between deleting a row, keeping it and ending the
 * pass. The table must exist before the loop runs, so Init and Serve create it first, and
 * unreadable_ carries a count from one pass to the next.
 */
#include "hostwarden/offline/offline.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/message.h"
#include "keelkit/plugin/protocol/http/http.h"

namespace hostwarden::offline {

namespace sq = keelkit::sqlite;
namespace protocol = keelkit::protocol;
using keelkit::Error;
using keelkit::Errorf;
using keelkit::Result;

namespace {

constexpr const char* kErrOfflineMessage = "ErrOfflineMessage";

// Either sign is enough: the header, or the two bytes that open every gzip stream. JSON text
// cannot begin with 0x1f, so a plain reply is not mistaken for a packed one.
bool LooksGzipped(const keelkit::http::Response& reply) {
    const std::string enc = reply.Header.Get("Content-Encoding");
    if (enc.find("gzip") != std::string::npos) return true;
    return reply.Body.size() >= 2 && static_cast<unsigned char>(reply.Body[0]) == 0x1f &&
           static_cast<unsigned char>(reply.Body[1]) == 0x8b;
}

// Unpacks one or more gzip members, at most `limit` bytes.
Result<std::string> Gunzip(const std::string& in, std::size_t limit) {
    z_stream zs{};
    // 15 is the largest window zlib knows, and adding 32 makes it detect a gzip or zlib header by
    // itself.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) {
        return {{}, keelkit::exception::New("gzip: cannot start the reader")};
    }
    std::string out;
    char buf[16384];
    // zlib declares its input pointer without const but does not write through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        // avail_out is the room left over, so the difference is what this round produced: 16000
        // left of 16384 means 384 new bytes.
        out.append(buf, sizeof buf - zs.avail_out);
        // Tested after each chunk, so a small reply that unpacks to a huge one is given up at most
        // one buffer past the limit.
        if (out.size() > limit) {
            inflateEnd(&zs);
            return {{}, Errorf("gzip: reply unpacks to more than %d bytes", limit)};
        }
        // Input used up with room left in the buffer means that no more output can come. A full
        // buffer may still have output waiting, so then the loop goes round again.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated
    }
    inflateEnd(&zs);
    // A truncated stream leaves the loop with Z_OK, so anything but the end marker counts as
    // damage and the partial text is dropped.
    if (rc != Z_STREAM_END)
        return {{}, keelkit::exception::New("gzip: damaged or truncated reply")};
    return {std::move(out), nullptr};
}

// The pointers borrow from rows, which must neither change size nor go away while they are in use.
std::vector<const model::AgentMessage*> Pointers(const std::vector<model::AgentMessage>& rows) {
    std::vector<const model::AgentMessage*> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(&row);
    return out;
}

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

// Reads the reply to a batch as a map from message hash to code. An error comes with an empty map,
// which sendBatch relies on when it tests the map before the error.
Result<BatchStatus> ParseBatchStatus(const keelkit::http::Response& reply) {
    std::string body = reply.Body;
    if (body.empty()) return {};  // the empty object: nothing named
    if (LooksGzipped(reply)) {
        auto plain = Gunzip(body, kMaxBatchReplyBytes);
        if (plain.err) return {{}, plain.err};
        body = std::move(plain.value);
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, which is tested next.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return {{}, keelkit::exception::New("batch status: the reply is not a JSON object")};
    }
    BatchStatus status;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // A value that is not a string is left out, so its message looks to the caller as if the
        // reply had not named it.
        if (it.value().is_string()) status[it.key()] = it.value().get<std::string>();
    }
    return {std::move(status), nullptr};
}

// True means keep the row for another attempt, false means it may be deleted. Codes are matched as
// parts of the text, except for ErrNoError, which must be equal. An empty or unknown code is not
// recoverable.
bool isErrorRecoverable(const std::string& code, const std::string& data, const std::string& txn) {
    auto& log = keelkit::logger::Get();
    if (code == "ErrNoError") return false;
    if (Contains(code, "ErrCircuitOpen") || Contains(code, "ErrMaxConcurrency") ||
        Contains(code, "ErrTimeout")) {
        log.Error(txn, kErrOfflineMessage, "Recoverable error %s, Do not delete offline message",
                  code);
        return true;
    }
    // The answer claims a blank message, so the stored bytes are parsed to see whether they hold a
    // body. With a body the claim does not fit the row, and another try may succeed; without one,
    // or when the bytes cannot be parsed, the row is let go.
    if (Contains(code, "ErrBlankMessageRecieved")) {
        auto msg = protocol::http::ReadResponse(protocol::NewBody(data));
        bool hasBody = false;
        if (!msg.err && msg.value.Body) {
            auto all = protocol::ReadAll(*msg.value.Body);
            hasBody = !all.err && !all.value.empty();
        }
        if (hasBody) {
            log.Error(txn, kErrOfflineMessage,
                      "isErrorRecoverable: Recoverable error %s, Do not delete offline message",
                      code);
            return true;
        }
        log.Error(txn, kErrOfflineMessage, "Unrecoverable error %s, Delete offline message", code);
        return false;
    }
    if (Contains(code, "ErrAgentMappingNotFound")) {
        log.Debug(txn, "Recoverable error %s, Do not delete offline message", code);
        return true;
    }
    return false;
}

Cleaner::Cleaner(std::shared_ptr<model::CommunicatorService> comm, std::string dbPath)
    : comm_(std::move(comm)), dbPath_(std::move(dbPath)), log_(keelkit::logger::Get()) {}

// The loop made by Init runs a function that holds this, so it is stopped before the members go.
Cleaner::~Cleaner() { Stop(); }

std::unique_ptr<Cleaner> GetCleaner(std::shared_ptr<model::CommunicatorService> comm) {
    std::string path = conf::Get()->CoreConfig()->OtherFileLocation.OfflineMessageDBName;
    // The fallback is relative, so it depends on the working folder of the process.
    if (path.empty()) path = "../db/agent_db.db";
    return std::make_unique<Cleaner>(std::move(comm), std::move(path));
}

// Opens a connection of its own and closes it whatever happened. A failed close is only logged;
// the returned error is that of opening the database or creating the table.
Error Cleaner::createTable() {
    sq::Service db(sq::Config{dbPath_, sq::Journal::WriteAhead});
    Error err = db.Init();
    if (!err) err = db.CreateTable<model::AgentMessage>();
    if (Error cerr = db.Close()) {
        log_.Error({}, "DBConnectionClosed", "Failed to close connection for %s storage; %+v",
                   dbPath_, cerr);
    }
    return err;
}

Error Cleaner::prepare() {
    if (Error err = createTable()) {
        return Errorf("Failed to Created Table AgentMessage, Error: %+v", err);
    }
    return nullptr;
}

// Runs the service on a loop of its own and returns once that is started. Serve does the same work
// inside the caller's loop and returns only when that loop is stopping.
Error Cleaner::Init(const std::string& transactionID) {
    if (Error err = prepare()) return err;
    (void)transactionID;
    loop_ = std::make_unique<model::Loop>("OfflineBacklogSender",
                                          [this](model::Loop& loop) { serve(loop); });
    // Set before Start, so that no stop can come too early to interrupt a delay. The callback
    // holds a copy of sleeper_ and not this.
    loop_->OnStop([sleeper = sleeper_] { sleeper->Interrupt(); });
    loop_->Start();
    return nullptr;
}

Error Cleaner::Serve(model::Loop& loop, const std::string& transactionID) {
    if (Error err = prepare()) return err;
    (void)transactionID;
    loop.OnStop([sleeper = sleeper_] { sleeper->Interrupt(); });
    serve(loop);
    return nullptr;
}

// The delay between sends is interrupted first, so the loop need not sit it out. loop_ is null
// before Init and when the caller's loop is used through Serve.
void Cleaner::Stop() {
    sleeper_->Interrupt();
    if (loop_) loop_->Stop();
}

void Cleaner::serve(model::Loop& loop) {
    while (!loop.Stopping()) {
        // The channel is process-wide and never closed: wait in short steps
        // so that a stop is seen promptly.
        auto request = model::ClearOffline.ReceiveFor(std::chrono::milliseconds(200));
        if (!request) continue;
        auto txn = model::NewTransactionID();
        // Without a fresh id the pass is logged under the main one rather than skipped.
        const std::string id = txn.err ? model::MainTransactionID.Get() : txn.value;
        try {
            Error err = Clean(*request, id);
            // Being offline is an expected end of a pass and is not logged here; the rows wait for
            // the next request.
            if (err && !err.Contains("AgentOffline")) {
                log_.Error(id, kErrOfflineMessage, "Unable to clear offline messages. Error: %+v",
                           err);
            }
        } catch (const std::exception& e) {
            log_.Error(id, "ErrFailedToProcess", "Init: crashed with : %v error and trace is : %s",
                       e.what(), "");
            // An exception ends this pass but not the loop. The table is created again before the
            // next request, in case its absence was the cause.
            if (Error again = createTable()) {
                log_.Error(id, kErrOfflineMessage,
                           "Failed to Created Table AgentMessage, Error: %+v", again);
            }
        }
    }
}

Error Cleaner::Clean(const model::CleanerSettings& settings, const std::string& txn) {
    sq::Service db(sq::Config{dbPath_, sq::Journal::WriteAhead});
    if (Error err = db.Init()) return err;
    auto st = conf::Get()->CoreStaticConfig();
    // The request's own rate comes first, then the configured delay, then 5 seconds; only a zero
    // moves on to the next.
    int seconds = settings.ClearanceRateInSeconds;
    if (seconds == 0) seconds = st->OfflineMessagePostDelayInSeconds;
    if (seconds == 0) seconds = 5;
    const auto delay = keelkit::platform::Scaled(std::chrono::seconds(seconds));
    Error result;
    for (;;) {
        Outcome o = deliver(db, delay, txn);
        // Done and Stop both end the pass. Done carries no error, while Stop may come without one,
        // as when a delay was interrupted.
        if (o.next != Next::Continue) {
            result = o.err;
            break;
        }
    }
    // Reached from both ways out of the loop; a failed close is logged and does not replace the
    // result of the pass.
    if (Error cerr = db.Close()) {
        log_.Error(txn, "DBConnectionClosed", "Failed to close connection for %s storage; %+v",
                   dbPath_, cerr);
    }
    return result;
}

// Handles one round of rows. A batch size of 20 reads 20 rows and sends them as one message after
// one delay; a size of 1 reads 5 rows and sends each by itself after its own delay. Rows that were
// kept are still in the table and can be read again in a later round.
Cleaner::Outcome Cleaner::deliver(sq::Service& db, std::chrono::milliseconds delay,
                                  const std::string& txn) {
    int size = conf::Get()->CoreStaticConfig()->AgentBatchSize;
    if (size == 0) size = 5;
    const int limit = size == 1 ? 5 : size;
    std::vector<model::AgentMessage> rows;
    if (Error err = db.GetWhereOrderByWithMultipleArgs(limit > 0 ? limit : 0, "\"id\"", rows, "")) {
        log_.Error(txn, kErrOfflineMessage,
                   "BatchDeliver: Error clearing Offline Message from backlog, Error- %+v", err);
        return {Next::Stop, err};
    }
    if (rows.empty()) return {Next::Done, nullptr};
    if (size == 1) {
        for (const auto& row : rows) {
            // Sleep returns false when it was interrupted; the unsent rows stay in the table.
            if (!sleeper_->Sleep(delay)) return {Next::Stop, nullptr};
            Outcome o = sendMessage(db, row, txn);
            if (o.next == Next::Stop) return o;
        }
        return {};
    }
    if (!sleeper_->Sleep(delay)) return {Next::Stop, nullptr};
    log_.Debug(txn, "BatchDeliver: Starting offline message delivery");
    Outcome o = sendBatch(db, rows, txn);
    if (o.next == Next::Stop) return o;
    return {};
}

// A failed delete is logged and not reported to the caller, so the row remains and may be sent
// again. The text in where opens the log line and tells which decision led here.
void Cleaner::remove(sq::Service& db, const model::AgentMessage& row, const char* where,
                     const std::string& txn) {
    if (Error err = db.Delete(row)) {
        log_.Error(txn, kErrOfflineMessage, "%sFailed to delete offline message. Path %s. Error %v",
                   where, row.Path, err);
    }
}

void Cleaner::removeAll(sq::Service& db, const std::vector<const model::AgentMessage*>& rows,
                        const char* where, const std::string& txn) {
    if (rows.empty()) return;
    // One commit (one wait for the disk) for the whole batch; should it fail,
    // row by row, so that one bad row keeps no other.
    Error err = db.Transaction([&](sq::Tx& tx) -> Error {
        for (const auto* row : rows) {
            if (Error e = tx.Delete(*row)) return e;
        }
        return nullptr;
    });
    if (!err) return;
    for (const auto* row : rows) remove(db, *row, where, txn);
}

Cleaner::Outcome Cleaner::sendMessage(sq::Service& db, const model::AgentMessage& row,
                                      const std::string& txn) {
    auto msg = protocol::http::ClientHTTPFactory().GetResponseSerializer()->Deserialize(
        protocol::NewBody(row.Data.bytes));
    // Stored bytes that cannot be read now would not be readable next time either, so the row is
    // deleted instead of holding up those behind it.
    if (msg.err) {
        log_.Error(txn, kErrOfflineMessage,
                   "sendMessage: Error deserializing this offline message, skipping this message "
                   ",Error - (%v)",
                   msg.err);
        remove(db, row, "", txn);
        return {};
    }
    auto& m = msg.value;
    // Blanked only where it is present; a message without this header does not gain one.
    if (m.Headers.count(model::header::kPluginPersistData)) {
        m.Headers.SetKeyValues(model::header::kPluginPersistData, {""});
    }
    m.Headers.SetKeyValue(model::header::kPluginForceSend, "false");
    m.Headers.SetKeyValue(model::header::kBatchSend, "false");
    if (m.TransactionID.empty()) m.TransactionID = m.Headers.GetKeyValue("X-Request-Id");
    log_.Debug(txn, "sendMessage: Clearing Offline Message Backlog");
    auto res = comm_->SendMessage(m);
    // This one error still comes with a response whose status can be used, so it must not be
    // treated as a failed send.
    const bool unreadable = res.err && res.value && res.err.Contains("ErrResponseBody");
    if (res.err && !unreadable) {
        log_.Error(txn, kErrOfflineMessage,
                   "Attempt to clear offline messages failed. Error: %+v, Header %s, response : "
                   "+%v, ",
                   res.err, model::HeadersText(m.Headers), res.value ? res.value->StatusCode : 0);
        // The send itself failed, so the row is kept and the pass ends rather than trying the rows
        // after it.
        return {Next::Stop, res.err};
    }
    if (!res.value) return {};
    // The message was put aside offline again instead of delivered, so going on would be of no use
    // and the row stays.
    if (model::IsOfflinePersisted(res.value)) return {Next::Stop, nullptr};
    std::string code;
    if (unreadable) {
        // The cloud answered, but more than can be read: the status decides.
        log_.Error(txn, kErrOfflineMessage, "Failed to receive status. Error %v", res.err);
    } else if (!res.value->Body.empty()) {
        // The body should be one JSON string, such as "ErrTimeout" in quotes. Anything else leaves
        // the code empty, and the status decides first in either case.
        auto word = nlohmann::json::parse(res.value->Body, nullptr, false);
        if (word.is_string()) {
            code = word.get<std::string>();
        } else {
            log_.Error(txn, kErrOfflineMessage, "Failed to receive status. Error %v",
                       "the reply is not a JSON text");
        }
    }
    const int status = res.value->StatusCode;
    // The order matters: a server error keeps the row and ends the pass whatever the code says,
    // and a client error or success deletes it. The code counts only for a status found in none of
    // the three sets.
    if (model::ServerErrors.count(status)) return {Next::Stop, Errorf("ServerError: %d", status)};
    if (model::ClientErrors.count(status) || model::SuccessStatuses.count(status)) {
        remove(db, row, "deleteDataFromMessageQueue: ", txn);
        return {};
    }
    if (!isErrorRecoverable(code, row.Data.bytes, txn)) {
        remove(db, row, "checkErrorIsRecoverable: ", txn);
    }
    return {};
}

Cleaner::Outcome Cleaner::sendBatch(sq::Service& db, const std::vector<model::AgentMessage>& rows,
                                    const std::string&) {
    // A batch gets an id of its own, used in its header and its log lines; the caller's id is not
    // used.
    auto id = model::NewTransactionID();
    const std::string txn = id.err ? std::string("batchID") : id.value;
    std::string body;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The separator goes between rows only, so three rows have two.
        if (i) body += kBatchSeparator;
        body += rows[i].Data.bytes;
    }
    auto msg = protocol::NewResponse();
    msg.TransactionID = txn;
    msg.Headers.SetKeyValue("X-Request-Id", txn);
    msg.Headers.SetKeyValue(model::header::kPluginBrokerPath, "/batch");
    msg.Headers.SetKeyValue(model::header::kPluginForceSend, "false");
    msg.Headers.SetKeyValue("Accept-Encoding", "GZIP");
    msg.Body = protocol::NewBody(std::move(body));

    auto res = comm_->SendMessage(msg);
    if (res.err && res.value && res.err.Contains("ErrResponseBody")) {
        // The cloud answered, but more than can be read.
        log_.Error(txn, kErrOfflineMessage, "Failed to receive batch status. Error %v", res.err);
        // Without a readable reply the rows cannot be judged one by one, so they share a single
        // decision.
        return unreadableBatchReply(db, rows, res.value->StatusCode, res.err, txn);
    }
    if (res.err) {
        log_.Debug(txn,
                   "Attempt to clear offline messages failed. Error: %+v, Header %s, response : "
                   "+%v, ",
                   res.err, model::HeadersText(msg.Headers), res.value ? res.value->StatusCode : 0);
        return {Next::Stop, res.err};
    }
    if (!res.value) return {};
    if (model::IsOfflinePersisted(res.value)) return {Next::Stop, nullptr};

    const int status = res.value->StatusCode;
    auto parsed = ParseBatchStatus(*res.value);
    if (parsed.err) {
        log_.Error(txn, kErrOfflineMessage, "Failed to receive batch status. Error %v", parsed.err);
    }
    const BatchStatus& codes = parsed.value;
    // Both status checks come before the parse error. An unreadable body with a server or client
    // error is thus settled by its status and does not count as an unreadable reply. If the reply
    // names messages, their codes are followed even with such a status.
    if (model::ServerErrors.count(status) && codes.empty()) {
        return {Next::Stop, Errorf("ServerError: %d", status)};
    }
    if (model::ClientErrors.count(status) && codes.empty()) {
        removeAll(db, Pointers(rows), "delete: ", txn);
        return {};
    }
    if (parsed.err) return unreadableBatchReply(db, rows, status, parsed.err, txn);
    // A readable reply ends the series, so only unreadable replies in a row add up.
    unreadable_ = {};
    std::vector<const model::AgentMessage*> done;
    for (const auto& row : rows) {
        // Suppose the rows are h1, h2 and h3 and the reply is
        // {"h1":"ErrTimeout","h2":"ErrNoError"}: h1 is kept, h2 is deleted, and so is h3, which
        // the reply leaves out. A row without a hash cannot be looked up and is deleted too. An
        // empty reply names no row, so here it deletes them all.
        auto it = row.UnixNanoTimeHash.empty() ? codes.end() : codes.find(row.UnixNanoTimeHash);
        if (!row.UnixNanoTimeHash.empty() && it == codes.end()) {
            log_.Debug(txn, "Message %s not processed by KVARD. delete.", row.UnixNanoTimeHash);
        }
        if (it != codes.end() && isErrorRecoverable(it->second, row.Data.bytes, txn)) continue;
        done.push_back(&row);
    }
    removeAll(db, done, "handle: ", txn);
    return {};
}

Cleaner::Outcome Cleaner::unreadableBatchReply(sq::Service& db,
                                               const std::vector<model::AgentMessage>& rows,
                                               int status, const Error& why,
                                               const std::string& txn) {
    // Nothing says what the cloud did with the rows: keep every one of them
    // and let a later request try again, a few times; then give them up, as
    // a cloud that never answers readably for them would hold the backlog
    // for good.
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.ID);
    // The count belongs to exactly this list of rows in this order; any other list starts again
    // from zero.
    if (ids != unreadable_.ids) unreadable_ = {ids, 0};
    // If the limit were 3, the first two replies would keep the rows and end the pass, and the
    // third would fall through to the deletion. Ending the pass spreads the attempts over separate
    // requests.
    if (++unreadable_.replies < kMaxUnreadableBatchReplies) {
        return {Next::Stop, Errorf("ServerError: %d (%v)", status, why)};
    }
    // The hashes go into the log because it is the last trace of these messages once they are
    // deleted.
    std::string hashes;
    for (const auto& row : rows) {
        if (!hashes.empty()) hashes += ",";
        hashes += row.UnixNanoTimeHash;
    }
    log_.Error(txn, kErrOfflineMessage,
               "Giving up %d offline messages after %d unreadable batch replies (status %d, "
               "last error %v). Messages: %s",
               static_cast<int>(rows.size()), unreadable_.replies, status, why, hashes);
    removeAll(db, Pointers(rows), "giveUp: ", txn);
    // Cleared so that the next batch starts with a full number of attempts.
    unreadable_ = {};
    return {};
}

}  // namespace hostwarden::offline
