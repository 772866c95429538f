#include "keelkit/platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace keelkit::platform {
namespace {

std::string OwnName() {
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(NameThread, ShortNamesAsGivenLongOnesCut) {
    std::string shortName, longName;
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
    EXPECT_EQ(longName, "OfflineBacklogS");  // 15 bytes
#endif
}

}  // namespace
}  // namespace keelkit::platform
