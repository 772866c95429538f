// The real hostwarden binary under a temporary root, against the test cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/hostwarden/agent_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class Hostwarden : public ::testing::Test {
  protected:
    void TearDown() override {
        agent.Stop();
        ExpectNoSecretsInLogs(agent);
    }
    AgentRoot agent;
};

// The legacy character-code form of a stored proxy credential ("Hi" -> "72H105H").
std::string CharCodes(const std::string& plain) {
    std::string out;
    for (unsigned char c : plain) out += std::to_string(c) + "H";
    return out;
}

TEST_F(Hostwarden, StartsToItsEndAndStopsPromptlyLeavingNoChild) {
    agent.Core["EndpointID"] = "ep-1";
    agent.Start();
    ASSERT_TRUE(agent.WaitForLog("Agent started")) << agent.Log();

    auto end = agent.Stop(5s);
    ASSERT_TRUE(end.has_value()) << "still running 5 s after the stop request";
    EXPECT_EQ(end->exitCode, 0);
    EXPECT_FALSE(agent.GroupAlive()) << "a child of the agent outlived it";
    const std::string log = agent.Log();
    EXPECT_NE(log.find("Agent stopping"), std::string::npos);
    EXPECT_EQ(log.find("ErrFailedToStopAgent"), std::string::npos) << log;
    // Each start-up step ran once, in order.
    const auto at = [&](const char* s) { return log.find(s); };
    EXPECT_LT(at("Agent Execution Started"), at("Initialize sqlite database"));
    EXPECT_LT(at("Initialize sqlite database"), at(": Setting up naming"));
    EXPECT_LT(at(": Setting up naming"), at("Starting scheduler"));
    EXPECT_LT(at("Starting scheduler"), at("starting long running plugins"));
}

TEST_F(Hostwarden, StopRequestDuringTheStartPauseEndsTheProcess) {
    // At scale 1 the start pause is 20 s: the stop must cut it short.
    agent.Start({}, "1");
    std::this_thread::sleep_for(300ms);
    auto end = agent.Stop(5s);
    ASSERT_TRUE(end.has_value()) << "the start pause did not end on the stop request";
    EXPECT_EQ(end->exitCode, 0);
}

TEST_F(Hostwarden, FatalStartupFailureSendsTheStopCommandToTheServiceManager) {
    // The database folder is a plain file: no database can be opened there.
    std::filesystem::remove_all(agent.root.Abs("/opt/Velmora/db"));
    agent.root.WriteFile("/opt/Velmora/db", "not a folder");
    agent.Core["EndpointID"] = "ep-1";
    agent.Start();

    ASSERT_TRUE(agent.WaitForLog("ErrSqliteSetupFailed Sqlite setup failed")) << agent.Log();
    ASSERT_TRUE(agent.WaitForLog(
        "StopService: Stopping com.Velmora.hostwarden service as received stop signal"))
        << agent.Log();
    ASSERT_TRUE(testutil::WaitUntil([&] {
        return agent.root.ReadFile(std::string(kServiceFolder) + "/stop-requests") == "stop\n";
    })) << agent.Log();
    // The stand-in writes the status after it recorded the request.
    EXPECT_TRUE(testutil::WaitUntil([&] {
        return agent.root.ReadFile(std::string(kServiceFolder) + "/status") == "stopped\n";
    }));
    // No 20-second pause after the database step: the start-up goes on.
    EXPECT_TRUE(agent.WaitForLog("Agent started")) << agent.Log();
}

TEST_F(Hostwarden, TheConfigurationDumpAndTheArgumentsShowNoSecret) {
    const std::string token = "tok-" + testutil::RandomText(24);
    const std::string storedToken = testutil::RandomHex(96);
    const std::string keyBody = testutil::RandomText(60);
    const std::string privateKey =
        "-----BEGIN RSA PRIVATE KEY-----\\n" + keyBody + "\\n-----END RSA PRIVATE KEY-----";
    const std::string proxyUser = "proxyuser" + testutil::RandomText(10);
    const std::string proxyPassword = "proxypw" + testutil::RandomText(12);
    agent.testSecrets = {token,     storedToken,   keyBody,
                         proxyUser, proxyPassword, CharCodes(proxyPassword)};
    agent.Core["EndpointID"] = "ep-1";
    agent.Core["RegistrationToken"] = storedToken;
    agent.Core["PrivateKey"] = privateKey;
    agent.Core["ProxySetting"] = {{"IP", "127.0.0.1"},
                                  {"Port", 3128},
                                  {"UserName", CharCodes(proxyUser)},
                                  {"Password", CharCodes(proxyPassword)},
                                  {"Protocol", "http"}};
    agent.Static["Logging"] = {{"LogLevel", "DEBUG"}};
    agent.Start({"../config/hostwarden_cfg.json", "../log/hostwarden.log", "", token, "Velmora"});

    ASSERT_TRUE(agent.WaitForLog("Agent started")) << agent.Log();
    const std::string log = agent.Log();
    EXPECT_NE(log.find("Updated agent configuration: "), std::string::npos) << log;
    EXPECT_NE(log.find("\"PrivateKey\":\"******\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"RegistrationToken\":\"******\""), std::string::npos) << log;
    EXPECT_NE(log.find("Proxy available in agent config file"), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
