/*
 * Runs the two schedule services against in-process fakes and a temporary folder tree. The fixture
 * wires a counting communicator, an error recorder and a fake adapter into the factory and speeds
 * up time, so idle ends and delayed runs arrive within milliseconds. Tests put work into the reply
 * queue or a plugin queue, or call the service directly, then poll the fakes, because the work
 * happens on other threads. The fakes that can block keep their state under a mutex and use a
 * condition variable, so a test can freeze work midway, look at it and let it go on.
 */
#include "hostwarden/scheduler/services.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/scheduler/files.h"
#include "keelkit/env/env.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/fakeadapter/fakeadapter.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::scheduler {
namespace {

using namespace std::chrono_literals;
namespace agent = keelschema::agent;

// Stands in for the executable's folder: the configured "../config/..." paths are relative, and
// from the bin folder made in SetUp they lead to the config folder beside it.
class DirEnv : public keelkit::env::envImpl {
  public:
    explicit DirEnv(std::string dir) : dir_(std::move(dir)) {}
    keelkit::Result<std::string> GetExeDir() override { return {dir_, nullptr}; }

  private:
    std::string dir_;
};

// Counts what was sent; while `held`, sends wait (and how many wait at
// once is kept).
class CountingCommunicator : public model::CommunicatorService {
  public:
    keelkit::Result<model::HTTPResponse> SendMessage(const model::IPCResponse& m) override {
        std::unique_lock<std::mutex> lock(mu);
        // The send is counted before it waits, so a held send already shows in `sending` and in
        // the peak. The wait gives up the mutex, which lets further senders in; while nothing is
        // held, the whole call runs under the mutex and `sending` goes no higher than the sends
        // still waking up.
        most = std::max(most, ++sending);
        cv.notify_all();
        cv.wait(lock, [&] { return !held; });
        --sending;
        paths.push_back(m.Headers.GetKeyValue("Halvern-Plugin-Path"));
        return {nullptr, nullptr};
    }
    void Hold(bool on) {
        std::lock_guard<std::mutex> lock(mu);
        held = on;
        cv.notify_all();
    }
    // Waits for exactly n sends in progress and gives false after 5 s, so a missing sender fails
    // the test instead of hanging it.
    bool WaitSending(int n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 5s, [&] { return sending == n; });
    }
    keelkit::Result<model::HTTPResponse> WebPostMailboxMessageData(const model::IPCResponse&,
                                                                   const std::string&) override {
        return {nullptr, nullptr};
    }
    std::size_t Sent() {
        std::lock_guard<std::mutex> lock(mu);
        return paths.size();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> paths;
    bool held = false;
    int sending = 0, most = 0;
};

class RecordingErrors : public model::ErrorMessageService {
  public:
    void HandleError(const std::string&, const std::string& code, const keelkit::Error&,
                     model::Transaction&) override {
        std::lock_guard<std::mutex> lock(mu);
        // Just the code is kept; the tests compare the whole list, so an extra report fails as
        // well as a missing one.
        codes.push_back(code);
    }
    std::mutex mu;
    std::vector<std::string> codes;
};

// Runs block until released; counts how many run at once.
class GateHandler : public model::ExecuteHandler {
  public:
    keelkit::Error ExecuteNow(const keelschema::agent::ScheduleMessage&,
                              const std::string&) override {
        std::unique_lock<std::mutex> lock(mu);
        // `started` is a running total that is not lowered when a run ends. With three runs
        // blocked it is 3, and it reaches 4 once a fourth gets in.
        ++started;
        cv.notify_all();
        // `released` works as a stock of permits: each run uses up one, so Release(1) ends a
        // single run however many wait, and a permit given early is kept for a later run.
        cv.wait(lock, [&] { return released > 0; });
        --released;
        return nullptr;
    }
    void Release(int n) {
        std::lock_guard<std::mutex> lock(mu);
        released += n;
        cv.notify_all();
    }
    int Started() {
        std::lock_guard<std::mutex> lock(mu);
        return started;
    }
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, released = 0;
};

class ServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        outboundtest::SetConfig([](conf::CoreConfig& core, conf::CoreStaticConfig&) {
            core.OtherFileLocation.ScheduleConfig = "../config/schedules.json";
            core.OtherFileLocation.EventScheduleConfig = "../config/events.json";
        });
        f.env = std::make_shared<DirEnv>(root.MakeDir("/opt/Velmora/bin"));
        root.MakeDir("/opt/Velmora/config");
        f.communicatorService = comm;
        f.errorMessageService = errors;
        f.pluginAdapter = adapter;
    }

    outboundtest::RestoreConfig restore;
    // Divides the waits by 1000: the 60 s sender idle time becomes 60 ms.
    testutil::ScopedEnv scale{"VELMORA_TIME_SCALE", "1000"};
    testutil::TempRoot root;
    emptyfactory::EmptyFactory f;
    // The fixture keeps its own pointer to each fake it gives to the factory, so a test can read
    // the counts afterwards.
    std::shared_ptr<CountingCommunicator> comm = std::make_shared<CountingCommunicator>();
    std::shared_ptr<RecordingErrors> errors = std::make_shared<RecordingErrors>();
    std::shared_ptr<fakeadapter::FakeAdapter> adapter =
        std::make_shared<fakeadapter::FakeAdapter>();
    SchedulerHost host;
    std::shared_ptr<testutil::LogCapture> cap = testutil::CaptureLog();
};

TEST_F(ServicesTest, UpToFiveSendersDrainABurstAndEndWhenIdle) {
    // The service holds a reference to `f`. As a local of the test body it is destroyed before the
    // fixture's members, so the factory outlives it.
    CronScheduleService cron(f, host, {});
    EXPECT_EQ(cron.Routines().Count(kSenderTaskName), 0) << "no sender waits for nothing";
    // Slow sends: the burst is sent five at a time, never more.
    comm->Hold(true);
    // The 50 replies fit in the queue of 1000, so this loop can finish even though the held sends
    // let nothing through.
    for (int i = 0; i < 50; ++i) {
        cron.Replies()->Send(
            std::make_shared<model::IPCResponse>(keelkit::protocol::NewResponse()));
    }
    ASSERT_TRUE(comm->WaitSending(kSenderTasks));
    EXPECT_EQ(cron.Routines().Count(kSenderTaskName), kSenderTasks);
    comm->Hold(false);
    EXPECT_TRUE(testutil::WaitUntil([&] { return comm->Sent() == 50; }, 5s));
    // Read after the fiftieth send was recorded, when no send is left that could change it.
    EXPECT_EQ(comm->most, kSenderTasks);
    EXPECT_EQ(cron.Replies()->Capacity(), 1000u);
    // Idle for kSenderIdle (scaled to 60 ms): every sender ends.
    EXPECT_TRUE(
        testutil::WaitUntil([&] { return cron.Routines().Count(kSenderTaskName) == 0; }, 5s));
    for (int n = 1; n <= kSenderTasks; ++n) {
        const std::string task = "Schedule sender task " + std::to_string(n);
        // At least one start, not exactly one, because a sender that ended may be started again
        // under its number; each start must have its stop.
        EXPECT_GE(cap->Count(task + " started"), 1) << n;
        EXPECT_EQ(cap->Count(task + " started"), cap->Count(task + " stopped")) << n;
    }
    EXPECT_EQ(cap->Count("Schedule sender task 6"), 0);
}

TEST_F(ServicesTest, StopLeavesTheSendersShutdownEndsThem) {
    CronScheduleService cron(f, host, {});
    auto one = [] {
        return std::make_shared<model::IPCResponse>(keelkit::protocol::NewResponse());
    };
    cron.Stop();  // a reset's first half: replies still go out
    cron.Replies()->Send(one());
    EXPECT_TRUE(testutil::WaitUntil([&] { return comm->Sent() == 1; }, 5s));
    // Shutdown joins the senders, so the next check needs no polling.
    cron.Shutdown();  // the agent's end: every sender has returned
    EXPECT_EQ(cron.Routines().Count(kSenderTaskName), 0);
}

// For "a" the count goes 1, 0 and stays 0; "b" was never started, so its first Done gives -1.
TEST(RoutineCounter, Counts) {
    RoutineCounter c;
    c.Execute("a");
    c.Done("a");
    c.Done("a");
    EXPECT_EQ(c.Count("a"), 0);
    c.Done("b");
    EXPECT_EQ(c.Count("b"), -1);
}

TEST_F(ServicesTest, ParallelCountLimitsRunsOfAPlugin) {
    CronScheduleService cron(f, host, {{"zero", 0}, {"negative", -2}, {"three", 3}});
    EXPECT_FALSE(cron.Queue("zero"));
    EXPECT_FALSE(cron.Queue("negative"));
    auto q = cron.Queue("three");
    ASSERT_TRUE(q);
    auto gate = std::make_shared<GateHandler>();
    // Start is not called here: the plugin's queue is served from construction on. Four runs meet
    // three tokens, so the fourth has to wait.
    for (int i = 0; i < 4; ++i) q->waiting.Send(QueuedRun{{}, "tx", gate});
    ASSERT_TRUE(testutil::WaitUntil([&] { return gate->Started() == 3; }, 5s));
    // That a fourth run does not start cannot be polled for, so the test allows it some time to
    // appear.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate->Started(), 3);
    // One run ends and gives back its token, which lets the fourth in: the total becomes 4 with
    // three still blocked.
    gate->Release(1);
    ASSERT_TRUE(testutil::WaitUntil([&] { return gate->Started() == 4; }, 5s));
    gate->Release(3);
    ASSERT_TRUE(testutil::WaitUntil([&] { return q->inFlight.Len() == 0; }, 5s));
}

TEST_F(ServicesTest, ResetGivesTheBuiltInsTheirStartupRuns) {
    adapter->body = "report";
    CronScheduleService cron(f, host, {});
    cron.ResetSchedules("tx", nullptr);
    // The asset schedule at once, the version schedule after 60-119 s (scaled).
    ASSERT_TRUE(testutil::WaitUntil([&] { return comm->Sent() >= 2; }, 10s)) << cap->Text();
    cron.Stop();
    // Read after Stop: the stopped service still reports its two built-in schedules.
    auto names = cron.GetScheduleMessages();
    EXPECT_EQ(names->Schedules.size(), 2u);
}

TEST_F(ServicesTest, UpdateWritesTheFileOrReportsTheFailure) {
    CronScheduleService cron(f, host, {});
    model::ScheduleMessages set{BuiltInSchedules()};
    set.Schedules[0].ScheduleTask.Schedule = "@every 12h";
    model::Transaction tx{"tx"};
    ASSERT_FALSE(cron.UpdateScheduleMessages(set, tx));
    // The new interval shows at once, without a Start in between.
    EXPECT_EQ(cron.GetScheduleMessages()->Schedules[0].ScheduleTask.Schedule, "@every 12h");
    // The folder does not exist, so writing the file fails. The error is both returned and
    // reported; the single code in the list also shows that the first, successful update reported
    // nothing.
    outboundtest::SetConfig([](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.OtherFileLocation.ScheduleConfig = "../config/missing-folder/schedules.json";
    });
    EXPECT_TRUE(cron.UpdateScheduleMessages(set, tx));
    EXPECT_EQ(errors->codes, std::vector<std::string>{"ScheduleUpdateFailed"});
    cron.Stop();
}

TEST_F(ServicesTest, EventMapFollowsStartAndStop) {
    root.WriteFile("/opt/Velmora/config/events.json",
                   R"({"schedules": [{"name": "e1", "event": "usb", "schedule": "@every 0s"},
                                     {"name": "e2", "event": "usb"}]})");
    EventScheduleService events(f, host);
    ASSERT_FALSE(events.Start(false));
    EXPECT_EQ(f.shared.Events.Get("usb").size(), 2u);  // not filtered
    EXPECT_EQ(f.shared.Events.Get("").size(), 2u);     // the built-ins
    model::Transaction tx{"tx"};
    // An empty set goes to the file only. The event map keeps both "usb" schedules, since Start
    // and Stop are what change it.
    ASSERT_FALSE(events.UpdateScheduleMessages({}, tx));
    EXPECT_EQ(f.shared.Events.Get("usb").size(), 2u);  // until the next start
    events.Stop();
    EXPECT_TRUE(f.shared.Events.Get("usb").empty());
}

}  // namespace
}  // namespace hostwarden::scheduler
