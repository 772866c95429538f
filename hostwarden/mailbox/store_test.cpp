/*
 * Checks the mailbox store against real database files, and the guard that keeps two passes off
 * the same message. The store tests share a fixture that supplies a path under a temporary root.
 * One of them also reads and writes the file through the sqlite3 command, so the table layout is
 * checked apart from the store's own code. The last two tests use only the guard and its tickets.
 */
#include "hostwarden/mailbox/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hostwarden/mailbox/guard.h"
#include "keelkit/platform/process.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::mailbox {
namespace {

// What the sqlite3 tool sees in the database (an independent reader).
std::string Sqlite(const std::string& db, const std::string& sql) {
    keelkit::platform::ProcessSpec cmdSpec;
    // The SQL is an argument of its own, so the quotes in it need no shell escaping. The sqlite3
    // command has to be installed for this to run.
    cmdSpec.argv = {"sqlite3", db, sql};
    auto ran = keelkit::platform::RunProcess(cmdSpec);
    EXPECT_FALSE(ran.err) << ran.err.Text();
    return ran.value.out;
}

model::MailboxMessage Row(std::string id, std::string url = "/mailbox/x", bool processed = false) {
    model::MailboxMessage row;
    row.MessageID = std::move(id);
    row.URL = std::move(url);
    row.TimeStampUTC = keelkit::utils::Time::Date(2026, 12, 18, 6, 0, 0);
    row.IsProcessed = processed;
    return row;
}

class MailboxStore : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so rows stored by one test do not show up in
    // another.
    void SetUp() override { path = root.MakeDir("/opt/Velmora/db") + "/mailboxmsg.db"; }
    testutil::TempRoot root;
    std::string path;
    model::Transaction tx{"store-txn"};
};

TEST_F(MailboxStore, KeepsRowsInTheTableOtherInstallationsWroteWithAPrivateFile) {
    mailboxmessagedb db(path);
    ASSERT_FALSE(db.InitDB());
    ASSERT_FALSE(db.AddMailboxMessageRecord(Row("m-1", "/mailbox/m-1"), tx));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The sqlite3 command prints columns split by "|" and one line per row; the two zeros are
    // is_processed and status.
    EXPECT_EQ(Sqlite(path, "SELECT message_id, url, is_processed, status FROM mailbox_messages;"),
              "m-1|/mailbox/m-1|0|0\n");
    EXPECT_NE(Sqlite(path, ".schema mailbox_messages").find("time_stamp_utc"), std::string::npos);
    ASSERT_FALSE(db.CloseMailboxMessageDB(tx));

    // A database written before (by the tool here) is read as it is.
    Sqlite(path,
           "INSERT INTO mailbox_messages (message_id, url, time_stamp_utc, is_processed, status) "
           "VALUES ('m-2', '/mailbox/m-2', '2026-12-18 06:00:00+00:00', 1, 0);");
    mailboxmessagedb again(path);
    ASSERT_FALSE(again.InitDB());
    auto rows = again.GetNMailboxMessageRecords(8, tx);
    ASSERT_FALSE(rows.err) << rows.err.Text();
    ASSERT_EQ(rows.value.size(), 2u);
    EXPECT_EQ(rows.value[0].MessageID, "m-1");
    EXPECT_FALSE(rows.value[0].IsProcessed);
    EXPECT_EQ(rows.value[1].MessageID, "m-2");
    EXPECT_TRUE(rows.value[1].IsProcessed);
}

TEST_F(MailboxStore, AnAnnouncedIdKeepsItsStoredRowAndUpdateAndDeleteWorkByTheId) {
    mailboxmessagedb db(path);
    ASSERT_FALSE(db.InitDB());
    ASSERT_FALSE(db.AddMailboxMessageRecord(Row("m-1", "/first"), tx));
    auto processed = Row("m-1", "/first", true);
    // Marking the row processed first gives the repeated add below something to lose: an overwrite
    // would reset the flag as well as the URL.
    ASSERT_FALSE(db.UpdateMailboxMessageRecord(processed, tx));
    // The cloud announces it again (another URL even): the row stays as it was.
    ASSERT_FALSE(db.AddMailboxMessageRecord(Row("m-1", "/second"), tx));
    auto rows = db.GetNMailboxMessageRecords(8, tx);
    ASSERT_EQ(rows.value.size(), 1u);
    EXPECT_EQ(rows.value[0].URL, "/first");
    EXPECT_TRUE(rows.value[0].IsProcessed);

    // This row carries the default URL, not the stored "/first", so the delete succeeds only if it
    // matches by id alone.
    ASSERT_FALSE(db.DeleteMailboxMessageRecord(Row("m-1"), tx));
    // Deleting an id that has no row is not an error.
    EXPECT_FALSE(db.DeleteMailboxMessageRecord(Row("never-stored"), tx));
    EXPECT_TRUE(db.GetNMailboxMessageRecords(8, tx).value.empty());
    // Update of a row that is not stored stores it.
    ASSERT_FALSE(db.UpdateMailboxMessageRecord(Row("m-3"), tx));
    EXPECT_EQ(db.GetNMailboxMessageRecords(8, tx).value.size(), 1u);
}

TEST_F(MailboxStore, AReadTakesAtMostNRowsInStoringOrderProcessedOnesIncluded) {
    mailboxmessagedb db(path);
    ASSERT_FALSE(db.InitDB());
    // The ids run down from z-9 to z-0, so sorting by id would give the reverse of the storing
    // order. Rows with an even i are marked processed, which shows that a read does not filter
    // them out.
    for (int i = 0; i < 10; ++i) {
        ASSERT_FALSE(
            db.AddMailboxMessageRecord(Row("z-" + std::to_string(9 - i), "/u", i % 2 == 0), tx));
    }
    auto rows = db.GetNMailboxMessageRecords(8, tx);
    ASSERT_FALSE(rows.err);
    ASSERT_EQ(rows.value.size(), 8u);
    // Of the ten rows the first eight stored come back, z-9 to z-2; z-1 and z-0 are left out.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rows.value[i].MessageID, "z-" + std::to_string(9 - i));
}

TEST_F(MailboxStore, AClosedStoreRefusesEveryOperationAndOpensAgain) {
    mailboxmessagedb db(path);
    // Never opened, then opened and closed: the same refusals.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(db.AddMailboxMessageRecord(Row("m"), tx).Text(), kDBConnectionClosed);
        EXPECT_EQ(db.DeleteMailboxMessageRecord(Row("m"), tx).Text(), kDBConnectionClosed);
        EXPECT_EQ(db.UpdateMailboxMessageRecord(Row("m"), tx).Text(), kDBConnectionClosed);
        EXPECT_EQ(db.SetupMailboxMessageDB().Text(), kDBConnectionClosed);
        auto rows = db.GetNMailboxMessageRecords(8, tx);
        EXPECT_EQ(rows.err.Text(), kDBConnectionClosed);
        EXPECT_TRUE(rows.value.empty());
        EXPECT_FALSE(db.CloseMailboxMessageDB(tx));  // closing a closed store is no error
        ASSERT_FALSE(db.InitDB());
        // In the second round "m" is already in the file, so this add succeeds without storing
        // another row.
        ASSERT_FALSE(db.AddMailboxMessageRecord(Row("m"), tx));
        ASSERT_FALSE(db.CloseMailboxMessageDB(tx));
    }
    ASSERT_FALSE(db.OpenMailboxMessageDB());
    // One row after two rounds shows both that the data outlived the closes and that the second
    // add made no duplicate.
    EXPECT_EQ(db.GetNMailboxMessageRecords(8, tx).value.size(), 1u);
}

TEST_F(MailboxStore, ADatabaseThatCannotBeCreatedFailsWithTheConnectionCode) {
    // SQLite creates a missing file but not a missing folder, so the open has to fail.
    mailboxmessagedb db(root.Abs("/opt/Velmora/no-such-folder/mailboxmsg.db"));
    keelkit::Error err = db.InitDB();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.HasCode(kDBConnectionFailed)) << err.Text();
    ASSERT_TRUE(err.Unwrap()) << "the database's own error is kept inside";
}

TEST_F(MailboxStore, OperationsRacingACloseEitherWorkOrReportTheClosedStore) {
    mailboxmessagedb db(path);
    ASSERT_FALSE(db.InitDB());
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            // Each worker has a transaction of its own, and its number prefixes the ids ("0-0",
            // "3-17"), so workers never add the same id.
            model::Transaction t{"race"};
            for (int i = 0; !stop; ++i) {
                keelkit::Error err =
                    db.AddMailboxMessageRecord(Row(std::to_string(w) + "-" + std::to_string(i)), t);
                if (err) {
                    // The text must be the bare code: an error with "ErrMailboxMessage" in front
                    // would mean that a close was reported as a database failure.
                    EXPECT_EQ(err.Text(), kDBConnectionClosed);
                }
                (void)db.GetNMailboxMessageRecords(8, t);
            }
        });
    }
    // Each pass leaves a short closed gap between the two calls, for the workers to run into.
    for (int i = 0; i < 20; ++i) {
        ASSERT_FALSE(db.CloseMailboxMessageDB(tx));
        ASSERT_FALSE(db.InitDB());
    }
    // The workers loop until they see this flag, so it must be set before the joins or they would
    // never return.
    stop = true;
    for (auto& t : workers) t.join();
}

TEST(MailboxGuard, AnIdIsHeldByOnePassUntilItIsReleased) {
    mailboxThreading guard;
    EXPECT_TRUE(guard.CanProcess("a"));
    EXPECT_FALSE(guard.CanProcess("a"));
    EXPECT_TRUE(guard.CanProcess("b"));
    guard.Release("a");
    // Releasing an id that nobody holds must do no harm.
    guard.Release("never-held");
    EXPECT_TRUE(guard.CanProcess("a"));
    {
        GuardedMessage held(guard, "c");
        EXPECT_TRUE(held.Held());
        // `again` is destroyed before `held`. It never got the id, and only the end of the whole
        // block is expected to free "c" for the check below.
        GuardedMessage again(guard, "c");
        EXPECT_FALSE(again.Held());
    }
    EXPECT_TRUE(guard.CanProcess("c"));
}

TEST(MailboxGuard, APassSkipsARowAnotherPassFinishedAfterItReadItsRows) {
    mailboxThreading guard;
    // Held by pointer so that this ticket can be ended by hand at the end, while b and c are still
    // alive. The guard is declared first and so outlives all three.
    auto a = std::make_unique<PassTicket>(guard);
    PassTicket b(guard);  // b read the same rows as a
    {
        GuardedMessage held(guard, "m", a->Since());
        ASSERT_TRUE(held.Held());
    }  // a finished "m"
    // Nobody holds "m" any more, so the refusal comes from b's ticket being older than the moment
    // "m" was finished, not from a clash.
    EXPECT_FALSE(GuardedMessage(guard, "m", b.Since()).Held()) << "b's copy of the row is stale";
    PassTicket c(guard);  // read after "m" was finished: its copy is fresh
    EXPECT_TRUE(GuardedMessage(guard, "m", c.Since()).Held());
    a.reset();
}

}  // namespace
}  // namespace hostwarden::mailbox
