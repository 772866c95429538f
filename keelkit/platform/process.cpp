#include "keelkit/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "keelkit/strings/strings.h"

extern char** environ;

namespace keelkit::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Stages reported by a child whose start failed.
enum : int { kStageChdir = 1, kStageExec = 2, kStageSetup = 3 };

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A close-on-exec pipe whose ends are above the standard streams.
bool MakePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] <= 2) {
            int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
            if (moved < 0) {
                ::close(fds[0]);
                ::close(fds[1]);
                return false;
            }
            ::close(fds[i]);
            fds[i] = moved;
        }
    }
    return true;
}

// The highest descriptor number (exclusive) that the child marks close-on-exec
// when the kernel cannot do it in one call.
int FdScanLimit() {
    struct rlimit rl {};
    long limit = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        limit = static_cast<long>(rl.rlim_cur);
    }
    return static_cast<int>(std::clamp(limit, 256L, 65536L));
}

// In the child, after its standard streams are in place: every other
// descriptor it inherited becomes close-on-exec, so a descriptor that some
// library (or our own parent) left inheritable does not reach the program.
// Async-signal-safe.
void CloseOnExecFrom3(int scanLimit) {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    for (int fd = 3; fd < scanLimit; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

void SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

struct Spawned {
    pid_t pid = -1;
    int in = -1;   // our write end of the child's stdin
    int out = -1;  // our read end of the child's stdout
    int err = -1;  // our read end of the child's stderr
};

// Writes the whole buffer in the child after a failure (async-signal-safe).
void ReportAndExit(int fd, int stage, int err) {
    int msg[2] = {stage, err};
    ssize_t ignored = ::write(fd, msg, sizeof msg);
    (void)ignored;
    ::_exit(127);
}

keelkit::Result<Spawned> Spawn(const ProcessSpec& cmdSpec) {
    IgnoreSigpipe();
    if (cmdSpec.argv.empty() || cmdSpec.argv[0].empty()) {
        return {{}, keelkit::exception::New("exec: no command")};
    }
    const int execFd = cmdSpec.execFd;
    if (execFd >= 0 && !kCanExecFromFd) {
        return {{}, keelkit::exception::New("exec from a descriptor: not supported here")};
    }
    keelkit::Result<std::string> path{cmdSpec.argv[0], nullptr};
    if (execFd < 0) path = LookPath(cmdSpec.argv[0]);
    if (path.err) return {{}, path.err};

    // Everything the child needs is prepared before fork: after fork only
    // async-signal-safe calls are made.
    std::vector<char*> argv;
    for (const auto& a : cmdSpec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (cmdSpec.env) {
        for (const auto& e : *cmdSpec.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    char* const* envArray = cmdSpec.env ? envp.data() : environ;

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, status[2] = {-1, -1};
    int devNull = -1;
    auto closeAll = [&] {
        for (int* p : {inPipe, outPipe, errPipe, status}) {
            CloseFd(p[0]);
            CloseFd(p[1]);
        }
        CloseFd(devNull);
    };
    auto sysError = [&](std::string_view what) {
        int e = errno;
        closeAll();
        return keelkit::Result<Spawned>{{}, keelkit::Errorf("%s: %s", what, std::strerror(e))};
    };
    bool needNull = cmdSpec.stdinMode == Stdio::Null || cmdSpec.stdoutMode == Stdio::Null ||
                    (!cmdSpec.mergeStderr && cmdSpec.stderrMode == Stdio::Null);
    if (needNull) {
        devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull < 0) return sysError("open /dev/null");
        if (devNull <= 2) {
            int moved = ::fcntl(devNull, F_DUPFD_CLOEXEC, 3);
            ::close(devNull);
            devNull = moved;
            if (devNull < 0) return sysError("open /dev/null");
        }
    }
    if (cmdSpec.stdinMode == Stdio::Pipe && !MakePipe(inPipe)) return sysError("pipe");
    if (cmdSpec.stdoutMode == Stdio::Pipe && !MakePipe(outPipe)) return sysError("pipe");
    if (!cmdSpec.mergeStderr && cmdSpec.stderrMode == Stdio::Pipe && !MakePipe(errPipe)) {
        return sysError("pipe");
    }
    if (!MakePipe(status)) return sysError("pipe");

    // The child's three standard streams (-1 = keep ours).
    int childIn = cmdSpec.stdinMode == Stdio::Pipe   ? inPipe[0]
                  : cmdSpec.stdinMode == Stdio::Null ? devNull
                                                     : -1;
    int childOut = cmdSpec.stdoutMode == Stdio::Pipe   ? outPipe[1]
                   : cmdSpec.stdoutMode == Stdio::Null ? devNull
                                                       : -1;
    int childErr = -1;
    bool errToOut = cmdSpec.mergeStderr;
    if (!cmdSpec.mergeStderr) {
        childErr = cmdSpec.stderrMode == Stdio::Pipe   ? errPipe[1]
                   : cmdSpec.stderrMode == Stdio::Null ? devNull
                                                       : -1;
    }
    const char* cwd = cmdSpec.cwd.empty() ? nullptr : cmdSpec.cwd.c_str();
    const char* file = path.value.c_str();
    bool group = cmdSpec.newProcessGroup;
    int scanLimit = FdScanLimit();

    pid_t pid = ::fork();
    if (pid < 0) return sysError("fork");
    if (pid == 0) {
        int report = status[1];
        if (group && ::setpgid(0, 0) != 0) ReportAndExit(report, kStageSetup, errno);
        // Dispositions set to "ignore" survive exec; the child starts clean.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigemptyset(&dfl.sa_mask);
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) {
            ::sigaction(sig, &dfl, nullptr);
        }
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (childIn >= 0 && ::dup2(childIn, 0) < 0) ReportAndExit(report, kStageSetup, errno);
        if (childOut >= 0 && ::dup2(childOut, 1) < 0) ReportAndExit(report, kStageSetup, errno);
        if (errToOut) {
            if (::dup2(1, 2) < 0) ReportAndExit(report, kStageSetup, errno);
        } else if (childErr >= 0 && ::dup2(childErr, 2) < 0) {
            ReportAndExit(report, kStageSetup, errno);
        }
        CloseOnExecFrom3(scanLimit);
        if (cwd != nullptr && ::chdir(cwd) != 0) ReportAndExit(report, kStageChdir, errno);
#if defined(__linux__)
        if (execFd >= 0) {
            // A script's interpreter opens the script again through
            // /dev/fd/<execFd>, so that one descriptor must survive the exec.
            int flags = ::fcntl(execFd, F_GETFD);
            if (flags < 0 || ::fcntl(execFd, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
                ReportAndExit(report, kStageSetup, errno);
            }
            ::fexecve(execFd, argv.data(), envArray);
            ReportAndExit(report, kStageExec, errno);
        }
#endif
        ::execve(file, argv.data(), envArray);
        ReportAndExit(report, kStageExec, errno);
    }
    if (group) (void)::setpgid(pid, pid);  // also here, so a kill right away reaches the group

    CloseFd(status[1]);
    CloseFd(inPipe[0]);
    CloseFd(outPipe[1]);
    CloseFd(errPipe[1]);
    CloseFd(devNull);

    int msg[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof msg) {
        ssize_t n = ::read(status[0], reinterpret_cast<char*>(msg) + got, sizeof msg - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    CloseFd(status[0]);
    if (got == sizeof msg) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        closeAll();
        std::string why = std::strerror(msg[1]);
        if (msg[0] == kStageChdir) {
            return {{}, keelkit::Errorf("chdir %s: %s", cmdSpec.cwd, why)};
        }
        return {{}, keelkit::Errorf("fork/exec %s: %s", path.value, why)};
    }
    Spawned s;
    s.pid = pid;
    s.in = inPipe[1];
    s.out = outPipe[0];
    s.err = errPipe[0];
    return {s, nullptr};
}

void FillStatus(ProcessResult& r, int st) {
    if (WIFEXITED(st)) {
        r.exitCode = WEXITSTATUS(st);
        r.signal = 0;
    } else if (WIFSIGNALED(st)) {
        r.exitCode = -1;
        r.signal = WTERMSIG(st);
    }
}

// True when the child exited with a status of its own (not by a signal, and
// its status was not lost to somebody else's wait).
bool ExitedOnItsOwn(const ProcessResult& r) { return r.signal == 0 && r.exitCode >= 0; }

int KillTarget(pid_t pid, bool group) { return group ? -pid : pid; }

enum class Ended { No, Yes, Gone };

// Whether the child has ended, without reaping it (WNOWAIT): until it is
// reaped its pid, and so its group id, cannot be given to another process.
// Gone: somebody else reaped it.
Ended PeekEnded(pid_t pid, bool block) {
    siginfo_t info{};
    info.si_pid = 0;
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
        if (errno != EINTR) return Ended::Gone;
    }
    return info.si_pid == pid ? Ended::Yes : Ended::No;
}

// Reads what is available, at most 1 MiB per call so that a writer that never
// pauses cannot keep us from looking at the deadline; false at end of file or
// on an error.
bool Drain(int fd, std::string& into, std::size_t limit, bool& truncated) {
    char buf[65536];
    for (int reads = 0; reads < 16; ++reads) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            std::size_t room = into.size() < limit ? limit - into.size() : 0;
            std::size_t take = std::min(room, static_cast<std::size_t>(n));
            into.append(buf, take);
            if (take < static_cast<std::size_t>(n)) truncated = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

int PollMillis(std::optional<Clock::time_point> until, Clock::time_point now) {
    if (!until) return -1;
    if (*until <= now) return 0;
    auto ms = std::chrono::ceil<milliseconds>(*until - now).count();
    return static_cast<int>(std::min<long long>(ms, 1000 * 60 * 60));
}

}  // namespace

void IgnoreSigpipe() {
    static const bool done = [] {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigemptyset(&ign.sa_mask);
        ::sigaction(SIGPIPE, &ign, nullptr);
        return true;
    }();
    (void)done;
}

keelkit::Error ExitError(const ProcessResult& result) {
    // Stopped by us: the status is that of our kill, or of an end that came
    // too late to count.
    if (result.timedOut || result.cancelled) return keelkit::exception::New("signal: killed");
    if (result.signal != 0) {
        const char* name = ::strsignal(result.signal);
        std::string text = name != nullptr ? name : "signal " + std::to_string(result.signal);
        return keelkit::Errorf("signal: %s", strings::ToLower(text));
    }
    if (result.exitCode != 0) return keelkit::Errorf("exit status %d", result.exitCode);
    return nullptr;
}

keelkit::Result<std::string> LookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name, nullptr};
    const char* envPath = std::getenv("PATH");
    std::string pathList = envPath != nullptr ? envPath : "/usr/bin:/bin";
    std::size_t pos = 0;
    while (pos <= pathList.size()) {
        auto next = pathList.find(':', pos);
        if (next == std::string::npos) next = pathList.size();
        std::string dir = pathList.substr(pos, next - pos);
        pos = next + 1;
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (IsExecutableFile(candidate)) return {candidate, nullptr};
    }
    return {{}, keelkit::Errorf("exec: %q: executable file not found in $PATH", name)};
}

keelkit::Result<ProcessResult> RunProcess(const ProcessSpec& cmdSpec) {
    auto spawned = Spawn(cmdSpec);
    if (spawned.err) return {{}, spawned.err};
    Spawned s = spawned.value;
    ProcessResult r;

    std::string_view pending = cmdSpec.stdinData ? std::string_view(*cmdSpec.stdinData) : "";
    if (s.in >= 0 && pending.empty()) CloseFd(s.in);
    if (s.in >= 0) SetNonBlocking(s.in);
    if (s.out >= 0) SetNonBlocking(s.out);
    if (s.err >= 0) SetNonBlocking(s.err);

    auto start = Clock::now();
    std::optional<Clock::time_point> deadline = cmdSpec.deadline;
    if (cmdSpec.timeout && (!deadline || start + *cmdSpec.timeout < *deadline)) {
        deadline = start + *cmdSpec.timeout;
    }
    const bool endGroupAtExit = cmdSpec.endGroupAtExit && cmdSpec.newProcessGroup;
    const int cancelFd = cmdSpec.cancel != nullptr ? cmdSpec.cancel->Fd() : -1;
    bool reaped = false;
    std::optional<Clock::time_point> exitedAt;

    auto tryReap = [&](bool block) {
        if (reaped) return;
        if (endGroupAtExit) {
            Ended ended = PeekEnded(s.pid, block);
            if (ended == Ended::No) return;
            // The leader is a zombie now: its group id is still ours to kill.
            if (ended == Ended::Yes) ::kill(-s.pid, SIGKILL);
        }
        int st = 0;
        pid_t got;
        do {
            got = ::waitpid(s.pid, &st, block ? 0 : WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == s.pid) {
            FillStatus(r, st);
            reaped = true;
            exitedAt = Clock::now();
        } else if (got < 0) {
            // Somebody else reaped it (ECHILD); nothing left to wait for.
            reaped = true;
            exitedAt = Clock::now();
        }
    };

    for (;;) {
        tryReap(false);
        auto now = Clock::now();
        if (deadline && now >= *deadline) {
            if (!reaped) {
                ::kill(KillTarget(s.pid, cmdSpec.newProcessGroup), SIGKILL);
                tryReap(true);
                // A child that exited on its own just before the kill keeps its
                // status and does not count as timed out.
                r.timedOut = !ExitedOnItsOwn(r);
            } else if (cmdSpec.newProcessGroup) {
                // The child has ended but members of its group may still hold
                // the pipes: end them too.
                ::kill(-s.pid, SIGKILL);
            }
            // Take what is already there, then stop reading.
            if (s.out >= 0) Drain(s.out, r.out, cmdSpec.outputLimit, r.outputTruncated);
            if (s.err >= 0) Drain(s.err, r.err, cmdSpec.outputLimit, r.outputTruncated);
            break;
        }
        if (cancelFd >= 0 && cmdSpec.cancel->Cancelled()) {
            if (!reaped) {
                ::kill(KillTarget(s.pid, cmdSpec.newProcessGroup), SIGKILL);
                tryReap(true);
            } else if (cmdSpec.newProcessGroup) {
                ::kill(-s.pid, SIGKILL);
            }
            r.cancelled = true;
            break;
        }
        std::optional<Clock::time_point> stopReading;
        if (reaped && cmdSpec.waitDelay) {
            stopReading = *exitedAt + *cmdSpec.waitDelay;
            if (now >= *stopReading) break;
        }
        bool anyOpen = s.in >= 0 || s.out >= 0 || s.err >= 0;
        if (!anyOpen) {
            if (reaped) break;
            if (!deadline && cancelFd < 0) {
                tryReap(true);
                continue;
            }
        }
        std::optional<Clock::time_point> wake = deadline;
        if (stopReading && (!wake || *stopReading < *wake)) wake = stopReading;
        // Without open pipes, or when the end of the child matters for
        // waitDelay or for ending its group, look at the child every few
        // milliseconds: something it left behind may hold the pipes open.
        if (!reaped && (!anyOpen || cmdSpec.waitDelay || endGroupAtExit)) {
            auto slice = now + milliseconds(10);
            if (!wake || slice < *wake) wake = slice;
        }

        pollfd fds[4];
        int n = 0;
        int inIdx = -1, outIdx = -1, errIdx = -1;
        if (cancelFd >= 0) fds[n++] = {cancelFd, POLLIN, 0};  // seen at the top of the loop
        if (s.in >= 0) {
            inIdx = n;
            fds[n++] = {s.in, POLLOUT, 0};
        }
        if (s.out >= 0) {
            outIdx = n;
            fds[n++] = {s.out, POLLIN, 0};
        }
        if (s.err >= 0) {
            errIdx = n;
            fds[n++] = {s.err, POLLIN, 0};
        }
        int rc = ::poll(fds, static_cast<nfds_t>(n), PollMillis(wake, now));
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;  // cannot happen with valid descriptors; fall through to reaping
        }
        if (rc == 0) continue;
        if (inIdx >= 0 && fds[inIdx].revents != 0) {
            if (fds[inIdx].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                CloseFd(s.in);  // the child closed its end: drop the rest
            } else {
                ssize_t w =
                    ::write(s.in, pending.data(), std::min<std::size_t>(pending.size(), 65536));
                if (w > 0) {
                    pending.remove_prefix(static_cast<std::size_t>(w));
                    if (pending.empty()) CloseFd(s.in);
                } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    CloseFd(s.in);  // EPIPE and the like
                }
            }
        }
        if (outIdx >= 0 && fds[outIdx].revents != 0) {
            if (!Drain(s.out, r.out, cmdSpec.outputLimit, r.outputTruncated)) CloseFd(s.out);
        }
        if (errIdx >= 0 && fds[errIdx].revents != 0) {
            if (!Drain(s.err, r.err, cmdSpec.outputLimit, r.outputTruncated)) CloseFd(s.err);
        }
    }

    CloseFd(s.in);
    CloseFd(s.out);
    CloseFd(s.err);
    if (!reaped) {
        ::kill(KillTarget(s.pid, cmdSpec.newProcessGroup), SIGKILL);
        tryReap(true);
    }
    return {std::move(r), nullptr};
}

// ---- Child ----

keelkit::Result<std::unique_ptr<Child>> Child::Start(const ProcessSpec& cmdSpec) {
    auto spawned = Spawn(cmdSpec);
    if (spawned.err) return {nullptr, spawned.err};
    std::unique_ptr<Child> c(new Child());
    c->pid_ = spawned.value.pid;
    c->group_ = cmdSpec.newProcessGroup;
    c->stdin_ = spawned.value.in;
    c->stdout_ = spawned.value.out;
    c->stderr_ = spawned.value.err;
    if (cmdSpec.timeout) c->deadline_ = Clock::now() + *cmdSpec.timeout;
    return {std::move(c), nullptr};
}

Child::~Child() {
    {
        std::lock_guard lock(mu_);
        if (!reaped_) ::kill(KillTarget(pid_, group_), SIGKILL);
    }
    if (!Exited()) TryReap(true);
    CloseFd(stdin_);
    CloseFd(stdout_);
    CloseFd(stderr_);
}

void Child::CloseStdin() {
    std::lock_guard lock(mu_);
    CloseFd(stdin_);
}
void Child::CloseStdout() {
    std::lock_guard lock(mu_);
    CloseFd(stdout_);
}
void Child::CloseStderr() {
    std::lock_guard lock(mu_);
    CloseFd(stderr_);
}

bool Child::TryReap(bool block) {
    if (block) {
        // Wait without reaping, outside the lock, so Kill stays possible;
        // the pid cannot be reused before we reap it below.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
    }
    std::lock_guard lock(mu_);
    if (reaped_) return true;
    int st = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &st, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        FillStatus(result_, st);
        result_.timedOut = killedAtDeadline_ && !ExitedOnItsOwn(result_);
        reaped_ = true;
    } else if (got < 0) {
        result_.timedOut = killedAtDeadline_;
        reaped_ = true;  // reaped elsewhere
    }
    return reaped_;
}

std::optional<ProcessResult> Child::WaitFor(milliseconds d) {
    auto until = Clock::now() + d;
    auto pause = milliseconds(1);
    for (;;) {
        if (TryReap(false)) {
            std::lock_guard lock(mu_);
            return result_;
        }
        auto now = Clock::now();
        if (deadline_ && now >= *deadline_) {
            {
                std::lock_guard lock(mu_);
                if (!reaped_) {
                    killedAtDeadline_ = true;
                    ::kill(KillTarget(pid_, group_), SIGKILL);
                }
            }
            TryReap(true);
            std::lock_guard lock(mu_);
            return result_;
        }
        if (now >= until) return std::nullopt;
        auto next = now + pause;
        if (deadline_ && *deadline_ < next) next = *deadline_;
        if (until < next) next = until;
        std::this_thread::sleep_until(next);
        pause = std::min(pause * 2, milliseconds(20));
    }
}

ProcessResult Child::Wait() {
    if (deadline_) {
        for (;;) {
            if (auto r = WaitFor(milliseconds(1000))) return *r;
        }
    }
    TryReap(true);
    std::lock_guard lock(mu_);
    return result_;
}

bool Child::Exited() const {
    std::lock_guard lock(mu_);
    return reaped_;
}

keelkit::Error Child::Kill() { return Signal(SIGKILL); }

keelkit::Error Child::Signal(int sig) {
    std::lock_guard lock(mu_);
    if (reaped_) return nullptr;
    if (::kill(KillTarget(pid_, group_), sig) != 0 && errno != ESRCH) {
        return keelkit::Errorf("signal process %d: %s", pid_, std::strerror(errno));
    }
    return nullptr;
}

}  // namespace keelkit::platform
