/*
 * Claims a file with a non-blocking flock and keeps the claim in the open descriptor that the
 * returned LifetimeLock owns. Acquire makes the folder, opens and checks the file, takes the lock
 * and only then writes the process id. When the lock is already held, HolderOf reads that id for
 * the error message.
 */
#include "keelkit/platform/lifetimelock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "keelkit/exception/exception.h"
#include "keelkit/platform/files.h"

namespace keelkit::platform {

namespace {

// The holder's process id as it wrote it: digits only, at most 20 of them.
std::string HolderOf(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string pid;
    for (ssize_t i = 0; i < n && std::isdigit(static_cast<unsigned char>(buf[i])); ++i) {
        pid += buf[i];
    }
    return pid.empty() || pid.size() > 20 ? std::string("unknown") : pid;
}

}  // namespace

Result<std::unique_ptr<LifetimeLock>> LifetimeLock::Acquire(const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty()) {
        if (Error err = MakeDirs(dir)) return {nullptr, err};
    }
    // Opened without O_TRUNC: emptying the file before the lock is held would wipe the running
    // holder's id.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return {nullptr, exception::NewSystemError("open", path, errno)};
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return {nullptr, exception::NewSystemError("stat", path, errno)};
    if (!S_ISREG(st.st_mode)) return {nullptr, Errorf("lock %s: not a regular file", path)};
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since later calls may change errno.
        const int e = errno;
        if (e == EWOULDBLOCK) {
            return {nullptr, Errorf("another copy is running (process %s, lock %s)",
                                    HolderOf(fd.Get()), path)};
        }
        return {nullptr, exception::NewSystemError("lock", path, e)};
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, so that a shorter id leaves nothing of a longer one: "77" written over
    // "12345" would leave "45" on a second line.
    if (::ftruncate(fd.Get(), 0) != 0 || ::pwrite(fd.Get(), pid.data(), pid.size(), 0) < 0) {
        return {nullptr, exception::NewSystemError("write", path, errno)};
    }
    return {std::unique_ptr<LifetimeLock>(new LifetimeLock(path, std::move(fd))), nullptr};
}

}  // namespace keelkit::platform
