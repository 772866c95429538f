// Process-wide settings for threads and the memory allocator.
//
//   keelkit::platform::KeepAllocatorSmall();   // first thing in main
//   keelkit::platform::NameThread("heartbeat"); // on the thread itself
#pragma once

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

}  // namespace keelkit::platform
