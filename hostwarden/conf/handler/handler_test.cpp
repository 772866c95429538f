/*
 * Drives configuration messages through the handler factory against real files under a temporary
 * root, and checks the files, the loaded configuration and the log. The updater and the
 * configuration loader are the real ones, while the transport, name service and plugin adapter are
 * fakes that record calls or give fixed answers. The fixture writes the files, loads them and
 * wires the fakes; Handle then sends one message through a newly built handler. Py reads the
 * result with Python's parser, so the check does not depend on the code that wrote the file.
 */
#include "hostwarden/conf/handler/handler.h"

#include <gtest/gtest.h>

#include <mutex>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/plugins.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::conf::handler {
namespace {

// Only ResetConfiguration has an effect here; the request methods return empty results so that the
// class can be instantiated.
class CountingTransport : public model::Communication {
  public:
    keelkit::Result<model::HTTPResponse> CreateAndExecuteRequest(
        const std::string&, const std::string&, const std::string&, const std::string&,
        const keelkit::protocol::Headers&) override {
        return {};
    }
    void ResetConfiguration() override { ++resets; }
    keelkit::Result<model::HTTPResponse> Send(model::IPCResponse&) override { return {}; }
    keelkit::Error SendError(const std::string&, const keelkit::http::Request*,
                             const keelkit::Error&) override {
        return nullptr;
    }
    int resets = 0;
};

// Plugins by path prefix.
class Names : public model::NameService {
  public:
    void AddPlugin(const std::string& name, const model::Plugin& plugin) override {
        plugins[name] = plugin;
    }
    // Calling rfind with position 0 tests for a prefix: "/version/config" matches "/version" and
    // leaves "/config", while "/watch" leaves an empty rest. The first match in name order wins,
    // not the longest, so plugins added here should not have overlapping paths. An unmatched path
    // gives a match without a plugin.
    model::PluginMatch GetPlugin(const std::string& path) override {
        for (const auto& [name, p] : plugins) {
            if (path.rfind(p.Path, 0) == 0) return {p, path.substr(p.Path.size())};
        }
        return {};
    }
    keelkit::Error RegisterPlugins() override { return nullptr; }
    std::map<std::string, model::Plugin> plugins;
};

class RecordingAdapter : public model::PluginAdapter {
  public:
    keelkit::Error Destroy(std::optional<bool>) override { return nullptr; }
    keelkit::Result<model::IPCResponse> Do(model::PluginContext&) override { return {}; }
    keelkit::Error Init() override { return nullptr; }
    std::string PluginName() override { return "fake"; }
    // Records the call before it returns refuse, so a refused refresh is counted too. A null
    // refuse, the default, means the refresh is accepted.
    keelkit::Error UpdateConfig(
        model::PluginContext& ctx, const keelschema::agent::MailboxMessage& message,
        const std::vector<keelkit::config::UpdatedConfig>& changes) override {
        ++calls;
        lastPlugin = ctx.Plugin.Name;
        lastType = message.Type;
        lastChanges = changes;
        return refuse;
    }
    int calls = 0;
    std::string lastPlugin, lastType;
    std::vector<keelkit::config::UpdatedConfig> lastChanges;
    keelkit::Error refuse;
};

// The adapter the Factory hands out, or none (an error) when unset.
class PluginFactory : public emptyfactory::EmptyFactory {
  public:
    // Returns the same adapter whatever plugin is asked for, so tests tell plugins apart by the
    // name the adapter recorded.
    model::Result<std::shared_ptr<model::PluginAdapter>> GetPluginAdapter(
        model::Plugin plugin, model::Factory&) override {
        if (!pluginAdapter)
            return {nullptr, keelkit::Errorf("PluginAdapterNotFound: %s", plugin.Name)};
        return {pluginAdapter, nullptr};
    }
};

// GoogleTest builds a new fixture for each test, so files, counters and recorded calls do not
// carry over between tests. Cases looped inside one test do share them.
class ConfigHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The root has to be in force before the files are written and the configuration is loaded
        // from it.
        root.UseAsRoot();
        secrets = root.WriteSecrets();
        corePath =
            root.WriteFile("/opt/Velmora/config/hostwarden_cfg.json",
                           R"({"EndpointID": "ep-1", "AgentInstallationMode": "old"})", 0600);
        staticPath = root.WriteFile("/opt/Velmora/config/hostwarden_static_cfg.json",
                                    R"({"RemoveOldFileTimeHR": 720})");
        pluginPath = root.WriteFile("/opt/Velmora/config/platform_agent_plugin_cfg.json",
                                    R"({"PluginRestartRetries": 3})");
        oneShotPath = root.WriteFile("/opt/Velmora/plugin/version/version_agent_plugin_cfg.json",
                                     R"({"keep": 1, "nested": {"a": 1}})");
        longPath = root.WriteFile("/opt/Velmora/plugin/watch/watch_agent_plugin_cfg.json",
                                  R"({"old": true, "other": 2})");
        // This first load is required because the handler reads the names of the static and plugin
        // files from the loaded core configuration.
        ASSERT_FALSE(conf::Initialize(corePath, "tx-load").err);
        // Supplies the core path that the handler both writes to and reloads from.
        factory.serviceInit =
            std::make_shared<cloudcomm::PathInit>(corePath, root.Abs("/opt/Velmora"));
        // The two plugins differ in type, which decides the write mode: this one has its file
        // merged, the "watch" plugin below has its file replaced.
        names->AddPlugin("version", {"version", "/version", model::PluginTypeExternal, true, "",
                                     oneShotPath, "", 0});
        names->AddPlugin(
            "watch", {"watch", "/watch", model::PluginTypeLongRunning, true, "", longPath, "", 0});
        factory.nameService = names;
        factory.pluginAdapter = adapter;
    }

    // Sends one message and returns the handler's error, null on success. The transaction id is
    // not empty, so the plugin context keeps it instead of making a new one.
    keelkit::Error Handle(const std::string& path, const std::string& change) {
        keelschema::agent::MailboxMessage m;
        m.Name = "ConfigMsg";
        m.Type = "CONFIGURATION";
        m.Path = path;
        m.Message = change;
        model::Transaction tx{"tx-cfg"};
        // The handler factory is a temporary that dies with this statement. The handler stays
        // usable because it refers to the fixture's factory, not to the temporary. The null second
        // entry selects PluginContextFromNames.
        auto h =
            ConfigHandlerFactoryImpl(factory, {[this] { return transport; }, nullptr}).GetHandler();
        EXPECT_FALSE(h.err);
        return h.value->HandleMessage(m, tx);
    }

    // The value at a key path of a JSON file, as python's json module reads it.
    std::string Py(const std::string& file, const std::string& expr) {
        // The expression is evaluated with the parsed file as d. The output is in json.dumps form
        // plus the newline from print, so expected texts need double quotes, a space after each
        // comma and a closing newline.
        return testutil::RunPython(
            "import json,sys\nd=json.load(open(sys.argv[1]))\nprint(json.dumps(" + expr + "))",
            {file});
    }

    testutil::TempRoot root;
    keelkit::platform::Secrets secrets;
    std::string corePath, staticPath, pluginPath, oneShotPath, longPath;
    PluginFactory factory;
    // The factory holds the same pointers, so what a test sets on these objects is seen by the
    // handler and what they record is seen by the test.
    std::shared_ptr<Names> names = std::make_shared<Names>();
    std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
    std::shared_ptr<CountingTransport> transport = std::make_shared<CountingTransport>();
};

TEST_F(ConfigHandlerTest, EachAgentFileIsMergedAndTheConfigurationReloaded) {
    struct Case {
        std::string name, path, change, file, expr, want;
        // A function rather than a value, because the configuration must be fetched after the
        // message has been handled.
        std::function<bool()> reloaded;
        int resets;
    };
    // The cases run in order on the same files, so later ones see earlier changes. The first also
    // expects EndpointID to keep "ep-1", which shows that the core file is merged and not
    // replaced. Only the proxy case expects a transport reset.
    const std::vector<Case> cases = {
        {"core", "CORE", R"({"AgentInstallationMode": "new"})", corePath,
         "[d['AgentInstallationMode'], d['EndpointID']]", "[\"new\", \"ep-1\"]\n",
         [] { return conf::Get()->CoreConfig()->AgentInstallationMode == "new"; }, 0},
        {"core proxy in lower case with blanks", "  core_proxy ",
         R"({"ProxySetting": {"IP": "10.0.0.9", "Port": 3128}})", corePath,
         "[d['ProxySetting']['IP'], d['ProxySetting']['Port']]", "[\"10.0.0.9\", 3128]\n",
         [] { return conf::Get()->CoreConfig()->ProxySetting.IP == "10.0.0.9"; }, 1},
        {"static", "core_static", R"({"RemoveOldFileTimeHR": 48})", staticPath,
         "d['RemoveOldFileTimeHR']", "48\n",
         [] { return conf::Get()->CoreStaticConfig()->RemoveOldFileTimeHR == 48; }, 0},
        {"plugin record", "AGENT_PLUGIN", R"({"PluginRestartRetries": 9})", pluginPath,
         "d['PluginRestartRetries']", "9\n",
         [] { return conf::Get()->AgentPluginConfig()->PluginRestartRetries == 9; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The transport is shared by the cases, so without this the proxy case's reset would be
        // counted in those after it.
        transport->resets = 0;
        EXPECT_FALSE(Handle(c.path, c.change));
        EXPECT_EQ(Py(c.file, c.expr), c.want);
        EXPECT_TRUE(c.reloaded());
        EXPECT_EQ(transport->resets, c.resets);
    }
    // Changes to the agent's own files must not reach a plugin adapter.
    EXPECT_EQ(adapter->calls, 0);
}

// The key "keep" is absent from the change and survives, which shows the merge. Two inner values
// are sent, a going from 1 to 5 and b being new, yet one change is reported, under the top-level
// key "nested".
TEST_F(ConfigHandlerTest, AOneShotPluginsFileIsMergedAndItsAdapterGetsTheChanges) {
    EXPECT_FALSE(Handle("/version/config", R"({"nested": {"a": 5, "b": 2}})"));
    EXPECT_EQ(Py(oneShotPath, "d"), "{\"keep\": 1, \"nested\": {\"a\": 5, \"b\": 2}}\n");
    ASSERT_EQ(adapter->calls, 1);
    EXPECT_EQ(adapter->lastPlugin, "version");
    EXPECT_EQ(adapter->lastType, "CONFIGURATION");
    ASSERT_EQ(adapter->lastChanges.size(), 1u);
    EXPECT_EQ(adapter->lastChanges[0].Key, "nested");
}

// The earlier keys "old" and "other" must be gone, since the message is the whole new content.
// Without a merge the updater reports no changed keys, so the adapter gets an empty list.
TEST_F(ConfigHandlerTest, ALongRunningPluginsFileIsReplacedWholeAndItsRefreshHasNoChanges) {
    EXPECT_FALSE(Handle("/watch/x", R"({"fresh": [1, 2]})"));
    EXPECT_EQ(Py(longPath, "d"), "{\"fresh\": [1, 2]}\n");
    ASSERT_EQ(adapter->calls, 1);
    EXPECT_EQ(adapter->lastPlugin, "watch");
    EXPECT_TRUE(adapter->lastChanges.empty());
}

// Neither failure is returned, so the error log is the only sign of it. Each case writes its own
// name as the value of "v", so the file shows that this very message was stored and not the one
// before it.
TEST_F(ConfigHandlerTest, APluginWithoutAdapterOrThatRefusesKeepsItsUpdatedFile) {
    struct Case {
        std::string name;
        bool withAdapter;
    };
    for (const Case& c : {Case{"no adapter", false}, Case{"refused refresh", true}}) {
        SCOPED_TRACE(c.name);
        // A new capture for each case lets the count below be exactly one: a missing adapter
        // returns before the refresh is tried, so the two log calls never both run.
        auto cap = testutil::CaptureLog();
        // Set in both cases, but it only matters when the factory hands out the adapter.
        adapter->refuse = keelkit::exception::New("ErrPluginNotReachable");
        factory.pluginAdapter = c.withAdapter ? adapter : nullptr;
        EXPECT_FALSE(Handle("/watch", R"({"v": ")" + c.name + R"("})"));
        EXPECT_EQ(Py(longPath, "d['v']"), "\"" + c.name + "\"\n");
        EXPECT_EQ(cap->Count("PluginError"), 1) << cap->Text();
    }
}

// The cases stop at different depths: the first two in HandleMessage, the third at the plugin
// lookup, and the last two in the update itself.
TEST_F(ConfigHandlerTest, RefusedMessagesChangeNoFile) {
    struct Case {
        std::string name, path, change, wantError;
    };
    // The expected text of the first case ends in three blanks: one from the format and two from
    // the path, which is quoted untrimmed.
    const Case cases[] = {
        {"empty path", "  ", "{}", "Invalid path :   "},
        {"the installer's path as the cloud spells it", "INSTALLATIOMANAGER", "{}",
         "Not implemented : INSTALLATIOMANAGER"},
        {"the correct spelling is a plugin path, owned by none", "INSTALLATIONMANAGER", "{}",
         "PluginNotAvailableForPath"},
        {"an object turned into a scalar", "CORE", R"({"ProxySetting": 5})",
         "TypeMismatch: ProxySetting"},
        {"a change that is no JSON object", "CORE_STATIC", "[1, 2]", "JSON"},
    };
    // The raw text is compared, not the parsed values, so even a rewrite that only changed the
    // layout would be noticed.
    const std::string before = root.ReadFile("/opt/Velmora/config/hostwarden_cfg.json");
    const std::string staticBefore =
        root.ReadFile("/opt/Velmora/config/hostwarden_static_cfg.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto err = Handle(c.path, c.change);
        ASSERT_TRUE(err);
        // A substring is enough, so "JSON" matches without fixing the full wording of the parser's
        // error.
        EXPECT_NE(err.Text().find(c.wantError), std::string::npos) << err.Text();
        EXPECT_EQ(root.ReadFile("/opt/Velmora/config/hostwarden_cfg.json"), before);
        EXPECT_EQ(root.ReadFile("/opt/Velmora/config/hostwarden_static_cfg.json"), staticBefore);
    }
    EXPECT_EQ(adapter->calls, 0);
    EXPECT_EQ(transport->resets, 0);
}

// Both the sealed and the plain form of each credential are looked for, because the message
// carries the sealed text while the reload yields the plain one.
TEST_F(ConfigHandlerTest, TheLoggedChangeListMasksSecretValues) {
    auto cap = testutil::CaptureLog();
    const std::string sealedUser = conf::EncryptProxyCredentials("tx", "proxy-user-name");
    const std::string sealedPass = conf::EncryptProxyCredentials("tx", "proxy-pass-word");
    // An empty string is found in every text, so an empty sealed value would make the search below
    // fail for the wrong reason.
    ASSERT_FALSE(sealedUser.empty());
    EXPECT_FALSE(Handle("CORE_PROXY", R"({"ProxySetting": {"IP": "10.1.1.1", "UserName": ")" +
                                          sealedUser + R"(", "Password": ")" + sealedPass +
                                          R"("}})"));
    // Shows that the reload opened the sealed password, so the plain text did exist in the process
    // while the log was being captured.
    EXPECT_EQ(conf::Get()->CoreConfig()->ProxySetting.Password, "proxy-pass-word");
    const std::string log = cap->Text();
    // Makes sure the change list was logged at all; with an empty log the searches below would
    // pass without proving anything. The prefix is the core one because proxy changes share it.
    EXPECT_NE(log.find("handleCoreConfig: Updated Agent Configurations are"), std::string::npos)
        << log;
    for (const auto& secret :
         {sealedUser, sealedPass, std::string("proxy-pass-word"), std::string("proxy-user-name")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace hostwarden::conf::handler
