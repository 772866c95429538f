// The process runner: every child process of the agent is started here.
//
// Programs are started with an argument vector, never through a shell (run
// "bash" "-c" explicitly when running a script is the job). A program name
// without "/" is looked up in the PATH of this process.
// Pipes are close-on-exec in the parent, and all of a child's pipes are served
// at the same time (poll), so a child that floods its standard error, or one
// that never reads its standard input, cannot block us.
// SIGPIPE is ignored process-wide (IgnoreSigpipe) so that writing to a child
// that closed its end fails with EPIPE instead of killing us.
// A run ends at its deadline or when its Canceller is raised (the child, and
// its group with newProcessGroup, get SIGKILL); with endGroupAtExit whatever a
// child left running in its group is ended once the child itself has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/platform/canceller.h"

namespace keelkit::platform {

// How one of a child's standard streams is connected.
enum class Stdio {
    Pipe,     // a pipe to us (RunProcess: stdin gets stdinData, outputs are captured)
    Null,     // /dev/null
    Inherit,  // our own stream
};

struct ProcessSpec {
    // Program and arguments; argv[0] is the program (looked up in PATH when it has no "/").
    std::vector<std::string> argv;
    // The child's whole environment as "NAME=value" entries; unset = ours.
    std::optional<std::vector<std::string>> env;
    // Working folder of the child; empty = ours.
    std::string cwd;
    // Written to the child's standard input, which is then closed (RunProcess).
    // Unset: the child's standard input is at end of file at once.
    std::optional<std::string> stdinData;
    // Start the child as the leader of a new process group; kills then go to
    // the whole group.
    bool newProcessGroup = false;
    // Deadline from start. When it passes, the child (its group, with
    // newProcessGroup) gets SIGKILL and is reaped, and reading stops.
    std::optional<std::chrono::milliseconds> timeout;
    // The same as an absolute time (several runs sharing one limit); the
    // earlier of the two applies (RunProcess).
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Raised: the child (its group, with newProcessGroup) gets SIGKILL and is
    // reaped, and reading stops (RunProcess; ProcessResult::cancelled). A
    // Canceller raised before the run stops it as soon as it has started.
    const Canceller* cancel = nullptr;
    // With newProcessGroup: once the child has ended, and before it is reaped
    // (so the group id cannot have been reused), its group gets SIGKILL, so
    // nothing it started outlives the run (RunProcess). Output the child wrote
    // before it ended is still read.
    bool endGroupAtExit = false;
    // Standard error goes into the same pipe as standard output (`out`).
    bool mergeStderr = false;
    // At most this many bytes of each output are kept; the rest is read and
    // dropped (ProcessResult::outputTruncated).
    std::size_t outputLimit = 64u * 1024u * 1024u;
    // After the child has ended, keep reading its outputs at most this long
    // (a grandchild may hold them open). Unset: until end of file or the deadline.
    std::optional<std::chrono::milliseconds> waitDelay;
    Stdio stdinMode = Stdio::Pipe;
    Stdio stdoutMode = Stdio::Pipe;
    Stdio stderrMode = Stdio::Pipe;
    // Start the program from this open descriptor instead of by its path, so
    // what runs is exactly the file that was opened (and checked); argv[0] is
    // then only the name the program sees. The descriptor stays open in a
    // script's interpreter, which reads the script through it. -1: by path.
    // Only where kCanExecFromFd holds; elsewhere the start fails.
    int execFd = -1;
};

// Whether ProcessSpec::execFd is supported on this platform.
#if defined(__linux__)
inline constexpr bool kCanExecFromFd = true;
#else
inline constexpr bool kCanExecFromFd = false;
#endif

struct ProcessResult {
    int exitCode = -1;       // exit status; -1 when ended by a signal
    int signal = 0;          // the signal that ended the child, 0 when it exited
    bool timedOut = false;   // we killed it at the deadline
    bool cancelled = false;  // we killed it because its Canceller was raised
    bool outputTruncated = false;
    std::string out;
    std::string err;

    // True for exit status 0.
    bool Success() const { return exitCode == 0 && signal == 0; }
};

// The error of a finished run: none for status 0, otherwise "exit status N"
// or "signal: killed" (the signal's name in lower case); "signal: killed" too
// for a run stopped at its deadline or cancelled.
keelkit::Error ExitError(const ProcessResult& result);

// Ignores SIGPIPE for the whole process (idempotent).
void IgnoreSigpipe();

// Resolves a program name the way RunProcess does: a name with "/" is kept,
// otherwise the first executable file of that name in PATH. Error:
// exec: "name": executable file not found in $PATH
keelkit::Result<std::string> LookPath(const std::string& name);

// Runs a program to its end and collects its outputs. The error is set only
// when the program cannot be started (not found, not executable, bad cwd);
// a failing exit status is reported in the result (see ExitError).
// The child is always reaped before this returns.
keelkit::Result<ProcessResult> RunProcess(const ProcessSpec& cmdSpec);

// A long-lived child. Its piped streams are available as file descriptors
// (close-on-exec; -1 for streams that are not piped); the owner reads and
// writes them. The destructor kills a child that still runs (SIGKILL, to its
// group when it has one) and reaps it. `timeout` of the ProcessSpec applies to Wait
// and WaitFor; `stdinData`, `outputLimit`, `waitDelay`, `deadline`, `cancel` and
// `endGroupAtExit` are not used.
class Child {
  public:
    static keelkit::Result<std::unique_ptr<Child>> Start(const ProcessSpec& cmdSpec);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    bool HasProcessGroup() const { return group_; }
    int StdinFd() const { return stdin_; }
    int StdoutFd() const { return stdout_; }
    int StderrFd() const { return stderr_; }  // -1 with mergeStderr
    // Closes our end of one stream (safe to call twice).
    void CloseStdin();
    void CloseStdout();
    void CloseStderr();

    // Waits for the child to end and reaps it; exitCode/signal/timedOut are
    // filled (out/err stay empty: the owner reads the pipes). With a timeout
    // in the ProcessSpec, the child is killed when the deadline passes.
    // May be called again: it then returns the same result.
    ProcessResult Wait();
    // Like Wait, but gives up after `d` and returns nothing when it still runs.
    std::optional<ProcessResult> WaitFor(std::chrono::milliseconds d);
    // True once the child has been reaped.
    bool Exited() const;
    // SIGKILL to the child (its group when it has one); no-op once reaped.
    keelkit::Error Kill();
    // Any signal, same rules as Kill.
    keelkit::Error Signal(int sig);

  private:
    Child() = default;
    bool TryReap(bool block);
    pid_t pid_ = -1;
    bool group_ = false;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    mutable std::mutex mu_;
    bool reaped_ = false;
    bool killedAtDeadline_ = false;
    ProcessResult result_;
};

}  // namespace keelkit::platform
