/*
 * Runs the job against a fake plugin adapter and checks both ends: the request the plugin gets and
 * the message left on the reply queue. The fixture supplies the configuration, a context hook, a
 * schedule and a log capture; a test adjusts these, calls Run or ExecutePlugin, then reads the
 * adapter's recorded runs or the queue. Jobs in one test share the factory and the queue, so a
 * path marked invalid by one firing affects the next.
 */
#include "hostwarden/scheduler/cronjob.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/message.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/transport.h"
#include "keelkit/exception/exception.h"
#include "keelkit/json/json.h"
#include "keelkit/plugin/protocol/stream.h"
#include "keelschema/resourceModel/agent/err/err.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/fakeadapter/fakeadapter.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/testutil/logcapture/logcapture.h"

namespace hostwarden::scheduler {
namespace {

namespace agent = keelschema::agent;

class CronJobTest : public ::testing::Test {
  protected:
    outboundtest::RestoreConfig restore;

    void SetUp() override {
        outboundtest::SetConfig([](conf::CoreConfig& core, conf::CoreStaticConfig&) {
            core.EndpointID = "EP-1";
            core.AgentServiceURL = "https://cloud.example/agent/v1";
            core.RegistrationToken = "token-1";
        });
        f.pluginAdapter = adapter;
        // Builds the context of a run. It refuses paths marked invalid in the shared values, which
        // is how one job's 404 reaches the next. An empty id yields "tx-1", "tx-2" and so on.
        // pluginTimeout is read at call time, so a test may change it after SetUp.
        host.NewExecutionContext =
            [this](const std::string& path,
                   const std::string& txID) -> keelkit::Result<model::PluginContext> {
            if (f.shared.InvalidPluginPaths.Contains(path)) {
                return {{}, keelkit::exception::New("InvalidSchedulePath", nullptr)};
            }
            model::PluginContext ctx;
            ctx.TransactionID = txID.empty() ? "tx-" + std::to_string(++made) : txID;
            ctx.Plugin.Name = "version";
            ctx.Plugin.Active = true;
            ctx.Plugin.PluginExecutionTimeoutInSeconds = pluginTimeout;
            ctx.Request.Path = "/version";
            return {ctx, nullptr};
        };
        schedule.Name = "Version Schedule";
        schedule.Path = "/version/version";
        schedule.TransactionID = "msg-7";
        ctx.Queue = std::make_shared<model::ResponseQueue>(model::kScheduleReplyQueueCapacity);
    }

    // Each job copies the host, context and schedule as they are at this call, so tests must set
    // them first. The copied context still points to the fixture's queue.
    CronJob Job() { return CronJob(f, host, ctx, schedule); }
    // Null once the queue is empty, so a further call proves that nothing else was sent.
    std::shared_ptr<model::IPCResponse> Queued() {
        auto r = ctx.Queue->TryReceive();
        return r ? *r : nullptr;
    }
    keelschema::err::Message RecordOf(model::IPCResponse& r) {
        keelschema::err::Message m;
        EXPECT_FALSE(keelkit::json::ReadString(&m, model::ReadBody(r)));
        return m;
    }

    emptyfactory::EmptyFactory f;
    std::shared_ptr<fakeadapter::FakeAdapter> adapter =
        std::make_shared<fakeadapter::FakeAdapter>();
    SchedulerHost host;
    model::ScheduleContext ctx;
    agent::ScheduleMessage schedule;
    std::int64_t pluginTimeout = 0;
    int made = 0;
    std::shared_ptr<testutil::LogCapture> cap = testutil::CaptureLog();
};

TEST_F(CronJobTest, RunSendsTheRequestHeadersAndQueuesA200) {
    int waits = 0, dones = 0;
    host.common.WaitForMe = [&] { ++waits; };
    host.common.ImDone = [&] { ++dones; };
    adapter->headers = {{"Halvern-Plugin-Broker-Path", "/version"}, {"PROCESSID", "4242"}};
    adapter->body = R"({"v":1})";
    Job().Run();
    Job().Run();
    ASSERT_EQ(adapter->runs.size(), 2u);
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(dones, 2);
    const auto& h = adapter->runs[0].Request.Headers;
    EXPECT_EQ(h.GetKeyValue("Initiated-By"), "CRON-SCHEDULER");
    // Schedule and plugin both leave the limit at 0 here, so it falls to the default; the header
    // and the context field checked below must agree.
    EXPECT_EQ(h.GetKeyValue("Plugin-Execution-Timeout"), "600");
    EXPECT_EQ(h.GetKeyValue("Halvern-Plugin-Message-Type"), "Execute");
    EXPECT_EQ(h.GetKeyValue("Content-Type"), "text/plain");
    EXPECT_EQ(h.GetKeyValue("Private-Endpoint"), "EP-1");
    EXPECT_EQ(h.GetKeyValue("X-Request-Id"), "tx-1");
    EXPECT_EQ(h.GetKeyValue("Halvern-Platform-Registration-Token"), "token-1");
    EXPECT_EQ(h.GetKeyValue("Halvern-Platform-Agent-Service-Url"),
              "https://cloud.example/agent/v1");
    EXPECT_FALSE(h.GetKeyValue("Halvern-Platform-Proxy-Setting").empty());
    EXPECT_EQ(adapter->runs[0].DefaultPluginExecutionTimeoutInSeconds, 600);
    EXPECT_EQ(adapter->bodies[0], "");
    // Each scheduled run has its own transaction id.
    EXPECT_EQ(adapter->runs[1].Request.Headers.GetKeyValue("X-Request-Id"), "tx-2");
    auto first = Queued();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Headers.GetKeyValue("X-Request-Id"), "tx-1");
    EXPECT_EQ(first->TransactionID, "tx-1");
    EXPECT_EQ(first->Headers.GetKeyValue("PROCESSID"), "4242");
    EXPECT_EQ(first->Headers.GetKeyValue("Halvern-Plugin-Path"), "/version/version");
    EXPECT_EQ(first->Headers.GetKeyValue("Halvern-Plugin-Broker-Path"), "/version");
    EXPECT_EQ(model::ReadBody(*first), R"({"v":1})");
    EXPECT_TRUE(Queued());
    EXPECT_FALSE(Queued());
    // The registration token never reaches the log.
    EXPECT_EQ(cap->Count("token-1"), 0) << cap->Text();
}

// Calls ExecutePlugin directly, so nothing is queued. 30 beats 10800 because the schedule comes
// first; a 0 there falls through to 10800, and two zeros to 600.
TEST_F(CronJobTest, TimeLimitComesFromTheScheduleThenThePluginThenTheDefault) {
    struct Case {
        std::int64_t scheduleTimeout, pluginTimeout;
        const char* want;
    } cases[] = {{0, 10800, "10800"}, {30, 10800, "30"}, {0, 0, "600"}};
    for (const auto& c : cases) {
        schedule.ScheduleTask.TimeoutInSeconds = c.scheduleTimeout;
        pluginTimeout = c.pluginTimeout;
        schedule.ScheduleTask.TaskInput = "input";
        (void)Job().ExecutePlugin();
        EXPECT_EQ(adapter->runs.back().Request.Headers.GetKeyValue("Plugin-Execution-Timeout"),
                  c.want);
        EXPECT_EQ(adapter->bodies.back(), "input");
    }
}

TEST_F(CronJobTest, AFailedReplyBecomesOneAgentErrorRecord) {
    adapter->status = 500;
    adapter->headers = {{"Halvern-Plugin-Error-Code", "DiskFull"}};
    adapter->body = "no space left";
    Job().Run();
    auto rec = Queued();
    ASSERT_TRUE(rec);
    EXPECT_FALSE(Queued());
    // The record travels as a message of its own with status 200; the plugin's 500 survives as its
    // SubType.
    EXPECT_EQ(rec->Status, 200);
    EXPECT_EQ(rec->Headers.GetKeyValue("Halvern-Plugin-Path"), "/agentError");
    EXPECT_EQ(rec->Headers.GetKeyValue("Halvern-Plugin-Broker-Path"), "/agentError");
    EXPECT_EQ(rec->Headers.GetKeyValue("Halvern-Plugin-Persist-Data"), "false");
    EXPECT_EQ(rec->Headers.GetKeyValue("Halvern-Plugin-Force-Send"), "true");
    EXPECT_EQ(rec->Headers.GetKeyValue("Halvern-Platform-Message"), "true");
    EXPECT_EQ(rec->Headers.GetKeyValue("Content-Type"), "text/json");
    // The fixture's context has no transaction id, and the "tx-1" made for the run is not put on
    // the record; the schedule's "msg-7" is inside the body instead.
    EXPECT_EQ(rec->Headers.GetKeyValue("X-Request-Id"), "");
    auto m = RecordOf(*rec);
    EXPECT_EQ(m.EndpointID, "EP-1");
    EXPECT_EQ(m.Source, "/version/version");
    EXPECT_EQ(m.Type, "Agent Plugin Failure");
    EXPECT_EQ(m.SubType, "500");
    EXPECT_EQ(m.ErrorCode, "DiskFull");
    EXPECT_EQ(m.ErrorTrace, "no space left");
    EXPECT_EQ(m.TransactionID, "msg-7");
    EXPECT_FALSE(f.shared.InvalidPluginPaths.Contains("/version/version"));
}

// The order of firings matters: the 204 leaves the queue empty, the 404 queues a record and then
// marks the path, and the third firing is refused by the context hook. That refusal brings no
// reply, so SubType is "Plugin-Failed" and the trace is the error's text. The adapter's runs stay
// at 2, one for the 204 and one for the 404.
TEST_F(CronJobTest, A204IsDroppedAnd404MarksThePathInvalid) {
    adapter->status = 204;
    Job().Run();
    EXPECT_FALSE(Queued());
    adapter->status = 404;
    Job().Run();
    auto rec = Queued();
    ASSERT_TRUE(rec);
    EXPECT_EQ(RecordOf(*rec).SubType, "404");
    EXPECT_TRUE(f.shared.InvalidPluginPaths.Contains("/version/version"));
    // Later firings fail before the plugin runs.
    Job().Run();
    rec = Queued();
    ASSERT_TRUE(rec);
    auto m = RecordOf(*rec);
    EXPECT_EQ(m.ErrorTrace, "InvalidSchedulePath");
    EXPECT_EQ(m.SubType, "Plugin-Failed");
    EXPECT_EQ(adapter->runs.size(), 2u);
}

// The error blocks the direct path of a 200, yet the reply survives because it has a body.
// ErrorTrace is therefore "partial", the plugin's output, and not "PluginTimedOut", which goes to
// the log.
TEST_F(CronJobTest, AnErrorWithA200StillGivesARecord) {
    adapter->err = keelkit::exception::New("PluginTimedOut", nullptr);
    adapter->body = "partial";
    Job().Run();
    auto rec = Queued();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Headers.GetKeyValue("Halvern-Plugin-Path"), "/agentError");
    EXPECT_EQ(RecordOf(*rec).ErrorTrace, "partial");
}

// The skip compares the schedule's name, so the value set here is schedule.Name and not its path.
TEST_F(CronJobTest, ScheduleOfThePackageBeingInstalledIsSkipped) {
    f.shared.CurrentPluginInstall.Set("Version Schedule");
    Job().Run();
    EXPECT_TRUE(adapter->runs.empty());
    EXPECT_FALSE(Queued());
    EXPECT_EQ(cap->Count("Bypassing plugin execution for Version Schedule"), 1);
}

TEST_F(CronJobTest, Credentials) {
    // The "plain-" marker makes decrypted text recognisable; the log check at the end relies on it
    // to notice such text from any of the runs. The input "bad" fails to decrypt.
    host.DecryptCredential = [](const std::string& c) -> keelkit::Result<std::string> {
        if (c == "bad") return {"", keelkit::exception::New("ErrDecrypt", nullptr)};
        return {"plain-" + c, nullptr};
    };
    schedule.ScheduleTask.Credentials = agent::Credentials{true, "", "", ""};
    (void)Job().ExecutePlugin();
    ASSERT_TRUE(adapter->runs.back().Credentials);
    EXPECT_TRUE(adapter->runs.back().Credentials->UseCurrentUser);
    EXPECT_EQ(adapter->runs.back().Credentials->Username, "");

    // Without a domain the set is incomplete: nothing is decrypted, and the run still goes ahead
    // with a record whose name is empty.
    schedule.ScheduleTask.Credentials = agent::Credentials{false, "u", "", "p"};
    (void)Job().ExecutePlugin();
    ASSERT_TRUE(adapter->runs.back().Credentials);
    EXPECT_EQ(adapter->runs.back().Credentials->Username, "");

    schedule.ScheduleTask.Credentials = agent::Credentials{false, "u", "d", "p"};
    (void)Job().ExecutePlugin();
    EXPECT_EQ(adapter->runs.back().Credentials->Username, "plain-u");
    EXPECT_EQ(adapter->runs.back().Credentials->Password, "plain-p");

    // One failing part is enough: name and domain decrypt, the password does not, and the adapter
    // is not reached, so the number of runs stays the same. This case goes through Run because
    // HandleResponse is what queues the record.
    schedule.ScheduleTask.Credentials = agent::Credentials{false, "u", "d", "bad"};
    const auto before = adapter->runs.size();
    Job().Run();
    EXPECT_EQ(adapter->runs.size(), before);
    auto rec = Queued();
    ASSERT_TRUE(rec);
    auto m = RecordOf(*rec);
    EXPECT_EQ(m.Type, "Run-As-Script-Failure");
    EXPECT_EQ(m.ErrorTrace.rfind("ErrUserImpersonation", 0), 0u) << m.ErrorTrace;
    EXPECT_EQ(cap->Count("plain-"), 0) << cap->Text();
}

}  // namespace
}  // namespace hostwarden::scheduler
