/*
 * Keeps the mailbox rows in one SQLite database behind a handle that can be swapped or emptied at
 * any time. InitDB opens the database and creates the table. The row operations then take their
 * own copy of the handle, work without holding the mutex, and turn a database error into the
 * store's codes through Failed. Closing empties the handle first, so later calls are refused while
 * running ones finish or fail on the copy they hold.
 */
#include "hostwarden/mailbox/store.h"

#include "keelkit/exception/exception.h"

namespace hostwarden::mailbox {

namespace {

keelkit::Error Closed() { return keelkit::Errorf("%s", kDBConnectionClosed); }

// A database failure, with the code the mailbox logs under; a store closed
// while the operation ran says so.
keelkit::Error Failed(const keelkit::sqlite::Service& db, const char* op,
                      const keelkit::Error& err) {
    // The check is on the handle the operation used, not on the store's current one: after a close
    // and a reopen, work caught on the old handle still reports DBConnectionClosed.
    if (!db.IsOpen()) return Closed();
    return keelkit::Errorf("%s: %s: %v", kErrMailboxMessage, op, err);
}

}  // namespace

mailboxmessagedb::mailboxmessagedb(std::string path, keelkit::logger::Log& log)
    : path_(std::move(path)), log_(log) {}

std::shared_ptr<keelkit::sqlite::Service> mailboxmessagedb::handle() const {
    // Copying the pointer under the lock keeps the service object alive for the caller even when a
    // close or reopen drops the store's own reference meanwhile.
    std::lock_guard lock(m_);
    return dbHandle_;
}

keelkit::Error mailboxmessagedb::OpenMailboxMessageDB() {
    auto svc = std::shared_ptr<keelkit::sqlite::Service>(
        keelkit::sqlite::GetService(keelkit::sqlite::Config{path_}));
    // Init runs on a local handle outside the lock, so a failed open leaves the store's previous
    // handle in place.
    if (keelkit::Error err = svc->Init()) {
        return keelkit::exception::New(kDBConnectionFailed, err);
    }
    std::shared_ptr<keelkit::sqlite::Service> old;
    {
        std::lock_guard lock(m_);
        old = std::exchange(dbHandle_, std::move(svc));
    }
    // The old service is closed only once the new one is in place and the lock is released: new
    // callers never meet a gap during a reopen, and a slow close does not hold them up.
    if (old) (void)old->Close();
    return nullptr;
}

keelkit::Error mailboxmessagedb::SetupMailboxMessageDB() {
    auto db = handle();
    if (!db) return Closed();
    if (keelkit::Error err = db->CreateTable<model::MailboxMessage>()) {
        return Failed(*db, "create table", err);
    }
    return nullptr;
}

keelkit::Error mailboxmessagedb::InitDB() {
    // If the table step fails, the handle opened here stays in the store.
    if (keelkit::Error err = OpenMailboxMessageDB()) return err;
    return SetupMailboxMessageDB();
}

keelkit::Error mailboxmessagedb::AddMailboxMessageRecord(const model::MailboxMessage& message,
                                                         model::Transaction& tx) {
    auto db = handle();
    if (!db) return Closed();
    // Look-up and insert in one transaction: two replies that announce the
    // same id at once store it once, and a stored row keeps its state.
    keelkit::Error err = db->Transaction([&](keelkit::sqlite::Tx& t) -> keelkit::Error {
        model::MailboxMessage found;
        if (keelkit::Error err = t.First(found, "message_id = ?", message.MessageID)) {
            return err;
        }
        // A missing row comes back as an empty `found`, not as an error, so the id tells the two
        // cases apart.
        if (!found.MessageID.empty()) {
            log_.Debug(
                tx.TransactionID,
                "AddMailboxMessageRecord: Record already exists with Message Id %s and URL %s",
                found.MessageID, found.URL);
            return nullptr;
        }
        log_.Debug(tx.TransactionID,
                   "AddMailboxMessageRecord: Adding new Record with Message Id %s and URL %s",
                   message.MessageID, message.URL);
        model::MailboxMessage row = message;
        return t.Add(row);
    });
    return err ? Failed(*db, "add", err) : nullptr;
}

keelkit::Error mailboxmessagedb::DeleteMailboxMessageRecord(const model::MailboxMessage& message,
                                                            model::Transaction& tx) {
    log_.Debug(tx.TransactionID,
               "DeleteMailboxMessageRecord: Deleting Record with Message Id %s and URL %s",
               message.MessageID, message.URL);
    auto db = handle();
    if (!db) return Closed();
    if (keelkit::Error err = db->Delete(message)) return Failed(*db, "delete", err);
    return nullptr;
}

keelkit::Error mailboxmessagedb::UpdateMailboxMessageRecord(const model::MailboxMessage& message,
                                                            model::Transaction& tx) {
    log_.Debug(tx.TransactionID,
               "UpdateMailboxMessageRecord: Updating Record with Message Id %s and URL %s",
               message.MessageID, message.URL);
    auto db = handle();
    if (!db) return Closed();
    model::MailboxMessage row = message;
    if (keelkit::Error err = db->Update(row)) return Failed(*db, "update", err);
    return nullptr;
}

keelkit::Result<std::vector<model::MailboxMessage>> mailboxmessagedb::GetNMailboxMessageRecords(
    int n, model::Transaction& tx) {
    log_.Debug(tx.TransactionID, "GetNMailboxMessageRecords: Fetching %d Records", n);
    auto db = handle();
    if (!db) return {{}, Closed()};
    std::vector<model::MailboxMessage> rows;
    // Zero or a negative n still reads one row: -3 and 0 become 1, while 8 stays 8.
    if (keelkit::Error err = db->Get(n > 0 ? n : 1, rows)) {
        return {{}, Failed(*db, "read", err)};
    }
    return {std::move(rows), nullptr};
}

keelkit::Error mailboxmessagedb::CloseMailboxMessageDB(model::Transaction& tx) {
    std::shared_ptr<keelkit::sqlite::Service> db;
    {
        std::lock_guard lock(m_);
        // Taking the handle under the lock gives it to just one of several concurrent closers; the
        // others find null and return without error.
        db = std::move(dbHandle_);
        dbHandle_.reset();
    }
    if (!db) return nullptr;
    if (keelkit::Error err = db->Close()) {
        log_.Error(tx.TransactionID, kDBConnectionClosed,
                   "Error while closing database, Error:- %v", err);
        // The store counts as closed even so, because the handle was given up before Close ran; a
        // second call returns null and does not retry.
        return err;
    }
    return nullptr;
}

std::shared_ptr<model::MailboxMessageDb> NewMailboxMessageDb(std::string path) {
    return std::make_shared<mailboxmessagedb>(std::move(path));
}

}  // namespace hostwarden::mailbox
