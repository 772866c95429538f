#include "keelkit/runtime/logger/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "keelkit/platform/files.h"

namespace keelkit::logger {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0744;
constexpr std::string_view kCompressSuffix = ".gz";

std::string ErrnoText(int e) { return std::strerror(e); }

struct NameParts {
    std::string dir;     // "" or ends without slash
    std::string prefix;  // base name without extension
    std::string ext;     // ".log" or ""
};

NameParts Split(const std::string& fileName) {
    NameParts p;
    std::size_t slash = fileName.rfind('/');
    std::string base = fileName;
    if (slash != std::string::npos) {
        p.dir = fileName.substr(0, slash);
        if (p.dir.empty()) p.dir = "/";
        base = fileName.substr(slash + 1);
    } else {
        p.dir = ".";
    }
    std::size_t dot = base.rfind('.');
    if (dot == std::string::npos) {
        p.prefix = base;
    } else {
        p.prefix = base.substr(0, dot);
        p.ext = base.substr(dot);
    }
    return p;
}

std::string Join(const std::string& dir, const std::string& name) {
    if (dir == "/") return "/" + name;
    return dir + "/" + name;
}

// "2024-03-22T18-51-35.123"
std::string Stamp(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    int frac = static_cast<int>(ms % 1000);
    if (frac < 0) {
        frac += 1000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

bool ParseStamp(std::string_view s, std::chrono::system_clock::time_point& out) {
    // YYYY-MM-DDThh-mm-ss.mmm
    if (s.size() != 23) return false;
    static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd') {
            if (s[i] < '0' || s[i] > '9') return false;
        } else if (s[i] != shape[i]) {
            return false;
        }
    }
    auto num = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = 0; i < len; ++i) v = v * 10 + (s[pos + i] - '0');
        return v;
    };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60) {
        return false;
    }
    std::time_t secs = timegm(&tm);
    out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
    return true;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int MakeDirs(const std::string& dir) {
    if (dir.empty() || dir == "." || dir == "/") return 0;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    std::size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (int e = MakeDirs(dir.substr(0, slash)); e != 0) return e;
    }
    if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return errno;
    return 0;
}

// Every writer holds a shared lock on the file it has open, for as long as it
// has it open (writers of other processes too). A clean-up touches an old file
// only under an exclusive lock, so never one that a writer may still append to
// (a writer of another process that has not seen the rotation yet).
void LockShared(int fd) {
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
}

// `fd` is the file that stands at `path`.
bool IsAt(int fd, const std::string& path) {
    struct stat mine {};
    struct stat there {};
    return ::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &there) == 0 &&
           mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

// Opens the regular file at `path` locked exclusively, when no writer holds it
// (the lock lasts until the descriptor is closed); -1 when it is held, gone or
// not a regular file. Where the file system has no locks, nothing counts as held.
int OpenUnheld(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (held || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes the file at `path` unless a writer holds it.
bool RemoveUnheld(const std::string& path) {
    int fd = OpenUnheld(path, O_RDONLY);
    if (fd < 0) return false;
    bool removed = ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

// Compresses `src` to `dst` through a hidden temporary in the same folder, then
// removes `src`; nothing happens while a writer holds `src`. The compressed
// file keeps the old file's mode. The temporary carries the process id and is
// locked while it is written, so two processes that log to one file never
// write into the same temporary nor take the other's for one left behind.
bool CompressFile(const std::string& dir, const std::string& srcName, const std::string& dstName) {
    std::string src = Join(dir, srcName);
    std::string dst = Join(dir, dstName);
    std::string tmp = Join(dir, "." + dstName + "." + std::to_string(::getpid()) + ".tmp");
    int in = OpenUnheld(src, O_RDONLY);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        ::close(in);
        return false;
    }
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     st.st_mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    ::flock(out, LOCK_EX);
    ::fchmod(out, st.st_mode & 07777);
    // The stream gets a descriptor of its own: closing it keeps the lock, held
    // through `out` until the temporary has its final name.
    int streamFd = ::dup(out);
    gzFile gz = streamFd < 0 ? nullptr : gzdopen(streamFd, "wb");
    bool ok = gz != nullptr;
    std::vector<char> buf(1 << 16);
    while (ok) {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0) break;
        if (gzwrite(gz, buf.data(), static_cast<unsigned>(r)) != static_cast<int>(r)) ok = false;
    }
    if (gz != nullptr) {
        if (gzclose(gz) != Z_OK) ok = false;
    } else if (streamFd >= 0) {
        ::close(streamFd);
    }
    if (!ok || ::rename(tmp.c_str(), dst.c_str()) != 0) {
        ::unlink(tmp.c_str());
        ::close(out);
        ::close(in);
        return false;
    }
    ::close(out);
    // Removed while still locked: no writer can have taken it up meanwhile.
    ::unlink(src.c_str());
    ::close(in);
    return true;
}

struct CleanupJob {
    std::string fileName;
    int maxBackups = 0;
    int maxAgeDays = 0;
    bool compress = true;
};

// One clean-up pass over the old files of one log file.
void Cleanup(const CleanupJob& job) {
    NameParts parts = Split(job.fileName);
    std::string head = parts.prefix + "-";
    std::string gzExt = parts.ext + std::string(kCompressSuffix);

    struct Old {
        std::chrono::system_clock::time_point t;
        std::string plain;       // uncompressed name, when present
        std::string compressed;  // compressed name, when present
    };
    std::map<std::string, Old> byStamp;  // an old file and its compressed form count as one

    DIR* d = ::opendir(parts.dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // A compression that was cut short (the process ended) leaves its hidden
        // temporary file behind; one still being written is locked.
        if (name.size() > head.size() + 1 && name[0] == '.' &&
            name.compare(1, head.size(), head) == 0 && name.ends_with(".tmp")) {
            RemoveUnheld(Join(parts.dir, name));
            continue;
        }
        if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) continue;
        bool gz = false;
        std::string_view rest(name);
        rest.remove_prefix(head.size());
        if (rest.size() >= gzExt.size() && rest.substr(rest.size() - gzExt.size()) == gzExt) {
            gz = true;
            rest.remove_suffix(gzExt.size());
        } else if (rest.size() >= parts.ext.size() &&
                   rest.substr(rest.size() - parts.ext.size()) == parts.ext) {
            rest.remove_suffix(parts.ext.size());
        } else {
            continue;
        }
        std::chrono::system_clock::time_point t;
        if (!ParseStamp(rest, t)) continue;
        struct stat st {};
        if (::lstat(Join(parts.dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        Old& old = byStamp[std::string(rest)];
        old.t = t;
        (gz ? old.compressed : old.plain) = name;
    }
    ::closedir(d);

    std::vector<Old> olds;
    olds.reserve(byStamp.size());
    for (auto& [stamp, old] : byStamp) olds.push_back(std::move(old));
    std::sort(olds.begin(), olds.end(), [](const Old& a, const Old& b) { return a.t > b.t; });

    // An old file that a writer still holds stays, with its compressed form,
    // until a later clean-up.
    auto remove = [&](const Old& old) {
        if (!old.plain.empty() && !RemoveUnheld(Join(parts.dir, old.plain))) return;
        if (!old.compressed.empty()) ::unlink(Join(parts.dir, old.compressed).c_str());
    };
    auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * job.maxAgeDays;
    std::vector<Old> kept;
    for (std::size_t i = 0; i < olds.size(); ++i) {
        bool tooMany = job.maxBackups > 0 && i >= static_cast<std::size_t>(job.maxBackups);
        bool tooOld = job.maxAgeDays > 0 && olds[i].t < cutoff;
        if (tooMany || tooOld) {
            remove(olds[i]);
        } else {
            kept.push_back(olds[i]);
        }
    }
    if (!job.compress) return;
    for (const Old& old : kept) {
        if (old.plain.empty()) continue;
        CompressFile(parts.dir, old.plain, old.plain + std::string(kCompressSuffix));
    }
}

// The one background task of the process that runs the clean-ups of every
// rotating writer, one at a time, in the order asked. A request for a file
// whose clean-up is already waiting replaces the waiting one, so the queue
// holds at most one entry per file. The worker and its queue live until the
// process ends (never destroyed, so a clean-up still running at exit touches
// nothing that exit tears down).
class CleanupWorker {
  public:
    static CleanupWorker& Instance() {
        static CleanupWorker* worker = new CleanupWorker();
        return *worker;
    }

    void Request(CleanupJob job) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& queued : queue_) {
            if (queued.fileName == job.fileName) {
                queued = std::move(job);
                return;
            }
        }
        queue_.push_back(std::move(job));
        if (!started_) {
            try {
                std::thread([this] { Loop(); }).detach();
                started_ = true;
            } catch (const std::system_error&) {
                queue_.clear();  // no task to run it: try again at the next request
                cv_.notify_all();
                return;
            }
        }
        cv_.notify_all();
    }

    void WaitIdle(const std::string& fileName) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] {
            if (running_ && *running_ == fileName) return false;
            return std::none_of(queue_.begin(), queue_.end(),
                                [&](const CleanupJob& j) { return j.fileName == fileName; });
        });
    }

    void WaitAllIdle() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !running_ && queue_.empty(); });
    }

  private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return !queue_.empty(); });
            CleanupJob job = std::move(queue_.front());
            queue_.pop_front();
            running_ = job.fileName;
            lock.unlock();
            Cleanup(job);
            lock.lock();
            running_.reset();
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<CleanupJob> queue_;
    std::optional<std::string> running_;
    bool started_ = false;
};

}  // namespace

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {
    if (options_.maxSizeBytes <= 0) options_.maxSizeBytes = 20LL * 1024 * 1024;
}

RotatingFile::~RotatingFile() { (void)Close(); }

std::shared_ptr<RotatingFile> RotatingFile::Shared(const Options& options) {
    // Never destroyed: writers may be released while the process exits.
    static auto* mutex = new std::mutex();
    static auto* byName = new std::map<std::string, std::weak_ptr<RotatingFile>>();
    std::lock_guard<std::mutex> lock(*mutex);
    std::erase_if(*byName, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<RotatingFile>& slot = (*byName)[options.fileName];
    if (auto writer = slot.lock()) {
        writer->SetOptions(options);
        return writer;
    }
    auto writer = std::make_shared<RotatingFile>(options);
    slot = writer;
    return writer;
}

void RotatingFile::SetOptions(const Options& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.maxSizeBytes = options.maxSizeBytes > 0 ? options.maxSizeBytes : 20LL * 1024 * 1024;
    options_.maxBackups = options.maxBackups;
    options_.maxAgeDays = options.maxAgeDays;
    options_.compress = options.compress;
}

std::string RotatingFile::BackupName(const std::string& fileName,
                                     std::chrono::system_clock::time_point t) {
    NameParts p = Split(fileName);
    return Join(p.dir, p.prefix + "-" + Stamp(t) + p.ext);
}

keelkit::Error RotatingFile::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) return {};
    return OpenExistingOrNew(0);
}

keelkit::Error RotatingFile::Write(std::string_view data) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto len = static_cast<std::int64_t>(data.size());
    if (len > options_.maxSizeBytes) {
        return Errorf("write length %d exceeds maximum file size %d", len, options_.maxSizeBytes);
    }
    if (fd_ < 0) {
        if (auto err = OpenExistingOrNew(data.size())) return err;
    }
    // Writers of other processes append to the file too, so its size is read
    // from the file: before every write once their lines have been seen in
    // this file, else every few writes (a look costs a system call) and before
    // every rotation. A writer that another one has rotated away from finds its
    // file full and follows to the new one.
    bool look =
        othersSeen_ || ++writesSinceLook_ >= kLookEvery || size_ + len > options_.maxSizeBytes;
    for (int round = 0; round < 3; ++round) {
        if (look) {
            off_t end = ::lseek(fd_, 0, SEEK_END);
            if (end >= 0) {
                if (end != size_) othersSeen_ = true;
                size_ = end;
            }
            writesSinceLook_ = 0;
        }
        if (size_ + len <= options_.maxSizeBytes) break;
        if (auto err = RotateLocked()) return err;
        look = true;
    }
    if (!platform::WriteAll(fd_, data)) {
        int e = errno;
        // Count what may have reached the file so rotation stays on time.
        struct stat st {};
        if (::fstat(fd_, &st) == 0) size_ = st.st_size;
        return exception::New("write error: " + ErrnoText(e));
    }
    size_ += len;
    return {};
}

keelkit::Error RotatingFile::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked();
    return {};
}

keelkit::Error RotatingFile::Rotate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return RotateLocked();
}

void RotatingFile::CloseLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

keelkit::Error RotatingFile::RotateLocked() {
    // Another writer has moved the file away already: follow it to the new one.
    if (fd_ >= 0 && !IsAt(fd_, options_.fileName)) {
        CloseLocked();
        return OpenAtName(kFileMode);
    }
    mode_t mode = kFileMode;
    struct stat st {};
    if (::stat(options_.fileName.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        // Never over an old file (two rotations within one millisecond, or one
        // of another process): the name is taken only when it is free.
        auto t = std::chrono::system_clock::now();
        for (;;) {
            std::string backup = BackupName(options_.fileName, t);
            int e = Exists(backup + std::string(kCompressSuffix))
                        ? EEXIST
                        : platform::RenameNoReplace(options_.fileName, backup);
            if (e == 0 || e == ENOENT) break;  // ENOENT: another writer moved it just now
            if (e != EEXIST) return Errorf("can't rename log file: %s", ErrnoText(e));
            t += std::chrono::milliseconds(1);
        }
    }
    CloseLocked();
    if (auto err = OpenAtName(mode)) return err;
    RequestCleanup();
    return {};
}

keelkit::Error RotatingFile::OpenExistingOrNew(std::size_t writeLen) {
    RequestCleanup();
    struct stat st {};
    if (::stat(options_.fileName.c_str(), &st) != 0) {
        if (errno == ENOENT) return OpenAtName(kFileMode);
        return Errorf("error getting log file info: %s", ErrnoText(errno));
    }
    if (st.st_size + static_cast<std::int64_t>(writeLen) >= options_.maxSizeBytes) {
        return RotateLocked();
    }
    // The file is there but cannot be opened: start a new one.
    if (auto err = OpenAtName(st.st_mode & 07777)) return RotateLocked();
    return {};
}

keelkit::Error RotatingFile::OpenAtName(mode_t mode) {
    NameParts parts = Split(options_.fileName);
    if (int e = MakeDirs(parts.dir); e != 0) {
        return Errorf("can't make directories for new logfile: %s", ErrnoText(e));
    }
    const char* path = options_.fileName.c_str();
    int e = 0;
    for (int tries = 0; tries < 8; ++tries) {
        // A file that another writer has just created is appended to, never
        // truncated.
        bool created = true;
        int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        }
        if (fd < 0) {
            e = errno;
            if (e == ENOENT) continue;  // moved away between the two opens
            break;
        }
        if (created) ::fchmod(fd, mode);
        LockShared(fd);
        // Moved away between the opening and the lock: a clean-up may already
        // have taken it for an old file that no writer holds.
        if (!IsAt(fd, options_.fileName)) {
            ::close(fd);
            continue;
        }
        struct stat st {};
        size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
        othersSeen_ = false;
        writesSinceLook_ = 0;
        fd_ = fd;
        return {};
    }
    return Errorf("can't open new logfile: %s", ErrnoText(e != 0 ? e : EAGAIN));
}

void RotatingFile::RequestCleanup() {
    CleanupWorker::Instance().Request(
        {options_.fileName, options_.maxBackups, options_.maxAgeDays, options_.compress});
}

void RotatingFile::WaitIdle(const std::string& fileName) {
    CleanupWorker::Instance().WaitIdle(fileName);
}

void RotatingFile::WaitAllIdle() { CleanupWorker::Instance().WaitAllIdle(); }

}  // namespace keelkit::logger
