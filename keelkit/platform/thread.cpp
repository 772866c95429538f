#include "keelkit/platform/thread.h"

#include <pthread.h>

#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace keelkit::platform {

void NameThread(std::string_view name) {
#if defined(__APPLE__)
    const std::string shown(name.substr(0, 63));
    pthread_setname_np(shown.c_str());
#else
    const std::string shown(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shown.c_str());
#endif
}

void KeepAllocatorSmall() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace keelkit::platform
