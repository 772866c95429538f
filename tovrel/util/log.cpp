#include "tovrel/util/log.h"

#include <fcntl.h>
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

keelkit::Error OpenLog(const std::string& path) {
    // Close-on-exec: the children we start (veilcrypt) must not inherit it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return keelkit::exception::NewSystemError("open", path, errno);
    std::lock_guard lock(g_mutex);
    if (g_fd != STDERR_FILENO) ::close(g_fd);
    g_fd = fd;
    return nullptr;
}

void CloseLog() {
    std::lock_guard lock(g_mutex);
    if (g_fd != STDERR_FILENO) ::close(g_fd);
    g_fd = STDERR_FILENO;
}

}  // namespace tovrel::util
