#include "hostwarden/model/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hostwarden/model/channel.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::model {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = std::chrono::hours(1);

// A body that waits a long time and says how its wait ended.
struct LongWait {
    std::atomic<bool> waiting{false};
    std::atomic<int> wholeWaits{0};
    std::atomic<int> endedWaits{0};
    Loop::Body Body() {
        return [this](Loop& loop) {
            waiting = true;
            while (loop.Sleep(kLong)) ++wholeWaits;
            ++endedWaits;
        };
    }
};

TEST(Loop, StopEndsALongWaitAndJoins) {
    LongWait w;
    Loop loop("LongWait", w.Body());
    ASSERT_TRUE(loop.Start());
    ASSERT_TRUE(testutil::WaitUntil([&] { return w.waiting.load(); }, 10s));
    EXPECT_TRUE(loop.Running());
    EXPECT_FALSE(loop.Stopping());
    loop.Stop();  // returns only once the body has returned
    EXPECT_EQ(w.endedWaits.load(), 1);
    EXPECT_EQ(w.wholeWaits.load(), 0);
    EXPECT_FALSE(loop.Running());
    EXPECT_TRUE(loop.Stopping());
    EXPECT_FALSE(loop.Crash());
}

TEST(Loop, StopIsIdempotentAndSafeFromManyThreads) {
    LongWait w;
    Loop loop("LongWait", w.Body());
    ASSERT_TRUE(loop.Start());
    ASSERT_TRUE(testutil::WaitUntil([&] { return w.waiting.load(); }, 10s));
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { loop.Stop(); });
    for (auto& t : stoppers) t.join();
    loop.Stop();
    EXPECT_EQ(w.endedWaits.load(), 1);
    EXPECT_FALSE(loop.Running());
}

TEST(Loop, RunsOnceAndNeverAfterStop) {
    LongWait w;
    Loop stoppedFirst("Never", w.Body());
    stoppedFirst.Stop();
    EXPECT_FALSE(stoppedFirst.Start());
    EXPECT_FALSE(stoppedFirst.Running());

    Loop loop("Once", w.Body());
    ASSERT_TRUE(loop.Start());
    EXPECT_FALSE(loop.Start()) << "a second Start must not start a second body";
    loop.Stop();
    EXPECT_FALSE(loop.Start());
    EXPECT_EQ(w.endedWaits.load(), 1);
}

TEST(Loop, DestructorStops) {
    LongWait w;
    {
        Loop loop("Scoped", w.Body());
        ASSERT_TRUE(loop.Start());
        ASSERT_TRUE(testutil::WaitUntil([&] { return w.waiting.load(); }, 10s));
    }
    EXPECT_EQ(w.endedWaits.load(), 1);
}

TEST(Loop, ProcessShutDownEndsTheWaitToo) {
    LongWait w;
    Loop loop("LongWait", w.Body());
    ASSERT_TRUE(loop.Start());
    ASSERT_TRUE(testutil::WaitUntil([&] { return w.waiting.load(); }, 10s));
    keelkit::platform::InterruptAll();
    EXPECT_TRUE(testutil::WaitUntil([&] { return !loop.Running(); }, 10s));
    keelkit::platform::ResetInterruptAll();
    loop.Stop();
    EXPECT_EQ(w.endedWaits.load(), 1);
}

TEST(Loop, OnStopEndsAWaitTheSleeperCannotEnd) {
    Channel<int> requests(1);
    std::atomic<int> handled{0};
    Loop loop("ChannelWait", [&](Loop& l) {
        while (auto r = requests.Receive()) {
            if (l.Stopping()) return;
            handled += *r;
        }
    });
    loop.OnStop([&] { requests.Close(); });
    ASSERT_TRUE(loop.Start());
    ASSERT_TRUE(requests.Send(2));
    ASSERT_TRUE(testutil::WaitUntil([&] { return handled.load() == 2; }, 10s));
    loop.Stop();
    EXPECT_FALSE(loop.Running());
    EXPECT_TRUE(requests.Closed());
}

TEST(Loop, StopFromTheBodyOnlyAsks) {
    std::atomic<bool> returned{false};
    Loop loop("SelfStop", [&](Loop& l) {
        l.Stop();
        EXPECT_FALSE(l.Sleep(kLong));
        returned = true;
    });
    ASSERT_TRUE(loop.Start());
    ASSERT_TRUE(testutil::WaitUntil([&] { return returned.load(); }, 10s));
    loop.Stop();
    EXPECT_FALSE(loop.Running());
}

TEST(Loop, ACrashEndsTheLoopNotTheProcess) {
    struct Case {
        const char* why;
        Loop::Body body;
        const char* text;
    };
    const Case cases[] = {
        {"standard exception", [](Loop&) { throw std::runtime_error("boom"); }, "boom"},
        {"anything else thrown", [](Loop&) { throw 42; }, "unknown"},
    };
    for (const auto& c : cases) {
        std::string name;
        std::string text;
        Loop loop("Crashing", c.body, [&](const std::string& n, std::exception_ptr crash) {
            name = n;
            text = CrashText(crash);
        });
        ASSERT_TRUE(loop.Start());
        loop.Stop();
        EXPECT_EQ(name, "Crashing") << c.why;
        EXPECT_EQ(text, c.text) << c.why;
        EXPECT_EQ(CrashText(loop.Crash()), c.text) << c.why;
        EXPECT_FALSE(loop.Running()) << c.why;
    }
}

TEST(Loop, CrashGoesToTheDefaultHandlerElseToTheLog) {
    std::atomic<int> reported{0};
    SetDefaultLoopCrashHandler([&](const std::string& name, std::exception_ptr crash) {
        if (name == "Reported" && CrashText(crash) == "first") ++reported;
        throw std::runtime_error("a handler that throws is contained too");
    });
    {
        Loop loop("Reported", [](Loop&) { throw std::runtime_error("first"); });
        ASSERT_TRUE(loop.Start());
        loop.Stop();
    }
    EXPECT_EQ(reported.load(), 1);

    SetDefaultLoopCrashHandler(nullptr);
    auto cap = testutil::CaptureLog();
    {
        Loop loop("Logged", [](Loop&) { throw std::runtime_error("second"); });
        ASSERT_TRUE(loop.Start());
        loop.Stop();
    }
    EXPECT_EQ(cap->Count("Panic-Handled"), 1) << cap->Text();
    EXPECT_EQ(cap->Count("Logged crashed: second"), 1) << cap->Text();
    EXPECT_EQ(reported.load(), 1);
}

}  // namespace
}  // namespace hostwarden::model
