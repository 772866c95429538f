// The real hostwarden with a long-running plugin (the test plugin), against
// the test cloud: started with its sockets, its log merged into the agent's,
// its data relayed to the cloud, and stopped with the agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/hostwarden/agent_fixture.h"
#include "tests/support/lrpplugin/lrpplugin.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the real agent with one long-running plugin and follows that plugin from start to shutdown.
// The fixture prepares the cloud's replies, the plugin binary and the agent's plugin list before
// anything starts. The test then writes the plugin's own script, starts the agent and checks both
// ends: what the plugin recorded and what the cloud received. The path of the plugin's config file
// ties the two together, since the helpers look up the recorded starts, replies and requests by
// it.
constexpr const char* kPluginBinary = "/opt/Velmora/plugin/lrp/sonar-lrp-probe";
constexpr const char* kPluginConfig = "/opt/Velmora/plugin/lrp/lrp_agent_plugin_cfg.json";

class LongRunning : public ::testing::Test {
  protected:
    void SetUp() override {
        agent.Core["EndpointID"] = "ep-1";
        agent.cloud.On("POST", "re:/agent/v1/[^/]+/heartbeat")
            .Reply(testcloud::Reply(200, "[]").WithContentType("application/json"));
        // The path carries the EndpointID set above, so the two must change together.
        agent.cloud.On("POST", "/agent/v1/ep-1/lrpdata").Reply(200);
        agent.root.MakeDir("/opt/Velmora/plugin/lrp");
        fs::copy_file(lrpplugin::Binary(), agent.root.Abs(kPluginBinary),
                      fs::copy_options::overwrite_existing);
        // The relative Path must lead to the binary copied above, and the key "lrp" reappears in
        // the socket names the test expects.
        nlohmann::json plugins = {{"PluginHealthCheckIntervalInSeconds", 60},
                                  {"PluginsLocation",
                                   {{"lrp",
                                     {{"Path", "../plugin/lrp/sonar-lrp-probe"},
                                      {"Type", "LongRunning"},
                                      {"Active", true}}}}}};
        agent.root.WriteFile("/opt/Velmora/config/platform_agent_plugin_cfg.json", plugins.dump());
        configPath = agent.root.Abs(kPluginConfig);
    }
    void TearDown() override {
        // A failed ASSERT leaves the test body early, so the agent may still be running here;
        // stopping it first also lets the log check cover the shutdown lines.
        agent.Stop();
        ExpectNoSecretsInLogs(agent);
    }

    AgentRoot agent;
    std::string configPath;
};

TEST_F(LongRunning, PluginRunsBesideTheAgentAndEndsWithIt) {
    // Written before the agent starts, so the script is in place when the plugin comes up. It
    // names two destinations: the broker path /lrpdata, which should arrive as
    // /agent/v1/ep-1/lrpdata, and a webhook that should get nothing.
    lrpplugin::Configure(configPath,
                         {{"onStart",
                           {{{"path", "/lrp/data"},
                             {"headers",
                              {{"Halvern-Plugin-Broker-Path", {"/lrpdata"}},
                               {"Content-Webhook", {agent.cloud.HttpURL() + "/elsewhere"}},
                               {"X-Request-Id", {"lrp-tx-1"}}}},
                             {"body", "{\"disk\":\"full\"}"}}}}});
    agent.Start({}, "100");
    ASSERT_TRUE(agent.WaitForLog("Agent started")) << agent.Log();
    ASSERT_TRUE(lrpplugin::Eventually([&] { return !lrpplugin::Starts(configPath).empty(); }, 10s))
        << agent.Log();
    const auto start = lrpplugin::Starts(configPath)[0];
    // Fatal on purpose: the checks below index up to args[4].
    ASSERT_EQ(start.args.size(), 6u);
    EXPECT_EQ(start.args[2], agent.root.Abs("/tmp/CoreTolrp"));
    EXPECT_EQ(start.args[3], agent.root.Abs("/tmp/lrpToCore"));
    EXPECT_EQ(start.args[4], agent.root.Abs("/tmp/lrplogger"));

    // Its log lines land in the agent's log, its data in the cloud.
    EXPECT_TRUE(agent.WaitForLog("lrp test plugin " + std::to_string(start.pid) + " up", 10s))
        << agent.Log();
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 10s, "POST", "/agent/v1/ep-1/lrpdata"))
        << agent.Log();
    auto data = agent.cloud.RequestsTo("POST", "/agent/v1/ep-1/lrpdata");
    EXPECT_EQ(data[0].Body, "{\"disk\":\"full\"}");
    // The webhook header must neither travel with the relayed data nor cause a post to /elsewhere.
    EXPECT_FALSE(data[0].HasHeader("Content-Webhook"));
    EXPECT_TRUE(agent.cloud.RequestsTo("*", "/elsewhere").empty());
    ASSERT_EQ(lrpplugin::Replies(configPath).size(), 1u);
    EXPECT_EQ(lrpplugin::Replies(configPath)[0]["status"], 200);

    // Our sockets are ours alone.
    EXPECT_EQ(fs::status(agent.root.Abs("/tmp/lrpToCore")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A stop aimed at the agent alone: the plugin is asked to shut down
    // and is gone before the agent is.
    ASSERT_EQ(::kill(agent.Pid(), SIGTERM), 0);
    EXPECT_TRUE(agent.WaitForLog(" Plugins Stopped", 8s)) << agent.Log();
    auto end = agent.Stop(8s);
    ASSERT_TRUE(end.has_value()) << "the agent did not stop";
    EXPECT_EQ(end->exitCode, 0) << end->err;
    EXPECT_FALSE(agent.GroupAlive()) << "a plugin outlived the agent";
    // Signal 0 delivers nothing and only tests whether the pid can be signalled, so a non-zero
    // result is the wanted one.
    EXPECT_NE(::kill(start.pid, 0), 0) << "the plugin outlived the agent";
    // Read once the plugin has ended, so the last entry is the final request it recorded.
    auto got = lrpplugin::Requests(configPath);
    ASSERT_FALSE(got.empty()) << agent.Log();
    EXPECT_EQ(got.back()["path"], "/lrp/shutdown");
    EXPECT_FALSE(fs::exists(agent.root.Abs("/tmp/lrpToCore"))) << "our socket was left behind";
}

}  // namespace
}  // namespace e2e
