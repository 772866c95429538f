// Small helpers for tests of every package.
//
//   testutil::TempRoot root;              // /tmp/vt-XXXXXX, removed at the end
//   root.UseAsRoot();                     // VELMORA_ROOT=<root> for us and our children
//   root.WriteFile("/opt/Velmora/config/x.json", "{}");
//   root.WriteScript("/usr/bin/sw_vers", "echo macOS");       // 0755, #!/bin/bash
//   root.WriteRecordingTool("/usr/bin/sudo", "exec \"$@\"");  // records its args
//   auto calls = root.ToolCalls("/usr/bin/sudo");             // one entry per call
//   auto s = root.WriteSecrets();          // valid secrets.json, 0600, fresh values
//   testutil::ScopedEnv scale("VELMORA_TIME_SCALE", "1000");
//   ASSERT_TRUE(testutil::WaitUntil([&] { return ...; }, 5s));
//
// Paths given as "/opt/..." are product paths: they are placed below the
// root folder. The root path is short (unix socket paths are limited to 104
// bytes on macOS), so sockets may live below it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/platform/secrets.h"

namespace testutil {

// Sets (or unsets, with nullopt) an environment variable; restores the old
// value when destroyed.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh short temporary folder used as the product root.
class TempRoot {
  public:
    TempRoot();
    ~TempRoot();  // removes the folder and everything below it; restores VELMORA_ROOT
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    // The folder itself, e.g. /tmp/vt-Ab12Cd.
    const std::string& Dir() const { return dir_; }
    // Dir() + productPath ("/opt/Velmora/x" -> "/tmp/vt-Ab12Cd/opt/Velmora/x").
    std::string Abs(std::string_view productPath) const;

    // Sets VELMORA_ROOT to Dir() in this process (inherited by children)
    // until destruction.
    void UseAsRoot();
    // Our environment with VELMORA_ROOT=Dir() and the extra "NAME=value"
    // entries (they replace entries of the same name); for ProcessSpec::env.
    std::vector<std::string> ChildEnv(const std::vector<std::string>& extra = {}) const;

    // Creates a folder (and its parents) below the root; returns its full path.
    std::string MakeDir(std::string_view productPath) const;
    // Writes a file (parents created); returns its full path.
    std::string WriteFile(std::string_view productPath, std::string_view data,
                          mode_t mode = 0644) const;
    // Reads a file below the root ("" when missing).
    std::string ReadFile(std::string_view productPath) const;
    // Writes an executable bash script "#!/bin/bash\n<body>\n" (0755).
    std::string WriteScript(std::string_view productPath, std::string_view body) const;
    // Writes an executable bash script that first appends its arguments as one
    // line (separated by a blank) to "<full path>.calls", then runs `body`.
    std::string WriteRecordingTool(std::string_view productPath, std::string_view body = "") const;
    // The recorded argument lines of a recording tool, oldest first.
    std::vector<std::string> ToolCalls(std::string_view productPath) const;

    // Writes /opt/Velmora/config/secrets.json (mode 0600) with freshly made
    // values of the right forms and returns them (SourcePath set).
    keelkit::platform::Secrets WriteSecrets() const;

  private:
    std::string dir_;
    std::optional<ScopedEnv> rootEnv_;
};

// Random values for tests (not cryptographically strong).
std::string RandomHex(std::size_t digits);
std::string RandomText(std::size_t chars);  // letters and digits

// Polls `condition` every few milliseconds until it is true or `timeout`
// passes; returns its last value.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True while a process with this id exists (zombies count as existing).
bool ProcessExists(pid_t pid);
// True while a process with this id exists and is not a zombie (a killed
// orphan may stay a zombie when nobody reaps it).
bool ProcessRunning(pid_t pid);

// Runs `python3 -c program args...` (an independent reader of what we wrote:
// plistlib, json, ...) and gives its standard output; a failure to start or
// a failing exit throws std::runtime_error with its standard error.
std::string RunPython(const std::string& program, const std::vector<std::string>& args = {});

// Runs the sqlite3 shell on `db` (an independent reader and writer of our
// databases) and gives its output, its standard error merged in; a failure to
// start gives the error's text. The shell waits out a writer holding the
// database, as the agent's own connections do, rather than answering
// "database is locked" while the agent is busy.
std::string Sqlite3(const std::string& db, const std::string& sql);

}  // namespace testutil
