/*
 * Looks up and stops services by name, either through a folder tree of small text files or by
 * running launchctl. In the folder form a status word wins over the pid file, which is consulted
 * only when there is no word. A stop leaves a request line, signals the process and then writes
 * the word that later status calls will read. DefaultServiceControl picks the form anew on each
 * call, after looking for an override shared by the whole process.
 */
#include "keelkit/platform/service.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "keelkit/platform/files.h"
#include "keelkit/platform/process.h"
#include "keelkit/platform/root.h"

namespace keelkit::platform {
namespace {

std::string Trim(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The name becomes one path component below the services folder, so "a/b" or ".." would lead to
// another folder, and a NUL byte would cut the path short at c_str(). A null error means the name
// is valid.
keelkit::Error CheckName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return keelkit::Errorf("invalid service name %q", name);
    }
    return nullptr;
}

// stat follows symbolic links, so a link to a folder counts; any failure of stat reads as "no
// folder".
bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The live process named by the pid file, or 0.
pid_t LivePid(const std::string& folder) {
    auto text = ReadFile(folder + "/pid", 64);
    if (text.err) return 0;
    std::string t = Trim(text.value);
    if (t.empty() || t.size() > 10) return 0;
    char* end = nullptr;
    long v = std::strtol(t.c_str(), &end, 10);
    // The whole text must be a number: "12 3" stops at the space and yields 0. Values of 1 and
    // below are dropped because kill gives 0 and negative ids a group meaning (0 is the caller's
    // own process group) and 1 is the init process.
    if (*end != '\0' || v <= 1) return 0;
    pid_t pid = static_cast<pid_t>(v);
    // Signal 0 delivers nothing and only tests that the process exists. EPERM also proves that it
    // does, merely under a user we may not signal.
    if (::kill(pid, 0) == 0 || errno == EPERM) return pid;
    return 0;
}

}  // namespace

FolderServiceControl::FolderServiceControl(std::string folder) : folder_(std::move(folder)) {}

std::string FolderServiceControl::ServiceFolder(const std::string& name) const {
    // Path is applied on each call rather than in the constructor, so a long-lived object follows
    // a root prefix that changes later.
    std::string base = folder_.empty() ? Path("/var/run/velmora-services") : folder_;
    return base + "/" + name;
}

keelkit::Error FolderServiceControl::Open(const std::string& name) { return CheckName(name); }

keelkit::Result<std::string> FolderServiceControl::Status(const std::string& name) {
    if (auto err = CheckName(name)) return {{}, err};
    std::string folder = ServiceFolder(name);
    if (!IsDir(folder)) return {{}, keelkit::Errorf("service %s is not installed", name)};
    auto word = ReadFile(folder + "/status", 4096);
    if (!word.err) {
        std::string w = Trim(word.value);
        // An empty or blank status file falls through to the pid check, like a missing one.
        if (!w.empty()) return {w, nullptr};
    } else if (Exists(folder + "/status")) {
        // A status file that exists but cannot be read is an error; guessing from the pid could
        // contradict the word in it.
        return {{}, word.err};
    }
    return {LivePid(folder) != 0 ? "running" : "stopped", nullptr};
}

keelkit::Error FolderServiceControl::Stop(const std::string& name) {
    if (auto err = CheckName(name)) return err;
    std::string folder = ServiceFolder(name);
    if (!IsDir(folder)) return keelkit::Errorf("service %s is not installed", name);
    {
        // Append mode keeps earlier requests, so two stops leave two lines. The inner scope closes
        // the file before the signal goes out.
        std::ofstream requests(folder + "/stop-requests", std::ios::app);
        requests << "stop\n";
        if (!requests) return keelkit::Errorf("record stop request of service %s failed", name);
    }
    // Stop does not wait for the process to exit. The word written next makes Status answer
    // "stopped" from here on, whatever the pid file says.
    if (pid_t pid = LivePid(folder); pid != 0) ::kill(pid, SIGTERM);
    return WriteFileAtomic(folder + "/status", "stopped\n", 0644);
}

keelkit::Error LaunchctlServiceControl::Open(const std::string& name) { return CheckName(name); }

keelkit::Result<std::string> LaunchctlServiceControl::Status(const std::string& name) {
    if (auto err = CheckName(name)) return {{}, err};
    ProcessSpec cmdSpec;
    cmdSpec.argv = {ToolPath("/bin/launchctl"), "list", name};
    cmdSpec.timeout = std::chrono::seconds(30);
    auto run = RunProcess(cmdSpec);
    if (run.err) return {{}, run.err};
    // A failed listing must not fall through to the PID search, which would report the service as
    // "stopped".
    if (auto err = ExitError(run.value)) {
        return {{}, keelkit::Errorf("launchctl list %s: %w", name, err)};
    }
    // The listing holds a line like:  "PID" = 123;
    return {run.value.out.find("\"PID\"") != std::string::npos ? "running" : "stopped", nullptr};
}

keelkit::Error LaunchctlServiceControl::Stop(const std::string& name) {
    if (auto err = CheckName(name)) return err;
    ProcessSpec cmdSpec;
    cmdSpec.argv = {ToolPath("/bin/launchctl"), "stop", name};
    cmdSpec.timeout = std::chrono::seconds(30);
    auto run = RunProcess(cmdSpec);
    if (run.err) return run.err;
    if (auto err = ExitError(run.value)) {
        return keelkit::Errorf("launchctl stop %s: %w", name, err);
    }
    return nullptr;
}

namespace {
// Not owned; null means the built-in choice.
std::atomic<ServiceControl*> g_override{nullptr};
}

ServiceControl& DefaultServiceControl() {
    if (auto* c = g_override.load()) return *c;
#if defined(__APPLE__)
    if (Root().empty()) {
        static LaunchctlServiceControl launchctl;
        return launchctl;
    }
#endif
    // Built with an empty folder, so it resolves the services path on each use.
    static FolderServiceControl folder;
    return folder;
}

void SetDefaultServiceControl(ServiceControl* control) { g_override = control; }

}  // namespace keelkit::platform
