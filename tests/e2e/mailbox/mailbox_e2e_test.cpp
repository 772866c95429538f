// The mailbox road through the real agent: the test cloud announces a
// message in its heartbeat replies, the agent fetches it, hands it to its
// handler, and acknowledges it; a SCHEDULE message runs a real plugin whose
// reply reaches the cloud.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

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
    keelkit::platform::ProcessSpec spec;
    spec.argv = {"sqlite3", agent.root.Abs(kMailboxDb),
                 "SELECT message_id, is_processed FROM mailbox_messages;"};
    auto ran = keelkit::platform::RunProcess(spec);
    EXPECT_FALSE(ran.err) << ran.err.Text();
    return ran.value.out;
}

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
        // The test plugin: one-shot, relative to the agent's folder as installed.
        agent.root.WriteFile("/opt/Velmora/config/platform_agent_plugin_cfg.json",
                             nlohmann::json{{"PluginsLocation",
                                             {{"echo",
                                               {{"Path", "../plugin/echo/sonar-echo-probe"},
                                                {"Type", "External"},
                                                {"Active", true},
                                                // 5 s once divided by the time scale.
                                                {"PluginExecutionTimeoutInSeconds", 5000}}}}}}
                                 .dump(3),
                             0600);
        plugin = fakeplugin::WritePlugin(
            agent.root, "/opt/Velmora/plugin/echo/sonar-echo-probe",
            fakeplugin::Reply(200, R"({"echo":"done"})",
                              {"Halvern-Plugin-Broker-Path: /echo/results"}));
        token = "tok-" + testutil::RandomText(24);
        agent.testSecrets = {token};
    }
    void TearDown() override { ExpectNoSecretsInLogs(agent); }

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
    ASSERT_TRUE(box.WaitAcknowledged("m-1", 8s)) << agent.Log();
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 2s, "POST", kResults)) << agent.Log();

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
    // Acknowledged and gone from the store; the cloud announces it no more.
    ASSERT_TRUE(testutil::WaitUntil([&] { return Rows(agent).empty(); }, 3s)) << Rows(agent);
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
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 8s, "GET", box.FullPath("m-1"))) << agent.Log();
    ASSERT_EQ(::kill(-agent.Pid(), SIGKILL), 0);
    ASSERT_TRUE(agent.Stop(3s).has_value());  // reaped
    EXPECT_EQ(Rows(agent), "m-1|0\n") << "the notice is stored, not yet processed";
    EXPECT_FALSE(box.Acknowledged("m-1"));

    Start();
    ASSERT_TRUE(box.WaitAcknowledged("m-1", 8s)) << agent.Log();
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 2s, "POST", kResults));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Rows(agent).empty(); }, 3s)) << Rows(agent);
    (void)agent.Stop();
    EXPECT_EQ(agent.cloud.Count("POST", kResults), 1u) << "handled once";
    EXPECT_EQ(box.Acknowledgements("m-1"), 1);
}

}  // namespace
}  // namespace e2e
