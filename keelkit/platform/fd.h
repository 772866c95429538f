// An owned file descriptor: closed exactly once, when the owner goes, on
// every return path.
//
// Move-only; a moved-from or empty owner holds -1. The destructor closes and
// ignores the outcome; where a failed close matters (a file that was written:
// the error may be the only sign of a lost write) call Close() and look at its
// error. close is never retried: after EINTR the descriptor is gone on the
// systems we run on. One owner per descriptor; not shared between threads.
#pragma once

#include <string>

#include "keelkit/exception/error.h"

namespace keelkit::platform {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    explicit operator bool() const { return Valid(); }

    // Gives up ownership: the caller closes the descriptor.
    [[nodiscard]] int Release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (outcome ignored) and holds `fd` instead.
    void Reset(int fd = -1) noexcept;
    // Closes now; a failure is a SystemError "close <path>: <strerror>". The
    // descriptor is released either way. No-op (no error) when empty.
    Error Close(const std::string& path = std::string());

  private:
    int fd_ = -1;
};

}  // namespace keelkit::platform
