#include "bench/support/sync_counter.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<std::uint64_t> syncs{0};

template <class F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace benchsupport {
std::uint64_t DiskSyncs() { return syncs.load(); }
}  // namespace benchsupport

// The program's own definitions come first in symbol lookup, so shared
// libraries call these, which count and pass the call on.
extern "C" int fsync(int fd) {
    static const auto real = Next<int (*)(int)>("fsync");
    syncs.fetch_add(1);
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = Next<int (*)(int)>("fdatasync");
    syncs.fetch_add(1);
    return real(fd);
}
