// The real hostwarden binary under a temporary product root, for whole-program
// tests.
//
//   AgentRoot agent;                         // root laid out, secrets written, cloud up
//   agent.Core["EndpointID"] = "ep-1";       // core record keys (written at Start)
//   agent.Start();                           // the binary, VELMORA_TIME_SCALE=1000
//   ASSERT_TRUE(agent.WaitForLog("Agent started"));
//   auto end = agent.Stop();                 // SIGTERM, then its end
//   ExpectNoSecretsInLogs(agent);            // every test, at its end
//
// Layout below the root: /opt/Velmora/hostwarden/hostwarden (a copy of the
// binary), /opt/Velmora/{config,db,log,tmp,tmptools}, the secrets file, and
// the service-manager stand-in folder of "com.Velmora.hostwarden" with the
// status "running". The core record points every cloud URL at the test cloud.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "keelkit/platform/process.h"
#include "keelkit/platform/secrets.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/testutil.h"

namespace e2e {

inline constexpr const char* kAgentDir = "/opt/Velmora/hostwarden";
inline constexpr const char* kServiceFolder = "/var/run/velmora-services/com.Velmora.hostwarden";
inline constexpr const char* kIdentityFile = "/Library/Preferences/com.velmora.plist";
inline constexpr const char* kHealthFile = "/opt/Velmora/log/agent_health.json";
inline constexpr const char* kUninstallScript = "/opt/Velmora/tmptools/uninstall.sh";

class AgentRoot {
  public:
    AgentRoot();
    ~AgentRoot();  // kills a binary still running

    testutil::TempRoot root;
    keelkit::platform::Secrets secrets;
    testcloud::Cloud cloud;
    // Written to ../config/hostwarden_cfg.json and hostwarden_static_cfg.json at
    // the first Start; a restart finds what the agent saved.
    nlohmann::ordered_json Core;
    nlohmann::ordered_json Static;
    // Values a test put in front of the agent that must never reach a log.
    std::vector<std::string> testSecrets;
    // Argument 0 and the working folder of the next Start (empty: the
    // binary's absolute path, and the root folder).
    std::string program;
    std::string workDir;

    // Starts the binary with the given arguments after argument 0, in a
    // process group of its own.
    void Start(const std::vector<std::string>& args = {}, const std::string& timeScale = "1000");
    pid_t Pid() const;
    // Runs another copy of the binary (absolute path, the same root) to its
    // end, at most `limit`; its outputs are captured.
    keelkit::platform::ProcessResult RunAnotherCopy(
        const std::vector<std::string>& args = {},
        std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    // SIGTERM, then waits at most `limit` for the end; nullopt when it still runs.
    std::optional<keelkit::platform::ProcessResult> Stop(
        std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Whether a process of the binary's process group still exists.
    bool GroupAlive() const;

    // The core record as the agent keeps it (discarded when unreadable).
    nlohmann::json CoreFile() const;

    // The agent's log file (all of it).
    std::string Log() const;
    bool WaitForLog(const std::string& part,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  private:
    std::unique_ptr<keelkit::platform::Child> child_;
    bool configWritten_ = false;
};

// Fails the test when any value of the secrets file or of `agent.testSecrets`
// appears in any log file below the root.
void ExpectNoSecretsInLogs(const AgentRoot& agent);

}  // namespace e2e
