/*
 * Drives the relay end to end against a local test cloud that records the requests it gets.
 * RelayTest fills a core record with SNMP devices, ESXi hosts and a vCenter, wires the relay's
 * hooks to that record, and lets each test inspect three things: the reply to the plugin, the
 * request the cloud saw and the errors that were reported. The deregistration test also reads the
 * saved configuration file. HeartbeatCounter is tested by itself, without the fixture.
 */
#include "hostwarden/proxy/proxy.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "hostwarden/conf/conf.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::proxy {
namespace {

using namespace std::chrono_literals;

// A heartbeat state whose two values are plain fields, so a test can change the mode between calls
// without building a new relay.
class FixedState : public model::HeartbeatStateManager {
  public:
    bool GetAlwaysOnHTTPS() override { return false; }
    std::string GetPersist() override { return persist; }
    std::string GetSecure() override { return secure; }
    void SetAlwaysOnHTTPS(bool) override {}
    void SetPersist(const std::string& v) override { persist = v; }
    void SetSecure(const std::string& v) override { secure = v; }
    std::string persist = "false";
    std::string secure = model::kHeartbeatSecureFalse;
};

// Takes the place of the agent error service and keeps what it was given.
class RecordingErrors : public model::AgentErrorService {
  public:
    keelkit::Error HandleError(const keelschema::err::Message& record, const std::string& persist,
                               const std::string& forceSend, model::Transaction& tx) override {
        records.push_back(record);
        // Joins the two flags and the transaction id into one text, such as "false/true/tx-relay",
        // so one comparison covers all three.
        marks.push_back(persist + "/" + forceSend + "/" + tx.TransactionID);
        // Reporting succeeds here, so the relay does not log a failed report.
        return nullptr;
    }
    std::vector<keelschema::err::Message> records;
    std::vector<std::string> marks;
};

std::string ReadBody(const model::IPCResponse& r) {
    if (!r.Body) return {};
    auto all = keelkit::protocol::ReadAll(*r.Body);
    // A read error is put in angle brackets, so it shows up in a failed comparison instead of
    // looking like an empty body.
    return all.err ? "<" + all.err.Text() + ">" : all.value;
}

class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary root comes first because the certificate and configuration paths below are
        // taken from it.
        root.UseAsRoot();
        root.WriteSecrets();
        cloud.InstallCA(root.Abs("/etc/ssl/cert.pem"));
        configPath = root.Abs("/opt/Velmora/config/hostwarden_cfg.json");
        root.MakeDir("/opt/Velmora/config");
        cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
            // The three addresses differ in their first path part, /data, /hb and /hbs, so the
            // recorded path alone tells which one the relay chose.
            core.AgentServiceURL = cloud.HttpURL() + "/data";
            core.HeartbeatServiceURL = cloud.HttpURL() + "/hb";
            core.HeartbeatServiceSecureURL = cloud.HttpsURL() + "/hbs";
            core.EndpointID = "agent-ep";
            // Two devices, so that removing one can be shown to leave the other.
            core.SNMPDevices =
                conf::SNMPDevices{{{"snmp-1", {"ep-snmp-1"}}, {"snmp-2", {"ep-snmp-2"}}}};
            core.VirtualHosts = std::map<std::string, conf::VirtualHosts>{
                {"EsxiHosts",
                 {{{"esx-1", {"ep-esx-1", "10.0.0.1"}}, {"esx-2", {"ep-esx-2", "10.0.0.2"}}}}},
                {"VCenters", {{{"vc-1", {"ep-vc-1", "10.0.0.3"}}}}}};
        });
        factory.communicatorService = std::make_shared<cloudcomm::CloudCommunicator>();
        // Supplies the path under which a changed core record is saved; removeDevice gives up
        // without this service.
        factory.serviceInit = std::make_shared<cloudcomm::PathInit>(configPath);
        // The default answer is 202 because the relay's own message is built with status 200: a
        // reply of 202 must have come from the cloud. It also differs from the one status that
        // triggers a removal.
        cloud.On("*", "*").Reply(202, "accepted");
        relay = GetService(factory, Host());
    }

    ProxyHost Host() {
        ProxyHost h;
        // The hooks read the fixture's members when called, not when created, so what a test sets
        // later still reaches the relay.
        h.common.AgentErrors = [this] { return errors; };
        h.HeartbeatState = [this] { return state; };
        h.SNMPDevice =
            [](const keelkit::protocol::Headers& hd) -> std::optional<conf::SNMPDeviceDetails> {
            // Looks into the record in force at each call, so a device removed by a deregistration
            // is unknown to the next request.
            auto core = conf::Get()->CoreConfig();
            if (!core->SNMPDevices) return std::nullopt;
            auto it =
                core->SNMPDevices->DeviceDetailsMap.find(hd.GetKeyValue("Halvern-Snmp-Device-Id"));
            if (it == core->SNMPDevices->DeviceDetailsMap.end()) return std::nullopt;
            return it->second;
        };
        h.VirtualHost =
            [](const keelkit::protocol::Headers& hd) -> std::optional<conf::VirtualHostDetails> {
            auto core = conf::Get()->CoreConfig();
            std::string header = "Halvern-Esxi-Host-Id";
            // Makes the same choice as VirtualHostKey in the relay: an ESXi header that is present
            // but empty counts as absent.
            if (hd.GetKeyValue(header).empty()) header = "Halvern-Vcenter-Id";
            if (!core->VirtualHosts) return std::nullopt;
            // at() would throw for a header without a group, but only the two names chosen above
            // can get here.
            auto group = core->VirtualHosts->find(conf::VmPluginHeaderConfigPathMap.at(header));
            if (group == core->VirtualHosts->end()) return std::nullopt;
            auto it = group->second.VirtualHostDetailsMap.find(hd.GetKeyValue(header));
            if (it == group->second.VirtualHostDetailsMap.end()) return std::nullopt;
            return it->second;
        };
        h.BodyBytes = [](const std::string& text,
                         const model::IPCRequest& r) -> keelkit::Result<std::string> {
            // Header text wins over the request body. With neither, the result is an empty text
            // and no error.
            if (!text.empty() || !r.Body) return {text, nullptr};
            return keelkit::protocol::ReadAll(*r.Body);
        };
        return h;
    }

    static model::IPCRequest Request(std::vector<std::pair<std::string, std::string>> headers,
                                     std::string body = "") {
        model::IPCRequest r = keelkit::protocol::NewRequest();
        for (auto& [k, v] : headers) r.Headers.SetKeyValue(k, v);
        r.TransactionID = "tx-relay";
        // An empty text leaves Body unset, which is the case of a request that carries no body at
        // all.
        if (!body.empty()) r.Body = keelkit::protocol::NewBody(std::move(body));
        return r;
    }

    testutil::TempRoot root;
    testcloud::Cloud cloud;
    std::string configPath;
    emptyfactory::EmptyFactory factory;
    std::shared_ptr<FixedState> state = std::make_shared<FixedState>();
    std::shared_ptr<RecordingErrors> errors = std::make_shared<RecordingErrors>();
    // Declared after factory, to which the relay holds a reference: members are destroyed in
    // reverse order, so the relay's pointer is released first.
    std::shared_ptr<model::ProxyService> relay;
};

TEST(HeartbeatCounter, ReadsDecimalNumbersAndClampsWhatDoesNotFit) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Covers both sides of each rule: 9223372036854775807 is the maximum itself and parses
    // normally, twenty nines overflow and are clamped, and the same nines followed by "x" are no
    // number and give 0.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"17", 17},
        {"", 0},
        {"-3", -3},
        {"+5", 5},
        {"abc", 0},
        {"17abc", 0},
        {" 17", 0},
        {"++1", 0},
        {"99999999999999999999", kMax},
        {"-99999999999999999999", kMin},
        {"9223372036854775807", kMax},
        {"99999999999999999999x", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(HeartbeatCounter(text), want) << text;
}

// The expected path is the base address, the device's endpoint id and the broker path: "/data",
// "/ep-snmp-1" and "/payload". The agent's own id appears only in the header.
TEST_F(RelayTest, PayloadsGoToTheDevicesEndpointAsTheAgent) {
    struct Case {
        std::string name;
        bool snmp;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string requestBody, wantPath, wantBody;
    };
    // In the first case two inputs have to lose: the request body to the task body header, and the
    // plugin's endpoint id to the agent's. The last case sets an empty ESXi header to prove that
    // the vCenter one is then used.
    const Case cases[] = {
        {"snmp device with a task body and a forged endpoint header",
         true,
         {{"Halvern-Snmp-Device-Id", "snmp-1"},
          {"Halvern-Plugin-Task-Body", "task-text"},
          {"Halvern-Probe-Endpointid", "someone-else"},
          {"Halvern-Plugin-Broker-Path", "/payload"}},
         "ignored body",
         "/data/ep-snmp-1/payload",
         "task-text"},
        {"esxi host with its request body",
         false,
         {{"Halvern-Esxi-Host-Id", "esx-2"}, {"Halvern-Plugin-Broker-Path", "/payload"}},
         "host-data",
         "/data/ep-esx-2/payload",
         "host-data"},
        {"vcenter when the esxi header is empty",
         false,
         {{"Halvern-Esxi-Host-Id", ""},
          {"Halvern-Vcenter-Id", "vc-1"},
          {"Halvern-Plugin-Broker-Path", "/payload"}},
         "vc-data",
         "/data/ep-vc-1/payload",
         "vc-data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the requests of the case before, so the size check below proves that this call
        // sent exactly one.
        cloud.ClearRequests();
        auto r = relay->HandlePayload(Request(c.headers, c.requestBody), c.snmp);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.value.Status, 202);
        EXPECT_EQ(ReadBody(r.value), "accepted");
        // The cloud's headers are not passed on to the plugin.
        EXPECT_TRUE(r.value.Headers.empty());
        auto reqs = cloud.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].Method, "POST");
        EXPECT_EQ(reqs[0].Path, c.wantPath);
        EXPECT_EQ(reqs[0].Body, c.wantBody);
        // Holds in every case, including the one where the plugin put "someone-else" there.
        EXPECT_EQ(reqs[0].Header("Halvern-Probe-Endpointid"), "agent-ep");
    }
}

TEST_F(RelayTest, HeartbeatRequestsByMethodAndDevice) {
    struct Case {
        std::string name;
        bool snmp;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string secure;
        int wantStatus;  // what the plugin gets (0: no reply)
        bool wantError;
        std::string wantPath;  // "" : nothing sent
        std::int64_t wantCounter;
        int wantReports;
    };
    // The first two cases stop before a send: an unknown device ends in 401 without a report, a
    // bad method in status 0 with one report. The others differ in device kind, secure mode and
    // counter, and reach the cloud.
    const Case cases[] = {
        {"unknown device is refused without a send",
         true,
         {{"Halvern-Snmp-Device-Id", "snmp-9"}, {"Halvern-Communication-Method", "POST"}},
         model::kHeartbeatSecureFalse,
         401,
         true,
         "",
         0,
         0},
        {"method in lower case is invalid and reported",
         true,
         {{"Halvern-Snmp-Device-Id", "snmp-1"}, {"Halvern-Communication-Method", "post"}},
         model::kHeartbeatSecureFalse,
         0,
         true,
         "",
         0,
         1},
        {"POST with a counter goes to the plain heartbeat address",
         true,
         {{"Halvern-Snmp-Device-Id", "snmp-1"},
          {"Halvern-Communication-Method", "POST"},
          {"Halvern-Platform-Heartbeat-Counter", "17"},
          {"Halvern-Plugin-Broker-Path", "/heartbeat"}},
         model::kHeartbeatSecureFalse,
         202,
         false,
         "/hb/ep-snmp-1/heartbeat",
         17,
         0},
        {"POST without a counter while the agent's heartbeat is secure",
         false,
         {{"Halvern-Esxi-Host-Id", "esx-1"},
          {"Halvern-Communication-Method", "POST"},
          {"Halvern-Plugin-Broker-Path", "/heartbeat"}},
         model::kHeartbeatSecureTrue,
         202,
         false,
         "/hbs/ep-esx-1/heartbeat",
         0,
         0},
        {"a counter beyond 64 bits is clamped",
         false,
         {{"Halvern-Vcenter-Id", "vc-1"},
          {"Halvern-Communication-Method", "POST"},
          {"Halvern-Platform-Heartbeat-Counter", "123456789012345678901234"},
          {"Halvern-Plugin-Broker-Path", "/heartbeat"}},
         model::kHeartbeatSecureFalse,
         202,
         false,
         "/hb/ep-vc-1/heartbeat",
         std::numeric_limits<std::int64_t>::max(),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.ClearRequests();
        // Clears the records so that the count below belongs to this case; marks is left to grow
        // over the whole loop.
        errors->records.clear();
        // The relay was built in SetUp, so a mode set here arrives only because the state is asked
        // for at each heartbeat.
        state->secure = c.secure;
        // "true" differs from the relay's fallback "false", so the header check below proves that
        // the state's value was used.
        state->persist = "true";
        auto r = relay->HandleHeartbeat(Request(c.headers), c.snmp);
        EXPECT_EQ(static_cast<bool>(r.err), c.wantError) << r.err.Text();
        EXPECT_EQ(r.value.Status, c.wantStatus);
        EXPECT_EQ(errors->records.size(), static_cast<std::size_t>(c.wantReports));
        auto reqs = cloud.Requests();
        // An empty path stands for a refused request: nothing may have been sent, and there is no
        // body to check.
        if (c.wantPath.empty()) {
            EXPECT_TRUE(reqs.empty());
            continue;
        }
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].Path, c.wantPath);
        EXPECT_EQ(reqs[0].Header("Halvern-Platform-Heartbeat-Persist"), "true");
        auto body = nlohmann::json::parse(reqs[0].Body);
        // Read as a 64-bit integer because the clamped case expects 9223372036854775807, which a
        // double cannot hold exactly.
        EXPECT_EQ(body["HeartbeatCounter"].get<std::int64_t>(), c.wantCounter);
        // The relay does not fill this field, so it goes out as the zero time.
        EXPECT_EQ(body["DcDateTimeUTC"], "0001-01-01T00:00:00Z");
        EXPECT_FALSE(body["RegID"].get<std::string>().empty());
    }
    // The case with the lower-case method left its mark here, since marks was not cleared between
    // cases.
    ASSERT_FALSE(errors->marks.empty());
}

TEST_F(RelayTest, AnInvalidMethodIsReportedAsAPluginFailureOfTheAgent) {
    auto r = relay->HandleHeartbeat(
        Request({{"Halvern-Snmp-Device-Id", "snmp-1"}, {"Halvern-Communication-Method", "GET"}}),
        true);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), kInvalidMethod);
    ASSERT_EQ(errors->records.size(), 1u);
    EXPECT_EQ(errors->records[0].Type, "Agent Plugin Failure");
    EXPECT_EQ(errors->records[0].Source, "hostwarden");
    EXPECT_EQ(errors->records[0].EndpointID, "agent-ep");
    EXPECT_EQ(errors->records[0].ErrorTrace, kInvalidMethod);
    // The report goes out with persist "false" and forceSend "true", under the transaction id of
    // the plugin's request.
    EXPECT_EQ(errors->marks[0], "false/true/tx-relay");
}

TEST_F(RelayTest, ADeregistrationAnswered200RemovesOnlyThatDevice) {
    struct Case {
        std::string name;
        bool snmp;
        std::vector<std::pair<std::string, std::string>> headers;
        int cloudStatus;
        std::string wantPath;
        std::string groupExpr;  // python: the keys left in the device's group
        std::string wantLeft;
    };
    // The order matters. The 404 case must run first: it expects that no configuration file has
    // been saved yet, and it leaves esx-1 in place for the 200 case that removes it.
    const Case cases[] = {
        {"esxi host, 404: nothing removed, the 404 reaches the plugin",
         false,
         {{"Halvern-Esxi-Host-Id", "esx-1"}},
         404,
         "/data/ep-esx-1/heartbeat",
         "",
         ""},
        {"esxi host, 200",
         false,
         {{"Halvern-Esxi-Host-Id", "esx-1"}},
         200,
         "/data/ep-esx-1/heartbeat",
         "sorted(d['VirtualHosts']['EsxiHosts']['VirtualHostDetailsMap'])",
         "['esx-2']\n"},
        {"snmp device, 200",
         true,
         {{"Halvern-Snmp-Device-Id", "snmp-2"}},
         200,
         "/data/ep-snmp-2/heartbeat",
         "sorted(d['SNMPDevices']['DeviceDetailsMap'])",
         "['snmp-1']\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.ClearRequests();
        // Replaces the 202 from SetUp for deregistrations, which go to the /data address and not
        // to a heartbeat one.
        cloud.On("DELETE", "/data/*").Reply(c.cloudStatus, "gone");
        auto headers = c.headers;
        headers.push_back({"Halvern-Communication-Method", "DELETE"});
        headers.push_back({"Halvern-Plugin-Broker-Path", "/heartbeat"});
        auto r = relay->HandleHeartbeat(Request(headers), c.snmp);
        // A 404 is still a reply, so the send counts as done and the plugin gets the status
        // without an error.
        EXPECT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.value.Status, c.cloudStatus);
        EXPECT_EQ(ReadBody(r.value), "gone");
        auto reqs = cloud.RequestsTo("DELETE", c.wantPath);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].Header("Halvern-Plugin-Force-Send"), "true");
        // A deregistration sets no counter, so the record carries 0.
        EXPECT_EQ(nlohmann::json::parse(reqs[0].Body)["HeartbeatCounter"], 0);
        if (c.groupExpr.empty()) {
            // An empty read means that no save took place; the check after it shows that the
            // record in memory kept the host as well.
            EXPECT_TRUE(root.ReadFile("/opt/Velmora/config/hostwarden_cfg.json").empty());
            EXPECT_TRUE(conf::Get()
                            ->CoreConfig()
                            ->VirtualHosts->at("EsxiHosts")
                            .VirtualHostDetailsMap.count("esx-1"));
            continue;
        }
        // Python parses the saved file, so the check does not depend on the code that wrote it.
        // The expression prints the sorted keys left in the group, and print adds the line break
        // seen in wantLeft.
        EXPECT_EQ(testutil::RunPython(
                      "import json,sys\nd=json.load(open(sys.argv[1]))\nprint(" + c.groupExpr + ")",
                      {configPath}),
                  c.wantLeft);
    }
    // Devices of the other kinds stay in the record in force.
    auto core = conf::Get()->CoreConfig();
    // Checked after both removals: the vCenter group was not touched, and snmp-1 outlived the
    // removal of snmp-2.
    EXPECT_EQ(core->VirtualHosts->at("VCenters").VirtualHostDetailsMap.size(), 1u);
    EXPECT_EQ(core->SNMPDevices->DeviceDetailsMap.count("snmp-1"), 1u);
}

TEST_F(RelayTest, NoReplyFromTheCloudGivesNoReplyAndTheErrorWithStatusZeroLogged) {
    cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        // Nothing listens on this port, so the connection fails and there is no HTTP status to
        // pass on.
        core.AgentServiceURL = "http://127.0.0.1:" + std::to_string(testcloud::ClosedPort());
        core.EndpointID = "agent-ep";
        core.SNMPDevices = conf::SNMPDevices{{{"snmp-1", {"ep-snmp-1"}}}};
    });
    // Capturing has to start before the call, or the line written during the send would be missed.
    auto cap = testutil::CaptureLog();
    auto r = relay->HandlePayload(
        Request({{"Halvern-Snmp-Device-Id", "snmp-1"}, {"Halvern-Plugin-Broker-Path", "/payload"}},
                "x"),
        true);
    EXPECT_TRUE(r.err);
    // The plugin sees 0 together with the error, and the log line below shows the same 0 as its
    // StatusCode.
    EXPECT_EQ(r.value.Status, 0);
    EXPECT_EQ(cap->Count("Error in payload response for SNMP Device endpoint: ep-snmp-1, "
                         "StatusCode: 0"),
              1)
        << cap->Text();
}

}  // namespace
}  // namespace hostwarden::proxy
