/*
 * Runs the adapter against a real plugin process in a temporary root and checks the traffic both
 * ways. The fixture wires a plugin factory to recording services and a local cloud; `Send` passes
 * a request through `Do`, and `PluginAsks` has the plugin itself call the agent socket and hands
 * back what it got. The plugin leaves records of its starts and requests under the configuration
 * path, and the tests read those rather than the adapter's inner state. Since a started plugin
 * needs a moment before it listens, tests call `Init` and then poll with `Eventually` until a run
 * succeeds. The `PipedHelpers` tests at the end start no process.
 */
#include "hostwarden/pluginmanager/piped.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/decipher.h"
#include "hostwarden/model/message.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/pluginmanager/pluginmanager.h"
#include "keelkit/exception/exception.h"
#include "keelkit/platform/process.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/fakeplugin/fakeplugin.h"
#include "tests/support/lrpplugin/lrpplugin.h"
#include "tests/support/pluginfactory/pluginfactory.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::pluginmanager {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Keeps the trace text of the error reports. The health monitor reports from its own task while
// the test reads, hence the lock.
class RecordingErrors : public model::AgentErrorService {
  public:
    keelkit::Error HandleError(const keelschema::err::Message& record, const std::string&,
                               const std::string&, model::Transaction&) override {
        std::lock_guard lock(m);
        traces.push_back(record.ErrorTrace);
        return nullptr;
    }
    // Hands out a copy made under the lock, so a test can index it while later reports still
    // arrive.
    std::vector<std::string> Traces() {
        std::lock_guard lock(m);
        return traces;
    }
    std::mutex m;
    std::vector<std::string> traces;
};

// Takes the place of the device relay: both entry points end in `answer`, so a test sees that a
// request was relayed, but not through which of the two.
class RecordingRelay : public model::ProxyService {
  public:
    keelkit::Result<model::IPCResponse> HandleHeartbeat(const model::IPCRequest& r,
                                                        bool snmp) override {
        return answer(r, snmp);
    }
    keelkit::Result<model::IPCResponse> HandlePayload(const model::IPCRequest& r,
                                                      bool snmp) override {
        return answer(r, snmp);
    }
    // Both vectors grow under one lock, so the same index in `seen` and `snmpFlags` belongs to the
    // same request. The 202 sets a relayed answer apart from the 200 that the handshake and the
    // cloud routes of these tests give.
    keelkit::Result<model::IPCResponse> answer(const model::IPCRequest& r, bool snmp) {
        std::lock_guard lock(m);
        seen.push_back(r.Headers);
        snmpFlags.push_back(snmp);
        auto reply = keelkit::protocol::NewResponse();
        reply.Status = 202;
        reply.Body = keelkit::protocol::NewBody("relayed");
        return {reply, nullptr};
    }
    std::mutex m;
    std::vector<keelkit::protocol::Headers> seen;
    std::vector<bool> snmpFlags;
};

// The web-function transport: records the message, answers what the test set.
class RecordingTransport : public model::Communication {
  public:
    // Web functions are expected to go through `Send`. A call that came here instead would get an
    // error and leave `uris` empty, which the route test would notice.
    keelkit::Result<model::HTTPResponse> CreateAndExecuteRequest(
        const std::string&, const std::string&, const std::string&, const std::string&,
        const keelkit::protocol::Headers&) override {
        return {nullptr, keelkit::exception::New("unused")};
    }
    void ResetConfiguration() override {}
    // A 404 with a null error is a reply from the cloud, not a failed transmission. The route test
    // relies on that difference: the status must reach the plugin unchanged and without an error
    // code header.
    keelkit::Result<model::HTTPResponse> Send(model::IPCResponse& message) override {
        std::lock_guard lock(m);
        uris.push_back(message.Headers.GetKeyValue(model::header::kCommunicationURI));
        auto reply = std::make_shared<keelkit::http::Response>();
        reply->StatusCode = 404;
        reply->Body = "no such function";
        return {reply, nullptr};
    }
    keelkit::Error SendError(const std::string&, const keelkit::http::Request*,
                             const keelkit::Error&) override {
        return nullptr;
    }
    std::mutex m;
    std::vector<std::string> uris;
};

// Replaces only the plugin part of the current snapshot and stores the whole back, so the endpoint
// id and service URL set before it in `SetUp` stay as they are.
void SetPluginConfig(int restartRetries) {
    auto parts = conf::Get()->Snapshot();
    auto p = std::make_shared<conf::AgentPluginConfig>(conf::NewAgentPluginConfig());
    p->PluginHealthCheckIntervalInSeconds = 1;  // 100 ms at the test's time scale
    // The pause after a failed start, also 100 ms here. With two attempts a plugin that cannot
    // start holds up `Init` for at least 200 ms.
    p->PluginRetryIntervalInSeconds = 1;
    p->PluginRestartRetries = restartRetries;
    parts.Plugin = p;
    conf::Get()->Store(parts);
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that ended but was
// not waited for still exists, so false means reaped as well as ended.
bool Alive(int pid) { return ::kill(pid, 0) == 0; }

// Gives each test its own root, cloud, recorders and plugin factory. The plugin names vary, but
// the records of starts and requests are all found through the one `cfgPath`.
class PipedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes first because the paths made below it, and the socket paths, take this root as
        // their prefix. The sockets need the "/tmp" folder beneath it to exist.
        root.UseAsRoot();
        root.MakeDir("/tmp");
        cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
            core.EndpointID = "ep-1";
            core.AgentServiceURL = cloud.HttpURL() + "/agent/v1";
        });
        SetPluginConfig(2);
        // Passed on to the plugin as its sixth argument exactly as set here, without the root
        // prefix that the three plugin sockets get.
        model::SvrPipeName.Set("/tmp/decipher-service-channel");
        cfgPath = root.WriteFile("/opt/Velmora/plugin/t/t_agent_plugin_cfg.json", "{}");
        host.Common.AgentErrors = [this] { return errors; };
        host.Communication = [this] { return transport; };
        // Only "snmp-1" counts as known and, below, no virtual host does. This is what separates
        // the relayed requests of the route test from the ones answered 401.
        host.SNMPDeviceKnown = [](const keelkit::protocol::Headers& h) {
            return h.GetKeyValue(model::header::kSnmpDeviceID) == "snmp-1";
        };
        host.VirtualHostKnown = [](const keelkit::protocol::Headers&) { return false; };
        // Resolves whatever path is asked for to `oneShot`, copied at the time of the call. A test
        // can therefore fill in that record after `SetUp` has run.
        host.NewContext = [this](const std::string& path, model::Factory&, const std::string& tx) {
            model::PluginContext ctx;
            ctx.TransactionID = tx;
            ctx.Plugin = oneShot;
            ctx.Request = keelkit::protocol::NewRequest();
            ctx.Request.Path = path;
            ctx.Request.TransactionID = tx;
            return keelkit::Result<model::PluginContext>{ctx, nullptr};
        };
        host.PluginFolder = root.Abs("/opt/Velmora/plugin");
        plugins = std::make_unique<FactoryImpl>(host);
        // `f` only borrows the factory; `plugins` owns it, and `TearDown` ends it while `f` and
        // the recorders are still there for the adapters to use.
        f.plugins = plugins.get();
        f.proxyService = relay;
        f.communicatorService = std::make_shared<cloudcomm::CloudCommunicator>();
    }
    // The factory has to go before the check, since its adapters stop the plugins. The loop covers
    // each recorded start, so a plugin that was restarted during the test is checked in both its
    // lives.
    void TearDown() override {
        plugins.reset();  // stops the adapters: no plugin outlives the test
        for (const auto& s : lrpplugin::Starts(cfgPath)) {
            EXPECT_FALSE(Alive(s.pid)) << "plugin " << s.pid << " outlived its adapter";
        }
    }

    // The name changes the name, the path and with them the sockets, but not the configuration
    // path: a plugin "u" would leave its records in the same place as "t".
    model::Plugin Record(const std::string& name = "t") {
        model::Plugin p;
        p.Name = name;
        p.Path = "/" + name;
        p.PluginType = model::PluginTypeLongRunning;
        p.Active = true;
        p.PluginBinaryPath = lrpplugin::Binary();
        p.ConfigFilePath = cfgPath;
        p.LogFilePath = root.Abs("/opt/Velmora/log/t_agent_plugin.log");
        return p;
    }
    // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one. Nothing is started yet; that is left to `Init`.
    std::shared_ptr<model::PluginAdapter> Adapter(const std::string& name = "t") {
        auto a = plugins->GetPluginAdapter(Record(name), f);
        EXPECT_FALSE(a.err) << a.err.Text();
        return a.value;
    }
    // One request through `Do`, with the request id set after the caller's headers are copied in.
    // The error tells whether the plugin could be reached; the plugin's own verdict is in the
    // status.
    keelkit::Result<model::IPCResponse> Send(model::PluginAdapter& a, const std::string& path,
                                             const std::string& body = "",
                                             const keelkit::protocol::Headers& headers = {}) {
        model::PluginContext ctx;
        ctx.TransactionID = "tx-1";
        ctx.Request = keelkit::protocol::NewRequest();
        ctx.Request.Path = path;
        ctx.Request.Headers = headers;
        ctx.Request.Headers.SetKeyValue("X-Request-Id", "tx-1");
        if (!body.empty()) ctx.Request.Body = keelkit::protocol::NewBody(body);
        return a.Do(ctx);
    }
    // Has the plugin send `request` to the agent socket; the agent's reply.
    keelkit::Result<model::IPCResponse> PluginAsks(model::PluginAdapter& a, const json& request) {
        // Two exchanges, one inside the other: while this `Do` waits for "/t/send", the plugin
        // connects to the agent socket and the accept side must serve it. An error therefore
        // belongs to the outer trip, and the status to the inner one. For example, asking for
        // "/t/hello" gives no error and status 200.
        return Send(a, "/t/send", request.dump());
    }
    // A reply without a body and one with an empty body both give "". A failed read is not
    // reported, only whatever value came with it.
    static std::string Body(const model::IPCResponse& r) {
        if (!r.Body) return "";
        return keelkit::protocol::ReadAll(*r.Body).value;
    }

    // Members are destroyed in reverse order, so `plugins` and `f`, declared last, go before the
    // recorders, the cloud and the root that the adapters work with.
    testutil::TempRoot root;
    // Waits of the adapter run ten times faster: a check interval of 1 s becomes 100 ms, the
    // shutdown reply limit of 10 s becomes 1 s and the exit grace of 5 s becomes 500 ms.
    testutil::ScopedEnv scale{"VELMORA_TIME_SCALE", "10"};
    testcloud::Cloud cloud;
    std::string cfgPath;
    PluginsHost host;
    std::shared_ptr<RecordingErrors> errors = std::make_shared<RecordingErrors>();
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    model::Plugin oneShot;
    pluginfactory::PluginsFactory f;
    std::unique_ptr<FactoryImpl> plugins;
};

TEST_F(PipedTest, StartsThePluginWithItsSixArgumentsAndSendsItRequests) {
    auto a = Adapter();
    ASSERT_FALSE(a->Init());
    // `Init` returns once the process is started, which can be before the plugin has written its
    // start record, so the record is polled for.
    ASSERT_TRUE(lrpplugin::Eventually([&] { return lrpplugin::Starts(cfgPath).size() == 1; }));
    auto starts = lrpplugin::Starts(cfgPath);
    const auto s = SocketsOf("t");
    EXPECT_EQ(starts[0].args, (std::vector<std::string>{
                                  cfgPath, root.Abs("/opt/Velmora/log/t_agent_plugin.log"),
                                  s.Plugin, s.Agent, s.Logger, "/tmp/decipher-service-channel"}));
    // Runs fail until the plugin listens on its socket. The first success ends the wait, and only
    // the request after it is judged.
    ASSERT_TRUE(lrpplugin::Eventually([&] { return !Send(*a, "/t/run", "x").err; }));
    auto reply = Send(*a, "/t/run", "payload");
    ASSERT_FALSE(reply.err) << reply.err.Text();
    EXPECT_EQ(reply.value.Status, 200);
    EXPECT_EQ(Body(reply.value), "echo:payload");
}

TEST_F(PipedTest, KilledPluginIsReportedAfterThreeChecksAndRestartedWithTheSameArguments) {
    auto a = Adapter();
    ASSERT_FALSE(a->Init());
    ASSERT_TRUE(lrpplugin::Eventually([&] { return lrpplugin::Starts(cfgPath).size() == 1; }));
    const auto first = lrpplugin::Starts(cfgPath)[0];
    // The plugin must have answered once before it is killed, so that the failed checks that
    // follow come from the kill and not from a slow start.
    ASSERT_TRUE(lrpplugin::Eventually([&] { return !Send(*a, "/t/run").err; }));
    ::kill(first.pid, SIGKILL);
    // Three failed checks at 100 ms each come before the restart, so about 300 ms is the least to
    // expect; ten seconds leaves room for a busy machine.
    ASSERT_TRUE(lrpplugin::Eventually([&] { return lrpplugin::Starts(cfgPath).size() == 2; }, 10s));
    const auto second = lrpplugin::Starts(cfgPath)[1];
    EXPECT_EQ(second.args, first.args);
    EXPECT_NE(second.pid, first.pid);
    // Read without polling right after the second start is seen: the report has to be handed over
    // before the restart, not after it. Its trace joins the three failed checks, numbered #1 to
    // #3.
    auto traces = errors->Traces();
    ASSERT_FALSE(traces.empty());
    EXPECT_NE(traces.back().find("failed to connect to pipe"), std::string::npos) << traces.back();
    EXPECT_NE(traces.back().find("All attempts fail:\n#1: "), std::string::npos) << traces.back();
    EXPECT_NE(traces.back().find("\n#3: "), std::string::npos) << traces.back();
    EXPECT_TRUE(lrpplugin::Eventually([&] { return !Send(*a, "/t/run").err; }));
    EXPECT_FALSE(Alive(first.pid)) << "the killed plugin was not reaped";
}

TEST_F(PipedTest, PluginAlreadyListeningIsNotStartedAndServedAfterTheFirstCheck) {
    keelkit::platform::ProcessSpec cmdSpec;
    const auto s = SocketsOf("t");
    // The program itself comes first and the six arguments follow in the order the adapter would
    // use. The socket paths must be the real ones, or the adapter would not find this plugin.
    cmdSpec.argv = {lrpplugin::Binary(), cfgPath, "log", s.Plugin, s.Agent, s.Logger, "dec"};
    cmdSpec.stdinMode = cmdSpec.stdoutMode = cmdSpec.stderrMode = keelkit::platform::Stdio::Null;
    auto outside = keelkit::platform::Child::Start(cmdSpec);
    ASSERT_FALSE(outside.err);
    // `Init` must find the socket already taking connections; otherwise it would start a second
    // plugin and the count of one start below would not hold.
    ASSERT_TRUE(
        lrpplugin::Eventually([&] { return !keelkit::namedpipes::DialPipe(s.Plugin, 100ms).err; }));
    auto a = Adapter();
    ASSERT_FALSE(a->Init());
    // Finding the plugin at `Init` is not enough to serve requests. `Do` refuses until a health
    // check has reached it, which the next line waits for.
    EXPECT_TRUE(Send(*a, "/t/run").err.HasCode(kErrPluginNotReachable));
    EXPECT_TRUE(lrpplugin::Eventually([&] { return !Send(*a, "/t/run").err; }));
    EXPECT_EQ(lrpplugin::Starts(cfgPath).size(), 1u);
    (void)a->Destroy(std::nullopt);
    // This process is the test's child, so its end shows that the shutdown request arrived. The
    // wait also reaps it, without which `TearDown` would still find it alive.
    EXPECT_TRUE(outside.value->WaitFor(5s).has_value()) << "the shutdown request did not reach it";
}

// Only a removal flag of true names a reason. False and no flag at all must both leave it out.
TEST_F(PipedTest, ShutdownRequestCarriesTheRemovalReasonOnlyWhenAsked) {
    struct Case {
        std::optional<bool> removal;
        std::string reason;
    };
    for (const Case& c : {Case{true, "Agent-Uninstall"}, Case{false, ""}, Case{std::nullopt, ""}}) {
        auto a = Adapter();
        ASSERT_FALSE(a->Init());
        ASSERT_TRUE(lrpplugin::Eventually([&] { return !Send(*a, "/t/run").err; }));
        // The records pile up over the three rounds, so the last start is the plugin of this
        // round. Likewise the last request after `Destroy` is its shutdown request.
        const int pid = lrpplugin::Starts(cfgPath).back().pid;
        EXPECT_FALSE(a->Destroy(c.removal));
        // Checked without waiting: `Destroy` must not return before the process has ended and been
        // reaped.
        EXPECT_FALSE(Alive(pid));
        auto got = lrpplugin::Requests(cfgPath);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back()["path"], "/t/shutdown");
        const json& h = got.back()["headers"];
        // A missing header is read as "", so the two cases without a reason would also accept a
        // header that is present but empty.
        EXPECT_EQ(h.contains("Agent-Shutdown-Reason") ? h["Agent-Shutdown-Reason"][0] : json(""),
                  c.reason);
        EXPECT_EQ(h["User-Agent"][0], "Hostwarden");
        EXPECT_TRUE(Send(*a, "/t/run").err.HasCode(kErrPluginNotReachable)) << "after Destroy";
    }
}

TEST_F(PipedTest, PluginThatDoesNotEndOnShutdownIsKilledInBoundedTime) {
    for (const std::string mode : {"hang", "stay"}) {
        lrpplugin::Configure(cfgPath, {{"shutdown", mode}});
        auto a = Adapter();
        ASSERT_FALSE(a->Init());
        ASSERT_TRUE(lrpplugin::Eventually([&] { return !Send(*a, "/t/run").err; }));
        const int pid = lrpplugin::Starts(cfgPath).back().pid;
        const auto before = std::chrono::steady_clock::now();
        const auto err = a->Destroy(true);
        // At the test's time scale the reply limit is 1 s and the grace after an answer 500 ms.
        // Even both in full come to 1.5 s, half of what is allowed here.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << mode;
        // Having to kill the plugin is not an error of `Destroy`; the outcome asked for, a plugin
        // that is gone, was reached.
        EXPECT_FALSE(err) << mode << ": " << err.Text();
        EXPECT_FALSE(Alive(pid)) << mode;  // killed and reaped
    }
}

TEST_F(PipedTest, PluginThatCannotStartLeavesTheAdapterOfflineAfterItsRetries) {
    auto record = Record();
    // No such file exists, so the start itself fails. That differs from a plugin that starts and
    // ends at once, for which `Init` succeeds.
    record.PluginBinaryPath = root.Abs("/opt/Velmora/plugin/t/missing");
    auto a = plugins->GetPluginAdapter(record, f).value;
    ASSERT_TRUE(a);
    const auto before = std::chrono::steady_clock::now();
    // The attempts and their pauses happen inside this call, which is why the failure is its
    // result and the time around it can be measured.
    EXPECT_TRUE(a->Init().HasCode(kErrPluginNotReachable));
    // Two attempts (PluginRestartRetries), each followed by its pause.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    EXPECT_TRUE(Send(*a, "/t/run").err.HasCode(kErrPluginNotReachable));
    // The agent socket went with the failed start.
    EXPECT_TRUE(keelkit::namedpipes::DialPipe(SocketsOf("t").Agent, 100ms).err);
}

TEST_F(PipedTest, PluginThatEndsAtOnceIsStartedAgainByTheMonitor) {
    lrpplugin::Configure(cfgPath, {{"exitAtStart", true}});
    auto a = Adapter();
    ASSERT_FALSE(a->Init());  // started; whether it listens is the monitor's business
    // At least two, not exactly two: the plugin ends at every start, so the monitor may already
    // have gone through another round.
    EXPECT_TRUE(lrpplugin::Eventually([&] { return lrpplugin::Starts(cfgPath).size() >= 2u; }));
    EXPECT_TRUE(lrpplugin::Eventually([&] { return !errors->Traces().empty(); }));
}

TEST_F(PipedTest, InitAfterDestroyBringsThePluginBack) {
    auto a = Adapter();
    ASSERT_FALSE(a->Init());
    ASSERT_TRUE(lrpplugin::Eventually([&] { return !Send(*a, "/t/run").err; }));
    ASSERT_FALSE(a->Destroy(std::nullopt));
    ASSERT_FALSE(a->Init());
    EXPECT_TRUE(lrpplugin::Eventually([&] { return !Send(*a, "/t/run").err; }));
    EXPECT_EQ(lrpplugin::Starts(cfgPath).size(), 2u);
    // A run only shows that the plugin's socket is back. The handshake goes the other way and
    // shows that our own listener was opened again too.
    auto hello = PluginAsks(*a, {{"path", "/t/hello"}});
    ASSERT_FALSE(hello.err);
    EXPECT_EQ(hello.value.Status, 200);
}

TEST_F(PipedTest, ConfigurationRefreshSendsTheChangedKeysAndTheMessageType) {
    auto a = Adapter();
    ASSERT_FALSE(a->Init());
    ASSERT_TRUE(lrpplugin::Eventually([&] { return !Send(*a, "/t/run").err; }));
    model::PluginContext ctx;
    ctx.TransactionID = "tx-2";
    ctx.Request = keelkit::protocol::NewRequest();
    keelschema::agent::MailboxMessage message;
    message.Type = "CONFIGURATION";
    // An empty list of changed keys is still sent, as an empty JSON array followed by a newline.
    // The record is read without polling, so the plugin must have taken the request before this
    // call returns.
    ASSERT_FALSE(a->UpdateConfig(ctx, message, {}));
    auto got = lrpplugin::Requests(cfgPath);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()["path"], "/t/config/refresh");
    EXPECT_EQ(got.back()["body"], "[]\n");
    EXPECT_EQ(got.back()["headers"]["Halvern-Plugin-Message-Type"][0], "CONFIGURATION");
}

// One running plugin sends all the requests one after another, so the counts after the loop cover
// the whole table. A new row that reaches the cloud or the relay changes them.
TEST_F(PipedTest, PluginRequestsAreAnsweredByTheirRoutes) {
    auto a = Adapter();
    ASSERT_FALSE(a->Init());
    ASSERT_TRUE(lrpplugin::Eventually([&] { return !Send(*a, "/t/run").err; }));
    struct Case {
        std::string name;
        json request;
        int status;
        std::string errorCode;  // "Halvern-Plugin-Error-Code"
    };
    // For a path without a route the value of the error code header is the header's own name. That
    // tells this 404 from the one the cloud gives for a web function, which carries no code. Bad
    // input gives 500 and an unknown device 401.
    const std::vector<Case> cases = {
        {"handshake", {{"path", "/t/hello"}}, 200, ""},
        {"no route", {{"path", "/t/nothing"}}, 404, "Halvern-Plugin-Error-Code"},
        {"route of another plugin", {{"path", "/u/hello"}}, 404, "Halvern-Plugin-Error-Code"},
        {"registration naming no device", {{"path", "/t/registration"}}, 500, "ErrInvalidInput"},
        {"heartbeat naming no device", {{"path", "/t/heartbeat"}}, 500, "ErrInvalidInput"},
        {"heartbeat of an unknown device",
         {{"path", "/t/heartbeat"}, {"headers", {{"Halvern-Snmp-Device-Id", {"snmp-9"}}}}},
         401,
         "ErrAgentAuthentication"},
        {"data of an unknown virtual host",
         {{"path", "/t/data"}, {"headers", {{"Halvern-Vcenter-Id", {"vc-1"}}}}},
         401,
         "ErrAgentAuthentication"},
        {"data of a known device goes to the relay",
         {{"path", "/t/data"}, {"headers", {{"Halvern-Snmp-Device-Id", {"snmp-1"}}}}},
         202,
         ""},
        {"web function without its name",
         {{"path", "/t/webfunction"}, {"headers", {{"Halvern-Plugin-Provider-Name", {"p"}}}}},
         500,
         "ErrInvalidWebFunction"},
        {"web function answered 404 by the cloud",
         {{"path", "/t/webfunction"},
          {"headers",
           {{"Halvern-Plugin-Provider-Name", {"a b/c"}},
            {"Halvern-Plugin-Web-Function-Name", {"../f"}}}}},
         404,
         ""},
    };
    for (const auto& c : cases) {
        auto reply = PluginAsks(*a, c.request);
        ASSERT_FALSE(reply.err) << c.name << ": " << reply.err.Text();
        EXPECT_EQ(reply.value.Status, c.status) << c.name;
        EXPECT_EQ(reply.value.Headers.GetKeyValue("Halvern-Plugin-Error-Code"), c.errorCode)
            << c.name;
    }
    ASSERT_EQ(transport->uris.size(), 1u) << "only the named web function reaches the cloud";
    // "a b/c" becomes "a%20b%2Fc" and "../f" becomes "..%2Ff". With the slash encoded each name
    // stays a single segment, so the dots cannot lead out of the functions folder and need no
    // encoding of their own.
    EXPECT_EQ(transport->uris[0], cloud.HttpURL() +
                                      "/agent/v1/webFunctions/endpoints/ep-1/providers/a%20b%2Fc/"
                                      "functions/..%2Ff");
    // Only the data of "snmp-1" gets this far; the requests of unknown devices are answered before
    // the relay is asked.
    ASSERT_EQ(relay->seen.size(), 1u);
    EXPECT_TRUE(relay->snmpFlags[0]);
}

// One data request fans out into three posts. The plugin's own data goes to "/lrpdata"; the
// resource path and the event's schedule each run the one-shot plugin, whose reply names "/vdata",
// so that path is posted to twice.
TEST_F(PipedTest, OwnDataReachesTheCloudWithItsResourcePathsAndEvents) {
    // The one-shot plugin that resource paths and event schedules run.
    const std::string oneShotPath = fakeplugin::WritePlugin(
        root, "/opt/Velmora/plugin/v/sonar-v-probe",
        fakeplugin::Reply(200, "from-v", {"Halvern-Plugin-Broker-Path: /vdata"}));
    oneShot.Name = "v";
    oneShot.Path = "/v";
    oneShot.PluginType = model::PluginTypeExternal;
    oneShot.Active = true;
    oneShot.PluginBinaryPath = oneShotPath;
    keelschema::agent::ScheduleMessage schedule;
    schedule.Path = "/v/event";
    schedule.ScheduleTask.TaskInput = "event-input";
    // Its path stays empty, so there is nothing to run for it. It stands first in the list to show
    // that such a schedule does not keep the next one from running.
    keelschema::agent::ScheduleMessage noPath;
    f.shared.Events.Set("disk-full", {noPath, schedule});
    cloud.On("POST", "/agent/v1/ep-1/lrpdata").Reply(200);
    cloud.On("POST", "/agent/v1/ep-1/vdata").Reply(200);
    // This path would answer if it were called, so an empty list of requests to it means that
    // nothing was sent there.
    cloud.On("*", "/elsewhere").Reply(200);

    auto a = Adapter();
    ASSERT_FALSE(a->Init());
    ASSERT_TRUE(lrpplugin::Eventually([&] { return !Send(*a, "/t/run").err; }));
    // The task body header takes precedence over the request's body, which is why "ignored-body"
    // must not turn up. Two headers point to "/elsewhere" and must be dropped, while the request
    // id has to survive to the cloud.
    auto reply = PluginAsks(*a, {{"path", "/t/data"},
                                 {"headers",
                                  {{"Halvern-Plugin-Broker-Path", {"/lrpdata"}},
                                   {"Halvern-Plugin-Task-Body", {"task-body"}},
                                   {"Halvern-Plugin-Resource-Path", {"/v/resource"}},
                                   {"Halvern-Plugin-Event-Id", {"disk-full"}},
                                   {"Content-Webhook", {cloud.HttpURL() + "/elsewhere"}},
                                   {"Halvern-Communication-URI", {cloud.HttpURL() + "/elsewhere"}},
                                   {"X-Request-Id", {"tx-data"}}}},
                                 {"body", "ignored-body"}});
    ASSERT_FALSE(reply.err);
    EXPECT_EQ(reply.value.Status, 200);
    // The forwarding goes on in tasks of its own after the plugin has its answer, so the posts are
    // waited for. Only then does the check that "/elsewhere" got nothing mean much.
    ASSERT_TRUE(cloud.WaitForRequests(1, 5s, "POST", "/agent/v1/ep-1/lrpdata"));
    ASSERT_TRUE(cloud.WaitForRequests(2, 5s, "POST", "/agent/v1/ep-1/vdata"));
    auto own = cloud.RequestsTo("POST", "/agent/v1/ep-1/lrpdata");
    EXPECT_EQ(own[0].Body, "task-body");
    EXPECT_FALSE(own[0].HasHeader("Content-Webhook"));
    EXPECT_EQ(own[0].Header("X-Request-Id"), "tx-data");
    EXPECT_TRUE(cloud.RequestsTo("*", "/elsewhere").empty());
    // The plugin of the event's schedule ran with the schedule's input.
    auto run = fakeplugin::ReadRecord(oneShotPath);
    EXPECT_NE(run.input.find("event-input"), std::string::npos) << run.input;
}

TEST_F(PipedTest, RequestLogsShowNoTokenProxySettingOrTaskBody) {
    auto cap = testutil::CaptureLog();
    auto a = Adapter();
    ASSERT_FALSE(a->Init());
    ASSERT_TRUE(lrpplugin::Eventually([&] { return !Send(*a, "/t/run").err; }));
    ASSERT_FALSE(Send(*a, "/t/run", "",
                      {{"Halvern-Platform-Registration-Token", {"tok-secret"}},
                       {"Halvern-Platform-Proxy-Setting", {"proxy-secret"}}})
                     .err);
    auto reply = PluginAsks(
        *a, {{"path", "/t/data"}, {"headers", {{"Halvern-Plugin-Task-Body", {"body-secret"}}}}});
    ASSERT_FALSE(reply.err);
    // The line about the data request may be written after the reply has gone out. Without this
    // wait the search for "body-secret" could pass simply because that line was not there yet.
    ASSERT_TRUE(lrpplugin::Eventually([&] { return cap->Count("handleLRPPluginData") > 0; }));
    // One line comes from the run that ended the polling and one from the run with the secret
    // headers. The count of two also means that attempts refused while the plugin was unreachable
    // write no such line.
    EXPECT_EQ(cap->Count("Request: Hostwarden -> t,Path: /t/run"), 2) << cap->Text();
    for (const char* secret : {"tok-secret", "proxy-secret", "body-secret"}) {
        EXPECT_EQ(cap->Count(secret), 0) << secret << " in\n" << cap->Text();
    }
}

TEST_F(PipedTest, SocketsSquattedByAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    const auto s = SocketsOf("t");
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {lrpplugin::Binary(), "--squat", s.Plugin};
    auto squatter = keelkit::platform::Child::Start(cmdSpec);
    ASSERT_FALSE(squatter.err);
    ASSERT_TRUE(
        lrpplugin::Eventually([&] { return !keelkit::namedpipes::DialPipe(s.Plugin, 100ms).err; }));
    // Connecting to another user's listener succeeds. Whom it belongs to is a separate question,
    // answered by the peer's user id, so code that dials must ask it before it sends anything.
    auto probe = keelkit::namedpipes::DialPipe(s.Plugin, 100ms);
    ASSERT_FALSE(probe.err);
    EXPECT_EQ(probe.value->PeerUid(), 65534u);
    EXPECT_FALSE(probe.value->PeerTrusted());

    auto a = Adapter();
    ASSERT_FALSE(a->Init());  // not our plugin: ours is started (and cannot listen)
    auto sent = Send(*a, "/t/run", "", {{"Halvern-Platform-Registration-Token", {"secret"}}});
    // The code is not "ErrPluginNotReachable": the adapter did start its plugin and so tries to
    // send. The request stops at the check of the peer, before the token leaves.
    EXPECT_TRUE(sent.err.HasCode(kErrUntrustedPluginPeer)) << sent.err.Text();
    (void)a->Destroy(std::nullopt);

    // Our own listening socket cannot be taken over either.
    keelkit::platform::ProcessSpec agentSide;
    agentSide.argv = {lrpplugin::Binary(), "--squat", SocketsOf("u").Agent};
    auto second = keelkit::platform::Child::Start(agentSide);
    ASSERT_FALSE(second.err);
    ASSERT_TRUE(lrpplugin::Eventually(
        [&] { return !keelkit::namedpipes::DialPipe(SocketsOf("u").Agent, 100ms).err; }));
    // Here the taken path is the one we would listen on ourselves, so `Init` has to fail instead
    // of going on without its listener.
    EXPECT_TRUE(Adapter("u")->Init());
}

TEST(PipedHelpers, RedirectHeadersAreStripped) {
    struct Case {
        std::string header;
        bool keepMethod;
        bool kept;
    };
    // Upper and lower case make no difference, as the two spellings of "Uri" show. `keepMethod`
    // saves the method alone: in the same mode the URI and the secure header still go.
    const std::vector<Case> cases = {
        {"Content-Webhook", false, false},
        {"content-webhook", false, false},
        {"Halvern-Communication-Uri", false, false},
        {"Halvern-Communication-URI", false, false},
        {"Halvern-Communication-Method", false, false},
        {"Halvern-Communication-Method", true, true},
        {"Halvern-Communication-Uri", true, false},
        {"Halvern-Http-Secure", false, false},
        {"Halvern-HTTP-Secure", true, false},
        {"Halvern-Plugin-Broker-Path", false, true},
        {"Halvern-Plugin-Task-Body", false, true},
        {"X-Request-Id", false, true},
        {"Halvern-Snmp-Device-Id", true, true},
    };
    for (const auto& c : cases) {
        keelkit::protocol::Headers h;
        h.SetKeyValue(c.header, "v");
        StripRedirectHeaders(h, c.keepMethod);
        // Looked up by the spelling it was set with, the header is either there once or gone.
        EXPECT_EQ(h.count(c.header) == 1, c.kept) << c.header << " keepMethod " << c.keepMethod;
    }
}

TEST(PipedHelpers, PluginNamesThatCannotFormSafeSocketPathsAreRefused) {
    testutil::TempRoot root;
    root.UseAsRoot();
    // The longest name that still fits. All three socket paths add 11 characters to the name, such
    // as "/tmp/CoreTo", so a root of 20 characters leaves 103 - 20 - 11 = 72. A name two shorter
    // must pass and one that is a character longer must be refused.
    const std::string room(kMaxSocketPath - root.Dir().size() - std::string("/tmp/CoreTo").size(),
                           'n');
    struct Case {
        std::string name;
        bool ok;
    };
    // The name with the NUL byte is built with its length given, since a plain literal would end
    // at that byte and leave "a", which is a valid name.
    for (const Case& c : {Case{"filetransfer", true}, Case{"a-b_c.d", true}, Case{"", false},
                          Case{".", false}, Case{"..", false}, Case{"../x", false},
                          Case{"a/b", false}, Case{std::string("a\0b", 3), false},
                          Case{room.substr(0, room.size() - 2), true}, Case{room + "x", false}}) {
        EXPECT_EQ(!CheckPluginName(c.name), c.ok) << c.name;
    }
}

TEST(PipedHelpers, PathSegmentsArePercentEncoded) {
    EXPECT_EQ(PathSegmentEscape("plain-Name_1.~"), "plain-Name_1.~");
    // The percent sign is encoded as well, so text that already looks encoded decodes to what was
    // passed in.
    EXPECT_EQ(PathSegmentEscape("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
    // A client may resolve a segment of one or two dots as a folder step, so those are encoded
    // whole. Three dots have no such meaning and stay as they are.
    EXPECT_EQ(PathSegmentEscape(".."), "%2E%2E");
    EXPECT_EQ(PathSegmentEscape("."), "%2E");
    EXPECT_EQ(PathSegmentEscape("..."), "...");
}

}  // namespace
}  // namespace hostwarden::pluginmanager
