/*
 * Checks thread names, stack sizes and ownership of the thread handle by asking the system from
 * inside the running threads. Results are passed back through captured variables that are read
 * only after a join, which makes the thread's writes visible. Every Thread is joined, moved from
 * or detached before it goes out of scope, since its destructor would otherwise end the process.
 */
#include "keelkit/platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace keelkit::platform {
namespace {

std::string OwnName() {
    // Holds the longest name NameThread sets, 63 bytes on macOS, with its terminating zero.
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(NameThread, ShortNamesAsGivenLongOnesCut) {
    std::string shortName, longName;
    // A separate thread is renamed so that the test runner's own thread keeps its name.
    std::thread([&] {
        NameThread("heartbeat");
        shortName = OwnName();
        NameThread("OfflineBacklogSenderLoop");
        longName = OwnName();
    }).join();
    EXPECT_EQ(shortName, "heartbeat");
#if defined(__APPLE__)
    EXPECT_EQ(longName, "OfflineBacklogSenderLoop");
#else
    // Linux rejects a longer name outright instead of cutting it, so NameThread has to shorten it
    // first.
    EXPECT_EQ(longName, "OfflineBacklogS");  // 15 bytes
#endif
}

// The stack the calling thread runs on, as the system reports it.
std::size_t OwnStackSize() {
    pthread_attr_t attr;
    // Stays 0 when the attributes cannot be read, which then fails the lower bound in the test
    // below.
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

TEST(Thread, RunsItsBodyOnAStackOfTheSizeAsked) {
    // Sizes that are no whole number of pages are rounded up; 0 keeps the
    // system's default, which is larger than what we ask for here.
    struct Case {
        std::size_t asked;
        std::size_t atLeast;
        // Exclusive upper bound; with defaultSize + 1 the last case accepts the default size and
        // nothing else.
        std::size_t below;
    };
    const std::size_t defaultSize = [] {
        std::size_t size = 0;
        Thread(0, [&] { size = OwnStackSize(); }).Join();
        return size;
    }();
    // 256 KiB is 262144 bytes. One byte more needs another page, so with 4096-byte pages 262145
    // becomes 266240.
    for (const Case& c : {Case{256u << 10, 256u << 10, defaultSize},
                          Case{(256u << 10) + 1, (256u << 10) + 1, defaultSize},
                          Case{0, defaultSize, defaultSize + 1}}) {
        std::size_t seen = 0;
        std::thread::id id;
        Thread t(c.asked, [&] {
            seen = OwnStackSize();
            id = std::this_thread::get_id();
        });
        EXPECT_TRUE(t.Joinable());
        t.Join();
        EXPECT_FALSE(t.Joinable());
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_GE(seen, c.atLeast) << c.asked;
        EXPECT_LT(seen, c.below) << c.asked;
    }
}

TEST(Thread, MovesAndDetaches) {
    std::atomic<int> ran{0};
    Thread a(64u << 10, [&] { ++ran; });
    Thread b(std::move(a));
    // The move hands over the duty to join, so a can be destroyed without ending the process.
    EXPECT_FALSE(a.Joinable());
    ASSERT_TRUE(b.Joinable());
    b.Join();
    EXPECT_EQ(ran, 1);

    std::promise<void> done;
    Thread c(64u << 10, [&] { done.set_value(); });
    c.Detach();
    EXPECT_FALSE(c.Joinable());
    // A detached thread cannot be joined, so the promise is what tells the test that the body ran.
    done.get_future().wait();
}

}  // namespace
}  // namespace keelkit::platform
