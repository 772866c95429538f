// The mailbox road through the real agent: the test cloud announces a
// message in its heartbeat replies, the agent fetches it, hands it to its
// handler, and acknowledges it; a SCHEDULE message runs a real plugin whose
// reply reaches the cloud.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "keelkit/encoding/base64/base64.h"
#include "keelkit/platform/process.h"
#include "tests/e2e/hostwarden/agent_fixture.h"
#include "tests/support/fakeplugin/fakeplugin.h"
#include "tests/support/testcloud/mailbox.h"
#include "tests/support/testutil/testutil.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEndpoint = "ep-1";
constexpr const char* kPrefix = "/agent/v1/ep-1";
constexpr const char* kResults = "/agent/v1/ep-1/echo/results";
constexpr const char* kMailboxDb = "/opt/Velmora/db/mailboxmsg.db";

// A SCHEDULE message for the test plugin, as the cloud serves it.
std::string ScheduleMessage(const std::string& id, const std::string& name,
                            const nlohmann::json& task) {
    return nlohmann::json{{"MessageID", id},  {"type", "SCHEDULE"},   {"name", name},
                          {"version", "2.0"}, {"path", "/echo/echo"}, {"message", task.dump()}}
        .dump();
}

// What the sqlite3 tool sees in the agent's mailbox store.
std::string Rows(const AgentRoot& agent) {
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {"sqlite3", agent.root.Abs(kMailboxDb),
                    "SELECT message_id, is_processed FROM mailbox_messages;"};
    auto ran = keelkit::platform::RunProcess(cmdSpec);
    EXPECT_FALSE(ran.err) << ran.err.Text();
    return ran.value.out;
}

// Position of the first request to `path` among all the cloud got.
std::size_t FirstAt(const testcloud::Cloud& cloud, const std::string& method,
                    const std::string& path) {
    const auto all = cloud.Requests();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].Method == method && all[i].Path == path) return i;
    }
    return all.size();
}

// Waits are long enough for a loaded machine (the first start makes a key
// pair and registers); an unloaded run takes about two seconds a test.
class Mailbox : public ::testing::Test {
  protected:
    void SetUp() override {
        agent.cloud.On("POST", "/agent/v2/registration")
            .Reply(
                testcloud::Reply(
                    200, nlohmann::json{{"privateID", kEndpoint}, {"publicID", "pub-ep-1"}}.dump())
                    .WithContentType("application/json"));
        agent.cloud.On("POST", kResults).Reply(200, "taken");
        box.ServeHeartbeats();
        agent.Static["Heartbeat"] = {{"IntervalInSeconds", 1},
                                     {"HTTPFailCounter", 3},
                                     {"HTTPSFallbackCounter", 3},
                                     {"SecureHeartbeatEnabled", false},
                                     {"BrokerPath", "/heartbeat"}};
        WritePluginConfig(0);
        plugin = fakeplugin::WritePlugin(
            agent.root, "/opt/Velmora/plugin/echo/sonar-echo-probe",
            fakeplugin::Reply(200, R"({"echo":"done"})",
                              {"Halvern-Plugin-Broker-Path: /echo/results"}));
        token = "tok-" + testutil::RandomText(24);
        agent.testSecrets = {token};
    }
    void TearDown() override { ExpectNoSecretsInLogs(agent); }

    // The test plugin: one-shot, relative to the agent's folder as installed;
    // `parallel` runs at once through its execute-now queue (0: no queue).
    void WritePluginConfig(int parallel) {
        agent.root.WriteFile("/opt/Velmora/config/platform_agent_plugin_cfg.json",
                             nlohmann::json{{"PluginsLocation",
                                             {{"echo",
                                               {{"Path", "../plugin/echo/sonar-echo-probe"},
                                                {"Type", "External"},
                                                {"Active", true},
                                                // 5 s once divided by the time scale.
                                                {"PluginExecutionTimeoutInSeconds", 5000},
                                                {"ParallelExecutionsCount", parallel}}}}}}
                                 .dump(3),
                             0600);
    }
    // The schedules of the schedule file, by name, as "<schedule> <path>".
    std::vector<std::string> ScheduleFile() {
        auto file = nlohmann::json::parse(
            agent.root.ReadFile("/opt/Velmora/config/platform_agent_schedule_cfg.json"), nullptr,
            false);
        std::vector<std::string> out;
        if (!file.is_object() || !file["schedules"].is_array()) return out;
        for (const auto& s : file["schedules"]) {
            out.push_back(s.value("name", "") + ": " + s.value("schedule", "") + " " +
                          s.value("path", ""));
        }
        return out;
    }

    void Start() {
        agent.Start(
            {"../config/hostwarden_cfg.json", "../log/hostwarden.log", "", token, "Velmora"});
    }

    AgentRoot agent;
    testcloud::Mailbox box{agent.cloud, kPrefix};
    std::string plugin, token;
};

TEST_F(Mailbox,
       AnExecuteNowMessageRunsThePluginItsReplyReachesTheCloudAndTheMessageIsAcknowledged) {
    box.Post("m-1", ScheduleMessage("m-1", "Echo Now", {{"executeNow", "true"}}));
    Start();
    ASSERT_TRUE(box.WaitAcknowledged("m-1", 20s)) << agent.Log();
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 10s, "POST", kResults)) << agent.Log();

    const auto results = agent.cloud.RequestsTo("POST", kResults);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Body, R"({"echo":"done"})");
    // The plugin got the run's request: the path after its name.
    const auto run = fakeplugin::ReadRecord(plugin);
    EXPECT_NE(run.input.find("/echo"), std::string::npos) << run.input;
    EXPECT_EQ(box.Fetches("m-1"), 1);
    const auto acks = agent.cloud.RequestsTo("DELETE", box.FullPath("m-1"));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].Body, R"({"statusCode":7})");
    EXPECT_LT(FirstAt(agent.cloud, "POST", kResults),
              FirstAt(agent.cloud, "DELETE", box.FullPath("m-1")))
        << "run on the mailbox's task, before the acknowledgement";
    // Acknowledged and gone from the store; the cloud announces it no more.
    ASSERT_TRUE(testutil::WaitUntil([&] { return Rows(agent).empty(); }, 10s)) << Rows(agent);
    auto end = agent.Stop();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exitCode, 0);
}

TEST_F(Mailbox, AnAgentKilledDuringAPassLosesNoMessageAndTheNextStartHandlesItOnce) {
    box.Post("m-1", ScheduleMessage("m-1", "Echo Now", {{"executeNow", "true"}}));
    // The first fetch is answered late: the agent dies while it waits.
    agent.cloud.On("GET", box.FullPath("m-1"))
        .ReplyOnce(
            testcloud::Reply(200, ScheduleMessage("m-1", "Echo Now", {{"executeNow", "true"}}))
                .WithContentType("application/json")
                .WithDelay(3s));
    Start();
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 20s, "GET", box.FullPath("m-1"))) << agent.Log();
    ASSERT_EQ(::kill(-agent.Pid(), SIGKILL), 0);
    ASSERT_TRUE(agent.Stop(3s).has_value());  // reaped
    EXPECT_EQ(Rows(agent), "m-1|0\n") << "the notice is stored, not yet processed";
    EXPECT_FALSE(box.Acknowledged("m-1"));

    Start();
    ASSERT_TRUE(box.WaitAcknowledged("m-1", 20s)) << agent.Log();
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 10s, "POST", kResults));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Rows(agent).empty(); }, 10s)) << Rows(agent);
    (void)agent.Stop();
    EXPECT_EQ(agent.cloud.Count("POST", kResults), 1u) << "handled once";
    EXPECT_EQ(box.Acknowledgements("m-1"), 1);
}

TEST_F(Mailbox, AScheduleMessageIsWrittenToTheScheduleFileAndALaterOneOfTheSameNameReplacesIt) {
    box.Post("add", ScheduleMessage("add", "Echo Daily",
                                    {{"task", "/schedule/echo/echo"}, {"schedule", "@every 24h"}}));
    Start();
    ASSERT_TRUE(box.WaitAcknowledged("add", 20s)) << agent.Log();
    const auto added = ScheduleFile();
    const auto at = std::find(added.begin(), added.end(), "Echo Daily: @every 24h /echo/echo");
    ASSERT_NE(at, added.end()) << testing::PrintToString(added);
    // The built-in schedules stay in the file beside it.
    EXPECT_GE(added.size(), 3u) << testing::PrintToString(added);

    box.Post("replace",
             ScheduleMessage("replace", "Echo Daily",
                             {{"task", "/schedule/echo/echo"}, {"schedule", "@every 12h"}}));
    ASSERT_TRUE(box.WaitAcknowledged("replace", 20s)) << agent.Log();
    auto replaced = added;
    replaced[static_cast<std::size_t>(at - added.begin())] = "Echo Daily: @every 12h /echo/echo";
    EXPECT_EQ(ScheduleFile(), replaced) << "replaced in its place, nothing else changed";
    (void)agent.Stop();
}

// Through the queue the message is acknowledged at once, before the slow
// run's reply; run directly, the reply comes first.
TEST_F(Mailbox, AnExecuteNowForAPluginWithAQueueRunsThroughTheQueue) {
    WritePluginConfig(2);
    plugin = fakeplugin::WritePlugin(
        agent.root, "/opt/Velmora/plugin/echo/sonar-echo-probe",
        "sleep 1\n" + fakeplugin::Reply(200, R"({"echo":"done"})",
                                        {"Halvern-Plugin-Broker-Path: /echo/results"}));
    box.Post("q-1", ScheduleMessage("q-1", "Echo Queued", {{"executeNow", "true"}}));
    Start();
    ASSERT_TRUE(box.WaitAcknowledged("q-1", 20s)) << agent.Log();
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 20s, "POST", kResults)) << agent.Log();
    EXPECT_EQ(agent.cloud.RequestsTo("POST", kResults)[0].Body, R"({"echo":"done"})");
    EXPECT_LT(FirstAt(agent.cloud, "DELETE", box.FullPath("q-1")),
              FirstAt(agent.cloud, "POST", kResults));
    (void)agent.Stop();
}

// A periodic webhook task runs its plugin once per period and posts each
// reply to its webhook; a later message of the same name whose action is
// "DELETE" ends the run. Neither is stored as a schedule.
TEST_F(Mailbox, APeriodicRunStartsFromOneMessageAndAnotherOneEndsIt) {
    const std::string hook = agent.cloud.HttpURL() + "/hooks/live";
    agent.cloud.On("POST", "/hooks/live").Reply(200, "taken");
    plugin = fakeplugin::WritePlugin(
        agent.root, "/opt/Velmora/plugin/echo/sonar-echo-probe",
        fakeplugin::Reply(200, R"({"live":1})", {"Content-Webhook: " + hook}));
    auto task = [&](const std::string& action) {
        return keelkit::base64::Encode(nlohmann::json{
            {"subType", "RTS"},
            {"action", action},
            {"webhook", hook},
            {"scheduleTimeoutInSeconds", 3600000},
            {"dataCompressionType", ""}}.dump());
    };
    // 500 s and 3600000 s are 0.5 s and an hour once divided by the time scale.
    box.Post("p-start", ScheduleMessage("p-start", "Echo Live",
                                        {{"taskInput", task("")}, {"schedule", "@every 500s"}}));
    Start();
    ASSERT_TRUE(agent.cloud.WaitForRequests(2, 20s, "POST", "/hooks/live")) << agent.Log();
    EXPECT_TRUE(box.WaitAcknowledged("p-start", 20s));

    box.Post("p-stop",
             ScheduleMessage("p-stop", "Echo Live",
                             {{"taskInput", task("DELETE")}, {"schedule", "@every 500s"}}));
    ASSERT_TRUE(box.WaitAcknowledged("p-stop", 20s)) << agent.Log();
    // A period already under way may still post; then nothing more.
    const std::size_t atStop = agent.cloud.Count("POST", "/hooks/live");
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(agent.cloud.Count("POST", "/hooks/live"), atStop + 1);
    const auto names = ScheduleFile();
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind("Echo Live", 0) == 0; }),
              0);
    (void)agent.Stop();
}

}  // namespace
}  // namespace e2e
