#include "hostwarden/communication/communication.h"

#include <gtest/gtest.h>

#include "hostwarden/communicate/communicate.h"
#include "hostwarden/execute/execute.h"
#include "hostwarden/state/handle/offline/offline.h"
#include "hostwarden/state/state.h"
#include "keelkit/encoding/aes/aes.h"
#include "keelkit/encoding/hex/hex.h"
#include "keelkit/platform/secrets.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::communication {
namespace {

using namespace std::chrono_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

keelkit::protocol::Headers Make(const HeaderList& list) {
    keelkit::protocol::Headers h;
    for (const auto& [k, v] : list) h.SetKeyValue(k, v);
    return h;
}

TEST(BuildURL, RulesTable) {
    conf::Parts parts = conf::Get()->Snapshot();
    auto core = std::make_shared<conf::CoreConfig>(*parts.Core);
    core->AgentServiceURL = "https://data.example/agent/v1";
    core->HeartbeatServiceURL = "http://hb.example/agent/v1";
    core->HeartbeatServiceSecureURL = "https://hbs.example/agent/v1";
    core->EndpointID = "EP";
    core->SNMPDevices = conf::SNMPDevices{{{"snmp-1", {"EP-SNMP"}}}};
    core->VirtualHosts = std::map<std::string, conf::VirtualHosts>{
        {"EsxiHosts", conf::VirtualHosts{{{"esx-1", {"EP-ESX", ""}}}}},
        {"VCenters", conf::VirtualHosts{{{"vc-1", {"EP-VC", ""}}}}}};
    parts.Core = core;
    struct Case {
        const char* why;
        HeaderList headers;
        std::string want;  // "" : ErrEndpointIDNotDefined
    } cases[] = {
        {"broker path",
         {{"Halvern-Plugin-Broker-Path", "/x"}},
         "https://data.example/agent/v1/EP/x"},
        {"no broker path", {}, "https://data.example/agent/v1/EP"},
        {"webhook wins",
         {{"Content-Webhook", "  https://hook.example/a  "}, {"Halvern-Plugin-Broker-Path", "/x"}},
         "https://hook.example/a"},
        {"plain heartbeat",
         {{"Halvern-HTTP-Secure", "false"}, {"Halvern-Plugin-Broker-Path", "/heartbeat"}},
         "http://hb.example/agent/v1/EP/heartbeat"},
        {"secure heartbeat",
         {{"Halvern-HTTP-Secure", "heartbeatSecureTrue"}},
         "https://hbs.example/agent/v1/EP"},
        {"False is not false",
         {{"Halvern-HTTP-Secure", "False"}},
         "https://data.example/agent/v1/EP"},
        {"registration on a v1 base",
         {{"Halvern-Plugin-Communication-Path", "/registration"}},
         "https://data.example/agent/v2/registration"},
        {"other communication path",
         {{"Halvern-Plugin-Communication-Path", "/endpoint/EP/installStatus"}},
         "https://data.example/agent/v1/endpoint/EP/installStatus"},
        {"snmp device",
         {{"Halvern-Probe-Endpointid", "EP"}, {"Halvern-Snmp-Device-Id", "snmp-1"}},
         "https://data.example/agent/v1/EP-SNMP"},
        {"esxi host",
         {{"Halvern-Probe-Endpointid", "EP"}, {"Halvern-Esxi-Host-Id", "esx-1"}},
         "https://data.example/agent/v1/EP-ESX"},
        {"vcenter",
         {{"Halvern-Probe-Endpointid", "EP"}, {"Halvern-Vcenter-Id", "vc-1"}},
         "https://data.example/agent/v1/EP-VC"},
        {"unknown snmp device",
         {{"Halvern-Probe-Endpointid", "EP"}, {"Halvern-Snmp-Device-Id", "nope"}},
         ""},
    };
    for (const auto& c : cases) {
        auto r = BuildURL(Make(c.headers), parts, "t");
        if (c.want.empty()) {
            EXPECT_EQ(r.err.Text(), "ErrEndpointIDNotDefined") << c.why;
        } else {
            EXPECT_FALSE(r.err) << c.why;
            EXPECT_EQ(r.value, c.want) << c.why;
        }
    }
    // The registration trim removes characters, not a suffix.
    core->AgentServiceURL = "https://data.example/api1/v1";
    EXPECT_EQ(
        BuildURL(Make({{"Halvern-Plugin-Communication-Path", "/registration"}}), parts, "t").value,
        "https://data.example/api/v2/registration");
    core->EndpointID = "";
    EXPECT_TRUE(BuildURL({}, parts, "t").err.Contains("ErrEndpointIDNotDefined"));
}

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root.UseAsRoot();
        secrets = root.WriteSecrets();
        cloud.RequireSignature(outboundtest::InstallAgentKeys());
        outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
            core.AgentServiceURL = cloud.HttpURL() + "/agent/v1";
            core.EndpointID = "ep-1";
            core.OtherFileLocation.OfflineMessageDBName = root.Abs("/agent_db.db");
            st.SignatureFailureThreshold = 10;
        });
        communicate::ResetForTests();
        state::handle::offline::ResetHandler();
        state::Install({communicate::GetCommunication, execute::Recoverer()});
        state::SetState({});
        ResetUnauthorizedCount();
        while (model::UpdateKeysAndReregister.TryReceive()) {
        }
        svc = std::make_shared<serviceImpl>(communicate::GetCommunication(), state::Router(),
                                            keelkit::logger::Get());
    }
    void TearDown() override {
        state::Install({});
        state::SetState({});
        state::handle::offline::ResetHandler();
        communicate::ResetForTests();
        outboundtest::ResetConfig();
        while (model::UpdateKeysAndReregister.TryReceive()) {
        }
        while (model::ClearOffline.TryReceive()) {
        }
    }
    void SealUninstallFlag(const std::string& text) {
        auto key = keelkit::platform::RequireKeyBytes(secrets, "CoreSealingKey").value;
        auto sealed = keelkit::aes::Encrypt(text, key).value;
        outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
            core.UninstallFlag = keelkit::hex::Encode(sealed);
        });
    }

    testutil::TempRoot root;
    keelkit::platform::Secrets secrets;
    testcloud::Cloud cloud;
    std::shared_ptr<serviceImpl> svc;
};

TEST_F(ServiceTest, MessageReachesTheCloudSignedThroughTheStateMachine) {
    cloud.On("POST", "/agent/v1/ep-1/errors").Reply(200, "ok");
    auto msg = outboundtest::Message(R"({"e":1})", {{"Halvern-Plugin-Broker-Path", "/errors"}});
    auto res = svc->SendMessage(msg);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value->Body, "ok");
    auto r = cloud.RequestsTo("POST", "/agent/v1/ep-1/errors").at(0);
    EXPECT_EQ(r.SignatureValid, std::optional<bool>(true));
    EXPECT_EQ(r.Header("Halvern-Communication-Method"), "POST");
    EXPECT_EQ(r.Header("Halvern-Plugin-Force-Send"), "true");
    EXPECT_EQ(r.Header("Halvern-Communication-Uri"), cloud.HttpURL() + "/agent/v1/ep-1/errors");
    // The caller's message is untouched and readable.
    EXPECT_EQ(keelkit::protocol::ReadAll(*msg.Body).value, R"({"e":1})");
    EXPECT_TRUE(msg.Headers.GetKeyValue("Halvern-Communication-Uri").empty());
}

TEST_F(ServiceTest, NoEndpointIdGives412FromSendMessageAndAnErrorFromWebPost) {
    outboundtest::SetConfig(
        [](conf::CoreConfig& core, conf::CoreStaticConfig&) { core.EndpointID = ""; });
    auto msg = outboundtest::Message("b", {{"Halvern-Plugin-Broker-Path", "/x"}});
    auto res = svc->SendMessage(msg);
    ASSERT_FALSE(res.err);
    EXPECT_EQ(res.value->StatusCode, 412);
    EXPECT_EQ(res.value->Status, "StatusPreconditionFailed");
    EXPECT_EQ(res.value->Body, "ErrAgentMappingNotFound");
    EXPECT_EQ(res.value->Header.Get("Content-Type"), "application/json");
    auto web = svc->WebPostMailboxMessageData(msg, "GET");
    EXPECT_EQ(web.err.Text(), "ErrEndpointIDNotDefined");
    EXPECT_EQ(cloud.Count(), 0u);
}

TEST_F(ServiceTest, UninstalledAgentSendsNothingEvenWebhooks) {
    cloud.On("*", "*").Reply(200);
    SealUninstallFlag(secrets.UninstallMarker);
    auto msg = outboundtest::Message("b", {{"Halvern-Plugin-Broker-Path", "/x"}});
    EXPECT_EQ(svc->SendMessage(msg).err.Text(), "ErrAgentUninstalled");
    EXPECT_EQ(svc->WebPostMailboxMessageData(msg, "DELETE").err.Text(), "ErrAgentUninstalled");
    auto hook = outboundtest::Message("b", {{"Content-Webhook", cloud.HttpURL() + "/hook"}});
    EXPECT_EQ(svc->SendMessage(hook).err.Text(), "ErrAgentUninstalled");
    EXPECT_EQ(cloud.Count(), 0u);
}

TEST_F(ServiceTest, FlagThatDoesNotOpenIsLoggedAndIgnored) {
    cloud.On("POST", "*").Reply(200);
    struct Case {
        std::string flag;
        std::string line;
    } cases[] = {{"zz-not-hex", "Failed to decode Uninstall Flag"},
                 {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                  "Uninstall Flag decryption failed"}};
    for (const auto& c : cases) {
        outboundtest::SetConfig(
            [&](conf::CoreConfig& core, conf::CoreStaticConfig&) { core.UninstallFlag = c.flag; });
        auto cap = testutil::CaptureLog();
        auto msg = outboundtest::Message("b", {{"Halvern-Plugin-Broker-Path", "/x"}});
        EXPECT_FALSE(svc->SendMessage(msg).err) << c.flag;
        EXPECT_EQ(cap->Count(c.line), 1) << cap->Text();
    }
    SealUninstallFlag("something else");
    auto msg = outboundtest::Message("b", {{"Halvern-Plugin-Broker-Path", "/x"}});
    EXPECT_FALSE(svc->SendMessage(msg).err);
    EXPECT_EQ(cloud.Count("POST", "*"), 3u);
}

TEST_F(ServiceTest, WebhookStatusDecides) {
    cloud.On("POST", "/hook201").Reply(201, "made");
    cloud.On("POST", "/hook302").Reply(302);
    auto ok =
        outboundtest::Message("b", {{"Content-Webhook", " " + cloud.HttpURL() + "/hook201 "}});
    auto res = svc->SendMessage(ok);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value->Body, "made");
    auto moved = outboundtest::Message("b", {{"Content-Webhook", cloud.HttpURL() + "/hook302"}});
    res = svc->SendMessage(moved);
    EXPECT_FALSE(res.value);
    EXPECT_TRUE(res.err.Contains("Execution of webhook is unsuccessful. Status Code : 302"))
        << res.err.Text();
    EXPECT_EQ(cloud.RequestsTo("POST", "/hook201").at(0).SignatureValid, std::optional<bool>(true));
}

TEST_F(ServiceTest, TenAuthenticationRefusalsAskForOneKeyRenewal) {
    cloud.On("POST", "/agent/v1/ep-1/x").Reply(401, "ErrAgentAuthentication\n");
    cloud.On("POST", "/agent/v1/ep-1/other").Reply(401, "Unauthorized");
    cloud.On("POST", "/agent/v1/ep-2/x").Reply(401, "ErrAgentAuthentication\n");
    outboundtest::SetConfig([](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.VirtualHosts = std::map<std::string, conf::VirtualHosts>{
            {"EsxiHosts", conf::VirtualHosts{{{"esx-1", {"ep-2", ""}}}}}};
    });
    auto send = [&](HeaderList h) {
        auto msg = outboundtest::Message("b");
        for (auto& [k, v] : h) msg.Headers.SetKeyValue(k, v);
        auto res = svc->SendMessage(msg);
        ASSERT_TRUE(res.value);
        EXPECT_EQ(res.value->StatusCode, 401);
    };
    for (int i = 0; i < 5; ++i) send({{"Halvern-Plugin-Broker-Path", "/other"}});
    for (int i = 0; i < 5; ++i)
        send({{"Halvern-Plugin-Broker-Path", "/x"},
              {"Halvern-Probe-Endpointid", "ep-1"},
              {"Halvern-Esxi-Host-Id", "esx-1"}});
    EXPECT_EQ(UnauthorizedCount(), 0);
    for (int i = 0; i < 9; ++i) send({{"Halvern-Plugin-Broker-Path", "/x"}});
    EXPECT_EQ(model::UpdateKeysAndReregister.Len(), 0u);
    send({{"Halvern-Plugin-Broker-Path", "/x"}});
    auto req = model::UpdateKeysAndReregister.TryReceive();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Source, model::RefreshKeySourceAuthFailures);
    EXPECT_EQ(req->TransactionID, "txn-test");
    EXPECT_EQ(UnauthorizedCount(), 0);
    EXPECT_FALSE(model::UpdateKeysAndReregister.TryReceive());
}

TEST_F(ServiceTest, TraceLineOfARegistrationBodyHasNoToken) {
    cloud.On("POST", "*").Reply(200);
    auto cap = testutil::CaptureLog();
    keelkit::logger::Config cfg = keelkit::logger::Get().GetConfig();
    cfg.LogLevel = keelkit::logger::TRACE;
    keelkit::logger::Update(cfg);
    keelkit::logger::Get().SetWriter(cap);
    auto msg = outboundtest::Message(R"({"token":"sekret-token-value","name":"mac"})",
                                     {{"Halvern-Plugin-Communication-Path", "/registration"}});
    EXPECT_FALSE(svc->WebPostMailboxMessageData(msg, "POST").err);
    EXPECT_EQ(cap->Count("Agent Data. Headers:"), 1) << cap->Text();
    EXPECT_EQ(cap->Count("sekret-token-value"), 0) << cap->Text();
    EXPECT_EQ(cap->Count("\"name\":\"mac\""), 1) << cap->Text();
    EXPECT_EQ(cloud.Count("POST", "/agent/v2/registration"), 1u);
}

}  // namespace
}  // namespace hostwarden::communication
