/*
 * Tests the worker pool through its public calls, with a gate that holds jobs inside their workers
 * until the test opens it. Holding the jobs makes busy workers, a full queue and a blocked Submit
 * states that a test can wait for instead of guess at. Short timeouts show that something is still
 * blocked, while long ones only bound how long a failing test hangs.
 */
#include "hostwarden/model/workers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/testutil/testutil.h"

namespace hostwarden::model {
namespace {

using namespace std::chrono_literals;

// Jobs that hold until released; counts how many run at once.
struct Gate {
    // The mutex guards the fields below; the one condition variable serves both the held jobs and
    // the waiting test, hence notify_all throughout.
    std::mutex m;
    std::condition_variable cv;
    int running = 0, most = 0, done = 0;
    bool open = false;
    std::set<std::string> names;

    Workers::Job Job() {
        return [this] {
            char name[32] = {};
            // The name is read on the worker's own thread, which shows that the pool's name
            // reached the thread itself.
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::unique_lock lock(m);
            names.insert(name);
            most = std::max(most, ++running);
            cv.notify_all();
            // With the gate already open this returns at once, so the same job also serves tests
            // that need no holding.
            cv.wait(lock, [&] { return open; });
            --running;
            ++done;
            cv.notify_all();
        };
    }
    void Open() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    bool WaitRunning(int n) {
        std::unique_lock lock(m);
        // Waits for exactly n running jobs and gives false after 10 seconds, so a count that
        // passes n and stays there fails too.
        return cv.wait_for(lock, 10s, [&] { return running == n; });
    }
    int Running() {
        std::lock_guard lock(m);
        return running;
    }
    int Done() {
        std::lock_guard lock(m);
        return done;
    }
};

TEST(Workers, ABurstRunsInParallelUpToTheCapAndIdleWorkersEnd) {
    // The gate and the sets are declared before the pool, so the pool's destructor joins the
    // workers while these still exist.
    Gate gate;
    std::mutex numbersM;
    std::multiset<int> started, ended;
    Workers pool({"BurstWorker", 3, 10, 50ms,
                  [&](int n) {
                      std::lock_guard lock(numbersM);
                      started.insert(n);
                  },
                  [&](int n) {
                      std::lock_guard lock(numbersM);
                      ended.insert(n);
                  }});
    EXPECT_EQ(pool.Live(), 0u) << "no worker before there is work";
    // Three jobs occupy the workers and four wait in the queue of ten, so no Submit has to wait
    // for the gate.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(pool.Submit(gate.Job()));
    ASSERT_TRUE(gate.WaitRunning(3));
    std::this_thread::sleep_for(100ms);  // longer than the idle time: nobody ends, nobody joins
    EXPECT_EQ(gate.Running(), 3);
    EXPECT_EQ(pool.Live(), 3u);
    gate.Open();
    ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Done() == 7; }, 10s));
    EXPECT_EQ(gate.most, 3);
    EXPECT_EQ(gate.names, std::set<std::string>{"BurstWorker"});
    // A worker lowers the live count before it calls onEnd, so a count of 0 does not yet mean that
    // all three end calls were made; hence the second wait.
    ASSERT_TRUE(testutil::WaitUntil([&] { return pool.Live() == 0; }, 10s));
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
            std::lock_guard lock(numbersM);
            return ended.size() == 3;
        },
        5s));
    std::lock_guard lock(numbersM);
    // Each number appearing once shows that the three workers served all seven jobs and none was
    // replaced on the way.
    EXPECT_EQ(started, (std::multiset<int>{1, 2, 3}));
    EXPECT_EQ(ended, started);
}

TEST(Workers, AJobThatFindsAnIdleWorkerStartsNoOther) {
    Gate gate;
    gate.Open();
    Workers pool({.name = "Sequential", .max = 4, .queue = 0, .idle = 10s});
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.Submit(gate.Job()));
        // The next job is submitted only after this one is counted as done, so two jobs never hold
        // the gate together.
        ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Done() == i + 1; }, 10s));
    }
    // Every job found the first worker waiting again.
    ASSERT_TRUE(testutil::WaitUntil([&] { return pool.Live() == 1; }, 10s));
    EXPECT_EQ(gate.most, 1);
}

TEST(Workers, SubmitWaitsForRoomWhenEveryWorkerIsBusyAndTheQueueFull) {
    // (workers, queue): how many submits return while the first jobs hold.
    for (auto [max, queue] : {std::pair{1u, 0u}, std::pair{2u, 1u}}) {
        Gate gate;
        Workers pool({.name = "Room", .max = max, .queue = queue, .idle = 10s});
        // For 2 workers and a queue of 1, three submits return: two jobs run and one is queued.
        // The fourth, made below, finds no room.
        for (std::size_t i = 0; i < max + queue; ++i) ASSERT_TRUE(pool.Submit(gate.Job()));
        ASSERT_TRUE(gate.WaitRunning(static_cast<int>(max)));
        auto late = std::async(std::launch::async, [&] { return pool.Submit(gate.Job()); });
        EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout) << max << "/" << queue;
        gate.Open();
        // As soon as a worker is free again, not when an idle one gives up.
        ASSERT_EQ(late.wait_for(5s), std::future_status::ready) << max << "/" << queue;
        EXPECT_TRUE(late.get());
        EXPECT_TRUE(testutil::WaitUntil([&] { return gate.Done() == int(max + queue + 1); }, 10s));
        EXPECT_EQ(gate.most, static_cast<int>(max));
    }
}

TEST(Workers, StopDropsQueuedJobsLetsRunningOnesFinishAndRefusesMore) {
    Gate gate;
    Workers pool({.name = "Stopping", .max = 1, .queue = 1, .idle = 10s});
    ASSERT_TRUE(pool.Submit(gate.Job()));  // runs
    ASSERT_TRUE(pool.Submit(gate.Job()));  // queued
    // The first job must be running before Stop is called; a job still in the queue would be
    // dropped as well, and the final count would be 0.
    ASSERT_TRUE(gate.WaitRunning(1));
    auto waiting = std::async(std::launch::async, [&] { return pool.Submit(gate.Job()); });
    ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    // Stop joins the running worker, which the gate still holds, so it needs its own thread for
    // the test to go on and open the gate.
    auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
    EXPECT_FALSE(waiting.get()) << "a Submit waiting for room gives up";
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "the running job holds Stop";
    gate.Open();
    stopped.get();
    EXPECT_EQ(gate.Done(), 1) << "the queued job was dropped";
    EXPECT_EQ(pool.Live(), 0u);
    EXPECT_FALSE(pool.Submit(gate.Job()));
    pool.Stop();  // again: nothing left
}

TEST(Workers, AJobThatThrowsEndsItsWorkerOnlyAndIsReportedAsACrash) {
    std::promise<std::string> crashed;
    // The handler captures a local promise by reference, so it is removed at the end, after the
    // inner block has destroyed the pool and joined its workers. The promise can be set only once,
    // so exactly one crash is expected.
    SetDefaultLoopCrashHandler([&](const std::string& name, std::exception_ptr e) {
        crashed.set_value(name + ": " + CrashText(e));
    });
    Gate gate;
    gate.Open();
    {
        Workers pool({.name = "Thrower", .max = 1, .queue = 0, .idle = 10s});
        ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("bad job"); }));
        EXPECT_EQ(crashed.get_future().get(), "Thrower: bad job");
        // The crashed worker left the live count before its exception reached the handler, so even
        // with max 1 there is room and a new worker starts for this job.
        ASSERT_TRUE(pool.Submit(gate.Job()));
        EXPECT_TRUE(testutil::WaitUntil([&] { return gate.Done() == 1; }, 10s));
    }
    SetDefaultLoopCrashHandler(nullptr);
}

}  // namespace
}  // namespace hostwarden::model
