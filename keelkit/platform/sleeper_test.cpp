/*
 * Checks that waits last their full time, that an interrupt ends them early and sticks, and that
 * fixed waits are scaled by the environment variable. The interrupt tests sleep on one thread and
 * interrupt from another, with long waits that would be plain to see if the interrupt were lost.
 * The process-wide interrupt is shared state, so the test that sets it must also clear it.
 */
#include "keelkit/platform/sleeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/testutil/testutil.h"

namespace keelkit::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Sleeper, FullWaitReturnsTrue) {
    Sleeper s;
    auto start = Clock::now();
    EXPECT_TRUE(s.Sleep(20ms));
    EXPECT_GE(Clock::now() - start, 20ms);
    EXPECT_TRUE(s.Sleep(0ms));
}

TEST(Sleeper, InterruptEndsAWaitAndStaysUntilReset) {
    Sleeper s;
    auto start = Clock::now();
    std::thread t([&] {
        // The condition never holds, so this is simply a pause of about 30 ms that lets the main
        // thread enter its wait. Should the interrupt come first, Sleep still returns false
        // because it is sticky.
        testutil::WaitUntil([] { return false; }, 30ms);
        s.Interrupt();
    });
    EXPECT_FALSE(s.Sleep(60s));
    t.join();
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_FALSE(s.Sleep(60s));  // sticky
    EXPECT_TRUE(s.Interrupted());
    s.Reset();
    EXPECT_TRUE(s.Sleep(1ms));
}

TEST(Sleeper, InterruptAllReachesEverySleeper) {
    Sleeper a, b;
    std::thread ta([&] { EXPECT_FALSE(a.Sleep(60s)); });
    // The free Sleep has no sleeper of its own and can be ended only by the process-wide
    // interrupt.
    std::thread tb([&] { EXPECT_FALSE(Sleep(60s)); });
    testutil::WaitUntil([] { return false; }, 20ms);
    InterruptAll();
    ta.join();
    tb.join();
    EXPECT_TRUE(AllInterrupted());
    // b was not waiting when InterruptAll ran, yet its later wait is refused too.
    EXPECT_FALSE(b.Sleep(1ms));
    // Without this, every later wait in this test process would return false at once.
    ResetInterruptAll();
    EXPECT_TRUE(b.Sleep(1ms));
    EXPECT_TRUE(Sleep(1ms));
}

TEST(Scaled, DividesByTheTimeScale) {
    struct Case {
        std::optional<std::string> scale;
        std::chrono::milliseconds in, out;
    } cases[] = {
        {std::nullopt, 20000ms, 20000ms}, {"1", 20000ms, 20000ms}, {"1000", 20000ms, 20ms},
        {"2.5", 1000ms, 400ms},           {"0", 1000ms, 1000ms},   {"-4", 1000ms, 1000ms},
        {"fast", 1000ms, 1000ms},
    };
    for (const auto& c : cases) {
        testutil::ScopedEnv env("VELMORA_TIME_SCALE", c.scale);
        EXPECT_EQ(Scaled(c.in), c.out) << c.scale.value_or("<unset>");
    }
}

TEST(Sleeper, WaitWithoutEndLastsUntilInterrupted) {
    // milliseconds::max() stands for "until interrupted"; it must not wrap
    // the clock into the past and return at once.
    Sleeper s;
    std::atomic<bool> returned{false};
    // Starts as true so that the final false can only have come from Sleep.
    std::atomic<bool> result{true};
    std::thread t([&] {
        result = s.Sleep(std::chrono::milliseconds::max());
        returned = true;
    });
    EXPECT_FALSE(testutil::WaitUntil([&] { return returned.load(); }, 100ms));
    s.Interrupt();
    t.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(result);
}

TEST(Scaled, HugeWaitsStayHuge) {
    testutil::ScopedEnv env("VELMORA_TIME_SCALE", "0.5");
    // Dividing by 0.5 doubles the longest value, which no longer fits in milliseconds; the result
    // is capped at about 100 years, so it stays above the 50 checked here.
    EXPECT_GT(Scaled(std::chrono::milliseconds::max()), std::chrono::hours(24 * 365 * 50));
    EXPECT_EQ(Scaled(1000ms), 2000ms);
}

}  // namespace
}  // namespace keelkit::platform
