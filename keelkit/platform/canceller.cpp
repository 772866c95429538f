/*
 * Turns a stop request into a readable pipe: Cancel writes one byte that nothing here reads back,
 * so the read end stays readable and Cancelled keeps answering true.
 */
#include "keelkit/platform/canceller.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace keelkit::platform {

Canceller::Canceller() {
    if (::pipe2(fds_, O_CLOEXEC) == 0) {
        // A second Cancel on a full pipe must not block the caller.
        int flags = ::fcntl(fds_[1], F_GETFL);
        if (flags >= 0) ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    }
}

Canceller::~Canceller() {
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void Canceller::Cancel() {
    if (fds_[1] < 0) return;
    char c = 1;
    ssize_t ignored = ::write(fds_[1], &c, 1);
    (void)ignored;
}

bool Canceller::Cancelled() const {
    if (fds_[0] < 0) return false;
    pollfd p{fds_[0], POLLIN, 0};
    // A zero timeout makes this a check that never waits.
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace keelkit::platform
