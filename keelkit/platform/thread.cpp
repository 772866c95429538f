#include "keelkit/platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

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

namespace {

void* RunBody(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    // As with std::thread, what escapes the body ends the process: no
    // handler is found above this frame, so the throw calls std::terminate
    // where it happened (a core shows the thrower). Nothing here catches,
    // so the unwinding of a thread cancellation passes too.
    (*body)();
    return nullptr;
}

// The size pthread accepts for a floor of `bytes`: whole pages, at least
// the system's minimum.
std::size_t StackSize(std::size_t bytes) {
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
    std::size_t size = (bytes + p - 1) / p * p;
    if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    return size;
}

}  // namespace

Thread::Thread(std::size_t stackBytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) {
        throw std::system_error(err, std::generic_category(), "pthread_attr_init");
    }
    int err = stackBytes > 0 ? pthread_attr_setstacksize(&attr, StackSize(stackBytes)) : 0;
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    if (err == 0) err = pthread_create(&handle_, &attr, &RunBody, owned.get());
    pthread_attr_destroy(&attr);
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_create");
    owned.release();  // the thread owns it now
    joinable_ = true;
}

Thread::~Thread() {
    if (joinable_) std::terminate();
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable_) std::terminate();
        handle_ = other.handle_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

void Thread::Join() {
    if (!joinable_) throw std::system_error(EINVAL, std::generic_category(), "Thread::Join");
    if (int err = pthread_join(handle_, nullptr); err != 0) {
        throw std::system_error(err, std::generic_category(), "pthread_join");
    }
    joinable_ = false;
}

void Thread::Detach() {
    if (!joinable_) throw std::system_error(EINVAL, std::generic_category(), "Thread::Detach");
    pthread_detach(handle_);
    joinable_ = false;
}

}  // namespace keelkit::platform
