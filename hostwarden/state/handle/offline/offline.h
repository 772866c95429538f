// The offline message store's writer: the send handler that keeps a message
// in "../db/agent_db.db" (table "agent_messages") until the backlog sender
// posts it.
//
// Only a message whose "Halvern-Plugin-Persist-Data" is exactly "true" is
// stored; every other one is refused with "ErrOfflineHandler: AgentOffline"
// without touching the database. A stored message is answered with the
// canned reply (307 "OfflinePersisted") and no error; every failure with the
// canned reply and an error beginning "ErrOfflineHandler: ".
//
// Each stored row holds the whole message as the response serializer writes
// it, with the header "Halvern-Offline-Message-Hash" set to the row's
// "unix_nano_time_hash": the storing time in nanoseconds since 1970, raised
// where needed so that hashes strictly increase (also under concurrent stores
// and across processes sharing the file). The table holds at most kMaxRows
// rows: a store into a full table first deletes the oldest. Count, trim and
// insert run in one write transaction, so the limit holds exactly and a
// message is acknowledged only once its row is committed to disk (a crash
// after the reply never loses it). The writer creates the table when it is
// missing.
//
// Idle connections are kept for the next store (never shared by two stores
// at once); a connection that met a failure is closed.
//
// A store that meets a locked database tries SQLiteDBRetryCount times,
// waiting SQLiteDBRetryWaitInSeconds (scaled for tests) after each failed
// try. Once the table holds AgentBatchSize rows (and the size is not 1), a
// clearance request is offered on model::ClearOffline without waiting.
//
// Thread-safety: Send and Handle may run on many tasks at once; each store
// uses a connection of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostwarden/model/message.h"
#include "hostwarden/model/state.h"
#include "hostwarden/model/transport.h"
#include "keelkit/db/sqlite/sqlite.h"
#include "keelkit/exception/error.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::state::handle::offline {

inline constexpr std::size_t kMaxRows = 1000;
inline constexpr const char* kHeaderHash = model::header::kOfflineMessageHash;
inline constexpr const char* kHeaderPersist = model::header::kPluginPersistData;

class Handler : public model::SendHandler {
  public:
    // A writer over the database file at `dbPath` (relative paths resolve
    // against the working directory).
    explicit Handler(std::string dbPath);

    keelkit::Error Handle(const model::HTTPResponse& reply, model::IPCResponse& message) override;
    keelkit::Result<model::HTTPResponse> Send(model::IPCResponse& message) override;

    const std::string& Path() const { return dbPath_; }

  private:
    // `rows`: the rows stored after this one, counted exactly up to
    // AgentBatchSize (beyond it, when the table is far from full, a lower number).
    keelkit::Error store(model::IPCResponse& message, std::int64_t& rows);
    keelkit::Error storeOnce(model::IPCResponse& message, std::int64_t& rows);
    std::unique_ptr<keelkit::sqlite::Service> takeConnection(keelkit::Error& err);
    void giveBack(std::unique_ptr<keelkit::sqlite::Service> c, bool healthy,
                  const std::string& txn);

    // Idle connections kept between stores (each store still works through a
    // connection of its own; opening one per message costs a schema read and
    // a header write).
    static constexpr std::size_t kIdleConnections = 4;

    std::string dbPath_;
    std::atomic<bool> tableReady_{false};
    keelkit::logger::Log& log_;
    std::mutex poolMutex_;  // guards idle_
    std::vector<std::unique_ptr<keelkit::sqlite::Service>> idle_;
};

// The process's one writer, made on first use over the configured
// OfflineMessageDBName (default "../db/agent_db.db").
std::shared_ptr<Handler> GetHandler();
// Forgets the process's writer; the next GetHandler makes a new one (tests).
void ResetHandler();

}  // namespace hostwarden::state::handle::offline
