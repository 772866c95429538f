// The real hostwarden with the real sonar-version-probe under a temporary
// root: the built-in schedules are in force from the start, and the version
// report of the start-up run reaches the test cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/hostwarden/agent_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kEndpoint = "ep-sched";
constexpr const char* kVersionReport = "/agent/v1/ep-sched/version";
constexpr const char* kAgentErrors = "/agent/v1/ep-sched/agentError";

testcloud::Reply JSON(int status, const std::string& body) {
    return testcloud::Reply(status, body).WithContentType("application/json");
}

class AgentSchedules : public ::testing::Test {
  protected:
    void SetUp() override {
        // Everything the agent posts is taken; registration names the endpoint.
        agent.cloud.On("*", "*").Reply(JSON(200, "{}"));
        agent.cloud.On("POST", "/agent/v2/registration")
            .Reply(JSON(200, nlohmann::json{{"privateID", kEndpoint}, {"publicID", "pub"}}.dump()));
        agent.cloud.On("POST", "re:/agent/v1/[^/]+/heartbeat").Reply(JSON(200, "[]"));
        // Stored messages go one by one, a pass every second.
        agent.Static["AgentBatchSize"] = 1;
        agent.Static["AgentBatchTimeoutInSeconds"] = 1;

        const std::string folder = agent.root.MakeDir("/opt/Velmora/plugin/version");
        fs::copy_file(std::string(VELMORA_BIN_DIR) + "/sonar-version-probe",
                      folder + "/sonar-version-probe", fs::copy_options::overwrite_existing);
        agent.root.WriteFile("/opt/Velmora/plugin/version/version_agent_plugin_cfg.json",
                             nlohmann::json{{"ModelCreatedBy", "sonar"},
                                            {"PluginName", "version"},
                                            {"PluginType", "Agent"},
                                            {"GotoFolderForPlugin", "/../../tmptools"},
                                            {"BrokerPath", "/version"},
                                            {"LocalAgentManifestLocation",
                                             "/opt/Velmora/config/agent_packages.json"},
                                            {"FoldersToSkip", {"LOG"}},
                                            {"FilesToSkip", {".json", "sonar-version-probe"}}}
                                 .dump(2));
    }
    void TearDown() override {
        agent.Stop();
        ExpectNoSecretsInLogs(agent);
    }
    AgentRoot agent;
};

TEST_F(AgentSchedules, StartupRunsPostTheVersionReportAndOneErrorRecordForAMissingPlugin) {
    agent.Start(
        {"../config/hostwarden_cfg.json", "../log/hostwarden.log", "", "token-sched", "Velmora"});
    ASSERT_TRUE(agent.WaitForLog("Agent started")) << agent.Log();
    EXPECT_EQ(agent.Log().find("Stand-in in place: cron"), std::string::npos);
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 10s, "POST", kVersionReport)) << agent.Log();

    auto reports = agent.cloud.RequestsTo("POST", kVersionReport);
    const auto& r = reports.front();
    // Routed by the probe's own headers, sent from the offline store.
    EXPECT_EQ(r.Header("Halvern-Plugin-Broker-Path"), "/version");
    EXPECT_EQ(r.Header("Halvern-Plugin-Path"), "/version/version");
    EXPECT_EQ(r.Header("Halvern-Platform-Message"), "true");
    EXPECT_EQ(r.Header("X-Request-Id").size(), 36u);
    EXPECT_FALSE(r.Header("Halvern-Agent-Payload-Sign").empty());
    auto report = nlohmann::json::parse(r.Body, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.Body;
    EXPECT_EQ(report.dump().find("1.0.3707") != std::string::npos, true) << r.Body;

    // The asset schedule has no plugin here: after its start-up retries one
    // agent error record goes to the cloud at once; none for the version
    // schedule, whose run succeeded.
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 10s, "POST", kAgentErrors)) << agent.Log();
    auto errors = agent.cloud.RequestsTo("POST", kAgentErrors);
    ASSERT_EQ(errors.size(), 1u);
    auto record = nlohmann::json::parse(errors[0].Body, nullptr, false);
    ASSERT_TRUE(record.is_object()) << errors[0].Body;
    EXPECT_EQ(record.value("source", ""), "/asset/asset");
    EXPECT_EQ(record.value("type", ""), "Agent Plugin Failure");
    EXPECT_EQ(record.value("subType", ""), "Plugin-Failed");
    EXPECT_EQ(record.value("errorTrace", ""), "PluginNotAvailableForPath");
    EXPECT_EQ(record.value("endpointID", ""), kEndpoint);

    // The schedules' waits end at once at shut-down.
    auto end = agent.Stop();
    ASSERT_TRUE(end) << "the agent did not end";
}

}  // namespace
}  // namespace e2e
