/*
 * Writes messages marked persistent into an SQLite table and signals when enough have gathered to
 * be sent. Send filters, store repeats attempts and storeOnce does one attempt: it borrows a
 * connection, makes the table if needed, reads the body, then trims, numbers and inserts in a
 * single transaction. The row count travels back through rows, so Send can decide on a clearance.
 * Stores share the idle connections under poolMutex_, the tableReady_ flag and the process-wide
 * lastHash, which keeps hashes rising across handlers.
 */
#include "hostwarden/state/handle/offline/offline.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/message.h"
#include "keelkit/db/sqlite/sqlite.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/plugin/protocol/http/http.h"

namespace hostwarden::state::handle::offline {

namespace sq = keelkit::sqlite;
namespace protocol = keelkit::protocol;
using keelkit::Error;
using keelkit::Result;

namespace {

constexpr const char* kTable = "agent_messages";
// A single try waits this long for another writer before it counts as locked;
// the retry policy of the configuration does the long waiting.
constexpr std::chrono::milliseconds kBusyTimeout{1000};

// The last hash this process handed out; hashes of later stores are higher.
std::atomic<std::int64_t> lastHash{0};

// Picks the largest of the clock, the table's highest hash plus one and the last handed-out hash
// plus one. With now 100, tableMax 120 and lastHash 150 the floor is 121 and the result 151. A
// failed exchange reloads prev, so two threads cannot leave with the same number, and a clock set
// back cannot lower the sequence.
std::int64_t NextHash(std::int64_t now, std::int64_t tableMax) {
    std::int64_t floor = std::max(now, tableMax + 1);
    std::int64_t prev = lastHash.load();
    std::int64_t next = 0;
    do {
        next = std::max(floor, prev + 1);
    } while (!lastHash.compare_exchange_weak(prev, next));
    return next;
}

Error Refusal(std::string_view text) {
    return keelkit::exception::New(std::string(model::kErrOfflineHandler) + std::string(text));
}

// One integer column, used for the queries here that alias their result as value: the id span and
// the limited count as well as the newest hash.
struct MaxHash {
    std::int64_t Value = 0;
    static const sq::Table<MaxHash>& Schema() {
        static const auto table =
            sq::Table<MaxHash>::Named("max_hash").Column("Value", &MaxHash::Value);
        return table;
    }
};

std::mutex instanceMutex;  // guards instance
std::shared_ptr<Handler> instance;

}  // namespace

Handler::Handler(std::string dbPath) : dbPath_(std::move(dbPath)), log_(keelkit::logger::Get()) {}

Error Handler::Handle(const model::HTTPResponse&, model::IPCResponse& message) {
    return Send(message).err;
}

Result<model::HTTPResponse> Handler::Send(model::IPCResponse& message) {
    if (message.Headers.GetKeyValue(kHeaderPersist) != "true") {
        return {model::OfflinePersistedReply(), Refusal("AgentOffline")};
    }
    log_.Debug(message.TransactionID, "Adding Message in offline Storage for %s url",
               message.Headers.GetKeyValue(model::header::kCommunicationURI));
    std::int64_t rows = 0;
    if (Error err = store(message, rows)) {
        return {model::OfflinePersistedReply(), Refusal(err.Text())};
    }
    const int batch = conf::Get()->CoreStaticConfig()->AgentBatchSize;
    // A size of 1 switches the offer off, while 0 or less makes it after every store. A refused
    // TrySend loses nothing lasting: the next store that finds enough rows offers again.
    if (rows >= batch && batch != 1) {
        if (model::ClearOffline.TrySend(model::CleanerSettings{5, ""})) {
            log_.Debug(message.TransactionID, "Batch threshold reached. start offline clearance");
        }
    }
    return {model::OfflinePersistedReply(), nullptr};
}

Error Handler::store(model::IPCResponse& message, std::int64_t& rows) {
    auto st = conf::Get()->CoreStaticConfig();
    // A configured count of zero or less still gives one try.
    const int attempts = std::max(1, st->SQLiteDBRetryCount);
    Error err;
    for (int i = 0; i < attempts; ++i) {
        err = storeOnce(message, rows);
        if (err && !err.Contains("database is locked")) {
            // The failed connection is gone; the file may have been replaced
            // or removed under it: once more on a fresh connection, table
            // made again when missing.
            tableReady_.store(false);
            // This extra try does not count against attempts. If it meets a lock instead, the loop
            // goes on to wait as usual.
            err = storeOnce(message, rows);
        }
        if (!err || !err.Contains("database is locked")) return err;
        keelkit::platform::SleepScaled(std::chrono::seconds(st->SQLiteDBRetryWaitInSeconds));
    }
    return err;
}

// Returns a connection even when Init fails, with err set, so the caller can hand it to giveBack
// for closing. An idle connection comes back without touching err.
std::unique_ptr<sq::Service> Handler::takeConnection(Error& err) {
    {
        std::lock_guard lock(poolMutex_);
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
    }
    auto c =
        std::make_unique<sq::Service>(sq::Config{dbPath_, sq::Journal::WriteAhead}, kBusyTimeout);
    err = c->Init();
    return c;
}

// Takes ownership: a healthy connection goes back to the pool unless four are idle already, and
// any other is closed. An unhealthy one empties the pool too. Closing happens after the lock is
// released, so a slow close does not hold up other stores.
void Handler::giveBack(std::unique_ptr<sq::Service> c, bool healthy, const std::string& txn) {
    std::vector<std::unique_ptr<sq::Service>> stale;
    {
        std::lock_guard lock(poolMutex_);
        if (healthy && idle_.size() < kIdleConnections) {
            idle_.push_back(std::move(c));
            return;
        }
        // A failure may mean the file changed under every idle connection.
        if (!healthy) stale.swap(idle_);
    }
    for (auto& s : stale) {
        if (Error cerr = s->Close()) {
            log_.Error(txn, "DBConnectionClosed",
                       "close: Failed to close connection for %s storage; Error %+v", dbPath_,
                       cerr);
        }
    }
    if (Error cerr = c->Close()) {
        log_.Error(txn, "DBConnectionClosed",
                   "close: Failed to close connection for %s storage; Error %+v", dbPath_, cerr);
    }
}

Error Handler::storeOnce(model::IPCResponse& message, std::int64_t& rows) {
    Error openErr;
    auto conn = takeConnection(openErr);
    if (openErr) {
        giveBack(std::move(conn), false, message.TransactionID);
        return openErr;
    }
    sq::Service& db = *conn;
    if (!tableReady_.load()) {
        if (Error err = db.CreateTable<model::AgentMessage>()) {
            giveBack(std::move(conn), false, message.TransactionID);
            return err;
        }
        tableReady_.store(true);
    }
    std::string body;
    // Reading uses the body up, so its bytes are held here for the stored copy and for the message
    // itself. It is done before the transaction, so a slow source does not keep the database
    // locked.
    if (message.Body) {
        auto all = protocol::ReadAll(*message.Body);
        if (all.err) return all.err;
        body = std::move(all.value);
    }

    const std::int64_t batch = conf::Get()->CoreStaticConfig()->AgentBatchSize;
    Error err = db.Transaction([&](sq::Tx& tx) -> Error {
        // Counting walks every stored row. Ids only grow, so the span of ids
        // bounds the count from above in two look-ups by key: the rows are
        // walked only as far as the number that matters (the batch size), and
        // all of them only when the table may be full.
        std::vector<MaxHash> span;
        if (Error e = tx.Execute(span,
                                 "SELECT coalesce((SELECT max(\"id\") FROM \"agent_messages\") - "
                                 "(SELECT min(\"id\") FROM \"agent_messages\") + 1, 0) AS "
                                 "\"value\"")) {
            return e;
        }
        std::int64_t count = 0;
        // A span below the limit proves the table is not full, so counting may stop at the batch
        // size. With 200 rows and a batch of 50 the count is 50 and rows ends as 51, enough for
        // the threshold test. Ids 1 to 1000 give a span of 1000 and force the full count.
        if (span.empty() || span[0].Value < static_cast<std::int64_t>(kMaxRows)) {
            std::vector<MaxHash> some;
            if (Error e = tx.Execute(some,
                                     "SELECT count(*) AS \"value\" FROM (SELECT 1 FROM "
                                     "\"agent_messages\" LIMIT ?)",
                                     std::max<std::int64_t>(batch, 1))) {
                return e;
            }
            count = some.empty() ? 0 : some[0].Value;
        } else {
            count = tx.Count(kTable);
        }
        if (count >= static_cast<std::int64_t>(kMaxRows)) {
            log_.Warn(
                message.TransactionID,
                "validateLimit: Cache limit of %d reached, deleteing oldest record to add new",
                kMaxRows);
            // Leaves one place free: 1000 rows give an excess of 1, and 1003 give 4, so 999 remain
            // before the insert.
            const std::int64_t excess = count - static_cast<std::int64_t>(kMaxRows) + 1;
            if (Error e = tx.Exec("DELETE FROM \"agent_messages\" WHERE \"id\" IN (SELECT \"id\" "
                                  "FROM \"agent_messages\" ORDER BY \"id\" LIMIT ?)",
                                  excess)) {
                return e;
            }
            rows = static_cast<std::int64_t>(kMaxRows) - 1;
        } else {
            rows = count;
        }

        // Hashes grow with the row id, so the newest row holds the highest
        // (a look-up by key, not a scan of every stored message).
        std::vector<MaxHash> max;
        if (Error e = tx.Execute(max,
                                 "SELECT CAST(\"unix_nano_time_hash\" AS INTEGER) AS \"value\" "
                                 "FROM \"agent_messages\" ORDER BY \"id\" DESC LIMIT 1")) {
            return e;
        }
        const auto clock = std::chrono::system_clock::now();
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock.time_since_epoch()).count();
        // Reading the highest hash and inserting the new one share the write transaction, so no
        // other writer can slip in between. An empty table counts as 0.
        const std::string hash = std::to_string(NextHash(now, max.empty() ? 0 : max[0].Value));
        // Set before the copy is taken, so the serialized headers carry the same hash as the row.
        message.Headers.SetKeyValue(kHeaderHash, hash);

        model::IPCResponse copy = message;
        // Keeps a missing body apart from an empty one.
        copy.Body = body.empty() && !message.Body ? nullptr : protocol::NewBody(body);
        protocol::StringWriter out;
        if (Error e =
                protocol::http::ClientHTTPFactory().GetResponseSerializer()->Serialize(copy, out)) {
            return e;
        }
        model::AgentMessage row;
        row.Data = sq::Blob(out.Take());
        row.Path = message.Headers.GetKeyValue(model::header::kPluginPath);
        row.CreatedOn = clock;
        row.Priority = 1;
        row.UnixNanoTimeHash = hash;
        if (Error e = tx.Add(row)) {
            log_.Error(message.TransactionID, "ErrSqliteSetupFailed",
                       "Failed to add data to sqlite for path %s, Error %+v", row.Path, e);
            return e;
        }
        rows += 1;
        return nullptr;
    });
    // Done after a failed transaction as well, because store may try again with this message.
    if (message.Body) message.Body = protocol::NewBody(body);
    // A connection that met a failure is not kept: the next store starts afresh.
    giveBack(std::move(conn), !err, message.TransactionID);
    return err;
}

std::shared_ptr<Handler> GetHandler() {
    // Held across the check and the creation, so simultaneous first callers get the same writer.
    std::lock_guard lock(instanceMutex);
    if (!instance) {
        std::string path = conf::Get()->CoreConfig()->OtherFileLocation.OfflineMessageDBName;
        if (path.empty()) path = "../db/agent_db.db";
        instance = std::make_shared<Handler>(path);
    }
    return instance;
}

void ResetHandler() {
    std::lock_guard lock(instanceMutex);
    // Callers still holding the shared pointer keep using the old writer.
    instance.reset();
}

}  // namespace hostwarden::state::handle::offline
