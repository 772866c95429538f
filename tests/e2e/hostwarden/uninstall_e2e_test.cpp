// The "uninstall" command of the real binary against the test cloud: what
// the uninstallation scripts see (exit status) and what the agent leaves
// behind (log, core record, no uninstall script run).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "keelkit/platform/process.h"
#include "tests/e2e/hostwarden/agent_fixture.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/testutil.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Fake sudo and uninstall script that record their calls, an identity file,
// and a configuration that asks for ERROR lines only.
void Prepare(AgentRoot& agent) {
    agent.root.WriteRecordingTool("/usr/bin/sudo", "exec \"$@\"");
    agent.root.WriteRecordingTool(kUninstallScript);
    agent.root.WriteFile(kIdentityFile, "identity");
    agent.Static["Logging"] = {{"LogLevel", "ERROR"}};
}

// Writes the configuration and runs `hostwarden <cfg> <log> uninstall` from
// the program's folder, as the scripts do; gives its exit status.
int RunUninstall(AgentRoot& agent) {
    agent.root.WriteFile("/opt/Velmora/config/hostwarden_cfg.json", agent.Core.dump(3), 0600);
    agent.root.WriteFile("/opt/Velmora/config/hostwarden_static_cfg.json", agent.Static.dump(3),
                         0600);
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {agent.root.Abs(kAgentDir) + "/hostwarden", "../config/hostwarden_cfg.json",
                    "../log/hostwarden.log", "uninstall"};
    cmdSpec.env = agent.root.ChildEnv({"VELMORA_TIME_SCALE=1000"});
    cmdSpec.cwd = agent.root.Abs(kAgentDir);
    cmdSpec.timeout = 60s;
    auto res = keelkit::platform::RunProcess(cmdSpec);
    EXPECT_FALSE(res.err) << res.err.Text();
    EXPECT_FALSE(res.value.timedOut);
    return res.value.exitCode;
}

bool UninstallFlagSet(const AgentRoot& agent) {
    auto core = agent.CoreFile();
    return core.is_object() && core.contains("UninstallFlag") &&
           !core["UninstallFlag"].get<std::string>().empty();
}

TEST(UninstallCommand, NoEndpointIDExitsZeroWithoutAnyRequest) {
    AgentRoot agent;
    Prepare(agent);
    EXPECT_EQ(RunUninstall(agent), 0);
    EXPECT_EQ(agent.cloud.Count(), 0u);
    const std::string log = agent.Log();
    EXPECT_NE(log.find("UnknownConfiguration UninstallAgent : Endpoint ID is blank, proceeding "
                       "uninstallation without sending message to KVARD"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DEBUG "), std::string::npos) << "nothing logged below ERROR:\n" << log;
    EXPECT_NE(log.find("source: Installer: blankEndpointID"), std::string::npos) << log;
    EXPECT_TRUE(agent.root.ToolCalls("/usr/bin/sudo").empty());
    EXPECT_EQ(agent.root.ReadFile(kIdentityFile), "identity");
    ExpectNoSecretsInLogs(agent);
}

TEST(UninstallCommand, TheCloudsAnswerDecidesTheExitStatus) {
    struct Case {
        std::string name;
        int cloudStatus;  // 0: nothing listens at the agent service URL
        int wantExit;
        std::string wantLog;
        bool wantFlag;
    };
    const Case cases[] = {
        {"confirmed with 200", 200, 0, "In Remove Agent method, source: Installer", true},
        {"refused with 404", 404, 1,
         "Uninstall Agent : Failed to send uninstall message to KVARD, received status code 404",
         false},
        {"transport failure", 0, 1, "Uninstall Agent : Failed to send uninstall message to KVARD",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRoot agent;
        Prepare(agent);
        agent.Core["EndpointID"] = "ep-1";
        if (c.cloudStatus == 0) {
            agent.Core["AgentServiceURL"] =
                "http://127.0.0.1:" + std::to_string(testcloud::ClosedPort()) + "/agent/v1";
        } else {
            agent.cloud.On("DELETE", "/agent/v1/ep-1/heartbeat")
                .Reply(c.cloudStatus, "answer body");
        }
        EXPECT_EQ(RunUninstall(agent), c.wantExit);
        const std::string log = agent.Log();
        EXPECT_NE(log.find(c.wantLog), std::string::npos) << log;
        EXPECT_NE(log.find("TRACE "), std::string::npos) << "nothing logged at TRACE:\n" << log;
        if (c.cloudStatus != 0) {
            auto reqs = agent.cloud.RequestsTo("DELETE", "/agent/v1/ep-1/heartbeat");
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].Header("Halvern-Agent-Delete-Source"), "UninstalledOnEndpoint");
        }
        EXPECT_EQ(UninstallFlagSet(agent), c.wantFlag);
        // The command is part of the uninstallation: it never starts the script.
        EXPECT_TRUE(agent.root.ToolCalls("/usr/bin/sudo").empty());
        EXPECT_TRUE(agent.root.ToolCalls(kUninstallScript).empty());
        EXPECT_EQ(agent.root.ReadFile(kIdentityFile), "identity");
        ExpectNoSecretsInLogs(agent);
    }
}

}  // namespace
}  // namespace e2e
