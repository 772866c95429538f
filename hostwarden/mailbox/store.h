// The mailbox message store: one row per message the cloud announced in a
// heartbeat reply, kept in "../db/mailboxmsg.db" (table "mailbox_messages",
// file mode 0600) until the message was fetched, handled and acknowledged,
// so that a message survives a restart or a crash of the agent.
//
//   auto db = mailbox::NewMailboxMessageDb();          // one per process (the root keeps it)
//   if (auto err = db->InitDB()) ...                    // "DBConnectionFailed" inside
//   db->AddMailboxMessageRecord(row, tx);               // a known id keeps its row as it is
//   auto rows = db->GetNMailboxMessageRecords(8, tx);   // at most 8, processed ones too
//   db->CloseMailboxMessageDB(tx);
//
// Rows come back in insertion order. Every operation but Open, InitDB and
// Close fails with "DBConnectionClosed" while the store is closed (Read also
// gives no rows).
//
// Data safety: a failed write is reported to the caller ("ErrMailboxMessage"
// and the database's error), never swallowed, so a row is never taken for
// stored, updated or deleted when it was not.
//
// Threads: every operation may run on any task at once; an operation racing
// Close either works on the still-open database or reports
// "DBConnectionClosed".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/model.h"
#include "keelkit/db/sqlite/sqlite.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::mailbox {

// Where the store lives, relative to the agent's working folder.
inline constexpr char kMailboxDbPath[] = "../db/mailboxmsg.db";

inline constexpr char kDBConnectionClosed[] = "DBConnectionClosed";
inline constexpr char kDBConnectionFailed[] = "DBConnectionFailed";
inline constexpr char kErrMailboxMessage[] = "ErrMailboxMessage";

class mailboxmessagedb : public model::MailboxMessageDb {
  public:
    explicit mailboxmessagedb(std::string path = kMailboxDbPath,
                              keelkit::logger::Log& log = keelkit::logger::Get());

    keelkit::Error AddMailboxMessageRecord(const model::MailboxMessage& message,
                                           model::Transaction& tx) override;
    keelkit::Error CloseMailboxMessageDB(model::Transaction& tx) override;
    keelkit::Error DeleteMailboxMessageRecord(const model::MailboxMessage& message,
                                              model::Transaction& tx) override;
    keelkit::Result<std::vector<model::MailboxMessage>> GetNMailboxMessageRecords(
        int n, model::Transaction& tx) override;
    keelkit::Error InitDB() override;
    keelkit::Error OpenMailboxMessageDB() override;
    keelkit::Error SetupMailboxMessageDB() override;
    keelkit::Error UpdateMailboxMessageRecord(const model::MailboxMessage& message,
                                              model::Transaction& tx) override;

  private:
    std::shared_ptr<keelkit::sqlite::Service> handle() const;

    std::string path_;
    keelkit::logger::Log& log_;
    mutable std::mutex m_;                                // guards dbHandle_ (not its use)
    std::shared_ptr<keelkit::sqlite::Service> dbHandle_;  // empty while closed
};

// A new store over `path` (closed until InitDB).
std::shared_ptr<model::MailboxMessageDb> NewMailboxMessageDb(std::string path = kMailboxDbPath);

}  // namespace hostwarden::mailbox
