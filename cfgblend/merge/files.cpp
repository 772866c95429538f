/*
 * Replaces whole files in one step and turns errno values into error texts. The two atomic writers
 * hand ReplaceFile a callback that fills a temporary file, which is then synced and renamed over
 * the target. A failure before the rename removes the temporary file and leaves the target as it
 * was. WriteAll reports failure through errno, so its callers read errno at once.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "cfgblend/merge/merge.h"

namespace cfgblend::merge {

namespace {

using keelkit::Error;

// "a.json" gives ".", "/a.json" gives "/" and "/etc/a.json" gives "/etc".
std::string Folder(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The mask can be read only by setting it, so it is 0 for a moment for the whole process; no other
// thread should create files meanwhile.
mode_t CurrentUmask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// Writes a temporary file beside `path` with `fill`, then renames it over `path`.
Error ReplaceFile(const std::string& requested, const std::function<Error(int)>& fill) {
    if (requested.empty()) return PathError("open", requested, ENOENT);
    std::string path = requested;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        // Write through the link, as a plain rewrite of the file would.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            path = real;
            std::free(real);
        }
    }
    struct stat old {};
    bool exists = ::stat(path.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) return PathError("open", requested, EISDIR);

    // The temporary file sits in the target's folder because rename cannot cross file systems.
    std::string tmp = path + ".cfgblend-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return PathError("open", requested, errno);
    // The caller passes errno as an argument, so close and unlink cannot overwrite it first.
    auto fail = [&](std::string_view op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return PathError(op, requested, err);
    };
    // mkostemp creates the file as 0600, so the mode is set explicitly: the old file's, or for a
    // new one 0666 less the mask (022 gives 0644).
    mode_t mode = exists ? (old.st_mode & 07777) : (0666 & ~CurrentUmask());
    // The owner comes before the mode, since a change of owner can clear the set-id bits.
    if (exists && ::geteuid() == 0) {
        (void)::fchown(fd, old.st_uid, old.st_gid);
    }
    if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
    if (Error err = fill(fd)) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err;
    }
    // Without this sync, a crash after the rename could leave the new name with incomplete data.
    if (::fsync(fd) != 0) return fail("sync", errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return PathError("close", requested, e);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return PathError("rename", requested, e);
    }
    // Syncing the folder makes the rename itself durable. Failure is ignored because the target is
    // already replaced.
    int dir = ::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return nullptr;
}

}  // namespace

// A write may take only part of the data, so the loop goes on with the rest.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The view given to sink points into buf and holds only during that call; an error from sink ends
// the reading.
Error ReadChunks(int fd, std::string_view path,
                 const std::function<Error(std::string_view)>& sink) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return PathError("read", path, errno);
        }
        if (n == 0) return nullptr;
        if (Error err = sink(std::string_view(buf, static_cast<std::size_t>(n)))) return err;
    }
}

std::string ErrnoText(int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

Error PathError(std::string_view op, std::string_view path, int err) {
    return keelkit::exception::New(std::string(op) + " " + std::string(path) + ": " +
                                   ErrnoText(err));
}

Error WriteFileAtomic(const std::string& path, std::string_view data) {
    return ReplaceFile(path, [&](int fd) -> Error {
        if (!WriteAll(fd, data)) return PathError("write", path, errno);
        return nullptr;
    });
}

// Reads from the descriptor's current position and leaves closing it to the caller; fromPath
// serves only the error text.
Error CopyFileAtomic(int fromFd, const std::string& fromPath, const std::string& path) {
    return ReplaceFile(path, [&](int fd) -> Error {
        return ReadChunks(fromFd, fromPath, [&](std::string_view chunk) -> Error {
            if (!WriteAll(fd, chunk)) return PathError("write", path, errno);
            return nullptr;
        });
    });
}

}  // namespace cfgblend::merge
