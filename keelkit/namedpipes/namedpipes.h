// Local unix-domain stream sockets for the agent, its plugins and its local
// services. A socket made here is readable and writable by its owner only
// (0600), and an accepted peer is served only when it runs as root or as our
// own user.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/stream.h"

namespace keelkit::namedpipes {

// Settings of a pipe; accepted for every platform, used by none of the fields
// on unix-domain sockets.
struct PipeConfig {
    std::string SecurityDescriptor;
    bool MessageMode = false;
    std::int32_t InputBufferSize = 0;
    std::int32_t OutputBufferSize = 0;
};

// One connection: a reader and a writer on the socket. `Close` may be called
// from any task, also while another task waits in `Read` or `Write`: the
// waiting call returns at once, and the descriptor is released when the last
// call that uses it has returned.
class Conn : public protocol::Reader, public protocol::Writer {
  public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn() override;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    Result<std::size_t> Read(char* buf, std::size_t n) override;
    Error Write(std::string_view data) override;
    // Ends our sending side; the peer reads the end of the stream.
    Error CloseWrite();
    Error Close();
    // Time limits for each read and each write; zero means none.
    Error SetReadTimeout(std::chrono::milliseconds d);
    Error SetWriteTimeout(std::chrono::milliseconds d);
    // One limit for everything that is still to come: once `at` has passed,
    // every read and write fails with an "i/o timeout" error, however the
    // peer paces its bytes. While a deadline is set it takes the place of the
    // per-call limits above.
    void SetDeadline(std::chrono::steady_clock::time_point at);
    // The descriptor; -1 once the connection is closed.
    int Fd() const;
    // The peer's credentials (from the socket): of an accepted peer, and of
    // the listener that a dialled connection reached (uid -1 when the
    // platform could not tell).
    uid_t PeerUid() const { return peerUid_; }
    pid_t PeerPid() const { return peerPid_; }
    // True when the peer runs as root or as our own user: the only peers we
    // hand a secret to.
    bool PeerTrusted() const;

  private:
    friend class Listener;
    friend Result<std::shared_ptr<Conn>> DialPipe(const std::string& path,
                                                  std::optional<std::chrono::milliseconds> timeout);
    // Takes the descriptor for one call (-1 when closed); `Release` gives it back.
    int Acquire();
    void Release();
    // Runs `use` with the descriptor held; `closedResult` when closed.
    template <class R, class F>
    R WithFd(R closedResult, F&& use);

    // Waits until the descriptor is ready for `events` or the deadline
    // passes; no wait without a deadline. An "i/o timeout" error on expiry;
    // otherwise true when a deadline is in force.
    Result<bool> WaitReady(int fd, short events, const char* op);

    // The deadline as steady-clock ticks, kNoDeadline for none; atomic, so
    // that every read and write can look at it without taking the lock.
    static constexpr std::chrono::steady_clock::rep kNoDeadline =
        std::numeric_limits<std::chrono::steady_clock::rep>::min();
    std::atomic<std::chrono::steady_clock::rep> deadline_{kNoDeadline};
    mutable std::mutex mu_;  // guards fd_, users_ and closed_
    int fd_;
    int users_ = 0;
    bool closed_ = false;
    uid_t peerUid_ = static_cast<uid_t>(-1);
    pid_t peerPid_ = 0;
};

// A listening socket. Closing it removes its socket file.
class Listener {
  public:
    Listener(int fd, std::string path);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Waits for the next peer that runs as root or as our own user; other
    // peers are disconnected at once (and reported to the refusal hook). Fails
    // once the listener is closed.
    Result<std::shared_ptr<Conn>> Accept();
    // Stops Accept (also one that waits in another task) and removes the
    // socket file. Safe to call more than once and from any task.
    Error Close();
    const std::string& Path() const { return path_; }
    // Called with the uid and pid of each refused peer.
    void SetRefusedPeerHook(std::function<void(uid_t, pid_t)> hook) { refused_ = std::move(hook); }

  private:
    int fd_;
    int wake_[2] = {-1, -1};
    std::string path_;
    dev_t dev_ = 0;  // the socket file we made, so that Close removes only it
    ino_t ino_ = 0;
    std::atomic<bool> closed_{false};
    std::function<void(uid_t, pid_t)> refused_;
};

class ServerPipe {
  public:
    virtual ~ServerPipe() = default;
    virtual Result<std::unique_ptr<Listener>> CreatePipe(
        const std::string& path, const std::optional<PipeConfig>& config) const = 0;
};

class ClientPipe {
  public:
    virtual ~ClientPipe() = default;
    virtual Result<std::shared_ptr<Conn>> DialPipe(
        const std::string& path, std::optional<std::chrono::milliseconds> timeout) const = 0;
};

class pipeServer : public ServerPipe {
  public:
    Result<std::unique_ptr<Listener>> CreatePipe(
        const std::string& path, const std::optional<PipeConfig>& config) const override;
};

class pipeClient : public ClientPipe {
  public:
    Result<std::shared_ptr<Conn>> DialPipe(
        const std::string& path, std::optional<std::chrono::milliseconds> timeout) const override;
};

// Listens on a unix-domain stream socket at `path`. A socket file left at the
// path is removed first; any other kind of file there is left alone and the
// call fails. The socket file is made 0600 before the socket listens.
Result<std::unique_ptr<Listener>> CreatePipe(
    const std::string& path, const std::optional<PipeConfig>& config = std::nullopt);

// Connects to the socket at `path`, giving up after `timeout` (none, or zero:
// as long as the connect takes). The listener's credentials are on the
// connection (`PeerUid`, `PeerTrusted`): a caller about to send a secret
// checks them first, since anyone may have made the socket file.
Result<std::shared_ptr<Conn>> DialPipe(const std::string& path,
                                       std::optional<std::chrono::milliseconds> timeout);
inline Result<std::shared_ptr<Conn>> DialPipe(const std::string& path) {
    return DialPipe(path, std::nullopt);
}

}  // namespace keelkit::namedpipes
