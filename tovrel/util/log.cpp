#include "tovrel/util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "keelkit/platform/files.h"

namespace tovrel::util {

namespace {

// Guards g_fd: the descriptor the lines go to.
std::mutex g_mutex;
int g_fd = STDERR_FILENO;

}  // namespace

void LogLine(std::string message) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp;
    line += message;
    if (line.back() != '\n') line += '\n';
    std::lock_guard lock(g_mutex);
    (void)keelkit::platform::WriteAll(g_fd, line);
}

keelkit::Result<int> OpenLogFile(const std::string& path) {
    // A link at the log's name is refused, not followed: we run as root and
    // the path comes from the command line. Close-on-exec: the children we
    // start (veilcrypt) must not inherit it. Non-blocking only for the open,
    // so that a FIFO planted there does not hold us.
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return {-1, keelkit::exception::NewSystemError("open", path, errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return {-1, keelkit::exception::NewSystemError("stat", path, e)};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return {-1, keelkit::Errorf("open %s: not a regular file", path)};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {fd, nullptr};
}

void UseLog(int fd) {
    std::lock_guard lock(g_mutex);
    if (g_fd != STDERR_FILENO) ::close(g_fd);
    g_fd = fd;
}

void CloseLog() {
    std::lock_guard lock(g_mutex);
    if (g_fd != STDERR_FILENO) ::close(g_fd);
    g_fd = STDERR_FILENO;
}

}  // namespace tovrel::util
