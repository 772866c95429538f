/*
 * Gives tests a private folder tree, a controlled environment and ways to observe processes.
 * Product paths pass through TempRoot::Abs, so whatever the file helpers write lands below one
 * temporary folder, and VELMORA_ROOT points the code under test at that same folder. The script
 * writers build on WriteFile, and a recording tool and ToolCalls share a ".calls" file beside the
 * script. Setup failures throw std::runtime_error instead of returning a code.
 */
#include "tests/support/testutil/testutil.h"

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "keelkit/platform/files.h"
#include "keelkit/platform/process.h"

extern char** environ;

namespace testutil {
namespace {

std::mt19937_64& Rng() {
    // One engine per thread, seeded on that thread's first use, so random values need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng;
}

// Returning 0 keeps nftw walking after a failed removal; one stubborn entry does not stop the rest
// from going.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// FTW_DEPTH visits a folder after its contents, since remove() takes only empty folders. FTW_PHYS
// does not follow symbolic links, so a link below the root is removed and its target stays.
void RemoveTree(const std::string& dir) {
    ::nftw(dir.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
}

// "/a/b" gives "/a"; "/a" and a path without a slash both give "/".
std::string ParentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

void Check(const keelkit::Error& err, std::string_view what) {
    if (err) throw std::runtime_error(std::string(what) + ": " + err.Text());
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before the change, because setenv may invalidate the pointer from
    // getenv. An unset variable leaves old_ empty, which is distinct from one set to "", and the
    // destructor then unsets it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

TempRoot::TempRoot() {
    char tmpl[] = "/tmp/vt-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    dir_ = tmpl;
}

TempRoot::~TempRoot() {
    // Restored first, so VELMORA_ROOT does not name a folder that is already gone.
    rootEnv_.reset();
    RemoveTree(dir_);
}

std::string TempRoot::Abs(std::string_view productPath) const {
    if (productPath.empty()) return dir_;
    if (productPath.front() != '/') return dir_ + "/" + std::string(productPath);
    return dir_ + std::string(productPath);
}

void TempRoot::UseAsRoot() {
    // A second call puts the original value back before the new ScopedEnv reads it; otherwise dir_
    // would be saved as the value to restore.
    rootEnv_.reset();
    rootEnv_.emplace("VELMORA_ROOT", dir_);
}

std::vector<std::string> TempRoot::ChildEnv(const std::vector<std::string>& extra) const {
    std::vector<std::string> out;
    std::vector<std::string> add = extra;
    add.push_back("VELMORA_ROOT=" + dir_);
    // Names are compared up to the first '=', so "A=1" replaces an inherited "A=2" but leaves
    // "AB=2" alone.
    auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& a : add) replaced = replaced || nameOf(a) == nameOf(entry);
        if (!replaced) out.push_back(entry);
    }
    for (const auto& a : add) out.push_back(a);
    return out;
}

std::string TempRoot::MakeDir(std::string_view productPath) const {
    std::string path = Abs(productPath);
    Check(keelkit::platform::MakeDirs(path), "make folder");
    return path;
}

std::string TempRoot::WriteFile(std::string_view productPath, std::string_view data,
                                mode_t mode) const {
    std::string path = Abs(productPath);
    Check(keelkit::platform::MakeDirs(ParentOf(path)), "make folder");
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!f) throw std::runtime_error("write " + path);
    }
    // The mode is set explicitly because the one given at creation is subject to the umask.
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
    return path;
}

std::string TempRoot::ReadFile(std::string_view productPath) const {
    auto r = keelkit::platform::ReadFile(Abs(productPath));
    // A read error and an empty file look the same to the caller.
    return r.err ? std::string() : r.value;
}

std::string TempRoot::WriteScript(std::string_view productPath, std::string_view body) const {
    std::string text = "#!/bin/bash\n";
    text += body;
    text += "\n";
    return WriteFile(productPath, text, 0755);
}

std::string TempRoot::WriteRecordingTool(std::string_view productPath,
                                         std::string_view body) const {
    std::string log = Abs(productPath) + ".calls";
    // The call is logged before the body runs, so it is recorded even when the body ends in exec
    // or fails. "$*" joins the arguments, so the calls `a b` and `"a b"` leave the same line.
    std::string text = "printf '%s\\n' \"$*\" >> '" + log + "'\n";
    text += body;
    return WriteScript(productPath, text);
}

std::vector<std::string> TempRoot::ToolCalls(std::string_view productPath) const {
    std::vector<std::string> lines;
    // When the tool was never run there is no file, and the result is empty.
    std::ifstream f(Abs(productPath) + ".calls");
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
}

keelkit::platform::Secrets TempRoot::WriteSecrets() const {
    keelkit::platform::Secrets s;
    s.ProxyCredentialKey = RandomHex(64);
    s.CoreSealingKey = RandomHex(64);
    s.UninstallMarker = RandomText(14);
    s.KeyStorePassword = RandomText(16);
    s.VeilcryptPassword = RandomText(32);
    std::ostringstream json;
    // The values go in without JSON escaping, which holds only because they consist of hex digits,
    // letters and digits.
    json << "{\n"
         << "  \"ProxyCredentialKey\": \"" << s.ProxyCredentialKey << "\",\n"
         << "  \"CoreSealingKey\": \"" << s.CoreSealingKey << "\",\n"
         << "  \"UninstallMarker\": \"" << s.UninstallMarker << "\",\n"
         << "  \"KeyStorePassword\": \"" << s.KeyStorePassword << "\",\n"
         << "  \"VeilcryptPassword\": \"" << s.VeilcryptPassword << "\"\n"
         << "}\n";
    s.SourcePath = WriteFile(keelkit::platform::kSecretsFile, json.str(), 0600);
    return s;
}

std::string RandomHex(std::size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) out.push_back(kHex[Rng()() % 16]);
    return out;
}

std::string RandomText(std::size_t chars) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // The - 1 leaves out the string's terminating NUL, so the index runs from 0 to 61.
    for (std::size_t i = 0; i < chars; ++i) out.push_back(kChars[Rng()() % (sizeof kChars - 1)]);
    return out;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (condition()) return true;
        // Asks once more at the deadline, since the condition may have turned true after the check
        // above. With a zero timeout it is still evaluated.
        if (std::chrono::steady_clock::now() >= until) return condition();
        std::this_thread::sleep_for(pause);
        // Pauses run 1, 2, 4, 8, 16 and then 20 ms: quick for short waits, cheap for long ones.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// Signal 0 delivers nothing and only tests the target. EPERM means the process exists but may not
// be signalled by us. The pid > 0 guard matters because kill() takes zero and negative values as
// process groups.
bool ProcessExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool ProcessRunning(pid_t pid) {
    if (!ProcessExists(pid)) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;  // no /proc: trust kill()
    // The command name stands in parentheses and may itself contain blanks or ')', so the last ')'
    // marks its end. In "12 (a) b) Z 1" the state is two characters further on: 'Z'.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

std::string RunPython(const std::string& program, const std::vector<std::string>& args) {
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {"python3", "-c", program};
    cmdSpec.argv.insert(cmdSpec.argv.end(), args.begin(), args.end());
    auto r = keelkit::platform::RunProcess(cmdSpec);
    if (r.err) throw std::runtime_error("python3 did not start: " + r.err.Text());
    if (!r.value.Success()) throw std::runtime_error("python3 failed: " + r.value.err);
    return r.value.out;
}

std::string Sqlite3(const std::string& db, const std::string& sql) {
    keelkit::platform::ProcessSpec cmdSpec;
    // The shell waits up to 20 seconds for a lock, well within the 60 second process limit, so a
    // lasting lock comes back as sqlite3's own message.
    cmdSpec.argv = {"sqlite3", "-cmd", ".timeout 20000", db, sql};
    cmdSpec.mergeStderr = true;
    cmdSpec.timeout = std::chrono::seconds(60);
    auto run = keelkit::platform::RunProcess(cmdSpec);
    return run.err ? run.err.Text() : run.value.out;
}

}  // namespace testutil
