#include "tests/e2e/hostwarden/agent_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

namespace fs = std::filesystem;

AgentRoot::AgentRoot() {
    secrets = root.WriteSecrets();
    for (const char* d : {"/config", "/db", "/log", "/tmp", "/tmptools", "/plugin"}) {
        root.MakeDir(std::string("/opt/Velmora") + d);
    }
    root.MakeDir("/tmp");
    root.MakeDir("/Library/Preferences");
    root.MakeDir(kAgentDir);
    fs::copy_file(std::string(VELMORA_BIN_DIR) + "/hostwarden", root.Abs(kAgentDir) + "/hostwarden",
                  fs::copy_options::overwrite_existing);
    root.WriteFile(std::string(kServiceFolder) + "/status", "running\n");
    root.WriteFile("/opt/Velmora/tmptools/.VelmoraVersionFile", "1.0.3707\n");
    Core = {{"HeartbeatServiceURL", cloud.HttpURL() + "/agent/v1"},
            {"HeartbeatServiceSecureURL", cloud.HttpsURL() + "/agent/v1"},
            {"AgentServiceURL", cloud.HttpURL() + "/agent/v1"}};
    Static = nlohmann::ordered_json::object();
    // The host facts registration collects.
    root.WriteScript("/usr/bin/sw_vers",
                     "case \"$1\" in -productName) echo 'macOS';; -productVersion) echo "
                     "'14.2.1';; esac");
    root.WriteScript("/usr/sbin/sysctl", "echo 'MacBookPro18,3'");
    root.WriteScript("/usr/sbin/ioreg",
                     "echo '  \"IOPlatformUUID\" = \"11111111-2222-3333-4444-555555555555\"'");
    cloud.InstallCA(root.Abs("/etc/ssl/cert.pem"));
}

AgentRoot::~AgentRoot() {
    if (child_ && !child_->Exited()) (void)child_->Kill();
}

void AgentRoot::Start(const std::vector<std::string>& args, const std::string& timeScale) {
    if (!configWritten_) {
        root.WriteFile("/opt/Velmora/config/hostwarden_cfg.json", Core.dump(3), 0600);
        root.WriteFile("/opt/Velmora/config/hostwarden_static_cfg.json", Static.dump(3), 0600);
        configWritten_ = true;
    }
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {program.empty() ? root.Abs(kAgentDir) + "/hostwarden" : program};
    cmdSpec.argv.insert(cmdSpec.argv.end(), args.begin(), args.end());
    cmdSpec.env = root.ChildEnv({"VELMORA_TIME_SCALE=" + timeScale});
    cmdSpec.cwd = workDir.empty() ? root.Dir() : workDir;
    cmdSpec.newProcessGroup = true;
    cmdSpec.stdinMode = cmdSpec.stdoutMode = keelkit::platform::Stdio::Null;
    cmdSpec.stderrMode = keelkit::platform::Stdio::Null;
    auto started = keelkit::platform::Child::Start(cmdSpec);
    ASSERT_FALSE(started.err) << started.err.Text();
    child_ = std::move(started.value);
}

pid_t AgentRoot::Pid() const { return child_ ? child_->Pid() : -1; }

keelkit::platform::ProcessResult AgentRoot::RunAnotherCopy(const std::vector<std::string>& args,
                                                           std::chrono::milliseconds limit) const {
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {root.Abs(kAgentDir) + "/hostwarden"};
    cmdSpec.argv.insert(cmdSpec.argv.end(), args.begin(), args.end());
    cmdSpec.env = root.ChildEnv({"VELMORA_TIME_SCALE=1000"});
    cmdSpec.cwd = root.Dir();
    cmdSpec.newProcessGroup = true;
    cmdSpec.endGroupAtExit = true;
    cmdSpec.timeout = limit;
    auto ran = keelkit::platform::RunProcess(cmdSpec);
    EXPECT_FALSE(ran.err) << ran.err.Text();
    return ran.value;
}

std::optional<keelkit::platform::ProcessResult> AgentRoot::Stop(std::chrono::milliseconds limit) {
    if (!child_) return std::nullopt;
    (void)child_->Signal(SIGTERM);
    return child_->WaitFor(limit);
}

bool AgentRoot::GroupAlive() const { return child_ && ::kill(-child_->Pid(), 0) == 0; }

nlohmann::json AgentRoot::CoreFile() const {
    return nlohmann::json::parse(root.ReadFile("/opt/Velmora/config/hostwarden_cfg.json"), nullptr,
                                 false);
}

std::string AgentRoot::Log() const { return root.ReadFile("/opt/Velmora/log/hostwarden.log"); }

bool AgentRoot::WaitForLog(const std::string& part, std::chrono::milliseconds timeout) const {
    return testutil::WaitUntil([&] { return Log().find(part) != std::string::npos; }, timeout);
}

void ExpectNoSecretsInLogs(const AgentRoot& agent) {
    std::vector<std::string> values = agent.testSecrets;
    const auto& s = agent.secrets;
    for (const auto* v : {&s.ProxyCredentialKey, &s.CoreSealingKey, &s.UninstallMarker,
                          &s.KeyStorePassword, &s.VeilcryptPassword}) {
        values.push_back(*v);
    }
    int logs = 0;
    for (const auto& entry : fs::recursive_directory_iterator(agent.root.Dir())) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        if (name.find(".log") == std::string::npos) continue;
        ++logs;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        for (const auto& v : values) {
            if (v.empty()) continue;
            EXPECT_EQ(text.str().find(v), std::string::npos)
                << "a test secret appears in " << entry.path();
        }
    }
    EXPECT_GT(logs, 0) << "no log file was written";
}

}  // namespace e2e
