/*
 * Checks the writer against a real database file in a temporary folder and reads the results back
 * through the sqlite3 shell, so the checks see what reached the file and not the handler's own
 * state. The cases cover refusal, the stored form, the row limit, the clearance offer, parallel
 * stores and a lock held by another process. The fixture gives each test its own path and clears
 * the process-wide state, namely the ClearOffline channel and the configuration.
 */
#include "hostwarden/state/handle/offline/offline.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "hostwarden/conf/conf.h"
#include "keelkit/platform/process.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::state::handle::offline {
namespace {

using namespace std::chrono_literals;

// Runs the sqlite3 shell on the file and gives its output.
std::string Sql(const std::string& db, const std::string& sql) {
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {"sqlite3", db, sql};
    auto r = keelkit::platform::RunProcess(cmdSpec);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.exitCode, 0) << r.value.err;
    // The shell ends its output with a newline; with that removed, a single value compares
    // directly with a string.
    std::string out = r.value.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Empties the process-wide channel, since an offer left by one test would look like an offer of
// the next.
void DrainClearOffline() {
    while (model::ClearOffline.TryReceive()) {
    }
}

class OfflineStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db = root.Abs("/agent_db.db");
        DrainClearOffline();
    }
    void TearDown() override {
        DrainClearOffline();
        outboundtest::ResetConfig();
    }
    keelkit::protocol::Response Persistent(const std::string& body) {
        return outboundtest::Message(body, {{kHeaderPersist, "true"},
                                            {"Halvern-Plugin-Path", "/sonar/version"},
                                            {"Halvern-Communication-URI", "http://x/y"}});
    }

    testutil::TempRoot root;
    std::string db;
};

TEST_F(OfflineStoreTest, OnlyMessagesMarkedPersistentAreStored) {
    Handler h(db);
    // The comparison is exact, so other spellings of true are refused just like a missing header.
    for (std::string mark : {"", "TRUE", "yes", "false"}) {
        auto msg = outboundtest::Message("b");
        if (!mark.empty()) msg.Headers.SetKeyValue(kHeaderPersist, mark);
        auto res = h.Send(msg);
        ASSERT_TRUE(res.err) << mark;
        EXPECT_EQ(res.err.Text(), "ErrOfflineHandler: AgentOffline");
        EXPECT_TRUE(model::IsOfflinePersisted(res.value));
    }
    EXPECT_FALSE(::access(db.c_str(), F_OK) == 0) << "refusals must not touch the database";
}

TEST_F(OfflineStoreTest, FirstStoreCreatesTheTableAndKeepsTheWholeMessage) {
    Handler h(db);
    auto msg = Persistent(R"({"report":1})");
    msg.TransactionID = "tx-42";
    auto res = h.Send(msg);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_TRUE(model::IsOfflinePersisted(res.value));
    EXPECT_EQ(res.value->Body, "");

    EXPECT_EQ(Sql(db, "SELECT id, path, priority FROM agent_messages"), "1|/sonar/version|1");
    std::string hash = Sql(db, "SELECT unix_nano_time_hash FROM agent_messages");
    EXPECT_EQ(hash, msg.Headers.GetKeyValue(kHeaderHash));
    EXPECT_GT(std::stoll(hash), 1600000000000000000LL);

    // The stored blob reads back as the message with every header it had.
    std::string data =
        Sql(db, "SELECT writefile('" + root.Abs("/data.bin") + "', data) FROM agent_messages");
    // The shell's writefile put the raw bytes on disk, which printing the blob as text could have
    // altered.
    std::string blob = root.ReadFile("/data.bin");
    auto back = keelkit::protocol::http::ReadResponse(keelkit::protocol::NewBody(blob));
    ASSERT_FALSE(back.err) << back.err.Text();
    EXPECT_EQ(back.value.Headers.GetKeyValue("Halvern-Offline-Message-Hash"), hash);
    EXPECT_EQ(back.value.Headers.GetKeyValue("Halvern-Plugin-Persist-Data"), "true");
    EXPECT_EQ(back.value.Headers.GetKeyValue("X-Request-Id"), "tx-42");
    EXPECT_EQ(keelkit::protocol::ReadAll(*back.value.Body).value, R"({"report":1})");
    // The caller's message still has its body.
    EXPECT_EQ(keelkit::protocol::ReadAll(*msg.Body).value, R"({"report":1})");
}

TEST_F(OfflineStoreTest, FullTableDropsTheOldestRow) {
    Handler h(db);
    auto first = Persistent("first");
    ASSERT_FALSE(h.Send(first).err);
    // Adds 999 rows behind the first in one statement, which fills the table to exactly 1000.
    Sql(db,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 999) "
        "INSERT INTO agent_messages(data, path, priority, unix_nano_time_hash) "
        "SELECT 'x', '/p', 1, '1' FROM n;");
    ASSERT_EQ(Sql(db, "SELECT count(*) FROM agent_messages"), "1000");
    // The id span is 1000 - 1 + 1 = 1000, so this store counts fully, deletes one row (id 1) and
    // then inserts its own.
    auto msg = Persistent("newest");
    ASSERT_FALSE(h.Send(msg).err);
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM agent_messages"), "1000");
    EXPECT_EQ(Sql(db, "SELECT min(id) FROM agent_messages"), "2");
    EXPECT_EQ(Sql(db, "SELECT path FROM agent_messages ORDER BY id DESC LIMIT 1"),
              "/sonar/version");
}

// The store that brings the table to AgentBatchSize rows, and every later
// one, offers a clearance with rate 5; a size of 1 never does.
TEST_F(OfflineStoreTest, ClearanceOfferedFromBatchSize) {
    struct Case {
        int batchSize;
        // Size 3 is met when the third store reports 3 rows, size 0 is met by any count, and size
        // 1 is excluded.
        std::vector<bool> offered;  // after stores 1, 2, 3
    } cases[] = {{3, {false, false, true}}, {1, {false, false, false}}, {0, {true, true, true}}};
    for (const auto& c : cases) {
        outboundtest::SetConfig([&](conf::CoreConfig&, conf::CoreStaticConfig& st) {
            st.AgentBatchSize = c.batchSize;
        });
        ::unlink(db.c_str());
        // A new handler for each case, because an old one would keep idle connections to the
        // deleted file.
        Handler h(db);
        for (std::size_t i = 0; i < c.offered.size(); ++i) {
            auto msg = Persistent("m");
            ASSERT_FALSE(h.Send(msg).err);
            // Taken after every store, so each result belongs to that store alone.
            auto got = model::ClearOffline.TryReceive();
            EXPECT_EQ(got.has_value(), c.offered[i]) << "size " << c.batchSize << " store " << i;
            if (got) {
                EXPECT_EQ(got->ClearanceRateInSeconds, 5);
            }
        }
    }
}

TEST_F(OfflineStoreTest, ConcurrentWritersKeepEveryMessageWithIncreasingHashes) {
    Handler h(db);
    // More threads than the four idle connections the pool keeps, so surplus ones may be closed on
    // return.
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto msg = Persistent("t" + std::to_string(t) + "-" + std::to_string(i));
                if (h.Send(msg).err) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM agent_messages"), std::to_string(kThreads * kEach));
    std::istringstream hashes(
        Sql(db, "SELECT unix_nano_time_hash FROM agent_messages ORDER BY id"));
    long long prev = 0;
    std::string line;
    int n = 0;
    while (std::getline(hashes, line)) {
        long long v = std::stoll(line);
        // Strict order by id holds because each hash is chosen inside the transaction that inserts
        // its row.
        EXPECT_GT(v, prev) << "row " << n;
        prev = v;
        ++n;
    }
    EXPECT_EQ(n, kThreads * kEach);
}

TEST_F(OfflineStoreTest, LockHeldByAnotherProcessIsWaitedOutThenReported) {
    Handler h(db);
    // Creates the file and the table first, so the later failure comes from the lock and not from
    // set-up.
    auto seed = Persistent("seed");
    ASSERT_FALSE(h.Send(seed).err);
    outboundtest::SetConfig([&](conf::CoreConfig&, conf::CoreStaticConfig& st) {
        st.SQLiteDBRetryCount = 2;
        st.SQLiteDBRetryWaitInSeconds = 1;
    });

    keelkit::platform::ProcessSpec cmdSpec;
    // The child holds an exclusive transaction until its standard input closes, and prints a line
    // once it has the lock.
    cmdSpec.argv = {"python3", "-c",
                 "import sqlite3,sys,time\n"
                 "c=sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                 "c.execute('BEGIN EXCLUSIVE')\n"
                 "print('locked', flush=True)\n"
                 "sys.stdin.read()\n",
                 db};
    auto child = keelkit::platform::Child::Start(cmdSpec);
    ASSERT_FALSE(child.err) << child.err.Text();
    char buf[16] = {};
    // Sending before that line arrives would race with the child; poll limits the wait to ten
    // seconds.
    pollfd pfd{child.value->StdoutFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    ASSERT_GT(::read(child.value->StdoutFd(), buf, sizeof buf - 1), 0);
    ASSERT_EQ(std::string(buf).rfind("locked", 0), 0u) << buf;

    // Both tries fail, as the child keeps the lock throughout, and the last lock error is passed
    // up behind the prefix.
    auto msg = Persistent("blocked");
    auto res = h.Send(msg);
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.Text().rfind("ErrOfflineHandler: ", 0), 0u) << res.err.Text();
    EXPECT_TRUE(res.err.Contains("database is locked")) << res.err.Text();

    // End of input lets the child exit, which drops its lock; Wait makes sure this has happened
    // before the next store.
    child.value->CloseStdin();
    child.value->Wait();
    auto after = Persistent("after");
    EXPECT_FALSE(h.Send(after).err);
    // The two rows are seed and after; the blocked message left none.
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM agent_messages"), "2");
}

TEST_F(OfflineStoreTest, HandleStoresAndReturnsOnlyTheError) {
    Handler h(db);
    auto msg = Persistent("via handle");
    // Handle does not look at the reply, so a null one will do.
    EXPECT_FALSE(h.Handle(nullptr, msg));
    auto plain = outboundtest::Message("x");
    EXPECT_EQ(h.Handle(nullptr, plain).Text(), "ErrOfflineHandler: AgentOffline");
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM agent_messages"), "1");
}

}  // namespace
}  // namespace hostwarden::state::handle::offline
