// Host services of the agent: the installed product version (version file and
// package receipt), the starter of privileged commands and the agent's own
// version.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/platform/process.h"

namespace hostwarden::utility {

// ---------------------------------------------------------------- privileged commands

// A process started by StartExecCommand. The owner may wait for it; a
// handle dropped while the process still runs hands it to a reaper thread,
// which waits for its end (the process is never killed for being dropped),
// so no zombie is left behind.
class StartedProcess {
  public:
    explicit StartedProcess(std::unique_ptr<keelkit::platform::Child> child)
        : child_(std::move(child)) {}
    ~StartedProcess();
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;

    pid_t Pid() const { return child_->Pid(); }
    bool HasProcessGroup() const { return child_->HasProcessGroup(); }
    // Waits for the end and reaps.
    keelkit::platform::ProcessResult Wait() { return child_->Wait(); }
    // Waits at most `d`; nothing when it still runs.
    std::optional<keelkit::platform::ProcessResult> WaitFor(std::chrono::milliseconds d) {
        return child_->WaitFor(d);
    }
    // SIGKILL (to the group when it has one).
    keelkit::Error Kill() { return child_->Kill(); }

  private:
    std::unique_ptr<keelkit::platform::Child> child_;
};

// Starts `sudo` (platform tool path) with `command` and `args` as its
// arguments, from an argument list (no shell); its standard streams are the
// null device; with `newProcessGroup` it leads a new process group. Returns at
// once, without waiting. A start failure is returned (no process is left).
keelkit::Result<std::shared_ptr<StartedProcess>> StartExecCommand(
    bool newProcessGroup, const std::string& command, const std::vector<std::string>& args);

// ---------------------------------------------------------------- product version

// "ErrInvalidVersion": a version that is not digits separated by dots.
inline constexpr const char* kErrInvalidVersion = "ErrInvalidVersion";
// How long the receipt command may run before the library path takes over.
inline constexpr std::chrono::seconds kReceiptCommandLimit{60};

// True for digits separated by single dots ("10.4.2.77"), at most
// kMaxVersionLength characters; versions come from
// the cloud's manifest and end up in a file and on a command line.
inline constexpr std::size_t kMaxVersionLength = 64;
bool IsDottedVersion(std::string_view version);

// Records the product version after an update: the first three parts go into
// the version file, then into the package receipt ("sudo plutil -replace
// PackageVersion -string <v> <receipt>", and when that cannot run or fails,
// the property-list library, which keeps every other key of the receipt).
// Returns the recorded text and the error of the step that failed last; a
// failed version-file write leaves the receipt alone. A version that is not
// digits and dots is refused with kErrInvalidVersion and nothing is written.
// The transaction is not used.
keelkit::Result<std::string> UpdateVelmoraVersion(const std::string& txn,
                                                  const std::string& version);

// The version file's text without trailing line feeds, and the read error.
keelkit::Result<std::string> GetVelmoraVersion();

// The agent's own product version (the build information's ProductVersion),
// or "" when that cannot be had.
std::string GetHostwardenVersion();

}  // namespace hostwarden::utility
