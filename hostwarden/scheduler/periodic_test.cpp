/*
 * Exercises PeriodicHandler with real worker threads and with time sped up a thousandfold, so that
 * schedules of minutes and hours play out in milliseconds and seconds. Work functions count their
 * calls and decide how a run ends, while the tests poll Runs() and Workers() to learn when it has.
 * Together they cover which messages are accepted and the ways a run ends: limit, 404, delete and
 * crash. The last test checks how the pool grows and shrinks.
 */
#include "hostwarden/scheduler/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "keelkit/encoding/base64/base64.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::scheduler {
namespace {

using namespace std::chrono_literals;
namespace agent = keelschema::agent;

// Builds the kind of message the handler decodes: the webhook task as JSON, in Base64, inside
// TaskInput. The period lives outside it, in Schedule, while the limit is in the JSON.
agent::ScheduleMessage Webhook(const std::string& name, const std::string& every,
                               int timeoutSeconds, const std::string& subType = "RTS",
                               const std::string& action = "") {
    agent::ScheduleMessage m;
    m.Name = name;
    m.ScheduleTask.Schedule = every;
    m.ScheduleTask.TaskInput = keelkit::base64::Encode(
        R"({"subType": ")" + subType + R"(", "action": ")" + action +
        R"(", "webhook": "http://127.0.0.1/hook", "scheduleTimeoutInSeconds": )" +
        std::to_string(timeoutSeconds) + "}");
    return m;
}

class Periodic : public ::testing::Test {
  protected:
    // One second becomes one millisecond. As a fixture member it is set before a test body builds
    // its handler, whose constructor already scales the idle time.
    testutil::ScopedEnv scale{"VELMORA_TIME_SCALE", "1000"};
    std::shared_ptr<testutil::LogCapture> cap = testutil::CaptureLog();
};

TEST_F(Periodic, Eligibility) {
    PeriodicHandler h(2);
    EXPECT_TRUE(h.IsEligible(Webhook("a", "@every 30s", 300), "tx"));
    EXPECT_FALSE(h.IsEligible(Webhook("a", "@every 30s", 300, "rts"), "tx"));
    agent::ScheduleMessage plain;
    EXPECT_FALSE(h.IsEligible(plain, "tx"));
    plain.ScheduleTask.TaskInput = "not base64!";
    EXPECT_FALSE(h.IsEligible(plain, "tx"));
}

TEST_F(Periodic, RefusedPeriods) {
    PeriodicHandler h(0);  // below 1: the default pool
    auto work = [](const agent::ScheduleMessage&, const std::string&) -> keelkit::Error {
        return nullptr;
    };
    // The first equals the 300 s limit and a period must be shorter; the others yield no positive
    // fixed period.
    for (const char* text : {"@every 5m", "@every 0s", "@every -1m", "", "0 30 * * * *"}) {
        EXPECT_TRUE(h.Handle(Webhook("a", text, 300), "tx", work)) << text;
    }
    // A refused request leaves no entry behind, so its name stays free.
    EXPECT_EQ(h.Runs(), 0u);
}

TEST_F(Periodic, RunsAtOnceThenEveryPeriodUntilTheLimit) {
    PeriodicHandler h(5);
    std::atomic<int> calls{0};
    auto work = [&](const agent::ScheduleMessage&, const std::string&) -> keelkit::Error {
        ++calls;
        return nullptr;
    };
    // 30 s periods within 300 s, scaled to 30 ms within 300 ms.
    ASSERT_FALSE(h.Handle(Webhook("a", "@every 30s", 300), "tx", work));
    // A second request for the same name is refused without an error.
    EXPECT_FALSE(h.Handle(Webhook("a", "@every 30s", 300), "tx", work));
    ASSERT_TRUE(testutil::WaitUntil([&] { return h.Runs() == 0; }, 5s));
    // Loose bounds, because real threads keep the time: ten periods fit in the limit and the call
    // at the start makes 11 at most, while a slow machine may manage far fewer.
    EXPECT_GE(calls.load(), 2);
    EXPECT_LE(calls.load(), 11);
    EXPECT_EQ(cap->Count("Unexpected Mail box request"), 1);
}

TEST_F(Periodic, ANotFoundWebhookEndsTheRun) {
    PeriodicHandler h(5);
    std::atomic<int> calls{0};
    auto work = [&](const agent::ScheduleMessage&, const std::string&) -> keelkit::Error {
        // The first call succeeds and the run goes on; the second reports a 404 and must be the
        // last, long before the limit.
        return ++calls == 2 ? keelkit::Errorf("webhook send failed, Status Code : 404") : nullptr;
    };
    ASSERT_FALSE(h.Handle(Webhook("a", "@every 30s", 3600), "tx", work));
    ASSERT_TRUE(testutil::WaitUntil([&] { return h.Runs() == 0; }, 5s));
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(cap->Count("no longer recipient exists"), 1);
}

TEST_F(Periodic, DeleteEndsARunAndTheNameCanStartAgain) {
    PeriodicHandler h(5);
    std::atomic<int> calls{0};
    auto work = [&](const agent::ScheduleMessage&, const std::string&) -> keelkit::Error {
        ++calls;
        return nullptr;
    };
    EXPECT_TRUE(h.Handle(Webhook("a", "@every 1s", 3600, "RTS", "delete"), "tx", work));  // none
    // Scaled, the period is 3.6 s and the limit 36 s. After its first call the run is asleep, and
    // it would not expire within the 5 s waited below, so only the delete can end it.
    ASSERT_FALSE(h.Handle(Webhook("a", "@every 1h", 36000), "tx", work));
    ASSERT_TRUE(testutil::WaitUntil([&] { return calls.load() == 1; }, 5s));
    // A run exists but under another name, which is an error as well and leaves "a" alone.
    EXPECT_TRUE(h.Handle(Webhook("b", "@every 1s", 3600, "RTS", "DELETE"), "tx", work));
    // Blanks and case in the action do not matter: " Delete " is trimmed and raised to "DELETE".
    EXPECT_FALSE(h.Handle(Webhook("a", "@every 1s", 3600, "RTS", " Delete "), "tx", work));
    // The delete only signals the run; the name is free once the run has gone, so the test waits
    // before it starts "a" again.
    ASSERT_TRUE(testutil::WaitUntil([&] { return h.Runs() == 0; }, 5s));
    ASSERT_FALSE(h.Handle(Webhook("a", "@every 1h", 36000), "tx", work));
    ASSERT_TRUE(testutil::WaitUntil([&] { return calls.load() == 2; }, 5s));
}

TEST_F(Periodic, ACrashingRunKeepsThePool) {
    // With a pool of one, "b" is carried out only if the crash of "a" left the pool able to work.
    PeriodicHandler h(1);
    std::atomic<int> calls{0};
    auto crash = [&](const agent::ScheduleMessage&, const std::string&) -> keelkit::Error {
        ++calls;
        throw std::runtime_error("boom");
    };
    ASSERT_FALSE(h.Handle(Webhook("a", "@every 1s", 3600), "tx", crash));
    ASSERT_TRUE(testutil::WaitUntil([&] { return h.Runs() == 0; }, 5s));
    ASSERT_FALSE(h.Handle(Webhook("b", "@every 1s", 3600), "tx", crash));
    ASSERT_TRUE(testutil::WaitUntil([&] { return calls.load() == 2; }, 5s));
    EXPECT_EQ(cap->Count("Init Worker Jobs failed with : boom"), 2);
}

TEST_F(Periodic, WorkersComeWithRunsUpToThePoolSizeAndGoWhenIdle) {
    // A pool of 2: four long runs at once keep two workers busy and two runs
    // waiting; once all ended, the idle workers (60 s, scaled to 60 ms) end.
    PeriodicHandler h(2);
    EXPECT_EQ(h.Workers(), 0u) << "no worker waits before a run comes";
    std::mutex m;
    std::condition_variable cv;
    int running = 0, most = 0, calls = 0;
    bool release = false;
    auto work = [&](const agent::ScheduleMessage&, const std::string&) -> keelkit::Error {
        std::unique_lock lock(m);
        ++calls;
        // Records the highest number of calls inside the work at once, which must not pass the
        // pool size.
        most = std::max(most, ++running);
        cv.notify_all();
        // Holds the worker until the test releases it; the wait gives up the mutex, so the other
        // call can get in.
        cv.wait(lock, [&] { return release; });
        --running;
        return keelkit::Errorf("webhook send failed, Status Code : 404");  // one call per run
    };
    // None of the four calls may block: two runs get workers and two fill the waiting places. A
    // fifth would hang here, as nothing is released yet.
    for (const char* name : {"a", "b", "c", "d"}) {
        ASSERT_FALSE(h.Handle(Webhook(name, "@every 1h", 36000), "tx", work)) << name;
    }
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running == 2; }));
    }
    EXPECT_EQ(h.Workers(), 2u);
    // The two waiting runs count as well, although only two workers are alive.
    EXPECT_EQ(h.Runs(), 4u);
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return h.Runs() == 0; }, 5s));
    ASSERT_TRUE(testutil::WaitUntil([&] { return h.Workers() == 0; }, 5s));
    std::lock_guard lock(m);
    EXPECT_EQ(calls, 4);
    // The waiting runs took over the same two places instead of adding workers.
    EXPECT_EQ(most, 2);
}

}  // namespace
}  // namespace hostwarden::scheduler
