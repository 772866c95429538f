/*
 * Runs real loops on real threads and checks how they start, wait, stop and crash, then measures
 * how much stack the heaviest work takes. In the stop tests the body raises an atomic flag, the
 * test polls it with WaitUntil, and only then asks for the stop, so the body is known to be
 * running. Results are mostly read after Stop, because its join orders the body's writes before
 * the test's reads. The process-wide state that tests change, the interrupt and the default crash
 * handler, is put back within the same test.
 */
#include "hostwarden/model/loop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hostwarden/model/channel.h"
#include "keelkit/db/sqlite/sqlite.h"
#include "keelkit/exception/exception.h"
#include "keelkit/json/json.h"
#include "keelkit/plist/plist.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/runtime/util/format.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::model {
namespace {

using namespace std::chrono_literals;

// Far longer than the 10s limits of the polls, so a test that passes shows that the wait was cut
// short, not that it ran out.
constexpr auto kLong = std::chrono::hours(1);

// A body that waits a long time and says how its wait ended.
struct LongWait {
    // Raised just before the first Sleep, so a Stop may arrive before the body really waits. That
    // is harmless: the sleeper stays interrupted and the Sleep that follows returns false at once.
    std::atomic<bool> waiting{false};
    std::atomic<int> wholeWaits{0};
    // Goes up once for each body that returns, so a value of 1 shows both that the body ended and
    // that no second one ran.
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
    // The first thread to take joinM_ moves thread_ out and joins it. The others block on joinM_
    // until that join is over, so none of them returns while the body still runs.
    for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { loop.Stop(); });
    for (auto& t : stoppers) t.join();
    loop.Stop();
    EXPECT_EQ(w.endedWaits.load(), 1);
    EXPECT_FALSE(loop.Running());
}

TEST(Loop, RunsOnceAndNeverAfterStop) {
    LongWait w;
    Loop stoppedFirst("Never", w.Body());
    // A Stop before Start only records the request. Start then sees stopRequested_ and returns
    // false without making a thread.
    stoppedFirst.Stop();
    EXPECT_FALSE(stoppedFirst.Start());
    EXPECT_FALSE(stoppedFirst.Running());

    Loop loop("Once", w.Body());
    ASSERT_TRUE(loop.Start());
    EXPECT_FALSE(loop.Start()) << "a second Start must not start a second body";
    loop.Stop();
    EXPECT_FALSE(loop.Start());
    // Both loops share w, so the count of 1 also proves that the body of the loop stopped first
    // never ran.
    EXPECT_EQ(w.endedWaits.load(), 1);
}

TEST(Loop, DestructorStops) {
    // Declared outside the inner scope because the body holds a pointer to it, and its counter is
    // read after the loop is gone.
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
    // Running turns false although Stop was not called: the interrupt alone makes Sleep return
    // false. Being an EXPECT, a failure here still lets the reset below run.
    EXPECT_TRUE(testutil::WaitUntil([&] { return !loop.Running(); }, 10s));
    // Must follow the body's return, since a body that had not yet reached its Sleep would
    // otherwise wait the full hour. Without the reset, the loops of later tests would see their
    // waits end at once.
    keelkit::platform::ResetInterruptAll();
    // The body is already done, but its thread still has to be joined.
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
    // Stop interrupts the sleeper before it runs this action, so Stopping is already true when the
    // close wakes the body. The channel and the counter are declared before the loop and so
    // outlive it.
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
        // Here currentLoop equals this loop, so Stop returns before the join. The request stays in
        // force, which is why the hour-long Sleep below ends immediately.
        l.Stop();
        EXPECT_FALSE(l.Sleep(kLong));
        returned = true;
    });
    ASSERT_TRUE(loop.Start());
    ASSERT_TRUE(testutil::WaitUntil([&] { return returned.load(); }, 10s));
    // The flag is set while the body is still running, so Running could still be true at that
    // point. This second Stop comes from another thread and does join, which makes the check below
    // reliable.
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
        // Plain strings suffice: the handler writes them on the loop's thread, and they are read
        // only after Stop has joined it.
        std::string name;
        std::string text;
        Loop loop("Crashing", c.body, [&](const std::string& n, std::exception_ptr crash) {
            name = n;
            text = CrashText(crash);
        });
        ASSERT_TRUE(loop.Start());
        // Needs no wait for the crash first. These bodies ignore the stop request, so the join
        // lasts until the exception was thrown, stored and handed to the handler.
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
        // Thrown after the count went up, so the test sees both that the handler ran and that Run
        // swallowed what left it.
        throw std::runtime_error("a handler that throws is contained too");
    });
    {
        Loop loop("Reported", [](Loop&) { throw std::runtime_error("first"); });
        ASSERT_TRUE(loop.Start());
        loop.Stop();
    }
    EXPECT_EQ(reported.load(), 1);

    // Brings back logging for the second half, and also drops the handler before the local counter
    // it refers to goes out of scope.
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

TEST(Loop, AnActionRegisteredOnceStoppingRunsAtOnce) {
    // A body that registers the action that ends its wait: whether the stop
    // comes before or after the registration, the wait ends.
    for (bool stopFirst : {false, true}) {
        // Shared, and captured by value in both the body and the action, so whichever finishes
        // last keeps the channel alive.
        auto channel = std::make_shared<Channel<int>>(1);
        std::atomic<bool> registered{false};
        std::promise<void> stopAsked;
        auto asked = stopAsked.get_future().share();
        Loop loop("Registers", [&, channel, asked](Loop& l) {
            // Holds the registration back until the stop is under way. OnStop then finds
            // stopRequested_ set and closes the channel on the body's own thread, before Receive
            // is reached.
            if (stopFirst) asked.wait();
            l.OnStop([channel] { channel->Close(); });
            registered = true;
            (void)channel->Receive();
        });
        ASSERT_TRUE(loop.Start());
        if (!stopFirst) ASSERT_TRUE(testutil::WaitUntil([&] { return registered.load(); }, 10s));
        // Stop needs its own thread: in the stopFirst case it blocks in the join until the promise
        // below is fulfilled, so calling it here directly would hang.
        auto stopped = std::async(std::launch::async, [&] { loop.Stop(); });
        if (stopFirst) {
            // Stop sets stopRequested_ before it interrupts the sleeper, so once Stopping is true
            // a late OnStop is certain to run its action at once.
            ASSERT_TRUE(testutil::WaitUntil([&] { return loop.Stopping(); }, 10s));
            stopAsked.set_value();
        }
        EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << stopFirst;
        EXPECT_TRUE(channel->Closed());
        EXPECT_FALSE(loop.Running());
    }
}

// How deep the work below went into its thread's stack: every byte between
// the stack's end and a little below the caller is marked first, and the
// deepest byte changed afterwards is the high-water mark.
class StackDepth {
  public:
    // Must be built on the thread to be measured, before the work starts, since it marks the stack
    // of the calling thread.
    StackDepth() {
        pthread_attr_t attr;
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &low, &size);
            pthread_attr_destroy(&attr);
        }
        low_ = static_cast<unsigned char*>(low) + kSpare;
        high_ = static_cast<unsigned char*>(low) + size;
        // A local whose address shows roughly where the stack is now. The stack grows down, so the
        // bytes below it are free to be marked.
        volatile unsigned char here = 0;
        unsigned char* below = const_cast<unsigned char*>(&here) - kSpare;
        // Volatile keeps the compiler from dropping writes that nothing in the program seems to
        // read.
        for (volatile unsigned char* p = low_; p < below; ++p) *p = kMark;
    }
    // Bytes of stack used since the mark, from the stack's top.
    std::size_t Deepest() const {
        // Scans up from the low end to the first changed byte. On a stack of 262144 bytes, a first
        // change at offset 204800 gives 57344 bytes used. The result includes what the thread used
        // before the mark and the unmarked gap of kSpare.
        const unsigned char* p = low_;
        while (p < high_ && *p == kMark) ++p;
        return static_cast<std::size_t>(high_ - p);
    }

  private:
    static constexpr unsigned char kMark = 0xA5;
    static constexpr std::size_t kSpare = 4096;  // kept clear of the guard and the caller
    unsigned char* low_ = nullptr;
    unsigned char* high_ = nullptr;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Follows the same condition that gives loops their 8 MiB stack in the header.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The deepest work a loop does, at the bounds the readers accept: every one
// fits in half of a loop's stack. An overflow would end the test process.
TEST(Loop, TheDeepestWorkOfALoopFitsInHalfItsStack) {
    testutil::TempRoot dir;
    // Arrays and objects in turn, kMaxDepth levels in all.
    std::string deepJson;
    for (int i = 0; i < keelkit::json::kMaxDepth; ++i) deepJson += i % 2 ? "{\"a\":" : "[";
    deepJson += "1";
    // Closes in reverse order, so each bracket matches its opener. With a depth of 3 the text
    // would be [{"a":[1]}].
    for (int i = keelkit::json::kMaxDepth - 1; i >= 0; --i) deepJson += i % 2 ? "}" : "]";
    std::string deepPlist = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (std::size_t i = 0; i < keelkit::plist::kMaxPlistDepth; ++i) deepPlist += "<array>";
    deepPlist += "<string>x</string>";
    for (std::size_t i = 0; i < keelkit::plist::kMaxPlistDepth; ++i) deepPlist += "</array>";
    deepPlist += "</plist>";

    struct Work {
        const char* what;
        std::function<void()> run;
    };
    const std::vector<Work> work = {
        {"JSON at the depth bound: read, copy, write",
         [&] {
             auto value = nlohmann::ordered_json::parse(deepJson, nullptr, false);
             ASSERT_FALSE(value.is_discarded());
             nlohmann::ordered_json copy = value;
             // The input has no white space and dump() adds none, so equal sizes show that no
             // level was lost.
             EXPECT_EQ(copy.dump().size(), deepJson.size());
             EXPECT_EQ(copy.dump(1).empty(), false);
         }},
        {"a property list at the depth bound: read and free",
         [&] {
             auto tree = keelkit::plist::ParsePlist(deepPlist);
             ASSERT_FALSE(tree.err) << tree.err.Text();
         }},
        {"a crash: thrown, caught, its stack trace written",
         [&] {
             std::string trace;
             try {
                 throw std::runtime_error("deep");
             } catch (...) {
                 trace = CrashText(std::current_exception()) +
                         keelkit::util::Sprintf("%+v", keelkit::exception::Stack::Capture());
             }
             EXPECT_NE(trace.find("deep"), std::string::npos);
         }},
        {"SQLite: a store made, written and read",
         [&] {
             keelkit::sqlite::Service db(keelkit::sqlite::Config{
                 dir.Dir() + "/deep.db", keelkit::sqlite::Journal::WriteAhead});
             ASSERT_FALSE(db.Init());
             ASSERT_FALSE(db.Exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT)"));
             ASSERT_FALSE(db.Exec("INSERT INTO t (v) VALUES (?)", std::string(1000, 'v')));
             // The recursive part yields 1 to 100, joined with the one row of t. Only the stack
             // this takes matters, so the count itself is not checked.
             ASSERT_FALSE(db.Exec(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                 "SELECT count(*) FROM n JOIN t ON t.v LIKE '%v%' GROUP BY t.id ORDER BY 1"));
             ASSERT_FALSE(db.Close());
         }},
        {"a log line",
         [&] { keelkit::logger::Get().Info("deep", "%s %v", deepJson.substr(0, 64), 1); }},
    };
    for (const Work& w : work) {
        // Written by the body and read after the join. Each piece of work gets a new loop, so an
        // earlier one leaves no trace in its measurement.
        std::size_t deepest = 0;
        Loop loop("DeepWork", [&](Loop&) {
            StackDepth depth;
            w.run();
            deepest = depth.Deepest();
        });
        ASSERT_TRUE(loop.Start());
        loop.Stop();
        // If the body had thrown, deepest would still be 0 and would pass the bound below without
        // having measured anything.
        ASSERT_FALSE(loop.Crash()) << w.what;
        std::printf("%-50s %7zu bytes of stack\n", w.what, deepest);
        // Sanitizer builds run the work on their larger stacks (no overflow)
        // but their runtimes use the stack too: the bound is for plain builds.
        if (!kSanitized) EXPECT_LT(deepest, kLoopStackBytes / 2) << w.what;
    }
}

}  // namespace
}  // namespace hostwarden::model
