/*
 * Runs the health monitor against a temporary root folder with the real atomic file writer, then
 * reads the file back with python3, so that the JSON is judged by a parser other than the one that
 * goes with the encoder. The first tests call InitHealther, collate, determineAgentHealth and
 * updateAgentHealthFile directly on the test's thread. The last one starts a HealthMonitor and
 * follows outcomes from the channel to the file. The sum and the settings are process-wide, so
 * each test calls InitHealther before anything else of the monitor.
 */
#include "hostwarden/health/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "hostwarden/conf/conf.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/files.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::health {
namespace {

using namespace std::chrono_literals;

// What python3's own JSON reader finds at a dotted key path of the file.
std::string PythonRead(const std::string& file, const std::string& keys) {
    // Path and keys stand inside single quotes, so neither may contain one. Error output is joined
    // to the result: a missing file or key gives an error text that fails the comparison and shows
    // why.
    const std::string cmd =
        "python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))\n"
        "for k in sys.argv[2].split(\".\"): v=v[k]\n"
        "print(json.dumps(v))' '" +
        file + "' '" + keys + "' 2>&1";
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    // Output longer than the buffer arrives in pieces and is appended piece by piece.
    std::array<char, 256> buf{};
    while (p && fgets(buf.data(), buf.size(), p.get())) out += buf.data();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// One attempt with the given split; callers set one of the three counts to 1 so that the parts add
// up to the attempt.
model::HealthRecord Outcome(int success, int network, int other) {
    model::HealthRecord r;
    r.TimestampUTC = keelkit::utils::Time::Now();
    r.TotalAttempts = 1;
    r.Success = success;
    r.NetworkFailure = network;
    r.OtherFailure = other;
    return r;
}

class HealthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root.UseAsRoot();
        root.MakeDir("/opt/Velmora/log");
        // The folder itself is not made here, because createDir has to make it, and createDir can
        // make one level only.
        folder = root.Abs("/opt/Velmora/log/health");  // one level below an existing folder
        cloudcomm::SetConfig([&](conf::CoreConfig&, conf::CoreStaticConfig& st) {
            st.HealtherSettings.BaseFolder = folder;
            // The shortest period that Cadence accepts, so the monitor test sees a write after
            // about a second.
            st.HealtherSettings.ScheduleInSeconds = 1;
        });
        file = folder + "/agent_health.json";
    }
    testutil::TempRoot root;
    std::string folder;
    std::string file;
    HealthHost host{keelkit::platform::WriteFileAtomic};  // as the agent writes
};

TEST_F(HealthTest, StartUpWritesAFreshFileInAFolderItCreates) {
    const auto before = keelkit::utils::Time::Now();
    InitHealther(host);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(PythonRead(file, "hostwarden.heartbeatStatus.totalAttempts"), "0");
    // python prints the value as JSON again, so an empty string comes back as two quote
    // characters.
    EXPECT_EQ(PythonRead(file, "recommendedAction"), "\"\"");
    EXPECT_EQ(PythonRead(file, "shortRunningPlugins"), "null");
    EXPECT_EQ(PythonRead(file, "hostwarden.state.online"), "false");
    const std::string text = root.ReadFile("/opt/Velmora/log/health/agent_health.json");
    // Checks the indent, one blank at the first level and two at the second, and that the outer
    // time stays zero: InitHealther sets only the heartbeat's time.
    EXPECT_NE(text.find("\n \"hostwarden\": {\n  \"timestampUTC\": \"0001-01-01T00:00:00Z\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.back(), '\n');
    auto Unquote = [](std::string v) { return v.size() >= 2 ? v.substr(1, v.size() - 2) : v; };
    auto beat = keelkit::utils::Time::ParseRFC3339(
        Unquote(PythonRead(file, "hostwarden.heartbeatStatus.timestampUTC")));
    ASSERT_FALSE(beat.err) << text;
    // Together with the next check this puts the heartbeat time between `before` and now.
    EXPECT_FALSE(beat.value.Before(before)) << "the heartbeat time is the start-up time";
    EXPECT_FALSE(beat.value.After(keelkit::utils::Time::Now()));
}

TEST_F(HealthTest, APeriodIsSummedJudgedAndEmptied) {
    InitHealther(host);
    // 29 successes and one other failure make 30 attempts. The last outcome has the latest time,
    // which is the one the file must show.
    for (int i = 0; i < 29; ++i) collate(Outcome(1, 0, 0));
    auto last = Outcome(0, 0, 1);
    collate(last);
    auto period = determineAgentHealth();
    updateAgentHealthFile(false, period, "t", host);
    EXPECT_EQ(PythonRead(file, "hostwarden.heartbeatStatus.totalAttempts"), "30");
    EXPECT_EQ(PythonRead(file, "hostwarden.heartbeatStatus.success"), "29");
    EXPECT_EQ(PythonRead(file, "hostwarden.heartbeatStatus.otherFailure"), "1");
    EXPECT_EQ(PythonRead(file, "recommendedAction"), "\"\"");
    EXPECT_EQ(PythonRead(file, "hostwarden.heartbeatStatus.timestampUTC"),
              "\"" + last.TimestampUTC.FormatRFC3339Nano() + "\"");

    // The capture starts after the healthy period, so the single line counted comes from the empty
    // one.
    auto log = testutil::CaptureLog();
    // The first call emptied the sum, so this period has no attempts and a zero time.
    auto empty = determineAgentHealth();
    updateAgentHealthFile(false, empty, "t", host);
    EXPECT_EQ(PythonRead(file, "hostwarden.heartbeatStatus.totalAttempts"), "0");
    EXPECT_EQ(PythonRead(file, "hostwarden.heartbeatStatus.timestampUTC"),
              "\"0001-01-01T00:00:00Z\"");
    EXPECT_EQ(PythonRead(file, "recommendedAction"), "\"Restart\"");
    EXPECT_EQ(log->Count("AgentUnhealthy Agent unhealthy. Heartbeat stuck. Restart recommended"), 1)
        << log->Text();
}

TEST_F(HealthTest, AFileThatCannotBeWrittenIsLoggedAndTheMonitorGoesOn) {
    cloudcomm::SetConfig([&](conf::CoreConfig&, conf::CoreStaticConfig& st) {
        // Two parent levels are missing, so createDir cannot make the folder and the write has to
        // fail.
        st.HealtherSettings.BaseFolder = root.Abs("/missing/deeper/still");
        st.HealtherSettings.ScheduleInSeconds = 1;
    });
    auto log = testutil::CaptureLog();
    InitHealther(host);
    EXPECT_EQ(log->Count("ErrWriteFile Failed to write health data to file agent_health.json."), 1)
        << log->Text();
}

TEST_F(HealthTest, TheMonitorWritesWhatTheHeartbeatOfferedAndStopsAtOnce) {
    InitHealther(host);
    // Outcomes may fall into two periods: add up what every write carried.
    std::atomic<std::int64_t> written{0};
    // Wraps the real writer and adds up the successes of each record that parses. It runs on the
    // writing thread, hence the atomic counter. Three outcomes may be split 2 and 1 over two
    // writes and still add up to 3.
    HealthHost counting{[&](const std::string& path, std::string_view bytes, mode_t mode) {
        keelschema::health::AgentHealth record;
        if (!keelkit::json::Unmarshal(bytes, &record)) {
            written += record.Hostwarden.HeartbeatStatus.Success;
        }
        return host.WriteFile(path, bytes, mode);
    }};
    HealthMonitor monitor(counting);
    monitor.Start();
    for (int i = 0; i < 3; ++i) {
        // An offer does not wait and may be refused, so it is repeated until it is accepted.
        ASSERT_TRUE(testutil::WaitUntil([&] { return model::OfferHealth(Outcome(1, 0, 0)); }));
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return written == 3; }, 20s));
    monitor.Stop();
    EXPECT_FALSE(model::OfferHealth(Outcome(1, 0, 0))) << "the channel closes with the monitor";
    // The last write may belong to a later, empty period, so any count from 0 to 3 is right here.
    EXPECT_NE(PythonRead(file, "hostwarden.heartbeatStatus.totalAttempts").find_first_of("0123"),
              std::string::npos);
}

}  // namespace
}  // namespace hostwarden::health
