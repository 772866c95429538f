/*
 * Carries byte streams between local processes over Unix domain sockets. CreatePipe clears a
 * leftover socket file, binds and listens, and hands the descriptor to a Listener, whose Accept
 * gives out a Conn for peers run by root or by this process's own effective user. DialPipe makes
 * the Conn on the other side and records who listens. A Conn counts the calls now using its
 * descriptor, so a Close from another thread wakes them and leaves the closing to the last one.
 * Reads and writes wait with poll while a deadline is set, and otherwise block under the socket's
 * own time-outs.
 */
#include "keelkit/namedpipes/namedpipes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace keelkit::namedpipes {

namespace {

// Takes the error number as an argument because callers often close a descriptor first, which may
// change errno. EAGAIN is worded as a time-out.
Error SysError(std::string_view op, const std::string& path, int e) {
    if (e == EAGAIN || e == EWOULDBLOCK) return Errorf("%s %s: i/o timeout", op, path);
    return Errorf("%s %s: %s", op, path, std::strerror(e));
}

Error FillAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // One byte of sun_path is kept for the terminating zero, which the memset above has already
    // put there. With the 108 bytes Linux has, the longest path is 107.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        return Errorf("socket path %q: invalid length %d (at most %d bytes)", path,
                      static_cast<int>(path.size()), static_cast<int>(sizeof addr.sun_path - 1));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Counts the header, the path and its zero. On Linux the path starts at offset 2, so a path of
    // 6 bytes gives 2 + 6 + 1 = 9.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return nullptr;
}

// A zero or negative `d` leaves `tv` at zero, which the socket options take as no time-out at all.
Error SetTimeout(int fd, int opt, std::chrono::milliseconds d) {
    timeval tv{};
    if (d.count() > 0) {
        tv.tv_sec = static_cast<time_t>(d.count() / 1000);
        // The remainder keeps this part below one second, as the kernel requires: 1500 ms becomes
        // 1 s and 500000 µs.
        tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    }
    if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0)
        return Errorf("setsockopt: %s", std::strerror(errno));
    return nullptr;
}

// The other end's identity as the kernel reports it. `uid` and `pid` count when `ok` is set, and
// `pid` stays 0 where getpeereid is used, since that gives no process id.
struct PeerCred {
    bool ok = false;
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
};

PeerCred PeerOf(int fd) {
    PeerCred p;
#if defined(SO_PEERCRED)
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        p.ok = true;
        p.uid = cred.uid;
        p.pid = cred.pid;
    }
#else
    uid_t uid;
    gid_t gid;
    if (::getpeereid(fd, &uid, &gid) == 0) {
        p.ok = true;
        p.uid = uid;
    }
#endif
    return p;
}

}  // namespace

// ---- Conn --------------------------------------------------------------------

bool Conn::PeerTrusted() const {
    // A uid of -1 stands for a peer that could not be identified and gives false. Accept applies
    // the same rule before it returns a connection; DialPipe just records the peer, so a dialling
    // caller can ask here.
    return peerUid_ != static_cast<uid_t>(-1) && (peerUid_ == 0 || peerUid_ == ::geteuid());
}

Conn::~Conn() {
    // Covers a connection that was not closed before; after a finished Close or the last Release,
    // fd_ is -1.
    if (fd_ >= 0) ::close(fd_);
}

// Registers the caller as a user of the descriptor, which keeps Close from closing it meanwhile.
// Each successful call needs one Release; a result of -1 has counted nothing and must not be
// released.
int Conn::Acquire() {
    std::lock_guard lock(mu_);
    if (closed_) return -1;
    ++users_;
    return fd_;
}

void Conn::Release() {
    std::lock_guard lock(mu_);
    // After a Close that found calls in progress, the last of them closes here. Closing earlier
    // would let the kernel give the same number to another file while a call still uses it.
    if (--users_ == 0 && closed_ && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Does not count the caller as a user, so the number is good just until someone closes the
// connection.
int Conn::Fd() const {
    std::lock_guard lock(mu_);
    return closed_ ? -1 : fd_;
}

namespace {
// `which` must be 0 for read, 1 for write or 2 for the other calls; it indexes the table directly.
const Error& ErrClosed(int which) {
    static const Error* const errs[] = {&exception::Constant("read on closed connection"),
                                        &exception::Constant("write on closed connection"),
                                        &exception::Constant("connection closed")};
    return *errs[which];
}
}  // namespace

// Runs `use` between Acquire and Release without holding the mutex, so Close can get in while
// `use` waits. The guard's destructor releases on every way out, exceptions included. On a closed
// connection `use` is not run and `closedResult` is returned.
template <class R, class F>
R Conn::WithFd(R closedResult, F&& use) {
    int fd = Acquire();
    if (fd < 0) return closedResult;
    struct Done {
        Conn* conn;
        ~Done() { conn->Release(); }
    } done{this};
    return use(fd);
}

void Conn::SetDeadline(std::chrono::steady_clock::time_point at) {
    // The tick count is a single atomic value that guards no other data, so relaxed order is
    // enough.
    deadline_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

// The value tells the caller how to go on: false means no deadline is set and the next call may
// block, true means poll found the socket ready and the next call must not block. An error means
// the time ran out or poll failed.
Result<bool> Conn::WaitReady(int fd, short events, const char* op) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Read once for each wait: a deadline changed meanwhile takes effect at the next wait, not in
    // one already under way.
    if (auto ticks = deadline_.load(std::memory_order_relaxed); ticks != kNoDeadline) {
        deadline =
            std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
    }
    if (!deadline) return {false, nullptr};
    for (;;) {
        // Rounds up, so 0.4 ms left still waits 1 ms. Rounding down would give 0 and report the
        // time-out early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return {true, Errorf("%s: i/o timeout", op)};
        pollfd p{fd, events, 0};
        // Long waits are cut into pieces of at most a minute, which also keeps the value within an
        // int. A piece that ends with nothing, or a signal, goes round again with the time left
        // worked out anew.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n > 0) return {true, nullptr};
        if (n < 0 && errno != EINTR) return {true, Errorf("%s: %s", op, std::strerror(errno))};
    }
}

// A count of 0 without an error means the peer has ended its stream, or that `n` was 0. Fewer than
// `n` bytes is a normal result.
Result<std::size_t> Conn::Read(char* buf, std::size_t n) {
    return WithFd(Result<std::size_t>{0, ErrClosed(0)}, [&](int fd) -> Result<std::size_t> {
        for (;;) {
            auto ready = WaitReady(fd, POLLIN, "read");
            if (ready.err) return {0, ready.err};
            // Under a deadline the wait above is the only one.
            ssize_t k = ::recv(fd, buf, n, ready.value ? MSG_DONTWAIT : 0);
            if (k >= 0) return {static_cast<std::size_t>(k), nullptr};
            if (errno == EINTR) continue;
            // Readiness may be gone by now, for instance when another reader took the bytes.
            // Waiting again keeps the deadline in charge.
            if (ready.value && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // Without a deadline the call blocks, so EAGAIN here comes from the limit set by
            // SetReadTimeout.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return {0, exception::New("read: i/o timeout")};
            return {0, Errorf("read: %s", std::strerror(errno))};
        }
    });
}

// Returns success once all of `data` has been handed to the kernel. After an error a part may
// already have gone out, and how much is not reported.
Error Conn::Write(std::string_view data) {
    return WithFd(ErrClosed(1), [&](int fd) -> Error {
        while (!data.empty()) {
            auto ready = WaitReady(fd, POLLOUT, "write");
            if (ready.err) return ready.err;
            // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error; without it
            // SIGPIPE would by default end the process.
            ssize_t k = ::send(fd, data.data(), data.size(),
                               MSG_NOSIGNAL | (ready.value ? MSG_DONTWAIT : 0));
            if (k < 0) {
                if (errno == EINTR) continue;
                if (ready.value && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return exception::New("write: i/o timeout");
                return Errorf("write: %s", std::strerror(errno));
            }
            // send may take less than it was offered: if 10 of 25 bytes go, the loop carries on
            // with the other 15.
            data.remove_prefix(static_cast<std::size_t>(k));
        }
        return nullptr;
    });
}

// Ends just the sending direction: the peer reads an end of stream, while this side can still read
// its answer.
Error Conn::CloseWrite() {
    return WithFd(ErrClosed(2), [](int fd) -> Error {
        if (::shutdown(fd, SHUT_WR) != 0) return Errorf("shutdown: %s", std::strerror(errno));
        return nullptr;
    });
}

Error Conn::Close() {
    std::lock_guard lock(mu_);
    // A repeated Close succeeds and does nothing.
    if (closed_ || fd_ < 0) return nullptr;
    closed_ = true;
    if (users_ > 0) {
        // Wake the calls that wait on the socket; the last of them closes it.
        ::shutdown(fd_, SHUT_RDWR);
        return nullptr;
    }
    int fd = fd_;
    // Cleared before the close, so neither a failed close nor the destructor can lead to a second
    // attempt on the same number.
    fd_ = -1;
    if (::close(fd) != 0) return Errorf("close: %s", std::strerror(errno));
    return nullptr;
}

// This limit applies while no deadline is set; under a deadline the socket calls do not block and
// WaitReady does the timing.
Error Conn::SetReadTimeout(std::chrono::milliseconds d) {
    return WithFd(ErrClosed(2), [&](int fd) { return SetTimeout(fd, SO_RCVTIMEO, d); });
}

Error Conn::SetWriteTimeout(std::chrono::milliseconds d) {
    return WithFd(ErrClosed(2), [&](int fd) { return SetTimeout(fd, SO_SNDTIMEO, d); });
}

// ---- Listener ------------------------------------------------------------------

Listener::Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    // Close writes to this pipe to wake a waiting Accept. Non-blocking, so that write cannot hang;
    // -1 in both ends makes Accept fall back to short waits.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    struct stat st {};
    // Notes which file the path names now, for Close to compare later. The socket therefore has to
    // be bound before the Listener is built, as CreatePipe does.
    if (::lstat(path_.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

// Close marks, wakes and unlinks but leaves the descriptors open, since an Accept may still be
// polling them. They go here, so every Accept must have returned by then.
Listener::~Listener() {
    (void)Close();
    if (fd_ >= 0) ::close(fd_);
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

Result<std::shared_ptr<Conn>> Listener::Accept() {
    for (;;) {
        if (closed_.load()) return {nullptr, Errorf("accept %s: listener closed", path_)};
        // The wake-up byte is not read back, so the pipe stays readable and wakes all waiting
        // Accepts, not just one.
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Without a wake-up pipe (none could be made), look at the closed
        // mark now and then instead.
        int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 100);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {nullptr, SysError("accept", path_, errno)};
        }
        // Checked again after the wait, so a connection that arrives along with the close is not
        // taken.
        if (closed_.load()) return {nullptr, Errorf("accept %s: listener closed", path_)};
        if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // A peer that went away before we took it is not our failure.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return {nullptr, SysError("accept", path_, errno)};
        }
        PeerCred peer = PeerOf(c);
        // A peer whose user cannot be found out is refused like a foreign one. The caller sees
        // nothing of it, as the loop goes back to waiting.
        if (!peer.ok || (peer.uid != 0 && peer.uid != ::geteuid())) {
            // The hook runs before the close, so a watcher of refused peers
            // hears of one no later than the peer sees its connection end.
            if (refused_) refused_(peer.uid, peer.pid);
            ::close(c);
            continue;
        }
        auto conn = std::make_shared<Conn>(c);
        conn->peerUid_ = peer.uid;
        conn->peerPid_ = peer.pid;
        return {conn, nullptr};
    }
}

Error Listener::Close() {
    // The exchange lets one caller through, so the wake-up and the unlink happen once.
    if (closed_.exchange(true)) return nullptr;
    if (wake_[1] >= 0) {
        char b = 1;
        [[maybe_unused]] ssize_t k = ::write(wake_[1], &b, 1);
    }
    // Only our own socket file goes: the path may have been taken over since.
    struct stat st {};
    // Device and inode together identify the file. A new listener's socket at the same path has
    // another inode and is left in place.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
        st.st_ino == ino_) {
        ::unlink(path_.c_str());
    }
    return nullptr;
}

// ---- create and dial -----------------------------------------------------------------

namespace {

// True when another live process listens on the socket: a connect is taken
// (or queued, with a full backlog) and the listener is not this process, which
// may take its own path over on a restart. A refused connect is the mark of a
// socket file whose listener is gone.
bool AnotherProcessListens(const sockaddr_un& addr, socklen_t len) {
    // Non-blocking, so a full backlog answers with EAGAIN at once instead of holding up the
    // caller.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
    // Saved first, because the calls below may change errno.
    int e = errno;
    bool listens = rc == 0 || e == EAGAIN || e == EINPROGRESS;
    if (rc == 0) {
        PeerCred peer = PeerOf(fd);
        if (peer.ok && peer.pid == ::getpid()) listens = false;
    }
    ::close(fd);
    return listens;
}

}  // namespace

Result<std::unique_ptr<Listener>> CreatePipe(const std::string& path,
                                             const std::optional<PipeConfig>& /*config*/) {
    sockaddr_un addr{};
    socklen_t len = 0;
    // Done before anything touches the file system, so a path of the wrong length changes nothing
    // on disk.
    if (Error err = FillAddress(path, addr, len)) return {nullptr, err};

    // A socket left over from an earlier run goes; any other file stays, and
    // so does a socket that a live process still listens on.
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a socket counts as a file in the way.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return {nullptr, Errorf("listen %s: a file that is not a socket is in the way", path)};
        }
        if (AnotherProcessListens(addr, len)) {
            return {nullptr, Errorf("listen %s: another process listens on this socket", path)};
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            // The bind below reports what stands in the way.
        }
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {nullptr, SysError("listen", path, errno)};
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // The path is not unlinked here: bind failed, so whatever is there is not ours. The
        // failures further down do remove it.
        int e = errno;
        ::close(fd);
        return {nullptr, SysError("listen", path, e)};
    }
    // Owner only, before anyone can connect.
    if (::chmod(path.c_str(), 0600) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return {nullptr, SysError("chmod", path, e)};
    }
    // Until this call connects are refused, which is why the mode is set before it.
    if (::listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return {nullptr, SysError("listen", path, e)};
    }
    return {std::make_unique<Listener>(fd, path), nullptr};
}

Result<std::shared_ptr<Conn>> DialPipe(const std::string& path,
                                       std::optional<std::chrono::milliseconds> timeout) {
    // A connected socket with the listener's credentials on it.
    auto Dialled = [](int fd) {
        auto conn = std::make_shared<Conn>(fd);
        PeerCred peer = PeerOf(fd);
        if (peer.ok) {
            conn->peerUid_ = peer.uid;
            conn->peerPid_ = peer.pid;
        }
        return conn;
    };
    sockaddr_un addr{};
    socklen_t len = 0;
    if (Error err = FillAddress(path, addr, len)) return {nullptr, err};
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {nullptr, SysError("dial", path, errno)};

    // Like a dial without a deadline, a time-out of zero waits as long as the
    // connect takes.
    if (!timeout || timeout->count() == 0) {
        for (;;) {
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return {nullptr, SysError("dial", path, e)};
        }
        return {Dialled(fd), nullptr};
    }

    // Fixed once, so that retries share a single time limit instead of each starting a new one.
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    // The flags are kept to make the socket blocking again at the end. Conn's calls without a
    // deadline count on that: on a non-blocking socket an idle read would return at once and be
    // reported as a time-out.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        int e = errno;
        ::close(fd);
        return {nullptr, SysError("dial", path, e)};
    }
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
        int e = errno;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (e == EINTR) continue;
        if (e == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            int soErr = 0;
            socklen_t sl = sizeof soErr;
            // Writable just means the attempt is over; SO_ERROR tells whether it succeeded.
            if (n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) == 0 && soErr == 0)
                break;
            ::close(fd);
            if (n <= 0) return {nullptr, Errorf("dial %s: i/o timeout", path)};
            return {nullptr, SysError("dial", path, soErr)};
        }
        // Each pause is 5 ms, or less when less is left: with 3 ms to go it sleeps 3.
        if (e == EAGAIN && left.count() > 0) {
            // The listener's queue is full: try again shortly.
            ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 5)));
            continue;
        }
        ::close(fd);
        // The queue was still full when the time ran out.
        if (e == EAGAIN) return {nullptr, Errorf("dial %s: i/o timeout", path)};
        return {nullptr, SysError("dial", path, e)};
    }
    if (::fcntl(fd, F_SETFL, flags) != 0) {
        int e = errno;
        ::close(fd);
        return {nullptr, SysError("dial", path, e)};
    }
    return {Dialled(fd), nullptr};
}

Result<std::unique_ptr<Listener>> pipeServer::CreatePipe(
    const std::string& path, const std::optional<PipeConfig>& config) const {
    // The qualified name reaches the free function; the bare name would find this member first.
    return namedpipes::CreatePipe(path, config);
}

Result<std::shared_ptr<Conn>> pipeClient::DialPipe(
    const std::string& path, std::optional<std::chrono::milliseconds> timeout) const {
    return namedpipes::DialPipe(path, timeout);
}

}  // namespace keelkit::namedpipes
