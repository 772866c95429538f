// Scheduled and periodic runs of a real plugin: the recording test plugin
// started by the real plugin manager through the real execution context, its
// replies turned into messages by the cron job and, for periodic runs, sent to
// a webhook on the test cloud through the real outbound road.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/decipher.h"
#include "hostwarden/model/message.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/naming/naming.h"
#include "hostwarden/pluginmanager/pluginmanager.h"
#include "hostwarden/pluginmgmt/pluginmgmt.h"
#include "hostwarden/scheduler/cronjob.h"
#include "hostwarden/scheduler/periodic.h"
#include "keelkit/encoding/base64/base64.h"
#include "keelkit/json/json.h"
#include "keelschema/resourceModel/agent/err/err.h"
#include "tests/support/fakeplugin/fakeplugin.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/outboundroad/outboundroad.h"
#include "tests/support/pluginfactory/pluginfactory.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden {
namespace {

using namespace std::chrono_literals;
namespace agent = keelschema::agent;

// The factory of the test: the name service of the configuration, the
// adapters of the plugin factory.
class WiredFactory : public pluginfactory::PluginsFactory {
  public:
    // The factory argument is ignored. Until WritePlugin has filled names, this returns a null
    // service together with a null error.
    model::Result<std::shared_ptr<model::NameService>> GetNameService(model::Factory&) override {
        return {names, nullptr};
    }
    // Set by WritePlugin, so a test has to install its plugin before it starts a run.
    std::shared_ptr<model::NameService> names;
};

// Fixture that wires one plugin called "echo" through the real manager, name service and execution
// context. SetUp prepares configuration and wiring; the plugin script itself comes later, from
// WritePlugin, because its reply differs from test to test.
class PluginRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        root.UseAsRoot();
        model::SvrPipeName.Set(root.Abs("/tmp/decipher-service-channel"));
        outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
            core.AgentServiceURL = cloud.HttpURL() + "/agent/v1";
            core.EndpointID = "ep-1";
            core.OtherFileLocation.OfflineMessageDBName = root.Abs("/agent_db.db");
            st.ValidatePlugin = false;
        });
        // The relative path is resolved from /opt/Velmora/hostwarden, so
        // "../plugin/echo/sonar-echo-probe" lands on the script that WritePlugin puts under
        // /opt/Velmora/plugin/echo. The 45 comes back in the cron test as
        // "Plugin-Execution-Timeout: 45".
        outboundtest::SetPluginConfig([](conf::AgentPluginConfig& p) {
            // Relative to the agent's folder, as installed; a 45 s time limit.
            p.PluginsLocation = {
                {"echo", {"../plugin/echo/sonar-echo-probe", "External", true, 45, 0}}};
        });
        root.MakeDir("/opt/Velmora/hostwarden");
        pluginmanager::PluginsHost plugins;
        plugins.NewContext = pluginmgmt::NewPluginExecutionContext;
        plugins.PluginFolder = layout.AgentRoot + "/plugin";
        // The fixture owns the plugin factory and f holds a raw pointer to it. Since pluginFactory
        // is declared before f, it outlives f.
        pluginFactory = std::make_unique<pluginmanager::FactoryImpl>(plugins);
        f.plugins = pluginFactory.get();
        // Captures the fixture, because the execution context needs f and with it the name service
        // that is set later.
        host.NewExecutionContext = [this](const std::string& path, const std::string& tx) {
            return pluginmgmt::NewPluginExecutionContext(path, f, tx);
        };
        ctx.Queue = std::make_shared<model::ResponseQueue>(model::kScheduleReplyQueueCapacity);
        schedule.Name = "Echo Schedule";
        schedule.Path = "/echo/report";
        schedule.TransactionID = "msg-1";
        // Must follow MakeDir, as the folder has to exist. The Cwd member has already stored the
        // earlier working directory by now.
        ASSERT_EQ(::chdir(root.Abs("/opt/Velmora/hostwarden").c_str()), 0);
    }

    // Installs the plugin and files it with the name service.
    std::string WritePlugin(const std::string& body) {
        auto path =
            fakeplugin::WritePlugin(root, "/opt/Velmora/plugin/echo/sonar-echo-probe", body);
        // Built after the script is on disk, so that registration can find it. A returned error
        // converts to true, hence EXPECT_FALSE for success.
        f.names = std::make_shared<naming::NameServiceImpl>(layout);
        EXPECT_FALSE(f.names->RegisterPlugins());
        return path;
    }
    // Takes one message off the queue, or gives null when there is none, so a second call can show
    // that nothing else was queued.
    std::shared_ptr<model::IPCResponse> Queued() {
        auto r = ctx.Queue->TryReceive();
        return r ? *r : nullptr;
    }

    // Members are destroyed in reverse order, so this first one goes last, after the cloud, the
    // factories and the temporary root.
    outboundtest::RestoreConfig restore;
    // Member initialisation comes before SetUp, so the scale is in the environment before the
    // plugin manager is built.
    testutil::ScopedEnv scale{"VELMORA_TIME_SCALE", "100"};
    testutil::TempRoot root;
    testcloud::Cloud cloud;
    naming::Layout layout{root.Abs("/opt/Velmora/hostwarden"), root.Abs("/opt/Velmora")};
    std::unique_ptr<pluginmanager::FactoryImpl> pluginFactory;
    WiredFactory f;
    scheduler::SchedulerHost host;
    model::ScheduleContext ctx;
    agent::ScheduleMessage schedule;
    // The agent runs in its own folder; relative plugin paths start there.
    struct Cwd {
        // Declared last in the fixture, Cwd is destroyed first and leaves the temporary root
        // before that is destroyed. The "!" is there because a plain void cast does not silence
        // GCC's unused-result warning.
        Cwd() { (void)!::getcwd(old, sizeof old); }
        ~Cwd() { (void)!::chdir(old); }
        char old[4096] = {};
    } cwd;
};

TEST_F(PluginRuns, CronRunSendsItsHeadersAndAFailedReplyBecomesOneAgentErrorRecord) {
    const auto plugin = WritePlugin(
        fakeplugin::Reply(500, "disk is full", {"Halvern-Plugin-Error-Code: DiskFull"}));
    schedule.ScheduleTask.TaskInput = "the task input";
    scheduler::CronJob(f, host, ctx, schedule).Run();

    // The request the plugin read on its standard input.
    const std::string input = fakeplugin::ReadRecord(plugin).input;
    // The schedule path "/echo/report" is split: "echo" selects the plugin, and the plugin itself
    // sees "/report".
    EXPECT_NE(input.find("POST /report HTTP/1.1"), std::string::npos) << input;
    for (const char* header :
         {"Initiated-By: CRON-SCHEDULER", "Plugin-Execution-Timeout: 45",
          "Halvern-Plugin-Message-Type: Execute", "Private-Endpoint: ep-1",
          "User-Agent: Hostwarden", "Halvern-Platform-Agent-Service-Url: http://127.0.0.1:"}) {
        EXPECT_NE(input.find(header), std::string::npos) << header << "\n" << input;
    }
    // The blank line ends the header block, so this also proves that the task input is the start
    // of the body.
    EXPECT_NE(input.find("\r\n\r\nthe task input"), std::string::npos) << input;

    // One agent error record in the reply's place, nothing else.
    auto record = Queued();
    ASSERT_TRUE(record);
    EXPECT_FALSE(Queued());
    // The record is a successful message of its own. The plugin's status 500 survives as the text
    // in SubType.
    EXPECT_EQ(record->Status, 200);
    EXPECT_EQ(record->Headers.GetKeyValue("Halvern-Plugin-Path"), "/agentError");
    EXPECT_EQ(record->Headers.GetKeyValue("Halvern-Plugin-Broker-Path"), "/agentError");
    EXPECT_EQ(record->Headers.GetKeyValue("Halvern-Plugin-Force-Send"), "true");
    EXPECT_EQ(record->Headers.GetKeyValue("Halvern-Plugin-Persist-Data"), "false");
    EXPECT_EQ(record->Headers.GetKeyValue("Content-Type"), "text/json");
    keelschema::err::Message m;
    ASSERT_FALSE(keelkit::json::ReadString(&m, model::ReadBody(*record)));
    EXPECT_EQ(m.EndpointID, "ep-1");
    EXPECT_EQ(m.Source, "/echo/report");
    EXPECT_EQ(m.Type, "Agent Plugin Failure");
    EXPECT_EQ(m.SubType, "500");
    EXPECT_EQ(m.ErrorCode, "DiskFull");
    EXPECT_EQ(m.ErrorTrace, "disk is full");
    EXPECT_EQ(m.TransactionID, "msg-1");
}

TEST_F(PluginRuns, PeriodicRunEndsWhenItsWebhookAnswers404) {
    const std::string hook = cloud.HttpURL() + "/hooks/h1";
    // The first post gets 200 and later ones get 404, which gives one good period before the one
    // that must end the schedule.
    cloud.On("POST", "/hooks/h1").ReplyOnce(testcloud::Reply(200)).Reply(404, "gone");
    WritePlugin(fakeplugin::Reply(200, R"({"rows":1})", {"Content-Webhook: " + hook}));
    outboundroad::Wire();
    auto road = outboundroad::Service();

    const agent::WebhookScheduleTask task{"RTS", "", hook, 3600, ""};
    auto taskJSON = keelkit::json::Marshal(task);
    ASSERT_FALSE(taskJSON.err);
    // The webhook task travels as Base64 over its JSON text inside TaskInput.
    schedule.ScheduleTask.TaskInput = keelkit::base64::Encode(taskJSON.value);
    schedule.ScheduleTask.Schedule = "@every 1s";
    // Each period: run the plugin as a scheduled run does, send its reply.
    auto work = [&](const agent::ScheduleMessage& msg, const std::string& tx) -> keelkit::Error {
        // A fresh context for each period, carrying that period's transaction id. It gets no
        // queue, because ExecutePlugin hands the reply back directly.
        model::ScheduleContext own;
        own.TransactionID = tx;
        auto [reply, err] = scheduler::CronJob(f, host, own, msg).ExecutePlugin();
        if (err) return err;
        if (!reply) return keelkit::Errorf("no reply");
        // The result of the send becomes the result of the period, which is how the 404 gets back
        // to the handler.
        return road->SendMessage(*reply).err;
    };
    // Declared after work and road, which the callback uses by reference, so the handler is
    // destroyed before them.
    scheduler::PeriodicHandler periodic(2);
    ASSERT_TRUE(periodic.IsEligible(schedule, "tx-p"));
    ASSERT_FALSE(periodic.Handle(schedule, "tx-p", work));
    // Handle has already returned while the periods go on, so the end of the schedule has to be
    // polled for.
    EXPECT_TRUE(testutil::WaitUntil([&] { return periodic.Runs() == 0; }, 5s));
    // Two periods ran (200, then 404), and no third one follows.
    std::this_thread::sleep_for(100ms);
    auto posts = cloud.RequestsTo("POST", "/hooks/h1");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].Body, R"({"rows":1})");
    // The plugin's request carries this header, as the cron test shows, but it must not leak into
    // the webhook post.
    EXPECT_EQ(posts[1].Header("Initiated-By"), "");
    outboundroad::Unwire();
}

}  // namespace
}  // namespace hostwarden
