/*
 * Checks a stored mailbox row, the outbound message builder and the values shared between threads.
 * The table test writes through the sqlite service and then reads the same file with the sqlite3
 * command-line shell, so the stored names and layout are judged apart from the code that wrote
 * them. The shared values are first checked from one thread, for their empty state and simple
 * writes, then with writers and readers running together. Those concurrent tests accept whichever
 * whole value a reader meets and assert a final state only after the threads are joined.
 */
#include "hostwarden/model/shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "hostwarden/model/message.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/plugins.h"
#include "keelkit/db/sqlite/sqlite.h"
#include "keelkit/plugin/protocol/stream.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::model {
namespace {

// What the sqlite3 shell prints for `sql` on `file`.
std::string Sqlite3(const std::string& file, const std::string& sql) {
    std::string out;
    // Both arguments reach the shell inside single quotes, so neither may contain one. Only
    // standard output is read: if sqlite3 cannot run, the result is empty and the searches for
    // expected text fail.
    FILE* p = ::popen(("sqlite3 '" + file + "' '" + sql + "'").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

// The mailbox table is named and laid out as earlier installations wrote it.
TEST(MailboxMessageTable, HasTheStoredNamesAndRoundTripsARow) {
    testutil::TempRoot root;
    const std::string file = root.Abs("/mailboxmsg.db");
    auto svc = keelkit::sqlite::GetService({file});
    ASSERT_FALSE(svc->Init());
    ASSERT_FALSE(svc->CreateTable<MailboxMessage>());
    MailboxMessage row;
    row.MessageID = "m-1";
    row.URL = "https://cloud/m-1";
    row.TimeStampUTC = Time::Unix(1700000000);
    row.Status = 2;
    ASSERT_FALSE(svc->Add(row));
    MailboxMessage back;
    ASSERT_FALSE(svc->First(back, "message_id = ?", std::string("m-1")));
    // The service lets go of the file before the shell opens it, so the checks below see what was
    // stored, not the state of an open connection.
    ASSERT_FALSE(svc->Close());
    EXPECT_EQ(back.URL, row.URL);
    EXPECT_EQ(back.TimeStampUTC.UnixSeconds(), 1700000000);
    EXPECT_EQ(back.Status, 2);

    const std::string schema = Sqlite3(file, ".schema mailbox_messages");
    // The double quotes are part of the searched text, because the shell prints the CREATE
    // statement as stored. They also keep a short name such as url from matching inside a longer
    // one.
    for (const char* column : {"\"message_id\"", "\"url\"", "\"time_stamp_utc\"",
                               "\"is_processed\"", "\"status\"", "PRIMARY KEY (\"message_id\")"}) {
        EXPECT_NE(schema.find(column), std::string::npos) << column << " in " << schema;
    }
    // The .schema command also prints indexes created on the table, but not the one SQLite makes
    // by itself for a primary key, so this rules out explicit indexes.
    EXPECT_EQ(schema.find("INDEX"), std::string::npos) << schema;
    // The shell's default output joins columns with a bar and ends each row with a newline, so the
    // exact match also proves that there is one row.
    EXPECT_EQ(Sqlite3(file, "SELECT message_id, url, status FROM mailbox_messages"),
              "m-1|https://cloud/m-1|2\n");
}

TEST(BuildOutbound, WritesOnlyTheHeadersItWasGiven) {
    // No content type is given here, yet text/json is expected below: the default supplies the
    // fifth header beside the four set fields.
    auto full = BuildOutbound({.TransactionID = "tx-1",
                               .BrokerPath = "/agentError",
                               .Body = "{}",
                               .Persist = "false",
                               .ForceSend = "true"});
    EXPECT_EQ(full.Status, 200);
    EXPECT_EQ(full.TransactionID, "tx-1");
    EXPECT_EQ(full.Headers.GetKeyValue(header::kRequestID), "tx-1");
    EXPECT_EQ(full.Headers.GetKeyValue(header::kContentType), "text/json");
    EXPECT_EQ(full.Headers.GetKeyValue(header::kPluginBrokerPath), "/agentError");
    EXPECT_EQ(full.Headers.GetKeyValue(header::kPluginPersistData), "false");
    EXPECT_EQ(full.Headers.GetKeyValue(header::kPluginForceSend), "true");
    ASSERT_TRUE(full.Body);
    EXPECT_EQ(full.Headers.size(), 5u);

    // An explicit empty content type switches the default off, and fields left out add no header,
    // so only the request ID remains.
    auto bare = BuildOutbound({.TransactionID = "tx-2", .ContentType = ""});
    EXPECT_EQ(bare.Headers.size(), 1u);
    EXPECT_EQ(bare.Headers.GetKeyValue(header::kRequestID), "tx-2");
    EXPECT_FALSE(bare.Body);
}

TEST(SharedValues, StartEmptyAndHoldWhatTheWriterSet) {
    SharedValues shared;
    EXPECT_EQ(shared.CurrentPluginInstall.Get(), "");
    // Is("") must be false although Get() returns "", so an empty name does not match while no
    // install is set.
    EXPECT_FALSE(shared.CurrentPluginInstall.Is(""));
    shared.CurrentPluginInstall.Set("sonar");
    EXPECT_TRUE(shared.CurrentPluginInstall.Is("sonar"));
    EXPECT_FALSE(shared.CurrentPluginInstall.Is("other"));

    EXPECT_FALSE(shared.InvalidPluginPaths.Contains("/version/version"));
    shared.InvalidPluginPaths.Add("/version/version");
    EXPECT_TRUE(shared.InvalidPluginPaths.Contains("/version/version"));

    // Get gives an empty list for a missing key, so a reader cannot tell a missing event from one
    // stored with no schedules.
    EXPECT_TRUE(shared.Events.Get("boot").empty());
    shared.Events.Set("boot", EventSchedules(2));
    EXPECT_EQ(shared.Events.Get("boot").size(), 2u);
    shared.Events.Erase("boot");
    EXPECT_TRUE(shared.Events.Get("boot").empty());

    EXPECT_FALSE(shared.LongRunningPlugins.Get());
}

// Readers and writers of the event map run side by side without tearing a
// value (run under ThreadSanitizer).
TEST(SharedValues, EventMapReadersAndWritersShareOneLock) {
    EventMap events;
    std::vector<std::thread> tasks;
    for (int w = 0; w < 2; ++w) {
        tasks.emplace_back([&events, w] {
            for (int i = 0; i < 500; ++i) {
                // Writer 0 stores a list of 1 and writer 1 a list of 2, both under the same key,
                // so the two threads keep replacing each other's value.
                events.Update(
                    [&](auto& m) { m["e"] = EventSchedules(static_cast<size_t>(w + 1)); });
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        tasks.emplace_back([&events] {
            for (int i = 0; i < 500; ++i) {
                const auto size = events.Get("e").size();
                // Size 0 is what a reader gets before the first write; 1 and 2 are the writers'
                // lists. Another size would mean a half-replaced value.
                EXPECT_TRUE(size == 0 || size == 1 || size == 2) << size;
            }
        });
    }
    for (auto& t : tasks) t.join();
    // Either writer may have come last, so the final size can be 1 or 2 and only non-emptiness is
    // certain.
    EXPECT_FALSE(events.Get("e").empty());
}

// A long-running plugin service that does nothing.
class IdleLRPService : public LRPService {
  public:
    // The test below calls neither method; it only needs two distinct objects whose pointers can
    // be compared.
    Error Start(const std::string&, const std::string&) override { return nullptr; }
    Error Stop(const std::string&, std::optional<bool>) override { return nullptr; }
};

// Each value's writer and its readers run side by side, as the installer,
// the cron job, the execution contexts and the package manager do: a reader
// sees a whole value the writer set, never a part (run under
// ThreadSanitizer).
TEST(SharedValues, EveryValueTakesItsWriterAndReadersSideBySide) {
    SharedValues shared;
    // The empty name is in the list because readers may run before the first Set; the writer
    // stores it too, on every third round.
    const std::vector<std::string> names = {"", "sonar-version-probe", "cfgblend"};
    std::vector<std::shared_ptr<LRPService>> services = {std::make_shared<IdleLRPService>(),
                                                         std::make_shared<IdleLRPService>()};
    constexpr int kRounds = 300;
    std::vector<std::thread> tasks;
    tasks.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            shared.CurrentPluginInstall.Set(names[i % names.size()]);
            // The remainder keeps the set at seven paths, /p/0 to /p/6, so most rounds add a path
            // that is already there.
            shared.InvalidPluginPaths.Add("/p/" + std::to_string(i % 7));
            shared.LongRunningPlugins.Set(services[i % services.size()]);
            shared.Events.Set("boot", EventSchedules(i % 3));
        }
    });
    for (int r = 0; r < 3; ++r) {
        tasks.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string name = shared.CurrentPluginInstall.Get();
                EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
                (void)shared.CurrentPluginInstall.Is("cfgblend");
                (void)shared.InvalidPluginPaths.Contains("/p/3");
                auto service = shared.LongRunningPlugins.Get();
                // Null is valid only as the state before the first Set, since the writer never
                // stores a null service.
                EXPECT_TRUE(service == nullptr || service == services[0] || service == services[1]);
                EXPECT_LE(shared.Events.Get("boot").size(), 2u);
            }
        });
    }
    for (auto& t : tasks) t.join();
    // The last round is i = 299: 299 % 3 = 2 gives "cfgblend", and 299 % 2 = 1 gives the second
    // service. With a single writer, these final values are certain.
    EXPECT_EQ(shared.CurrentPluginInstall.Get(), names[(kRounds - 1) % names.size()]);
    EXPECT_TRUE(shared.InvalidPluginPaths.Contains("/p/6"));
    EXPECT_EQ(shared.LongRunningPlugins.Get(), services[(kRounds - 1) % services.size()]);
}

}  // namespace
}  // namespace hostwarden::model
