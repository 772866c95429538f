#include "hostwarden/conf/unreadable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "keelkit/platform/fd.h"
#include "keelkit/platform/files.h"

namespace hostwarden::conf {

namespace {

using keelkit::exception::NewSystemError;

constexpr std::size_t kTimeLength = 16;  // 20240131T235959Z
constexpr int kMaxNameTries = 1000;

struct Backup {
    std::string name;
    std::string time;
    long number = 0;  // 0 for the bare time, n for "-n"
};

bool AllDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsTime(std::string_view t) {
    return t.size() == kTimeLength && AllDigits(t.substr(0, 8)) && t[8] == 'T' &&
           AllDigits(t.substr(9, 6)) && t[15] == 'Z';
}

// Parses "<base>.unreadable-<time>[-<n>]".
bool ParseBackupName(const std::string& base, const std::string& name, Backup& out) {
    const std::string prefix = base + kUnreadableSuffix;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    if (rest.size() < kTimeLength || !IsTime(rest.substr(0, kTimeLength))) return false;
    out.name = name;
    out.time = std::string(rest.substr(0, kTimeLength));
    out.number = 0;
    rest.remove_prefix(kTimeLength);
    if (rest.empty()) return true;
    if (rest[0] != '-') return false;
    rest.remove_prefix(1);
    if (!AllDigits(rest) || rest.size() > 9) return false;
    out.number = std::stol(std::string(rest));
    return out.number > 0;
}

// The regular files among the backups of `base` in `dir`, oldest first.
std::vector<Backup> ListBackups(const std::string& dir, const std::string& base) {
    std::vector<Backup> found;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return found;
    while (struct dirent* e = ::readdir(d)) {
        Backup b;
        if (!ParseBackupName(base, e->d_name, b)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        found.push_back(std::move(b));
    }
    ::closedir(d);
    std::sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) {
        return a.time != b.time ? a.time < b.time : a.number < b.number;
    });
    return found;
}

std::string UTCTime() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string BackupName(const std::string& base, const std::string& time, long number) {
    std::string name = base + kUnreadableSuffix + time;
    if (number > 0) name += "-" + std::to_string(number);
    return name;
}

// Sibling paths are built without cleaning, so "a/link/../f" keeps its folder.
std::string InDir(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

void SyncDir(const std::string& dir) {
    keelkit::platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.Get());
}

// Copies the file at `path` to `target`, which must not exist yet; the copy
// is private from its creation and synced. A failed copy is removed.
keelkit::Error CopyTo(const std::string& path, const std::string& target) {
    int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return NewSystemError("open", path, errno);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return NewSystemError("open", target, err);
    }
    auto fail = [&](const char* op, const std::string& which, int err) {
        ::close(in);
        ::close(out);
        ::unlink(target.c_str());
        return NewSystemError(op, which, err);
    };
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("read", path, errno);
        }
        if (n == 0) break;
        if (!keelkit::platform::WriteAll(out, {buf, static_cast<std::size_t>(n)}))
            return fail("write", target, errno);
    }
    if (::fsync(out) != 0) return fail("sync", target, errno);
    ::close(in);
    if (::close(out) != 0) {
        const int err = errno;
        ::unlink(target.c_str());
        return NewSystemError("close", target, err);
    }
    return nullptr;
}

// Gives the new name of the file at `path` within `dir`, never replacing
// anything that stands there and never removing `path`: a crash at any point
// must leave the file at its name. Prefers a second (hard) link, which costs
// no space; a file system without links gets a copy.
keelkit::Result<std::string> KeepUnderFreeName(const std::string& path, const std::string& dir,
                                               const std::string& base) {
    const std::string time = UTCTime();
    // After every backup named in this second, so the names stay in order.
    long number = 0;
    for (const Backup& b : ListBackups(dir, base)) {
        if (b.time == time) number = std::max(number, b.number + 1);
    }
    bool linkable = true;
    for (int tries = 0; tries < kMaxNameTries; ++tries, ++number) {
        const std::string target = InDir(dir, BackupName(base, time, number));
        if (linkable) {
            if (::link(path.c_str(), target.c_str()) == 0) return {target, nullptr};
            const int err = errno;
            if (err == EEXIST) continue;
            if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) {
                return {std::string(), NewSystemError("link", target, err)};
            }
            linkable = false;
        }
        keelkit::Error err = CopyTo(path, target);
        if (!err) return {target, nullptr};
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) continue;  // the name was taken meanwhile
        return {std::string(), err};
    }
    return {std::string(), keelkit::Errorf("no free backup name for %s", path)};
}

}  // namespace

keelkit::Result<std::string> KeepUnreadableAside(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {std::string(), nullptr};
        return {std::string(), NewSystemError("lstat", path, errno)};
    }
    if (!S_ISREG(st.st_mode)) return {std::string(), nullptr};

    const std::size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    auto moved = KeepUnderFreeName(path, dir, base);
    if (moved.err) return moved;
    // Only the store reads it again: private whatever the file was before. A
    // link shares the mode with `path`, which the rewrite replaces next.
    ::chmod(moved.value.c_str(), 0600);
    SyncDir(dir);

    // Keep the newest backups; the one just made is never removed (the clock
    // may have gone back since an older one was named).
    const std::string newName = moved.value.substr(moved.value.rfind('/') + 1);
    auto backups = ListBackups(dir, base);
    const auto keep = static_cast<std::size_t>(kUnreadableBackupsKept);
    std::size_t excess = backups.size() > keep ? backups.size() - keep : 0;
    bool removed = false;
    for (const Backup& b : backups) {
        if (excess == 0) break;
        if (b.name == newName) continue;
        if (::unlink(InDir(dir, b.name).c_str()) == 0) removed = true;
        --excess;
    }
    if (removed) SyncDir(dir);
    return moved;
}

}  // namespace hostwarden::conf
