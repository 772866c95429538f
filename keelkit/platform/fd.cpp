/*
 * Closes owned descriptors, silently in Reset or with a reported error in Close.
 */
#include "keelkit/platform/fd.h"

#include <unistd.h>

#include <cerrno>

namespace keelkit::platform {

void UniqueFd::Reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

Error UniqueFd::Close(const std::string& path) {
    // Emptied first, so the destructor cannot close this number again.
    int fd = Release();
    if (fd < 0) return nullptr;
    if (::close(fd) != 0) return exception::NewSystemError("close", path, errno);
    return nullptr;
}

}  // namespace keelkit::platform
