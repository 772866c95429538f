// Bounded runs of other programs: each child leads a process group of its own,
// and the whole group is killed at the deadline, on cancellation, and once the
// child has ended, so nothing it started is left running behind us.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/platform/process.h"

namespace sonar::system {

// A flag that can be raised once from any thread and waited on with poll.
class Canceller {
  public:
    Canceller();
    ~Canceller();
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;

    void Cancel();
    bool Cancelled() const;
    // Readable once cancelled.
    int Fd() const { return fds_[0]; }

  private:
    int fds_[2] = {-1, -1};
};

struct CommandSpec {
    std::vector<std::string> argv;
    // Killed (with its group) when this passes; unset: no limit.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Standard error is captured; otherwise it goes to /dev/null.
    bool captureStderr = true;
    std::size_t outputLimit = 64u * 1024u * 1024u;
    // Killed (with its group) when this is cancelled.
    const Canceller* cancel = nullptr;
};

struct CommandResult {
    keelkit::platform::ProcessResult process;  // timedOut: killed at the deadline
    bool cancelled = false;
};

// Runs the program with standard input at end of file. The error is set only
// when it cannot be started.
keelkit::Result<CommandResult> RunCommand(const CommandSpec& cmdSpec);

// The error of a finished run: none for exit status 0, "signal: killed" after
// a kill, "exit status N" otherwise.
keelkit::Error RunError(const CommandResult& result);

}  // namespace sonar::system
