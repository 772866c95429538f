// Registration against the test cloud: the provisioning data as the cloud
// receives it, every reply form, what is stored, when the agent registers
// again, key renewal, and that the registration token never reaches a log.
//
// The cloud checks the body signature of every registration request against
// the public key that the request itself carries.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "hostwarden/conf/conf.h"
#include "hostwarden/keymgr/keymgr.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/registration/exchange.h"
#include "hostwarden/registration/hostinfo.h"
#include "hostwarden/registration/reply.h"
#include "hostwarden/registration/service.h"
#include "keelkit/communication/http/client/client.h"
#include "keelkit/cryptomgr/cryptomgr.h"
#include "keelkit/plugin/protocol/stream.h"
#include "keelkit/runtime/logger/logger.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/testutil.h"

namespace {

namespace conf = hostwarden::conf;
namespace model = hostwarden::model;
namespace registration = hostwarden::registration;
using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kToken = "TOKEN-d41d8cd98f00b204e980";

class FakeServiceInit : public model::ServiceInit {
  public:
    std::string configPath, token, qrvmFlag;
    std::string GetConfigPath() override { return configPath; }
    std::string GetExecutablePath() override { return {}; }
    std::string GetVelmoraPath() override { return {}; }
    std::string GetLogFilePath() override { return {}; }
    std::string GetRegToken() override { return token; }
    std::string GetQRVMInstallFlag() override { return qrvmFlag; }
    std::string GetServiceName() override { return "com.Velmora.hostwarden"; }
    void SetupLogFile(const std::vector<std::string>&) override {}
    void SetupOsArgs(const std::vector<std::string>&) override {}
};

// Stands in for the message service: the registration address rule (the
// last "/v1" of the agent service URL's path becomes the registration API
// version) and the body signed with the agent's private key.
class SigningCommunicator : public model::CommunicatorService {
  public:
    keelkit::Result<model::HTTPResponse> SendMessage(const model::IPCResponse& m) override {
        return WebPostMailboxMessageData(m, "POST");
    }
    keelkit::Result<model::HTTPResponse> WebPostMailboxMessageData(
        const model::IPCResponse& m, const std::string& method) override {
        auto parts = conf::Get()->Snapshot();
        std::string base = parts.Core->AgentServiceURL;
        const std::string path = m.Headers.GetKeyValue("Halvern-Plugin-Communication-Path");
        if (path == parts.Static->RegisterBrokerPath) {
            base = model::RegistrationBaseURL(base,
                                              registration::RegistrationAPIVersion(*parts.Static));
        }
        std::string body;
        if (m.Body) body = keelkit::protocol::ReadAll(*m.Body).value;
        auto sig = model::AgentCryptoMgr.Get()->SignData(body, model::AgentKey.Get().PrivateKey);
        auto req = keelkit::http::NewRequest(method, base + path, body);
        if (req.err) return {nullptr, req.err};
        for (const auto& [k, vs] : m.Headers) {
            for (const auto& v : vs) req.value.Header.Add(k, v);
        }
        req.value.Header.Set("Halvern-Agent-Payload-Sign", sig.err ? std::string() : sig.value);
        static auto client = keelkit::client::Basic(keelkit::webClient::ClientConfig{});
        return client->Do(std::move(req.value));
    }
};

// The endpoint identity file, kept in memory.
struct FakeIdentity {
    std::mutex m;
    std::string publicID, privateID;
    int writes = 0;
    bool failWrites = false;
};

class RegistrationE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        root.UseAsRoot();
        root.WriteSecrets();
        root.MakeDir("/opt/Velmora/config");
        root.MakeDir("/opt/Velmora/log");
        WriteTools("macOS", "14.2.1", "MacBookPro18,3");
        keelkit::logger::Config lc = keelkit::logger::Get().GetConfig();
        lc.FileName = root.Abs("/opt/Velmora/log/hostwarden.log");
        lc.LogLevel = keelkit::logger::TRACE;
        lc.Destination = keelkit::logger::Destination::FILE;
        ASSERT_FALSE(keelkit::logger::Update(lc).err);

        configPath = root.Abs("/opt/Velmora/config/hostwarden_cfg.json");
        auto parts = conf::Get()->Snapshot();
        auto core = std::make_shared<conf::CoreConfig>(conf::NewCoreConfig());
        core->AgentServiceURL = cloud.HttpURL() + "/agent/v1";
        parts.Core = core;
        parts.Static = std::make_shared<conf::CoreStaticConfig>(conf::NewCoreStaticConfig());
        conf::Get()->Store(parts);

        model::AgentCryptoMgr.Set(keelkit::cryptomgr::GetRSA({"0123456789abcdef"}));
        model::AgentKey.Set({});
        model::ProductVersion.Set("3.1.0");
        while (model::UpdateKeysAndReregister.TryReceive()) {
        }

        init = std::make_shared<FakeServiceInit>();
        init->configPath = configPath;
        factory.serviceInit = init;
        factory.communicatorService = std::make_shared<SigningCommunicator>();
        host.KeyPairs = [] { return hostwarden::keymgr::GetService(); };
        host.ReadAgentPublicID = [this]() -> keelkit::Result<std::string> {
            std::lock_guard l(identity.m);
            return {identity.publicID, nullptr};
        };
        host.WriteAgentPublicID = [this](const std::string&, const std::string& pub,
                                         const std::string& priv) -> keelkit::Error {
            std::lock_guard l(identity.m);
            if (identity.failWrites) return keelkit::exception::New("identity file not writable");
            identity.publicID = pub;
            identity.privateID = priv;
            ++identity.writes;
            return nullptr;
        };
        host.ReadLegacyIDs = [](const std::string&) -> keelkit::Result<model::LegacyAgentIDs> {
            return {{}, keelkit::exception::New("no protected settings file")};
        };

        for (const char* path : {"/agent/v2/registration", "/agent/v1/registration"}) {
            cloud.On("POST", path).Handle([this](const testcloud::Request& r) {
                return Answer(r);
            });
        }
    }

    void TearDown() override {
        // The token must not be in any log file of the run, neither plain nor sealed.
        std::string logs = AllLogFiles();
        EXPECT_EQ(logs.find(kToken), std::string::npos) << "token in a log file";
        std::string sealed = conf::Get()->CoreConfig()->RegistrationToken;
        if (!sealed.empty()) {
            EXPECT_EQ(logs.find(sealed), std::string::npos) << "sealed token in a log file";
        }
        keelkit::logger::Config lc = keelkit::logger::Get().GetConfig();
        lc.Destination = keelkit::logger::Destination::STDERR;
        (void)keelkit::logger::Update(lc);
        model::AgentCryptoMgr.Set(nullptr);
    }

    void WriteTools(const std::string& name, const std::string& version,
                    const std::string& hwModel) {
        root.WriteScript("/usr/bin/sw_vers", "case \"$1\" in -productName) echo '" + name +
                                                 "';; -productVersion) echo '" + version +
                                                 "';; esac");
        root.WriteScript("/usr/sbin/sysctl", "echo '" + hwModel + "'");
        root.WriteScript("/usr/sbin/ioreg",
                         "echo '  \"IOPlatformUUID\" = \"11111111-2222-3333-4444-555555555555\"'");
    }

    void SetLegacySettings(int member, int site, int reg) {
        root.WriteFile(
            registration::kLegacySettingsPlist,
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>controllerinfo</key>"
            "<dict><key>memberid</key><integer>" +
                std::to_string(member) + "</integer><key>siteid</key><integer>" +
                std::to_string(site) +
                "</integer></dict><key>machineinfo</key><dict><key>dcregid</key><integer>" +
                std::to_string(reg) + "</integer></dict></dict></plist>");
    }

    void SetStatic(const std::function<void(conf::CoreStaticConfig&)>& change) {
        auto parts = conf::Get()->Snapshot();
        auto st = std::make_shared<conf::CoreStaticConfig>(*parts.Static);
        change(*st);
        parts.Static = st;
        conf::Get()->Store(parts);
    }

    void SetCore(const std::function<void(conf::CoreConfig&)>& change) {
        ASSERT_FALSE(conf::ChangeCoreConfig(change, configPath));
    }

    // The cloud: checks the signature against the key in the body, then
    // gives the scripted reply.
    testcloud::Reply Answer(const testcloud::Request& r) {
        json body = json::parse(r.Body, nullptr, false);
        std::string key = body.is_object() ? body.value("agentPublicKey", "") : "";
        auto mgr = keelkit::cryptomgr::GetRSA({});
        if (key.empty() || mgr->VerifyDataWithPublicKeyString(
                               r.Header("Halvern-Agent-Payload-Sign"), r.Body, key)) {
            ++badSignatures;
            return testcloud::Reply(401, "ErrAgentAuthentication\n");
        }
        std::lock_guard l(replyM);
        return reply;
    }
    void Reply(int status, std::string body) {
        std::lock_guard l(replyM);
        reply = testcloud::Reply(status, std::move(body));
    }

    std::vector<testcloud::Request> Registrations() {
        auto v2 = cloud.RequestsTo("POST", "/agent/v2/registration");
        auto v1 = cloud.RequestsTo("POST", "/agent/v1/registration");
        v2.insert(v2.end(), v1.begin(), v1.end());
        return v2;
    }

    keelkit::Result<int> Register(bool force = false, bool newKeys = false,
                                  const model::IPCRequest* request = nullptr) {
        auto svc = registration::RegServiceFactoryImpl(host).GetRegistrationService(factory);
        model::Transaction tx{"txn-reg"};
        return svc->InitRegistration(tx, force, newKeys, request);
    }

    std::string AllLogFiles() {
        std::string all;
        std::string dir = root.Abs("/opt/Velmora/log");
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") all += root.ReadFile("/opt/Velmora/log/" + n);
            }
            ::closedir(d);
        }
        return all;
    }

    std::string LogText() { return AllLogFiles(); }
    int LogCount(const std::string& part) {
        std::string all = AllLogFiles();
        int n = 0;
        for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
        return n;
    }

    std::shared_ptr<const conf::CoreConfig> Core() { return conf::Get()->CoreConfig(); }

    testutil::TempRoot root;
    testcloud::Cloud cloud;
    std::string configPath;
    std::shared_ptr<FakeServiceInit> init;
    emptyfactory::EmptyFactory factory;
    model::RegistrationHost host;
    FakeIdentity identity;
    std::atomic<int> badSignatures{0};
    std::mutex replyM;
    testcloud::Reply reply{200, R"({"privateID":"ep-1","publicID":"pub-1"})"};
};

TEST_F(RegistrationE2E, FirstStartWithATokenRegistersAndStoresWhatTheCloudAssigned) {
    init->token = kToken;
    auto res = Register();
    ASSERT_FALSE(res.err) << res.err.Text() << LogText();
    EXPECT_EQ(res.value, 200);
    auto regs = Registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(badSignatures.load(), 0);
    const auto& r = regs[0];
    EXPECT_EQ(r.Path, "/agent/v2/registration");
    EXPECT_EQ(r.Header("X-Request-Id"), "txn-reg");
    EXPECT_EQ(r.Header("User-Agent"), "Hostwarden");

    json body = json::parse(r.Body);
    EXPECT_EQ(body["token"], kToken);
    EXPECT_FALSE(body.contains("endpointID"));
    EXPECT_EQ(body["agentInstalledVersion"], "3.1.0");
    EXPECT_EQ(body["subResourceType"], "Physical");
    EXPECT_EQ(body["dcTimestampUTC"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(body["dcAgentInstalledTSUTC"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(body.contains("legacyRegID")) << "no legacy agent";
    ASSERT_EQ(body["sysInfo"].size(), 19u);
    ASSERT_EQ(body["sysInfoAPI"].size(), 19u);
    EXPECT_EQ(body["sysInfo"]["osType"], "darwin");
    EXPECT_EQ(body["sysInfo"]["osName"], "macOS");
    EXPECT_EQ(body["sysInfo"]["osVersion"], "14.2.1");
    EXPECT_EQ(body["sysInfo"]["endpointType"], "Desktop");
    EXPECT_EQ(body["sysInfo"]["virtualMachineIdentity"], "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(body["sysInfoAPI"]["osName"], "");
    EXPECT_NE(body["sysInfoAPI"]["timestamp_utc"], "0001-01-01T00:00:00Z");

    auto core = Core();
    EXPECT_EQ(core->EndpointID, "ep-1");
    EXPECT_EQ(core->RegistrationHash.size(), 64u);
    EXPECT_EQ(core->PrivateKey, model::AgentKey.Get().PrivateKey);
    EXPECT_EQ(body["agentPublicKey"], model::AgentKey.Get().PublicKey);
    EXPECT_EQ(core->RegistrationToken.find(kToken), std::string::npos);
    EXPECT_EQ(registration::OpenToken(core->RegistrationToken).value, kToken);
    EXPECT_EQ(identity.publicID, "pub-1");
    EXPECT_EQ(identity.privateID, "ep-1");
    // The file holds the same.
    std::string file = root.ReadFile("/opt/Velmora/config/hostwarden_cfg.json");
    EXPECT_NE(file.find("\"ep-1\""), std::string::npos);
    EXPECT_EQ(file.find(kToken), std::string::npos);
}

TEST_F(RegistrationE2E, ReplyTable) {
    init->token = kToken;
    struct Case {
        const char* why;
        std::string version;
        int status;
        std::string body;
        int wantStatus;
        std::string wantErr;  // substring; "" none
        std::string wantEndpoint;
        bool identityWritten;
    } cases[] = {
        {"v2 ids", "/v2", 200, R"({"privateID":"ep-2","publicID":"pub-2"})", 200, "", "ep-2", true},
        {"v1 id in quotes and line ends", "/v1", 200, "\"abc-123\"\r\n", 200, "", "abc-123", false},
        {"uninstall refusal", "/v2", 403,
         R"({"error":{"code":"ErrRegistrationAgentUninstall","description":"x"}})", 403,
         "{Code:ErrRegistrationAgentUninstall Description:x}", "", false},
        {"refusal without a body", "/v2", 500, "", 500, "JSONBlankString", "", false},
        {"refusal that is not JSON", "/v2", 502, "<html>bad gateway</html>", 502,
         "JSONFailedToDeserialize", "", false},
        {"public id with a full stop", "/v2", 200, R"({"privateID":"ep-3","publicID":"pub.3"})",
         200, registration::kErrInvalidPublicID, "", false},
        {"private id with a blank", "/v2", 200, R"({"privateID":"ep 4","publicID":"pub-4"})", 200,
         registration::kErrInvalidPrivateID, "", true},
        {"v1 id with a slash", "/v1", 200, "ep/5", 200, registration::kErrInvalidPrivateID, "",
         false},
        {"malformed v2 body", "/v2", 200, "{\"privateID\":", 200, "JSONFailedToDeserialize", "",
         false},
        {"v2 body of the wrong shape", "/v2", 200, "[1,2]", 200, "JSON", "", false},
    };
    for (const auto& c : cases) {
        SetCore([](conf::CoreConfig& core) {
            core.EndpointID.clear();
            core.RegistrationHash.clear();
        });
        SetStatic([&](conf::CoreStaticConfig& st) {
            st.PathDetails["registration"].Version = c.version;
        });
        identity.writes = 0;
        cloud.ClearRequests();
        Reply(c.status, c.body);
        auto res = Register();
        EXPECT_EQ(res.value, c.wantStatus) << c.why;
        if (c.wantErr.empty()) {
            EXPECT_FALSE(res.err) << c.why << ": " << res.err.Text();
        } else {
            EXPECT_TRUE(res.err.Contains(c.wantErr)) << c.why << ": " << res.err.Text();
        }
        EXPECT_EQ(Core()->EndpointID, c.wantEndpoint) << c.why;
        EXPECT_EQ(Core()->RegistrationHash.empty(), c.wantEndpoint.empty()) << c.why;
        EXPECT_EQ(identity.writes, c.identityWritten ? 1 : 0) << c.why;
        auto regs = Registrations();
        ASSERT_EQ(regs.size(), 1u) << c.why;
        EXPECT_EQ(regs[0].Path, "/agent" + c.version + "/registration") << c.why;
        EXPECT_EQ(badSignatures.load(), 0) << c.why;
    }
}

TEST_F(RegistrationE2E, ARestartWithTheSameSystemRegistersOnlyWhenSomethingChanged) {
    init->token = kToken;
    ASSERT_FALSE(Register().err);
    ASSERT_EQ(Registrations().size(), 1u);
    const auto keys = model::AgentKey.Get();

    // Restart: the process-wide key is gone, the configuration is read again.
    model::AgentKey.Set({});
    auto again = Register();
    EXPECT_FALSE(again.err) << again.err.Text();
    EXPECT_EQ(again.value, 0) << "nothing needed to be registered";
    EXPECT_EQ(Registrations().size(), 1u);
    EXPECT_EQ(model::AgentKey.Get(), keys) << "the stored key was loaded";

    // A new host name (here: a new OS version) changes the hash.
    const std::string oldHash = Core()->RegistrationHash;
    WriteTools("macOS", "14.3", "MacBookPro18,3");
    auto changed = Register();
    EXPECT_FALSE(changed.err) << changed.err.Text();
    EXPECT_EQ(changed.value, 200);
    auto regs = Registrations();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(json::parse(regs[1].Body)["agentPublicKey"], keys.PublicKey) << "same key pair";
    EXPECT_EQ(json::parse(regs[1].Body)["endpointID"], "ep-1");
    EXPECT_NE(Core()->RegistrationHash, oldHash);

    // Without the public id in the identity file, the endpoint registers again.
    identity.publicID.clear();
    EXPECT_EQ(Register().value, 200);
}

TEST_F(RegistrationE2E, WhatDecidesWhetherToRegister) {
    init->token = kToken;
    ASSERT_FALSE(Register().err);
    struct Case {
        const char* why;
        std::function<void()> change;
        bool force, newKeys;
        bool registers;
    } cases[] = {
        {"nothing changed", [] {}, false, false, false},
        {"forced", [] {}, true, false, true},
        {"new keys asked for", [] {}, false, true, true},
        {"no stored private key", [&] { SetCore([](auto& c) { c.PrivateKey.clear(); }); }, false,
         false, true},
        {"invalid endpoint id", [&] { SetCore([](auto& c) { c.EndpointID = "ep.1"; }); }, false,
         false, true},
        {"stored hash differs", [&] { SetCore([](auto& c) { c.RegistrationHash = "x"; }); }, false,
         false, true},
    };
    for (const auto& c : cases) {
        c.change();
        const auto before = Registrations().size();
        auto res = Register(c.force, c.newKeys);
        EXPECT_FALSE(res.err) << c.why << ": " << res.err.Text();
        EXPECT_EQ(Registrations().size() - before, c.registers ? 1u : 0u) << c.why;
        EXPECT_EQ(res.value, c.registers ? 200 : 0) << c.why;
    }
    EXPECT_EQ(badSignatures.load(), 0);
}

TEST_F(RegistrationE2E, WithoutTokenEndpointAndLegacyIdsNothingIsPosted) {
    auto res = Register();
    EXPECT_EQ(res.value, 400);
    EXPECT_EQ(res.err.Text(), "ErrGetRegistrationInfo");
    EXPECT_TRUE(Registrations().empty());

    // The legacy agent's ids are enough.
    SetLegacySettings(100, 200, 300);
    res = Register();
    EXPECT_FALSE(res.err) << res.err.Text();
    auto regs = Registrations();
    ASSERT_EQ(regs.size(), 1u);
    json body = json::parse(regs[0].Body);
    EXPECT_EQ(body["partnerID"], "100");
    EXPECT_EQ(body["siteID"], "200");
    EXPECT_EQ(body["clientID"], "200");
    EXPECT_EQ(body["legacyRegID"], "300");
    EXPECT_FALSE(body.contains("token"));
    EXPECT_EQ(model::LegacyRegID.Get(), "P100S200R300");
}

TEST_F(RegistrationE2E, TheApplianceFlagFailsWithoutPosting) {
    init->token = kToken;
    init->qrvmFlag = "QRVMInstallation";
    auto res = Register();
    EXPECT_EQ(res.value, 0);
    EXPECT_EQ(res.err.Text(), "Not applicable for darwin");
    EXPECT_TRUE(Registrations().empty());
}

TEST_F(RegistrationE2E, AStoredTokenIsOpenedAndSentAgain) {
    init->token = kToken;
    ASSERT_FALSE(Register().err);
    init->token = ".";  // a later start without the argument
    ASSERT_EQ(Register(true).value, 200);
    auto regs = Registrations();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(json::parse(regs[1].Body)["token"], kToken);
    EXPECT_NE(LogText().find("Token ****** exists in config"), std::string::npos);
}

TEST_F(RegistrationE2E, ANewEndpointIdQueuesOneKeyRenewal) {
    init->token = kToken;
    ASSERT_FALSE(Register().err);
    EXPECT_FALSE(model::UpdateKeysAndReregister.TryReceive()) << "first id: no renewal";
    Reply(200, R"({"privateID":"ep-9","publicID":"pub-9"})");
    ASSERT_FALSE(Register(true).err);
    EXPECT_EQ(Core()->EndpointID, "ep-9");
    auto req = model::UpdateKeysAndReregister.TryReceive();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Source, model::RefreshKeySourceEndpointChanged);
    EXPECT_EQ(req->TransactionID, "txn-reg");
    EXPECT_FALSE(model::UpdateKeysAndReregister.TryReceive());
}

TEST_F(RegistrationE2E, AFullRenewalQueueNeverBlocksARegistration) {
    init->token = kToken;
    ASSERT_FALSE(Register().err);
    while (model::UpdateKeysAndReregister.TrySend({})) {
    }
    Reply(200, R"({"privateID":"ep-8","publicID":"pub-8"})");
    auto res = Register(true);  // would hang if the request were awaited
    EXPECT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(Core()->EndpointID, "ep-8");
    while (model::UpdateKeysAndReregister.TryReceive()) {
    }
}

TEST_F(RegistrationE2E, AFailedIdentityFileWriteStoresNothing) {
    init->token = kToken;
    identity.failWrites = true;
    auto res = Register();
    EXPECT_EQ(res.value, 200);
    EXPECT_TRUE(res.err.Contains("identity file not writable"));
    EXPECT_EQ(Core()->EndpointID, "");
    EXPECT_EQ(Core()->RegistrationHash, "");
}

TEST_F(RegistrationE2E, ADeviceOfAPluginIsRegisteredWithoutTouchingTheAgentsOwnIds) {
    init->token = kToken;
    ASSERT_FALSE(Register().err);
    const auto before = *Core();
    const int writes = identity.writes;
    Reply(200, R"({"privateID":"dev-1","publicID":"devpub-1"})");

    model::IPCRequest request = keelkit::protocol::NewRequest();
    request.Headers.SetKeyValue("Halvern-Esxi-Host-Id", "host-1");
    request.Headers.SetKeyValue("Halvern-Ipaddress", "10.0.0.5");
    request.Headers.SetKeyValue(
        "Halvern-Plugin-Task-Body",
        R"({"endpointType":"Vmware-Esxi","legacyRegID":"77","publicIPAddress":"10.0.0.5",)"
        R"("sysInfo":{"endpointType":"Vmware-Esxi","virtualMachineIdentity":"esx-uuid"}})");
    auto res = Register(false, false, &request);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value, 200);

    auto core = Core();
    ASSERT_TRUE(core->VirtualHosts);
    const auto& entry = core->VirtualHosts->at("EsxiHosts").VirtualHostDetailsMap.at("host-1");
    EXPECT_EQ(entry.EndpointID, "dev-1");
    EXPECT_EQ(entry.IPAddress, "10.0.0.5");
    EXPECT_EQ(core->EndpointID, before.EndpointID);
    EXPECT_EQ(core->RegistrationHash, before.RegistrationHash);
    EXPECT_EQ(identity.writes, writes);

    auto regs = Registrations();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[1].Header("Halvern-Esxi-Host-Id"), "esx-uuid");
    EXPECT_EQ(regs[1].Header("Halvern-Ipaddress"), "10.0.0.5");
    EXPECT_EQ(regs[1].Header("Halvern-Regid"), "77");
    json body = json::parse(regs[1].Body);
    EXPECT_EQ(body["probeEndpointID"], "ep-1");
    EXPECT_EQ(body["legacyRegID"], "77");
    EXPECT_EQ(body["endpointType"], "Vmware-Esxi");
    EXPECT_EQ(badSignatures.load(), 0);
}

TEST_F(RegistrationE2E, RenewalUnderLoadServesOneAndDropsTheRestDuringTheCoolDown) {
    init->token = kToken;
    ASSERT_FALSE(Register().err);
    const auto firstKey = model::AgentKey.Get().PublicKey;
    SetStatic([](conf::CoreStaticConfig& st) { st.UpdateKeyPairRequestTimeout = 3600; });

    model::Channel<model::RefreshKeys> queue(100);
    auto svc = std::make_shared<registration::registrationserviceimpl>(factory, host,
                                                                       keelkit::logger::Get());
    std::thread task([&] { svc->ServeKeyRequests(queue); });
    ASSERT_TRUE(queue.Send({model::RefreshKeySourceAppAction, "renew-1"}));
    ASSERT_TRUE(testutil::WaitUntil([&] { return LogCount("UpdateKeyPair success") == 1; }, 60s))
        << LogText();
    // Many senders at once while the renewal cools down.
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            for (int j = 0; j < 10; ++j) queue.Send({model::RefreshKeySourceAuthFailures, "load"});
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(testutil::WaitUntil([&] { return queue.Len() == 0; }, 30s));
    queue.Close();  // ends the task and its cool-down
    task.join();

    EXPECT_EQ(Registrations().size(), 2u) << "one renewal only";
    EXPECT_EQ(LogCount("UpdateKeyPair already inprogress, dropping this request. Request "
                       "source: 2. New requests will be served after 3600 seconds."),
              40);
    EXPECT_NE(model::AgentKey.Get().PublicKey, firstKey) << "the renewal made new keys";
    EXPECT_EQ(badSignatures.load(), 0);
}

TEST_F(RegistrationE2E, ARequestAfterTheCoolDownIsServedAndAFailedRenewalStillCoolsDown) {
    init->token = kToken;
    ASSERT_FALSE(Register().err);
    SetStatic([](conf::CoreStaticConfig& st) { st.UpdateKeyPairRequestTimeout = 0; });
    model::Channel<model::RefreshKeys> queue(100);
    auto svc = std::make_shared<registration::registrationserviceimpl>(factory, host,
                                                                       keelkit::logger::Get());
    std::thread task([&] { svc->ServeKeyRequests(queue); });
    Reply(500, "");
    ASSERT_TRUE(queue.Send({model::RefreshKeySourceAppAction, "renew-fail"}));
    ASSERT_TRUE(
        testutil::WaitUntil([&] { return LogCount("UpdateKeyPair failed, Err: ") == 1; }, 60s));
    Reply(200, R"({"privateID":"ep-1","publicID":"pub-1"})");
    // Offered until one is taken after the (zero) cool-down.
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            if (LogCount("UpdateKeyPair success") >= 1) return true;
            if (queue.Len() == 0) queue.TrySend({model::RefreshKeySourceAppAction, "renew-2"});
            return false;
        },
        60s));
    queue.Close();
    task.join();
    EXPECT_GE(Registrations().size(), 3u);
    EXPECT_EQ(badSignatures.load(), 0);
}

}  // namespace
