#include "sonar-version-probe/system/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace sonar::system {
namespace {

using Clock = std::chrono::steady_clock;

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is there; false at end of file or on a hard error.
bool drain(int fd, std::string& into, std::size_t limit, bool& truncated) {
    char buf[65536];
    for (;;) {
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
}

int pollMillis(const std::optional<Clock::time_point>& until) {
    if (!until) return -1;
    auto now = Clock::now();
    if (*until <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
    return static_cast<int>(std::min<long long>(ms, 60LL * 60 * 1000));
}

// True once the child has ended (it stays waitable: WNOWAIT).
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    info.si_pid = 0;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return true;  // ECHILD: nothing left to wait for
    }
    return info.si_pid == pid;
}

}  // namespace

Canceller::Canceller() {
    if (::pipe2(fds_, O_CLOEXEC) == 0) setNonBlocking(fds_[1]);
}

Canceller::~Canceller() {
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void Canceller::Cancel() {
    if (fds_[1] < 0) return;
    char c = 1;
    ssize_t ignored = ::write(fds_[1], &c, 1);
    (void)ignored;
}

bool Canceller::Cancelled() const {
    if (fds_[0] < 0) return false;
    pollfd p{fds_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

keelkit::Result<CommandResult> RunCommand(const CommandSpec& cmdSpec) {
    keelkit::platform::ProcessSpec ps;
    ps.argv = cmdSpec.argv;
    ps.newProcessGroup = true;
    ps.stdinMode = keelkit::platform::Stdio::Null;
    ps.stdoutMode = keelkit::platform::Stdio::Pipe;
    ps.stderrMode =
        cmdSpec.captureStderr ? keelkit::platform::Stdio::Pipe : keelkit::platform::Stdio::Null;
    auto started = keelkit::platform::Child::Start(ps);
    if (started.err) return {{}, started.err};
    auto& child = *started.value;

    CommandResult r;
    int out = child.StdoutFd();
    int err = child.StderrFd();
    if (out >= 0) setNonBlocking(out);
    if (err >= 0) setNonBlocking(err);
    int cancelFd = cmdSpec.cancel != nullptr ? cmdSpec.cancel->Fd() : -1;
    bool truncated = false;
    bool stop = false;

    auto expired = [&] { return cmdSpec.deadline && Clock::now() >= *cmdSpec.deadline; };
    auto cancelled = [&] { return cmdSpec.cancel != nullptr && cmdSpec.cancel->Cancelled(); };

    // Read both outputs to their ends.
    while (!stop && (out >= 0 || err >= 0)) {
        if (expired()) {
            // Take what is already there. A child that ended in time keeps
            // its result even when something it left behind still holds
            // its outputs open.
            if (out >= 0) drain(out, r.process.out, cmdSpec.outputLimit, truncated);
            if (err >= 0) drain(err, r.process.err, cmdSpec.outputLimit, truncated);
            r.process.timedOut = !hasEnded(child.Pid());
            stop = true;
            break;
        }
        pollfd fds[3];
        int n = 0, outIdx = -1, errIdx = -1, cancelIdx = -1;
        if (out >= 0) {
            outIdx = n;
            fds[n++] = {out, POLLIN, 0};
        }
        if (err >= 0) {
            errIdx = n;
            fds[n++] = {err, POLLIN, 0};
        }
        if (cancelFd >= 0) {
            cancelIdx = n;
            fds[n++] = {cancelFd, POLLIN, 0};
        }
        int rc = ::poll(fds, static_cast<nfds_t>(n), pollMillis(cmdSpec.deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (cancelIdx >= 0 && fds[cancelIdx].revents != 0) {
            r.cancelled = true;
            stop = true;
            break;
        }
        if (outIdx >= 0 && fds[outIdx].revents != 0 &&
            !drain(out, r.process.out, cmdSpec.outputLimit, truncated)) {
            child.CloseStdout();
            out = -1;
        }
        if (errIdx >= 0 && fds[errIdx].revents != 0 &&
            !drain(err, r.process.err, cmdSpec.outputLimit, truncated)) {
            child.CloseStderr();
            err = -1;
        }
    }

    // Wait for the child itself (it may close its outputs and go on).
    if (!stop) {
        auto pause = std::chrono::microseconds(100);
        while (!hasEnded(child.Pid())) {
            if (expired()) {
                r.process.timedOut = true;
                break;
            }
            if (cancelled()) {
                r.cancelled = true;
                break;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
        }
    }
    // End the whole group: at the deadline, on cancellation, and also after a
    // normal end, for whatever the child left behind. The leader has not been
    // reaped yet, so its group id cannot have been reused.
    ::kill(-child.Pid(), SIGKILL);
    auto ended = child.Wait();
    r.process.exitCode = ended.exitCode;
    r.process.signal = ended.signal;
    r.process.outputTruncated = truncated;
    return {std::move(r), nullptr};
}

keelkit::Error RunError(const CommandResult& result) {
    if (result.process.timedOut || result.cancelled)
        return keelkit::exception::New("signal: killed");
    return keelkit::platform::ExitError(result.process);
}

}  // namespace sonar::system
