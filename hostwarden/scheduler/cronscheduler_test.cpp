/*
 * Runs the scheduler against a fake plugin adapter and checks stopping, repeated firing, start-up
 * retries and unusable schedule texts. Each test fills the shared message set, calls Schedule on a
 * short-lived scheduler, and then watches the adapter's run count, the reply queue, the captured
 * log and the board. Work happens on other threads, so results are mostly awaited with a time
 * limit before exact counts are compared.
 */
#include "hostwarden/scheduler/cronscheduler.h"

#include <gtest/gtest.h>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/scheduler/files.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/fakeadapter/fakeadapter.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::scheduler {
namespace {

using namespace std::chrono_literals;
namespace agent = keelschema::agent;

class CronSchedulerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With these values a failing start-up run makes three tries, with intervals starting at 1
        // second.
        outboundtest::SetPluginConfig([](conf::AgentPluginConfig& plugins) {
            plugins.ExecuteOnStartupRetryCount = 2;
            plugins.ExecuteOnStartupRetryIntervalSec = 1;
        });
        f.pluginAdapter = adapter;
        // Names the plugin after the schedule's path and marks it active, so no plugin files are
        // needed.
        host.NewExecutionContext = [](const std::string& path,
                                      const std::string&) -> keelkit::Result<model::PluginContext> {
            model::PluginContext ctx;
            ctx.TransactionID = "tx";
            ctx.Plugin.Name = path;
            ctx.Plugin.Active = true;
            return {ctx, nullptr};
        };
        ctx.Queue = std::make_shared<model::ResponseQueue>(model::kScheduleReplyQueueCapacity);
        ctx.Messages = std::make_shared<model::ScheduleMessages>();
    }
    void TearDown() override {
        // The tasks hold a reference to f, so they are joined here while the whole fixture still
        // exists. This is the last owner of the board, as the schedulers made by the tests are
        // temporaries.
        board.reset();  // stops and joins every task
    }
    agent::ScheduleMessage Make(const std::string& name, const std::string& text) {
        agent::ScheduleMessage s;
        s.Name = name;
        s.Path = "/" + name + "/" + name;
        s.ScheduleTask.Schedule = text;
        return s;
    }
    // The result may be dropped right after a call: the tasks keep Work alive and the fixture
    // keeps the board.
    CronScheduler Scheduler() { return CronScheduler(f, host, ctx, board); }

    outboundtest::RestoreConfig restore;
    // Shortens the tasks' waits; otherwise the start-up delay of at least 60 seconds would outlast
    // the 10 second limits below.
    testutil::ScopedEnv scale{"VELMORA_TIME_SCALE", "1000"};
    emptyfactory::EmptyFactory f;
    std::shared_ptr<fakeadapter::FakeAdapter> adapter =
        std::make_shared<fakeadapter::FakeAdapter>();
    SchedulerHost host;
    model::ScheduleContext ctx;
    std::shared_ptr<CronBoard> board = std::make_shared<CronBoard>();
    std::shared_ptr<testutil::LogCapture> cap = testutil::CaptureLog();
};

TEST_F(CronSchedulerTest, ResetDuringTheFirstRunWaitEndsItAtOnce) {
    // Real time keeps the first-run waits long enough to be interrupted.
    testutil::ScopedEnv real("VELMORA_TIME_SCALE", "1");
    for (const char* name : {"a", "b", "c"}) {
        ctx.Messages->Schedules.push_back(Make(name, "@every 24h"));
    }
    Scheduler().Schedule(false);
    ASSERT_TRUE(
        testutil::WaitUntil([&] { return cap->Count("sleep for random seconds") == 3; }, 5s));
    Scheduler().Schedule(false);  // a reset: the first three never run
    // The log is not cleared between the calls, so the count is 3 from the first and 3 from the
    // second.
    ASSERT_TRUE(
        testutil::WaitUntil([&] { return cap->Count("sleep for random seconds") == 6; }, 5s));
    const auto start = std::chrono::steady_clock::now();
    Scheduler().Stop();
    EXPECT_TRUE(testutil::WaitUntil([&] { return board->Live() == 0; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(adapter->Runs(), 0u);
    // That line is logged after the first run, so zero shows that no task got past its random
    // wait.
    EXPECT_EQ(cap->Count("Scheduling Job"), 0);
}

TEST_F(CronSchedulerTest, FirstRunThenFiringsUntilStopped) {
    adapter->body = "ok";
    ctx.Messages->Schedules.push_back(Make("fast", "@every 1s"));
    Scheduler().Schedule(false);
    ASSERT_TRUE(testutil::WaitUntil([&] { return adapter->Runs() >= 3; }, 10s));
    Scheduler().Stop();
    // A run in progress may still finish after Stop, so the count is taken only once no task is
    // left.
    ASSERT_TRUE(testutil::WaitUntil([&] { return board->Live() == 0; }, 5s));
    const auto runs = adapter->Runs();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(adapter->Runs(), runs);
    EXPECT_EQ(ctx.Queue->Len(), runs);
}

TEST_F(CronSchedulerTest, StartupRunRetriesAtDoublingIntervalsThenSendsOneRecord) {
    adapter->status = 500;
    // The asset name skips the start-up delay, so the tries begin at once.
    auto s = Make(kAssetScheduleName, "@every 24h");
    s.ScheduleTask.ExecuteOnStartup = true;
    ctx.Messages->Schedules.push_back(s);
    Scheduler().Schedule(false);
    ASSERT_TRUE(testutil::WaitUntil([&] { return ctx.Queue->Len() == 1; }, 10s));
    EXPECT_EQ(adapter->Runs(), 3u);  // retry count 2: three tries
    // The interval doubles after each failed try: 1, 2, then 4. The wait of 4 follows the third
    // try and comes before the record is queued.
    EXPECT_EQ(cap->Count("Retry after interval :1:"), 1) << cap->Text();
    EXPECT_EQ(cap->Count("Retry after interval :2:"), 1);
    EXPECT_EQ(cap->Count("Retry after interval :4:"), 1);
    auto rec = *ctx.Queue->TryReceive();
    EXPECT_EQ(rec->Headers.GetKeyValue("Halvern-Plugin-Path"), "/agentError");
}

TEST_F(CronSchedulerTest, NoChangeEndsTheRetriesAndSuccessIsForceSent) {
    auto version = Make(kVersionScheduleName, "@every 24h");
    version.ScheduleTask.ExecuteOnReset = true;
    ctx.Messages->Schedules.push_back(version);
    // Status 204 with this code ends the retries after one try, although two more are allowed.
    adapter->replies = {{204, {{"Halvern-Plugin-Error-Code", "NoChangeInVersionData"}}}};
    // Only ExecuteOnReset is set, so the start-up run depends on the argument: none with false,
    // one with true.
    Scheduler().Schedule(false);  // not a reset: no start-up run
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(adapter->Runs(), 0u);
    Scheduler().Schedule(true);
    ASSERT_TRUE(
        testutil::WaitUntil([&] { return cap->Count("No change in Version Data") == 1; }, 10s));
    EXPECT_EQ(adapter->Runs(), 1u);
    EXPECT_EQ(ctx.Queue->Len(), 0u);

    adapter->replies.clear();
    adapter->status = 200;
    adapter->headers = {};
    adapter->body = "report";
    // Stops the tasks of the call before and makes a fresh start-up run, which now gets a body and
    // so succeeds at its first try.
    Scheduler().Schedule(true);
    ASSERT_TRUE(testutil::WaitUntil([&] { return ctx.Queue->Len() == 1; }, 10s));
    auto reply = *ctx.Queue->TryReceive();
    EXPECT_EQ(reply->Headers.GetKeyValue("Halvern-Plugin-Force-Send"), "true");
}

TEST_F(CronSchedulerTest, EmptyOrBadTextsMakeNoRuns) {
    auto empty = Make("empty", "");
    empty.ScheduleTask.ExecuteOnStartup = true;
    auto bad = Make(kAssetScheduleName, "every day");
    bad.ScheduleTask.ExecuteOnStartup = true;
    ctx.Messages->Schedules = {empty, bad};
    adapter->body = "x";
    Scheduler().Schedule(false);
    // The bad text still gets its start-up run; the empty one nothing.
    ASSERT_TRUE(testutil::WaitUntil([&] { return ctx.Queue->Len() == 1; }, 10s));
    ASSERT_TRUE(testutil::WaitUntil([&] { return board->Live() == 0; }, 5s));
    EXPECT_EQ(adapter->Runs(), 1u);
    EXPECT_EQ(cap->Count("schedule parse faileds"), 1);
    // One comes from each schedule: the empty text has it as the error in its message, the bad
    // text as the error code of its parse line.
    EXPECT_EQ(cap->Count("InvalidSchedule"), 2) << cap->Text();
}

}  // namespace
}  // namespace hostwarden::scheduler
