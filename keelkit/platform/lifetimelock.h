// A lock that a process holds for its whole life on one file, so that a
// second copy of the same program refuses to start instead of working beside
// the first one.
//
//   auto held = platform::LifetimeLock::Acquire(platform::Path("/var/run/hostwarden.pid"));
//   if (held.err) { ... another copy runs: held.err says which process ... }
//   static auto keep = std::move(held.value);   // released when the process ends
//
// The lock is an exclusive flock on the file, so it goes with the process
// whatever way it ends (kill -9 included): no stale lock ever blocks a start.
// The holder writes its process id into the file; a refused caller only reads
// it, so a refused start changes nothing. The file is opened without following
// a link and must be a regular file; its folder is made when missing. The
// descriptor is close-on-exec: children never inherit the lock.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "keelkit/exception/error.h"
#include "keelkit/platform/fd.h"

namespace keelkit::platform {

class LifetimeLock {
  public:
    // Takes the lock on `path`. When another process holds it the error is
    // "another copy is running (process <pid>, lock <path>)" (the pid as the
    // holder wrote it, "unknown" when unreadable); other failures name the
    // path and the system error.
    static Result<std::unique_ptr<LifetimeLock>> Acquire(const std::string& path);

    LifetimeLock(const LifetimeLock&) = delete;
    LifetimeLock& operator=(const LifetimeLock&) = delete;
    // Releases the lock (the file stays).
    ~LifetimeLock() = default;

    const std::string& Path() const { return path_; }

  private:
    LifetimeLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::string path_;
    UniqueFd fd_;
};

}  // namespace keelkit::platform
