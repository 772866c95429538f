// A plugin run from the configuration to the reply, with the agent's own
// parts wired as the composition root wires them: the name service files the
// configured plugins, a context is built for a request path, the adapter
// factory hands out a one-shot adapter whose runner checks the signature with
// a fake `codesign` (under the root prefix) and runs the real plugin script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/decipher.h"
#include "hostwarden/naming/naming.h"
#include "hostwarden/pluginmanager/pluginmanager.h"
#include "hostwarden/pluginmgmt/pluginmgmt.h"
#include "hostwarden/validatePlugin/validatePlugin.h"
#include "keelkit/utils/utils.h"
#include "tests/support/fakeplugin/fakeplugin.h"
#include "tests/support/pluginfactory/pluginfactory.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden {
namespace {

using namespace std::chrono_literals;

class Errors : public model::AgentErrorService {
  public:
    keelkit::Error HandleError(const keelschema::err::Message& record, const std::string&,
                               const std::string&, model::Transaction&) override {
        std::lock_guard lock(m);
        types.push_back(record.Type);
        return nullptr;
    }
    std::vector<std::string> Types() {
        std::lock_guard lock(m);
        return types;
    }

  private:
    std::mutex m;
    std::vector<std::string> types;
};

// The factory of the test: the name service of the configuration, the
// adapters of the plugin factory.
class WiredFactory : public pluginfactory::PluginsFactory {
  public:
    model::Result<std::shared_ptr<model::NameService>> GetNameService(model::Factory&) override {
        return {names, nullptr};
    }
    std::shared_ptr<model::NameService> names;
};

class PluginsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        validatePlugin::ResetValidationState();
        root.UseAsRoot();
        fakeplugin::WriteCodesign(root);
        agentExe = root.WriteFile("/opt/Velmora/hostwarden/hostwarden", "agent", 0755);
        fakeplugin::SignAs(agentExe, "TEAM1");
        model::SvrPipeName.Set(root.Abs("/tmp/decipher-service-channel"));

        plugin = fakeplugin::WritePlugin(
            root, "/opt/Velmora/plugin/echo/sonar-echo-probe",
            "printf 'from the plugin\\n' >&2\n" +
                fakeplugin::Reply(200, "{\"report\":1}", {"Halvern-Plugin-Broker-Path: /agent/x"}));
        fakeplugin::SignAs(plugin, "TEAM1");
        configure(false, false);

        naming::Layout layout{root.Abs("/opt/Velmora/hostwarden"), root.Abs("/opt/Velmora")};
        f.names = std::make_shared<naming::NameServiceImpl>(layout);
        ASSERT_FALSE(f.names->RegisterPlugins());

        validatePlugin::ValidatorHost vhost;
        vhost.AgentExecutable = agentExe;
        vhost.AgentErrors = [this] { return errors; };
        pluginmanager::PluginsHost host;
        host.MakeValidator = [vhost](const std::string& path) {
            return validatePlugin::GetValidationService(path, vhost);
        };
        host.NewContext = pluginmgmt::NewPluginExecutionContext;
        host.PluginFolder = layout.AgentRoot + "/plugin";
        plugins = std::make_unique<pluginmanager::FactoryImpl>(host);
        f.plugins = plugins.get();
    }
    void TearDown() override {
        configure(false, false);
        validatePlugin::ResetValidationState();
    }

    void configure(bool validate, bool block) {
        auto parts = conf::Get()->Snapshot();
        auto st = std::make_shared<conf::CoreStaticConfig>(conf::NewCoreStaticConfig());
        st->ValidatePlugin = validate;
        st->BlockPluginOnValidationFailure = block;
        auto p = std::make_shared<conf::AgentPluginConfig>(conf::NewAgentPluginConfig());
        // Relative to the agent's folder, as installed.
        p->PluginsLocation = {
            {"echo", {"../plugin/echo/sonar-echo-probe", "External", true, 30, 0}}};
        parts.Static = st;
        parts.Plugin = p;
        conf::Get()->Store(parts);
    }

    // One run of the plugin that serves `path`, as a schedule would run it.
    keelkit::Result<model::IPCResponse> runPath(const std::string& path) {
        auto ctx = pluginmgmt::NewPluginExecutionContext(path, f, "");
        if (ctx.err) return {{}, ctx.err};
        ctx.value.DefaultPluginExecutionTimeoutInSeconds =
            ctx.value.Plugin.PluginExecutionTimeoutInSeconds;
        auto adapter = f.GetPluginAdapter(ctx.value.Plugin, f);
        if (adapter.err) return {{}, adapter.err};
        return adapter.value->Do(ctx.value);
    }

    testutil::TempRoot root;
    std::string agentExe, plugin;
    std::shared_ptr<Errors> errors = std::make_shared<Errors>();
    std::unique_ptr<pluginmanager::FactoryImpl> plugins;
    WiredFactory f;
    // The agent runs in its own folder; relative plugin paths start there.
    struct Cwd {
        Cwd() { (void)!::getcwd(old, sizeof old); }
        ~Cwd() { (void)!::chdir(old); }
        char old[4096] = {};
    } cwd;
};

TEST_F(PluginsE2E, ConfiguredPluginAnswersItsPathWithItsSignatureChecked) {
    ASSERT_EQ(::chdir(root.Abs("/opt/Velmora/hostwarden").c_str()), 0);
    configure(true, true);
    auto cap = testutil::CaptureLog();
    for (int run = 0; run < 2; ++run) {
        auto reply = runPath("/echo/report");
        ASSERT_FALSE(reply.err) << reply.err.Text();
        EXPECT_EQ(reply.value.Status, 200);
        EXPECT_EQ(reply.value.Headers.GetKeyValue("Halvern-Plugin-Broker-Path"), "/agent/x");
        EXPECT_EQ(reply.value.Headers.GetKeyValue("Content-MD5"),
                  keelkit::utils::GetChecksum("{\"report\":1}"));
        EXPECT_EQ(reply.value.TransactionID.size(), 36u);
    }
    auto rec = fakeplugin::ReadRecord(plugin);
    EXPECT_EQ(rec.args, (std::vector<std::string>{
                            root.Abs("/opt/Velmora/plugin/echo/echo_agent_plugin_cfg.json"),
                            root.Abs("/opt/Velmora/log/echo_agent_plugin.log"),
                            root.Abs("/tmp/decipher-service-channel")}));
    EXPECT_NE(rec.input.find("POST /report HTTP/1.1"), std::string::npos);
    // The signature was checked once (plugin and agent), then the pinned checksum.
    EXPECT_EQ(root.ToolCalls("/usr/bin/codesign").size(), 2u);
    EXPECT_TRUE(errors->Types().empty());
    EXPECT_TRUE(testutil::WaitUntil([&] { return cap->Count("\nfrom the plugin\n") == 2; }, 5s));
}

TEST_F(PluginsE2E, ReplacedPluginIsBlockedAndAPluginSignedByAnotherTeamIsReported) {
    ASSERT_EQ(::chdir(root.Abs("/opt/Velmora/hostwarden").c_str()), 0);
    configure(true, true);
    ASSERT_FALSE(runPath("/echo/report").err);
    // The installer (or anybody) replaces the file: no longer what was pinned.
    fakeplugin::WritePlugin(root, "/opt/Velmora/plugin/echo/sonar-echo-probe",
                            fakeplugin::Reply(200, "other"));
    EXPECT_EQ(runPath("/echo/report").err.Text(), "Not able to Validate Plugin echo");
    EXPECT_TRUE(errors->Types().empty());

    validatePlugin::ResetValidationState();
    fakeplugin::SignAs(plugin, "TEAM2");
    EXPECT_EQ(runPath("/echo/report").err.Text(), "Not able to Validate Plugin echo");
    EXPECT_EQ(errors->Types(), (std::vector<std::string>{"Plugin-Validation-Error"}));

    configure(true, false);  // reported, not blocked
    EXPECT_FALSE(runPath("/echo/report").err);
}

TEST_F(PluginsE2E, PathsThatNoPluginServesOrThatWereMarkedAreRefused) {
    ASSERT_EQ(::chdir(root.Abs("/opt/Velmora/hostwarden").c_str()), 0);
    EXPECT_EQ(runPath("/nobody/report").err.Text(), "PluginNotAvailableForPath");
    EXPECT_TRUE(runPath("/heartbeat").err.HasCode("PluginAdapterNotFound"));
    pluginmgmt::SetInvalidPath(f, "/echo/gone");
    EXPECT_EQ(runPath("/echo/gone").err.Text(), "InvalidSchedulePath");
    EXPECT_FALSE(runPath("/echo/report").err);
}

}  // namespace
}  // namespace hostwarden
