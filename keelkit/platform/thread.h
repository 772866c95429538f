// Threads of a chosen stack size, and process-wide settings for threads and
// the memory allocator.
//
//   keelkit::platform::KeepAllocatorSmall();   // first thing in main
//   keelkit::platform::NameThread("heartbeat"); // on the thread itself
//   keelkit::platform::Thread t(256 << 10, [] { ... });   // 256 KiB of stack
//   t.Join();
//
// A `Thread` is std::thread with a stack size: the system's default (8 MiB
// on Linux, 512 KiB for secondary threads on macOS) is far more than a task
// that mostly waits needs, and each one is address space, a guard mapping and
// page tables. The size is a floor rounded up to whole pages; work that runs
// deeper than it crashes the process, so whoever picks a size measures the
// deepest work that runs there and keeps a margin. Like std::thread it must
// be joined or detached before it is destroyed (std::terminate otherwise),
// and a failure to start throws std::system_error.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace keelkit::platform {

// Gives the calling thread a name that process listings and debuggers show
// (the first 15 bytes on Linux).
void NameThread(std::string_view name);

// Keeps the memory allocator from holding a separate pool for every thread
// that ever allocated (each keeps freed memory resident): at most two pools
// for the whole process. For a long-running service whose threads mostly
// wait; call it before the first thread starts. Where the allocator has no
// such pools it does nothing.
void KeepAllocatorSmall();

class Thread {
  public:
    Thread() = default;
    // Runs `body` on a new thread whose stack holds at least `stackBytes`
    // (0: the system's default). Throws std::system_error when the thread
    // cannot be made.
    Thread(std::size_t stackBytes, std::function<void()> body);
    ~Thread();
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // True while the thread is neither joined nor detached.
    bool Joinable() const { return joinable_; }
    // Waits for the body to return. Not from the thread itself.
    void Join();
    void Detach();

  private:
    pthread_t handle_{};
    bool joinable_ = false;
};

}  // namespace keelkit::platform
