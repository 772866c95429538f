// The real hostwarden binary under a temporary root, against the test cloud.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "keelkit/namedpipes/namedpipes.h"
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

// The registration entry (the agent service URL's "v1" becomes "v2") and the
// heartbeat path of every endpoint.
constexpr const char* kRegistrationPath = "/agent/v2/registration";
constexpr const char* kHeartbeats = "re:/agent/v1/[^/]+/heartbeat";

testcloud::Reply JSON(int status, const std::string& body) {
    return testcloud::Reply(status, body).WithContentType("application/json");
}

// The cloud's side of a healthy agent: registration assigns `endpoint`,
// heartbeats are answered with no notice.
void ServeAgent(testcloud::Cloud& cloud, const std::string& endpoint) {
    cloud.On("POST", kRegistrationPath)
        .Reply(JSON(
            200, nlohmann::json{{"privateID", endpoint}, {"publicID", "pub-" + endpoint}}.dump()));
    cloud.On("POST", kHeartbeats).Reply(JSON(200, "[]"));
}

// A heartbeat every second, no switch to HTTPS, the health file every second.
void FastHeartbeat(AgentRoot& agent) {
    agent.Static["Heartbeat"] = {{"IntervalInSeconds", 1},
                                 {"HTTPFailCounter", 3},
                                 {"HTTPSFallbackCounter", 3},
                                 {"SecureHeartbeatEnabled", false},
                                 {"BrokerPath", "/heartbeat"}};
    agent.Static["HealtherSettings"] = {{"BaseFolder", "../log"}, {"ScheduleInSeconds", 1}};
}

std::string PublicKeyOf(const testcloud::Request& registration) {
    auto body = nlohmann::json::parse(registration.Body, nullptr, false);
    return body.is_object() ? body.value("agentPublicKey", "") : "";
}

// Every request the agent signs, checked in arrival order against the key in
// force: the one the latest registration carried (a registration is signed
// with the key it announces). Crash reports go out unsigned.
void ExpectValidSignatures(const std::vector<testcloud::Request>& requests, std::string key = {}) {
    for (const auto& r : requests) {
        if (r.Path.find("/agentError") != std::string::npos) continue;
        if (r.Path == kRegistrationPath) key = PublicKeyOf(r);
        ASSERT_FALSE(key.empty()) << "a request before any registration: " << r.Path;
        EXPECT_TRUE(testcloud::VerifySignature(key, r.Body, r.Header("Halvern-Agent-Payload-Sign")))
            << r.Method << " " << r.Path;
    }
}

std::vector<long> HeartbeatCounters(const testcloud::Cloud& cloud) {
    std::vector<long> out;
    for (const auto& r : cloud.Requests()) {
        if (r.Path.size() < 10 || r.Path.substr(r.Path.size() - 10) != "/heartbeat") continue;
        auto body = nlohmann::json::parse(r.Body, nullptr, false);
        out.push_back(body.is_object() ? body.value("HeartbeatCounter", -1L) : -1L);
    }
    return out;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The arguments an installer starts the agent with; argument 4 is the token.
std::vector<std::string> ArgsWithToken(const std::string& token) {
    return {"../config/hostwarden_cfg.json", "../log/hostwarden.log", "", token, "Velmora"};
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

// A local peer that keeps the decipher service busy, sending a byte now and
// then, does not hold the agent's stop: every task ends, the process with them,
// promptly and cleanly (also in the address sanitizer build).
TEST_F(Hostwarden, StopsWithinASecondWhileALocalPeerHoldsTheDecipherService) {
    agent.Core["EndpointID"] = "ep-1";
    agent.Start();
    ASSERT_TRUE(agent.WaitForLog("Agent started")) << agent.Log();
    const std::string socket = agent.root.Abs("/tmp/decipher-service-channel");
    ASSERT_TRUE(testutil::WaitUntil([&] { return std::filesystem::exists(socket); }, 10s));
    auto conn = keelkit::namedpipes::DialPipe(socket, 5s);
    ASSERT_FALSE(conn.err) << conn.err.Text();
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        const std::string request =
            "GET /handshake HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(600, 'p');
        for (char c : request) {
            if (!dripping || conn.value->Write(std::string(1, c))) return;
            std::this_thread::sleep_for(50ms);
        }
    });
    std::this_thread::sleep_for(300ms);  // the peer is being served

    const auto start = std::chrono::steady_clock::now();
    auto end = agent.Stop(5s);
    const auto took = std::chrono::steady_clock::now() - start;
    dripping = false;
    (void)conn.value->Close();
    drip.join();
    ASSERT_TRUE(end.has_value()) << "still running 5 s after the stop request";
    EXPECT_LT(took, 1s);
    EXPECT_EQ(end->exitCode, 0) << end->err;
    EXPECT_EQ(end->err.find("Sanitizer"), std::string::npos) << end->err;
}

// The threads of a process by name (from /proc/<pid>/task/*/comm).
std::map<std::string, int> ThreadsByName(pid_t pid) {
    std::map<std::string, int> out;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) ++out[name];
    }
    return out;
}

// A thread's name as the system shows it: its first 15 bytes.
std::string Shown(const std::string& name) { return name.substr(0, 15); }

std::string Listed(const std::map<std::string, int>& threads) {
    std::string out;
    for (const auto& [name, n] : threads) out += name + "(" + std::to_string(n) + ") ";
    return out;
}

// An idle agent keeps one thread per task that waits for something, and no
// thread that only waits on another: no pool of idle workers, no task that
// merely holds a second task of the same name. Threads that come for a
// moment (a run, a clean-up) are let go first.
TEST_F(Hostwarden, AnIdleAgentKeepsNoMoreThreadsThanItsTasks) {
    // 16 today: main, the signal and log clean-up threads, one per task
    // (two cron schedules among them) and one reply hand-out; one spare.
    constexpr int kIdleThreadCeiling = 17;
    agent.Core["EndpointID"] = "ep-1";
    ServeAgent(agent.cloud, "ep-1");
    FastHeartbeat(agent);
    agent.Start();
    ASSERT_TRUE(agent.WaitForLog("Agent started")) << agent.Log();
    ASSERT_TRUE(
        testutil::WaitUntil([&] { return HeartbeatCounters(agent.cloud).size() >= 2; }, 20s))
        << agent.Log();
    std::map<std::string, int> threads;
    const bool settled = testutil::WaitUntil(
        [&] {
            threads = ThreadsByName(agent.Pid());
            int total = 0;
            for (const auto& [name, n] : threads) total += n;
            return total <= kIdleThreadCeiling && threads.count(Shown("initWorkerJobs")) == 0 &&
                   threads[Shown("ScheduleSendMessage")] <= 1 &&
                   threads[Shown("AgentHealthLoop")] == 1 &&
                   threads.count(Shown("OfflineBacklogSender")) == 0 &&
                   threads.count(Shown("DecipherServiceGoroutine")) == 0;
        },
        15s);
    EXPECT_TRUE(settled) << Listed(threads);
    std::printf("idle threads: %s\n", Listed(threads).c_str());
    // Every task the start-up made is still there.
    for (const char* task : {"AgentHealthLoop", "PersistAgentHealthToDisk", "HeartbeatLoop",
                             "ClearOfflineMessages", "ShutdownListener", "startFolderCleaner"}) {
        EXPECT_GE(threads[Shown(task)], 1) << task << ": " << Listed(threads);
    }
}

TEST_F(Hostwarden, StopRequestDuringTheStartPauseEndsTheProcess) {
    // At scale 1 the start pause is 20 s: the stop must cut it short. The
    // wait leaves room for a slow shut-down (a sanitizer build under load)
    // and still ends well before the pause would have.
    agent.Start({}, "1");
    std::this_thread::sleep_for(300ms);
    auto end = agent.Stop(12s);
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
    // The stop command is reported to the cloud as a crash record.
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 10s, "POST", "/agent/v1/ep-1/agentError"))
        << agent.Log();
    auto report = nlohmann::json::parse(
        agent.cloud.RequestsTo("POST", "/agent/v1/ep-1/agentError")[0].Body, nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_NE(report.dump().find("Crashed"), std::string::npos) << report.dump();
    // No 20-second pause after the database step: the start-up goes on.
    EXPECT_TRUE(agent.WaitForLog("Agent started")) << agent.Log();
}

TEST_F(Hostwarden, FirstStartRegistersAndHeartbeatsARestartDoesNotRegisterAgain) {
    const std::string token = "tok-" + testutil::RandomText(24);
    agent.testSecrets = {token};
    ServeAgent(agent.cloud, "ep-e2e-1");
    FastHeartbeat(agent);
    agent.Start(ArgsWithToken(token));

    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 20s, "POST", kRegistrationPath)) << agent.Log();
    ASSERT_TRUE(agent.cloud.WaitForRequests(3, 20s, "POST", "/agent/v1/ep-e2e-1/heartbeat"))
        << agent.Log();
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return std::filesystem::exists(agent.root.Abs(kHealthFile)); }, 10s));
    auto first = agent.Stop();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->exitCode, 0);

    // The core record: the assigned id, a key pair, and the token only sealed.
    auto core = agent.CoreFile();
    ASSERT_TRUE(core.is_object());
    EXPECT_EQ(core.value("EndpointID", ""), "ep-e2e-1");
    const std::string sealed = core.value("RegistrationToken", "");
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find(token), std::string::npos);
    agent.testSecrets.push_back(sealed);
    EXPECT_NE(core.value("PrivateKey", "").find("PRIVATE KEY"), std::string::npos);
    EXPECT_FALSE(core.value("RegistrationHash", "").empty());
    // The identity file names both ids.
    const std::string identity = agent.root.ReadFile(kIdentityFile);
    EXPECT_NE(identity.find("pub-ep-e2e-1"), std::string::npos) << identity;
    // The health file is JSON.
    EXPECT_TRUE(nlohmann::json::accept(agent.root.ReadFile(kHealthFile)));

    const auto registrations = agent.cloud.RequestsTo("POST", kRegistrationPath);
    ASSERT_EQ(registrations.size(), 1u);
    auto posted = nlohmann::json::parse(registrations[0].Body, nullptr, false);
    ASSERT_TRUE(posted.is_object());
    EXPECT_EQ(posted.value("token", ""), token);
    const std::string key = PublicKeyOf(registrations[0]);
    ExpectValidSignatures(agent.cloud.Requests());
    // Heartbeat counters start at 0 and grow by one per beat.
    const auto counters = HeartbeatCounters(agent.cloud);
    ASSERT_GE(counters.size(), 3u);
    for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], long(i));

    // A restart finds itself registered: heartbeats only, signed with the stored key.
    agent.cloud.ClearRequests();
    agent.cloud.RequireSignature(key);
    agent.Start();
    ASSERT_TRUE(agent.cloud.WaitForRequests(2, 20s, "POST", "/agent/v1/ep-e2e-1/heartbeat"))
        << agent.Log();
    EXPECT_EQ(agent.cloud.Count("POST", kRegistrationPath), 0u);
    EXPECT_EQ(agent.cloud.BadSignatures(), 0u);
    EXPECT_EQ(agent.CoreFile().value("PrivateKey", ""), core.value("PrivateKey", ""));
}

TEST_F(Hostwarden, HeartbeatsPauseOn503AndResumeAfterTheCloudWasGone) {
    agent.Core["EndpointID"] = "ep-1";
    ServeAgent(agent.cloud, "ep-1");
    FastHeartbeat(agent);
    // The first beat is told to pause the heartbeat path for 120 minutes
    // (7.2 s at the test's time scale).
    agent.cloud.On("POST", kHeartbeats)
        .ReplyOnce(testcloud::Reply(503)
                       .WithHeader("Halvern-Inactive-Path", "heartbeat")
                       .WithHeader("Retry-After", "120"));
    agent.Start();

    ASSERT_TRUE(agent.WaitForLog("Circuit Breaker ON: Heartbeat inactive for 120 minutes"))
        << agent.Log();
    const auto atPause = agent.cloud.Count("POST", kHeartbeats);
    ASSERT_TRUE(agent.WaitForLog("Circuit Breaker OFF: Heartbeat Active.")) << agent.Log();
    // One beat per second would have made about seven; one or two may slip
    // in between the end of the pause and this count on a loaded machine.
    EXPECT_LE(agent.cloud.Count("POST", kHeartbeats), atPause + 2);
    ASSERT_TRUE(agent.cloud.WaitForRequests(atPause + 2, 10s, "POST", kHeartbeats)) << agent.Log();

    // The cloud goes away: beats fail, the agent keeps running.
    const int httpPort = agent.cloud.HttpPort();
    const int httpsPort = agent.cloud.HttpsPort();
    const std::size_t failuresBefore = Occurrences(agent.Log(), "Failed to send Agent Heartbeat");
    agent.cloud.Stop();
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            return Occurrences(agent.Log(), "Failed to send Agent Heartbeat") >= failuresBefore + 2;
        },
        20s))
        << agent.Log();

    // It comes back on the same address: heartbeats resume.
    testcloud::Cloud::Options back;
    back.HttpPort = httpPort;
    back.HttpsPort = httpsPort;
    testcloud::Cloud returned(back);
    ServeAgent(returned, "ep-1");
    ASSERT_TRUE(returned.WaitForRequests(2, 20s, "POST", kHeartbeats)) << agent.Log();
    ExpectValidSignatures(returned.Requests(),
                          PublicKeyOf(agent.cloud.RequestsTo("POST", kRegistrationPath).at(0)));

    auto end = agent.Stop();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exitCode, 0);
    EXPECT_EQ(agent.Log().find("Panic-Handled"), std::string::npos) << agent.Log();
}

TEST_F(Hostwarden, MappingNotFoundMakesTheAgentRegisterAgainWithANewKeyPair) {
    agent.Core["EndpointID"] = "ep-1";
    ServeAgent(agent.cloud, "ep-1");
    FastHeartbeat(agent);
    agent.Start();
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 20s, "POST", kRegistrationPath)) << agent.Log();
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 20s, "POST", kHeartbeats)) << agent.Log();
    const std::string firstKey = agent.CoreFile().value("PrivateKey", "");

    agent.cloud.On("POST", kHeartbeats).ReplyOnce(JSON(412, " ErrAgentMappingNotFound\n"));
    ASSERT_TRUE(agent.cloud.WaitForRequests(2, 20s, "POST", kRegistrationPath)) << agent.Log();
    const std::size_t beats = agent.cloud.Count("POST", kHeartbeats);
    ASSERT_TRUE(agent.cloud.WaitForRequests(beats + 1, 20s, "POST", kHeartbeats)) << agent.Log();

    const auto registrations = agent.cloud.RequestsTo("POST", kRegistrationPath);
    EXPECT_NE(PublicKeyOf(registrations[0]), PublicKeyOf(registrations[1]));
    EXPECT_TRUE(testutil::WaitUntil(
        [&] { return agent.CoreFile().value("PrivateKey", "") != firstKey; }, 10s));
    ExpectValidSignatures(agent.cloud.Requests());
}

TEST_F(Hostwarden, ConfirmedRemovalRunsTheUninstallScriptThroughSudo) {
    agent.root.WriteRecordingTool("/usr/bin/sudo", "exec \"$@\"");
    agent.root.WriteScript(kUninstallScript, "echo \"$*\" > \"$(dirname \"$0\")/uninstall.ran\"");
    agent.Core["EndpointID"] = "ep-1";
    ServeAgent(agent.cloud, "ep-1");
    FastHeartbeat(agent);
    agent.cloud.On("POST", kHeartbeats)
        .Reply(JSON(
            410,
            R"({"errorCode":"ErrAgentUninstalledOnDC","uninstallConfirmationString":"abc-123"})"));
    agent.cloud.On("GET", "/agent/v1/ep-1/confirm-uninstallation/abc-123")
        .Reply(JSON(200, R"({"status":"UninstallationConfirmedByKVARD"})"));
    agent.Start();

    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            return std::filesystem::exists(agent.root.Abs("/opt/Velmora/tmptools/uninstall.ran"));
        },
        20s))
        << agent.Log();
    EXPECT_EQ(agent.root.ReadFile("/opt/Velmora/tmptools/uninstall.ran"), "--skip-confirm\n");
    const auto calls = agent.root.ToolCalls("/usr/bin/sudo");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], agent.root.Abs(kUninstallScript) + " --skip-confirm");
    EXPECT_TRUE(testutil::WaitUntil(
        [&] { return !std::filesystem::exists(agent.root.Abs(kIdentityFile)); }, 10s));
    EXPECT_EQ(Occurrences(agent.Log(), "In Remove Agent method, source"), 1u) << agent.Log();
    EXPECT_GE(agent.cloud.Count("GET", "/agent/v1/ep-1/confirm-uninstallation/abc-123"), 1u);
    ExpectValidSignatures(agent.cloud.Requests());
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

// The decipher socket of a running agent answers a handshake.
bool DecipherAnswers(const AgentRoot& agent) {
    keelkit::platform::ProcessSpec curl;
    curl.argv = {"curl",
                 "-s",
                 "-o",
                 "/dev/null",
                 "-w",
                 "%{http_code}",
                 "--max-time",
                 "5",
                 "--unix-socket",
                 agent.root.Abs("/tmp/decipher-service-channel"),
                 "http://localhost/handshake"};
    auto ran = keelkit::platform::RunProcess(curl);
    return !ran.err && ran.value.out == "200";
}

TEST_F(Hostwarden, ASecondCopyRefusesToStartAndTouchesNothing) {
    agent.Core["EndpointID"] = "ep-1";
    ServeAgent(agent.cloud, "ep-1");
    FastHeartbeat(agent);
    agent.Start();
    ASSERT_TRUE(agent.WaitForLog("Agent started")) << agent.Log();
    ASSERT_TRUE(DecipherAnswers(agent));
    const std::string core = agent.root.ReadFile("/opt/Velmora/config/hostwarden_cfg.json");
    EXPECT_EQ(agent.root.ReadFile("/var/run/hostwarden.pid"), std::to_string(agent.Pid()) + "\n");

    auto second = agent.RunAnotherCopy({}, 8s);
    EXPECT_EQ(second.exitCode, 1) << "signal " << second.signal;
    EXPECT_NE(second.err.find("another copy is running (process " + std::to_string(agent.Pid())),
              std::string::npos)
        << second.err;

    // The first copy goes on as it was: its socket, its files, one start.
    EXPECT_TRUE(DecipherAnswers(agent)) << "the running agent lost its decipher socket";
    EXPECT_EQ(agent.root.ReadFile("/opt/Velmora/config/hostwarden_cfg.json"), core);
    EXPECT_EQ(agent.root.ReadFile("/var/run/hostwarden.pid"), std::to_string(agent.Pid()) + "\n");
    EXPECT_EQ(Occurrences(agent.Log(), "Agent Execution Started"), 1u) << agent.Log();
    const auto beats = agent.cloud.Count("POST", kHeartbeats);
    ASSERT_TRUE(agent.cloud.WaitForRequests(beats + 1, 10s, "POST", kHeartbeats)) << agent.Log();

    // Once the first copy has stopped, the next start is no longer refused.
    auto end = agent.Stop();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exitCode, 0);
    agent.Start();
    EXPECT_TRUE(agent.WaitForLog("Agent started")) << agent.Log();
}

TEST_F(Hostwarden, WithoutTheSecretsFileTheStartIsFatalBeforeAnyRegistration) {
    const std::string token = "tok-" + testutil::RandomText(24);
    agent.testSecrets = {token};
    std::filesystem::remove(agent.root.Abs("/opt/Velmora/config/secrets.json"));
    ServeAgent(agent.cloud, "ep-1");
    FastHeartbeat(agent);
    agent.Start(ArgsWithToken(token));

    ASSERT_TRUE(agent.WaitForLog("ErrFailedToProcess main: Key manager setup failed"))
        << agent.Log();
    ASSERT_TRUE(testutil::WaitUntil([&] {
        return agent.root.ReadFile(std::string(kServiceFolder) + "/stop-requests") == "stop\n";
    })) << agent.Log();
    std::this_thread::sleep_for(500ms);  // what it would have done next, at this time scale
    // No registration (the token was not used up), no heartbeat, nothing saved.
    EXPECT_EQ(agent.cloud.Count("POST", kRegistrationPath), 0u);
    EXPECT_EQ(agent.cloud.Count("POST", kHeartbeats), 0u);
    auto core = agent.CoreFile();
    EXPECT_EQ(core.value("EndpointID", ""), "");
    EXPECT_EQ(core.value("PrivateKey", ""), "");
    EXPECT_EQ(agent.Log().find("Registering Agent"), std::string::npos) << agent.Log();
}

TEST_F(Hostwarden, ALogFileThatCannotBeOpenedRunsTheLoggerFailureBranch) {
    // A file where the log folder should be.
    std::filesystem::remove_all(agent.root.Abs("/opt/Velmora/log"));
    agent.root.WriteFile("/opt/Velmora/log", "not a folder");
    agent.Core["EndpointID"] = "ep-1";
    ServeAgent(agent.cloud, "ep-1");
    agent.Start({"../config/hostwarden_cfg.json", "../log/hostwarden.log"});

    // The fatal-failure protocol: the service manager is asked to stop us.
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            return agent.root.ReadFile(std::string(kServiceFolder) + "/stop-requests") == "stop\n";
        },
        20s));
    EXPECT_EQ(agent.root.ReadFile("/opt/Velmora/log"), "not a folder");
}

TEST_F(Hostwarden, AStopDuringTheRegistrationPauseIsAnOrderlyStop) {
    const std::string token = "tok-" + testutil::RandomText(24);
    agent.testSecrets = {token};
    agent.cloud.On("POST", kRegistrationPath).Reply(JSON(500, R"({"error":{"code":"Busy"}})"));
    // At scale 100 the start pause is 0.2 s and the registration pause 6 s.
    agent.Static["RegistrationInitRetries"] = 3;
    agent.Static["RegistrationInitSleepTime"] = 10;
    agent.Start(ArgsWithToken(token), "100");
    ASSERT_TRUE(agent.WaitForLog("Retrying registration after 10 mins")) << agent.Log();
    const std::size_t pauseAt = agent.Log().find("Retrying registration after 10 mins");

    auto end = agent.Stop(5s);
    ASSERT_TRUE(end.has_value()) << "the registration pause did not end on the stop request";
    EXPECT_EQ(end->exitCode, 0);
    const std::string after = agent.Log().substr(pauseAt);
    EXPECT_EQ(after.find("ErrRegistrationFailed"), std::string::npos) << after;
    EXPECT_EQ(after.find("ERROR"), std::string::npos) << after;
    EXPECT_NE(after.find("Agent stopping"), std::string::npos) << after;
    EXPECT_EQ(agent.cloud.Count("POST", kRegistrationPath), 1u);
}

TEST_F(Hostwarden, ARelativeProgramPathFindsTheProductFolder) {
    agent.Core["EndpointID"] = "ep-1";
    ServeAgent(agent.cloud, "ep-1");
    agent.program = "./hostwarden";
    agent.workDir = agent.root.Abs(kAgentDir);
    agent.Start();
    ASSERT_TRUE(agent.WaitForLog("Agent started")) << agent.Log();
    const std::string log = agent.Log();
    EXPECT_EQ(log.find("Unable to find Velmora in"), std::string::npos) << log;
    EXPECT_NE(log.find("setupExecutablePath: Setting executable Path: " +
                       std::filesystem::canonical(agent.root.Abs(kAgentDir)).string()),
              std::string::npos)
        << log;
}

TEST_F(Hostwarden, OneKeyPairServesEveryAttemptUntilARegistrationSucceeds) {
    const std::string token = "tok-" + testutil::RandomText(24);
    agent.testSecrets = {token};
    ServeAgent(agent.cloud, "ep-k");
    for (int i = 0; i < 3; ++i)
        agent.cloud.On("POST", kRegistrationPath)
            .ReplyOnce(JSON(500, R"({"error":{"code":"Busy","description":"later"}})"));
    FastHeartbeat(agent);
    agent.Static["RegistrationInitRetries"] = 5;
    agent.Static["RegistrationInitSleepTime"] = 1;
    agent.Start(ArgsWithToken(token));
    ASSERT_TRUE(agent.cloud.WaitForRequests(1, 20s, "POST", "/agent/v1/ep-k/heartbeat"))
        << agent.Log();

    // The cloud forgets the endpoint: a new pair for the registration after a success.
    agent.cloud.On("POST", kHeartbeats).ReplyOnce(JSON(412, "ErrAgentMappingNotFound"));
    ASSERT_TRUE(agent.cloud.WaitForRequests(5, 20s, "POST", kRegistrationPath)) << agent.Log();
    const auto registrations = agent.cloud.RequestsTo("POST", kRegistrationPath);
    const std::string first = PublicKeyOf(registrations[0]);
    ASSERT_FALSE(first.empty());
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(PublicKeyOf(registrations[i]), first)
            << "attempt " << i + 1 << " made a new pair";
    }
    EXPECT_NE(PublicKeyOf(registrations[4]), first);
    ExpectValidSignatures(agent.cloud.Requests());
}

}  // namespace
}  // namespace e2e
