/*
 * Tests the adapter choice, plugin invocation and reply forwarding of the plugin factory. A
 * fixture wires a FactoryImpl into a test factory, and each test shapes records or host hooks to
 * reach one branch. Since the FactoryImpl keeps its own copy of the host, a test that sets a hook
 * calls SetUp again before using it. Adapter identity is checked by pointer, invocation by what a
 * fake plugin script recorded, and forwarding by a counting communicator and the captured log.
 */
#include "hostwarden/pluginmanager/pluginmanager.h"

#include <gtest/gtest.h>

#include <thread>

#include "hostwarden/model/transport.h"
#include "hostwarden/pluginmanager/piped.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "tests/support/fakeplugin/fakeplugin.h"
#include "tests/support/pluginfactory/pluginfactory.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::pluginmanager {
namespace {

// Builds a record whose executable follows from its name: "o" gives "../plugin/o/sonar-o-probe".
// The validator test relies on the "../plugin/" prefix. The default path is merely non-empty,
// which is enough for a one-shot record to get past the path check.
model::Plugin Record(const std::string& name, model::PluginType kind, bool active,
                     const std::string& path = "/x") {
    model::Plugin p;
    p.Name = name;
    p.PluginType = kind;
    p.Active = active;
    p.Path = path;
    p.PluginBinaryPath = "../plugin/" + name + "/sonar-" + name + "-probe";
    return p;
}

class FactoryTest : public ::testing::Test {
  protected:
    // Also called by hand from tests that change host, because the FactoryImpl takes the host by
    // value at construction. The raw pointer in f is renewed in the same step, since replacing
    // plugins destroys the object it pointed to.
    void SetUp() override {
        plugins = std::make_unique<FactoryImpl>(host);
        f.plugins = plugins.get();
    }
    PluginsHost host;
    std::unique_ptr<FactoryImpl> plugins;
    // Declared after plugins, so it is destroyed first and its raw pointer never outlives the
    // object.
    pluginfactory::PluginsFactory f;
};

// Walks through the branches of the choice. The inactive heartbeat pins the order of the checks,
// kind 7 shows that an unknown kind is treated as one-shot, and the long-running record has an
// empty path to show that it needs none.
TEST_F(FactoryTest, AdapterFollowsTheRecord) {
    struct Case {
        const char* name;
        model::Plugin plugin;
        std::string error;  // empty: an adapter
    } cases[] = {
        {"inactive heartbeat", Record("hb", model::PluginTypeInternal, false), "PluginDisabled"},
        {"inactive one-shot", Record("o", model::PluginTypeExternal, false), "PluginDisabled"},
        {"heartbeat", Record("hb", model::PluginTypeInternal, true), "PluginAdapterNotFound"},
        {"no path", Record("o", model::PluginTypeExternal, true, ""), "PluginPathNotAvailable"},
        {"one-shot", Record("o", model::PluginTypeExternal, true), ""},
        {"other kind", Record("o", static_cast<model::PluginType>(7), true), ""},
        {"long-running", Record("l", model::PluginTypeLongRunning, true, ""), ""},
    };
    for (const auto& c : cases) {
        auto adapter = plugins->GetPluginAdapter(c.plugin, f);
        if (c.error.empty()) {
            EXPECT_FALSE(adapter.err) << c.name << ": " << adapter.err.Text();
            // An ASSERT, because the next line dereferences the adapter.
            ASSERT_TRUE(adapter.value) << c.name;
            EXPECT_EQ(adapter.value->PluginName(), c.plugin.Name) << c.name;
        } else {
            EXPECT_TRUE(adapter.err.HasCode(c.error)) << c.name << ": " << adapter.err.Text();
            EXPECT_FALSE(adapter.value) << c.name;
        }
    }
}

// Eight threads ask for the same long-running name at once and must all receive one object; two
// one-shot requests must receive two.
TEST_F(FactoryTest, OneAdapterPerLongRunningNameAndANewOnePerOneShotCall) {
    auto lrp = Record("l", model::PluginTypeLongRunning, true);
    // Sized before the threads start and never resized, so each thread can write its own slot
    // through a reference without a lock.
    std::vector<std::shared_ptr<model::PluginAdapter>> got(8);
    std::vector<std::thread> askers;
    for (auto& slot : got) {
        askers.emplace_back([&] { slot = plugins->GetPluginAdapter(lrp, f).value; });
    }
    // The slots may be read only after every writer has been joined.
    for (auto& t : askers) t.join();
    for (const auto& a : got) EXPECT_EQ(a.get(), got.front().get());
    lrp.Path = "/changed";  // the first adapter stays
    EXPECT_EQ(plugins->GetPluginAdapter(lrp, f).value.get(), got.front().get());
    model::PluginContext never;  // not started: refused without a dial
    EXPECT_TRUE(got.front()->Do(never).err.HasCode(kErrPluginNotReachable));

    auto once = Record("o", model::PluginTypeExternal, true);
    auto a = plugins->GetPluginAdapter(once, f);
    auto b = plugins->GetPluginAdapter(once, f);
    ASSERT_TRUE(a.value && b.value);
    // Both pointers are still held here, so differing addresses do mean two separate objects.
    EXPECT_NE(a.value.get(), b.value.get());
    EXPECT_EQ(a.value->Init().Text(), "NOT Implemented");
    EXPECT_EQ(a.value->Destroy(true).Text(), "NOT Implemented");
}

TEST_F(FactoryTest, ValidatorThatCannotBeMadeMakesNoAdapter) {
    int made = 0;
    // Counts its calls and always fails, which makes visible whether a second request reaches the
    // validator again.
    host.MakeValidator = [&](const std::string& path) {
        ++made;
        EXPECT_EQ(path.rfind("../plugin/", 0), 0u) << path;
        return keelkit::Result<std::shared_ptr<model::ValidateService>>{
            nullptr, keelkit::exception::New("no agent path")};
    };
    SetUp();
    auto lrp = Record("l", model::PluginTypeLongRunning, true);
    EXPECT_EQ(plugins->GetPluginAdapter(lrp, f).err.Text(), "no agent path");
    EXPECT_EQ(plugins->GetPluginAdapter(lrp, f).err.Text(), "no agent path");  // nothing filed
    // Two requests, two attempts: a filed adapter would have answered the second one and left the
    // count at 1. The check stands before the one-shot request, which calls the hook a third time.
    EXPECT_EQ(made, 2);
    // Here the error takes the longer way, from the runner the factory was asked for back through
    // GetPluginAdapter, and must arrive with the same text.
    EXPECT_EQ(plugins->GetPluginAdapter(Record("o", model::PluginTypeExternal, true), f).err.Text(),
              "no agent path");
}

// A plugin run on behalf of another plugin: only the context's headers reach
// it, the reply carries the run's transaction id.
TEST_F(FactoryTest, InvokePluginRunsThePluginOfThePath) {
    testutil::TempRoot root;
    auto script = fakeplugin::WritePlugin(root, "/opt/Velmora/plugin/t/sonar-t-probe",
                                          fakeplugin::Reply(200, "done"));
    std::string askedPath;
    // Stands in for the host's context builder. It knows one path, notes what it was asked for,
    // and puts the transaction id it receives into the context, which is how "caller-tx" can reach
    // the reply.
    host.NewContext = [&](const std::string& path, model::Factory&,
                          const std::string& tx) -> keelkit::Result<model::PluginContext> {
        askedPath = path;
        if (path != "/t/run") return {{}, keelkit::exception::New("PluginNotAvailableForPath")};
        model::PluginContext ctx;
        ctx.TransactionID = tx;
        ctx.Plugin = Record("t", model::PluginTypeExternal, true);
        // Replaces the made-up path from Record with the script that really exists under the
        // temporary root.
        ctx.Plugin.PluginBinaryPath = script;
        // Being non-zero, this limit is used as it is and the configured default is not consulted.
        ctx.Plugin.PluginExecutionTimeoutInSeconds = 42;
        ctx.Request = keelkit::protocol::NewRequest();
        ctx.Request.Headers.SetKeyValue("User-Agent", "Hostwarden");
        ctx.Request.Path = "/run";
        return {ctx, nullptr};
    };
    SetUp();
    auto request = keelkit::protocol::NewRequest();
    request.TransactionID = "caller-tx";
    // Planted in the caller's request only. Finding it in the script's input would mean that the
    // caller's headers had been passed on.
    request.Headers.SetKeyValue("Halvern-Secret-Token", "s3cret");
    auto reply = plugins->InvokePlugin(f, "/t/run", "payload", request);
    ASSERT_FALSE(reply.err) << reply.err.Text();
    EXPECT_EQ(askedPath, "/t/run");
    EXPECT_EQ(reply.value.TransactionID, "caller-tx");
    auto rec = fakeplugin::ReadRecord(script);
    EXPECT_EQ(rec.input.find("s3cret"), std::string::npos) << rec.input;
    // The body comes last in the recorded input, and "payload" is 7 characters long.
    EXPECT_EQ(rec.input.substr(rec.input.size() - 7), "payload");

    // The builder's error for an unknown path must come back with its text unchanged.
    EXPECT_EQ(plugins->InvokePlugin(f, "/nobody", "", request).err.Text(),
              "PluginNotAvailableForPath");
}

// Refuses every message but counts it first, so a failed attempt still shows in sent.
class FailingCommunicator : public model::CommunicatorService {
  public:
    model::Result<model::HTTPResponse> SendMessage(const model::IPCResponse&) override {
        ++sent;
        return {nullptr, keelkit::exception::New("ErrClientOffline : down")};
    }
    model::Result<model::HTTPResponse> WebPostMailboxMessageData(const model::IPCResponse&,
                                                                 const std::string&) override {
        return {nullptr, nullptr};
    }
    int sent = 0;
};

// First sends directly and expects one attempt and one log line, then sends through the recovery
// hook.
TEST_F(FactoryTest, SendToBrokerLogsAFailedSendAndGoesOn) {
    auto communicator = std::make_shared<FailingCommunicator>();
    f.communicatorService = communicator;
    auto cap = testutil::CaptureLog();
    auto reply = keelkit::protocol::NewResponse();
    reply.TransactionID = "tx";
    SendToBroker(f, reply, "lrp");
    EXPECT_EQ(communicator->sent, 1);
    EXPECT_EQ(cap->Count("PluginError LRP: lrp, Plugin response could not be sent to "
                         "microservice: ErrClientOffline : down"),
              1)
        << cap->Text();

    int recovered = 0;
    // Runs the work once and ignores the crash handler, so the handler's own send cannot add to
    // the count.
    host.Common.WithRecover = [&](const std::string& name, model::Transaction* tx,
                                  const std::function<void()>& work, model::PanicHandler) {
        ++recovered;
        EXPECT_EQ(name, "SendLRPResponsseToBroker");
        // The id comes from the request; the reply carries "tx", so a mix-up of the two would
        // show.
        EXPECT_EQ(tx->TransactionID, "req-tx");
        work();
    };
    SetUp();
    auto request = keelkit::protocol::NewRequest();
    request.TransactionID = "req-tx";
    plugins->SendResponseToBroker(f, reply, request, "lrp");
    EXPECT_EQ(recovered, 1);
    // One attempt from the direct call and one through the hook.
    EXPECT_EQ(communicator->sent, 2);
}

}  // namespace
}  // namespace hostwarden::pluginmanager
