/*
 * Replaces, reads, creates and renames files through direct system calls. WriteFileAtomic fills a
 * temporary file through WriteAll, syncs it and renames it over the old one, so the old file is
 * untouched until that rename. ReadFile opens first, then judges the open descriptor and reads it
 * in chunks under a limit. Most failures become text with the path; RenameNoReplace returns the
 * errno value instead.
 */
#include "keelkit/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "keelkit/platform/fd.h"

namespace keelkit::platform {
namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

keelkit::Error PathError(std::string_view op, const std::string& path, int e) {
    return keelkit::Errorf("%s %s: %s", op, path, ErrnoText(e));
}

// "f" gives ".", "/f" gives "/" and "/a/b" gives "/a", so there is a folder to open in each case.
std::string DirOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

keelkit::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode) {
    if (path.empty()) return keelkit::exception::New("write file: empty path");
    std::string dir = DirOf(path);
    mode_t mode = newFileMode & 07777;
    bool keepOwner = false;
    struct stat old {};
    // stat follows a link, so mode and owner come from the file it points to, although the rename
    // below replaces the link itself.
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
        keepOwner = true;
    }

    // For "/etc/a.json" this is "/etc/.a.json.tmp-XXXXXX". It has to be in the same folder because
    // rename cannot move a file to another file system.
    std::string tmpl = dir + "/." + BaseOf(path) + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file) return PathError("create temporary file for", path, errno);
    const int fd = file.Get();
    std::string tmp(name.data());

    // The error number comes in as an argument because the close and unlink here may change errno.
    auto fail = [&](std::string_view op, int e) {
        file.Reset();
        ::unlink(tmp.c_str());
        return PathError(op, path, e);
    };
    if (keepOwner && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // Only root may give a file away; a failure here is not fatal.
        (void)::fchown(fd, old.st_uid, old.st_gid);
    }
    // Done after fchown, which may clear the set-user-ID and set-group-ID bits, and with fchmod so
    // that the umask does not apply.
    if (::fchmod(fd, mode) != 0) return fail("set mode of", errno);
    if (!WriteAll(fd, data)) return fail("write", errno);
    // The data must be on disk before the rename, or a power loss could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0) return fail("sync", errno);
    if (::close(file.Release()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return PathError("close", path, e);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return PathError("replace", path, e);
    }
    // Syncing the folder makes the rename itself last. The new content already stands at the path,
    // so a failure here is not reported.
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) (void)::fsync(folder.Get());
    return nullptr;
}

keelkit::Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
    // Opening does not wait for a writer when the path names a FIFO: only
    // regular files (and folders, which fail on reading) are read.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return {{}, PathError("open", path, errno)};
    const int fd = file.Get();
    std::string out;
    struct stat st {};
    // Asked of the open descriptor, so the answer is about the very file that is read, even if the
    // path changes meanwhile.
    if (::fstat(fd, &st) != 0) return {{}, PathError("stat", path, errno)};
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return {{}, keelkit::Errorf("read %s: not a regular file", path)};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The reported size only allows an early refusal and a single allocation; procfs files report
    // 0 and are bounded in the loop.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        auto size = static_cast<std::size_t>(st.st_size);
        if (size > limit) {
            return {{}, keelkit::Errorf("read %s: file is larger than %d bytes", path, limit)};
        }
        out.reserve(size);
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {{}, PathError("read", path, errno)};
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            return {{}, keelkit::Errorf("read %s: file is larger than %d bytes", path, limit)};
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return {std::move(out), nullptr};
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write of 4096 out of 10000 bytes, the next round starts at the remaining
        // 5904.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

keelkit::Error MakeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return keelkit::exception::New("mkdir: empty path");
    std::string cur;
    std::size_t pos = 0;
    // For "/a/b", cur is "", then "/a", then "/a/b"; the empty one is skipped. pos ends at 5, past
    // the size of 4, which stops the loop.
    while (pos <= path.size()) {
        auto next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        pos = next + 1;
        if (cur.empty() || cur == "." || cur == "..") continue;
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
            return PathError("mkdir", cur, errno);
        }
    }
    struct stat st {};
    // EEXIST above may also stand for a plain file, so the final path is looked at again.
    if (::stat(path.c_str(), &st) != 0) return PathError("mkdir", path, errno);
    if (!S_ISDIR(st.st_mode)) return keelkit::Errorf("mkdir %s: not a directory", path);
    return nullptr;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
    return errno;
#else
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two errors lead on to the link fallback; others, EEXIST among them, are the final
    // answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a new name cannot replace anything
    // either, and the old name is dropped once the new one stands.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
#endif
}

keelkit::Error RefuseSpecialFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return nullptr;
    return keelkit::Errorf("read %s: not a regular file", path);
}

}  // namespace keelkit::platform
