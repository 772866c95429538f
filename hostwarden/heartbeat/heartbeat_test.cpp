/*
 * Runs the heartbeat service through whole cycles against a scripted local cloud and checks the
 * requests it sends, the calls its collaborators receive and how its counters move. The fixture
 * writes the configuration, fills the factory, makes the health channel and then builds the
 * service; a test scripts the replies, calls RunCycle on its own thread or runs Init inside a
 * model::Loop, and reads the results afterwards. Counters live in the service and the HTTPS and
 * persist flags in a shared state object, so each cycle of a test starts from what the cycles
 * before it left behind.
 */
#include "hostwarden/heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hostwarden/heartbeat/reply.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/registration.h"
#include "keelkit/json/json.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::heartbeat {
namespace {

using namespace std::chrono_literals;
using testcloud::Reply;

// The endpoint id is part of the path, so this must match the EndpointID in the configuration.
// SetConfig starts from a fresh configuration, which is why tests that call it again and still
// want cloud replies set "ep-1" once more.
constexpr const char* kHeartbeatPath = "/ep-1/heartbeat";

// Gives a reply the bare JSON media type, without which even a 200 counts as a failed cycle. Tests
// that want a failure use plain Reply or another status.
Reply JSON(int status, std::string body = "") {
    return Reply(status, std::move(body)).WithContentType("application/json");
}

// The heartbeat's state as the composition root hands it (the real one lives
// in a package of its own that this one may not link).
class PlainState : public model::HeartbeatStateManager {
  public:
    bool GetAlwaysOnHTTPS() override { return always; }
    std::string GetPersist() override { return persist; }
    std::string GetSecure() override { return secure; }
    void SetAlwaysOnHTTPS(bool v) override { always = v; }
    void SetPersist(const std::string& v) override { persist = v; }
    void SetSecure(const std::string& v) override { secure = v; }

  private:
    // Only this flag is atomic. The two strings have no lock, so a test may read them only while
    // no loop is running.
    std::atomic<bool> always{false};
    // The values are the header texts themselves: the first heartbeat is expected to carry "false"
    // in both the persist and the secure header.
    std::string persist = "false";
    std::string secure = "false";
};

// Stores what the service hands over for a 200 reply. A body and its transaction id share the same
// index in the two vectors; the tests read them without the lock, which is fine only after
// RunCycle has returned.
class RecordingMailbox : public model::MessageSrv {
  public:
    keelkit::Error ProcessMessage(const std::string& txn, const std::string& body) override {
        std::lock_guard<std::mutex> lock(m);
        bodies.push_back(body);
        transactions.push_back(txn);
        return nullptr;
    }
    std::mutex m;
    std::vector<std::string> bodies;
    std::vector<std::string> transactions;
};

class RecordingRegistration : public model::RegistrationService {
  public:
    keelkit::Error DeRegistration(model::Transaction&) override { return nullptr; }
    void HandleUpdateDCRegID(const std::string&) override {}
    void HandleUpdateKeyRequests() override {}
    keelkit::Result<keelkit::protocol::ResponseStatus> InitRegistration(
        model::Transaction&, bool force, bool newKeys, const model::IPCRequest* request) override {
        // The hash has to be copied at the moment of the call: the service empties it just before
        // registering and may put it back right after, so a later look at the configuration could
        // not show what registration saw.
        calls.push_back(
            {force, newKeys, request != nullptr, conf::Get()->CoreConfig()->RegistrationHash});
        // The call is recorded before this return, so a refused registration still shows up in
        // calls.
        if (fail) return {0, keelkit::exception::New("registration refused")};
        return {200, nullptr};
    }
    struct Call {
        bool force, newKeys, withRequest;
        std::string hashDuringCall;
    };
    std::vector<Call> calls;
    bool fail = false;
};

class HeartbeatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root.UseAsRoot();
        cloud.InstallCA(root.Abs("/etc/ssl/cert.pem"));
        cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
            core.HeartbeatServiceURL = cloud.HttpURL();
            core.HeartbeatServiceSecureURL = cloud.HttpsURL();
            // The extra "/data" base path is why the confirming GETs are expected under
            // /data/ep-1/confirm-uninstallation/.
            core.AgentServiceURL = cloud.HttpsURL() + "/data";
            core.EndpointID = "ep-1";
            core.RegistrationHash = "hash-1";
            st.Heartbeat.IntervalInSeconds = 1;
            configure(core, st);
        });
        factory.communicatorService = comm;
        factory.messageSrv = mailbox;
        factory.registrationService = registration;
        // Made before the service runs, so that the very first cycle already has a channel for its
        // health record.
        health = model::MakeHealthChannel();
        svc = std::make_unique<ServiceImpl>(factory, Host(), state);
    }

    // Hook for a derived fixture. It runs last within the same SetConfig call, so its values win
    // over the defaults above, and since SetUp runs after construction a derived override is
    // reached.
    virtual void configure(conf::CoreConfig&, conf::CoreStaticConfig&) {}

    // Records the agent-error records sent and the removals started.
    HeartbeatHost Host() {
        HeartbeatHost host;
        // The persist and force-send values are checked here rather than in the tests, so each
        // offline record is checked wherever it is sent. The lambdas capture the fixture, which
        // must therefore outlive the service built with them.
        host.AgentError = [this](const keelschema::err::Message& record, const std::string& persist,
                                 const std::string& forceSend, model::Transaction&) {
            offline.push_back(record);
            EXPECT_EQ(persist, "false");
            EXPECT_EQ(forceSend, "true");
            return keelkit::Error();
        };
        host.RemoveAgent = [this](model::Transaction& tx, model::RemoveAgentSource s) {
            removals.push_back({tx.TransactionID, s});
            return keelkit::Error();
        };
        return host;
    }

    // Empties the channel without blocking: the loop ends at the first empty receive. A second
    // call returns only the records added since the first.
    std::vector<model::HealthRecord> HealthRecords() {
        std::vector<model::HealthRecord> out;
        while (auto r = health->TryReceive()) out.push_back(*r);
        return out;
    }

    testutil::TempRoot root;
    testcloud::Cloud cloud;
    emptyfactory::EmptyFactory factory;
    std::shared_ptr<cloudcomm::CloudCommunicator> comm =
        std::make_shared<cloudcomm::CloudCommunicator>();
    std::shared_ptr<RecordingMailbox> mailbox = std::make_shared<RecordingMailbox>();
    std::shared_ptr<RecordingRegistration> registration = std::make_shared<RecordingRegistration>();
    std::shared_ptr<model::HeartbeatStateManager> state = std::make_shared<PlainState>();
    std::shared_ptr<model::Channel<model::HealthRecord>> health;
    std::vector<keelschema::err::Message> offline;
    std::vector<std::pair<std::string, model::RemoveAgentSource>> removals;
    // Declared last so that it is destroyed first. The service holds a reference to the factory,
    // and its destructor joins a schedule reset still running, so the factory, state and recorders
    // must still exist then.
    std::unique_ptr<ServiceImpl> svc;
};

// One good cycle from a fresh service. The heartbeat carries the counter before it is advanced: 0
// goes out, and only after the 200 does GetCounters show 1.
TEST_F(HeartbeatTest, FirstHeartbeatCarriesCounterZeroAndItsHeadersAndFeedsTheMailbox) {
    cloud.On("POST", kHeartbeatPath).Reply(JSON(200, R"([{"messageId":"m1"}])"));
    ASSERT_FALSE(svc->RunCycle());

    auto reqs = cloud.RequestsTo("POST", kHeartbeatPath);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].TLS);
    // The request goes out as text/json, while a reply must be application/json to count; the two
    // are not interchangeable.
    EXPECT_EQ(reqs[0].Header("Content-Type"), "text/json");
    EXPECT_EQ(reqs[0].Header("Halvern-Plugin-Path"), "/heartbeat");
    EXPECT_EQ(reqs[0].Header("Halvern-Plugin-Force-Send"), "true");
    EXPECT_EQ(reqs[0].Header("Halvern-HTTP-Secure"), "false");
    EXPECT_EQ(reqs[0].Header("Halvern-Platform-Heartbeat-Persist"), "false");
    EXPECT_EQ(reqs[0].Header("XQJ-Agent-Uninstallation-Via-Heartbeat"),
              "AgentUninstallationViaHeartbeatEnabled");
    // 36 characters is the length of a UUID in text form, 32 hex digits and 4 hyphens.
    EXPECT_EQ(reqs[0].Header("X-Request-Id").size(), 36u);

    model::Heartbeat sent;
    ASSERT_FALSE(keelkit::json::Unmarshal(reqs[0].Body, &sent)) << reqs[0].Body;
    EXPECT_EQ(sent.RegID, "ep-1");
    EXPECT_EQ(sent.HeartbeatCounter, 0);
    EXPECT_TRUE(sent.DcDateTimeUTC.IsZero());
    // Checked in the raw body as well, because a missing field would also decode to a zero time.
    // The year-1 text shows that the zero time is written out and not left away.
    EXPECT_NE(reqs[0].Body.find("\"DcDateTimeUTC\":\"0001-01-01T00:00:00Z\""), std::string::npos);

    ASSERT_EQ(mailbox.get()->bodies.size(), 1u);
    EXPECT_EQ(mailbox->bodies[0], R"([{"messageId":"m1"}])");
    // The mailbox gets the transaction id that went out as X-Request-Id, which ties a notice to
    // the heartbeat that fetched it.
    EXPECT_EQ(mailbox->transactions[0], reqs[0].Header("X-Request-Id"));

    auto records = HealthRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].TotalAttempts, 1);
    EXPECT_EQ(records[0].Success, 1);
    EXPECT_EQ(svc->GetCounters().counter, 1);
}

TEST_F(HeartbeatTest, ContentTypeDecidesSuccessAsAWholeValueIgnoringCase) {
    struct Case {
        int status;
        std::string contentType;
        bool success;
        const char* why;
    };
    const std::vector<Case> cases = {
        {200, "APPLICATION/JSON", true, "the media type alone, any case"},
        {200, "application/json; charset=utf-8", false, "a parameter makes the value differ"},
        {200, "text/plain", false, "not JSON"},
        {412, "application/json", true, "412 is a heartbeat success"},
        {500, "application/json", false, "a server error is a failure even as JSON"},
    };
    for (const auto& c : cases) {
        // Leaves only the current case's reply to answer the heartbeat.
        cloud.ClearScripts();
        cloud.On("POST", kHeartbeatPath).Reply(Reply(c.status, "").WithContentType(c.contentType));
        // The cases share one service, so the counter carries over from case to case and has to be
        // compared with its value just before the cycle.
        const auto before = svc->GetCounters();
        (void)svc->RunCycle();
        const auto after = svc->GetCounters();
        // 1 is the resting value of failCounter, so anything else after a cycle means that cycle
        // failed.
        EXPECT_EQ(after.failCounter == 1, c.success) << c.why;
        EXPECT_EQ(state->GetPersist(), c.success ? "false" : "true") << c.why;
        EXPECT_EQ(after.counter, c.success ? before.counter + 1 : before.counter) << c.why;
    }
    EXPECT_FALSE(invalidHeaderError(nullptr, nullptr)) << "no reply, no send error: no error";
}

// The counter moves only on success. The first cycle sends 0 and gets 200, the second sends 1 and
// gets 503, so the third sends 1 again. The second still says "false" because its headers are
// built before its own failure is known.
TEST_F(HeartbeatTest, AFailedCycleSendsTheSameCounterAgainMarkedAsPersisted) {
    cloud.On("POST", kHeartbeatPath).ReplyOnce(JSON(200)).ReplyOnce(Reply(503)).Reply(JSON(200));
    (void)svc->RunCycle();
    (void)svc->RunCycle();
    (void)svc->RunCycle();
    auto reqs = cloud.RequestsTo("POST", kHeartbeatPath);
    ASSERT_EQ(reqs.size(), 3u);
    std::vector<std::int64_t> counters;
    for (const auto& r : reqs) {
        model::Heartbeat hb;
        ASSERT_FALSE(keelkit::json::Unmarshal(r.Body, &hb));
        counters.push_back(hb.HeartbeatCounter);
    }
    EXPECT_EQ(counters, (std::vector<std::int64_t>{0, 1, 1}));
    EXPECT_EQ(reqs[1].Header("Halvern-Platform-Heartbeat-Persist"), "false");
    EXPECT_EQ(reqs[2].Header("Halvern-Platform-Heartbeat-Persist"), "true");
    auto records = HealthRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].OtherFailure, 1);
}

// failCounter starts at 1, so two failures bring it to 3, and that is the number in the log line.
// The third request then goes over TLS, and the 200 it gets does not undo the move. Four cycles
// still give one log line.
TEST_F(HeartbeatTest, TwoFailuresInARowMoveTheHeartbeatToHTTPSForGood) {
    auto log = testutil::CaptureLog();
    cloud.On("POST", kHeartbeatPath).ReplyOnce(Reply(500)).ReplyOnce(Reply(500)).Reply(JSON(200));
    for (int i = 0; i < 4; ++i) (void)svc->RunCycle();
    auto reqs = cloud.RequestsTo("POST", kHeartbeatPath);
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_FALSE(reqs[0].TLS);
    EXPECT_FALSE(reqs[1].TLS);
    EXPECT_TRUE(reqs[2].TLS);
    EXPECT_EQ(reqs[2].Header("Halvern-HTTP-Secure"), "heartbeatSecureTrue");
    EXPECT_TRUE(reqs[3].TLS) << "success does not go back to plain HTTP";
    EXPECT_TRUE(state->GetAlwaysOnHTTPS());
    EXPECT_EQ(log->Count("Sending heartbeat on HTTPS after 3 failures, total 3 HTTP failures"), 1)
        << log->Text();
}

TEST_F(HeartbeatTest, InHTTPSModeATransportFailureIsTriedThreeTimes) {
    cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
        core.HeartbeatServiceSecureURL =
            "https://127.0.0.1:" + std::to_string(testcloud::ClosedPort());
        core.EndpointID = "ep-1";
        st.Heartbeat.IntervalInSeconds = 1;
        // With -1 the heartbeat uses the secure address from the first cycle, without waiting for
        // failures. Only the secure URL is set here, and its port is closed.
        st.Heartbeat.HTTPSFallbackCounter = -1;
    });
    (void)svc->RunCycle();
    // Counted at the communicator because no attempt reaches the cloud. The three attempts make up
    // a single failed cycle, so failCounter goes from 1 to 2 and not to 4.
    EXPECT_EQ(comm->Calls(), 3);
    EXPECT_EQ(svc->GetCounters().failCounter, 2);
}

TEST_F(HeartbeatTest, WithTheSecureHeartbeatOffEveryCycleMakesOneAttempt) {
    cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
        core.HeartbeatServiceURL = "http://127.0.0.1:" + std::to_string(testcloud::ClosedPort());
        core.EndpointID = "ep-1";
        // Switching the secure heartbeat off outweighs the -1 below. The address stays plain HTTP,
        // and a failed cycle is not tried again: four cycles, four calls.
        st.Heartbeat.SecureHeartbeatEnabled = false;
        st.Heartbeat.HTTPSFallbackCounter = -1;
    });
    for (int i = 0; i < 4; ++i) (void)svc->RunCycle();
    EXPECT_EQ(comm->Calls(), 4);
    EXPECT_FALSE(state->GetAlwaysOnHTTPS());
}

// httpFailCounter starts at 1 and goes back to 1 when it reaches the limit. With a limit of 3 the
// five failures give 2, 3 (report, back to 1), 2, 3 (report, back to 1), 2, hence two records and
// a final value of 2.
TEST_F(HeartbeatTest, EveryHTTPFailCounterthFailureReportsTheAgentOffline) {
    cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
        core.HeartbeatServiceURL = cloud.HttpURL();
        core.EndpointID = "ep-1";
        st.Heartbeat.HTTPFailCounter = 3;
        st.Heartbeat.SecureHeartbeatEnabled = false;
    });
    cloud.On("POST", kHeartbeatPath).Reply(Reply(502, "gateway down"));
    for (int i = 0; i < 5; ++i) (void)svc->RunCycle();
    ASSERT_EQ(offline.size(), 2u) << "after failures 2 and 4 the count reaches 3";
    EXPECT_EQ(offline[0].Type, "Agent Offline");
    EXPECT_EQ(offline[0].Source, "hostwarden");
    EXPECT_EQ(offline[0].EndpointID, "ep-1");
    EXPECT_EQ(offline[0].ErrorCode, "502");
    // The 502 did arrive, so there is no send error to put in front; its missing JSON content type
    // leaves the header error alone.
    EXPECT_EQ(offline[0].ErrorTrace, "ErrInvalidHeader");
    EXPECT_EQ(offline[0].Metadata.at("FailedCounter"), std::vector<std::string>{"3"});
    // Still "0" because no cycle has succeeded, so the heartbeat counter has not moved.
    EXPECT_EQ(offline[0].Metadata.at("HeartbeatCounter"), std::vector<std::string>{"0"});
    EXPECT_EQ(svc->GetCounters().httpFailCounter, 2);
}

TEST_F(HeartbeatTest, MappingNotFoundRegistersAgainWithNewKeysAndAnEmptyHash) {
    struct Case {
        std::string body;
        bool registers;
    };
    // The body is trimmed and then compared as a whole: surrounding blanks and a newline are
    // accepted, one extra letter is not.
    for (const auto& c : std::vector<Case>{{" ErrAgentMappingNotFound\n", true},
                                           {"ErrAgentMappingNotFoundX", false},
                                           {"", false}}) {
        registration->calls.clear();
        cloud.ClearScripts();
        cloud.On("POST", kHeartbeatPath).Reply(JSON(412, c.body));
        (void)svc->RunCycle();
        ASSERT_EQ(registration->calls.size(), c.registers ? 1u : 0u) << c.body;
        if (c.registers) {
            EXPECT_FALSE(registration->calls[0].force);
            EXPECT_TRUE(registration->calls[0].newKeys);
            EXPECT_FALSE(registration->calls[0].withRequest);
            EXPECT_EQ(registration->calls[0].hashDuringCall, "");
            EXPECT_EQ(conf::Get()->CoreConfig()->RegistrationHash, "")
                << "a successful registration keeps what it stored";
        }
        // A successful registration leaves the hash empty, so the configuration is rebuilt to let
        // the next case start from "hash-1" again.
        cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
            core.HeartbeatServiceURL = cloud.HttpURL();
            core.EndpointID = "ep-1";
            core.RegistrationHash = "hash-1";
        });
    }
}

TEST_F(HeartbeatTest, AFailedRegistrationPutsTheHashBack) {
    // Makes the registration fail after the hash was emptied, the one path on which the old hash
    // has to come back. The 412 itself counts as a good cycle all the same.
    registration->fail = true;
    cloud.On("POST", kHeartbeatPath).Reply(JSON(412, "ErrAgentMappingNotFound"));
    (void)svc->RunCycle();
    ASSERT_EQ(registration->calls.size(), 1u);
    EXPECT_EQ(conf::Get()->CoreConfig()->RegistrationHash, "hash-1");
    EXPECT_EQ(svc->GetCounters().failCounter, 1) << "a 412 is no failed cycle";
}

// The 412 path empties the hash and puts it back around its registration; a
// change another task makes to the record meanwhile (a key renewal's new
// private key, a device registration) must survive both steps.
TEST_F(HeartbeatTest, ChangesMadeWhileTheMappingPathRunsAreKept) {
    cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.HeartbeatServiceURL = cloud.HttpURL();
        core.RegistrationHash = "hash-1";  // no endpoint id: the service's own 412
    });
    registration->fail = true;
    // The other task's saves go to a file of the test's own.
    const std::string savePath = (std::filesystem::temp_directory_path() /
                                  ("hb-changes-" + std::to_string(::getpid()) + ".json"))
                                     .string();
    std::atomic<bool> done{false};
    // A plain int is enough, since the test reads it only after join, when the other thread has
    // ended.
    int changes = 0;
    std::thread other([&] {
        while (!done) {
            (void)conf::ChangeCoreConfig(
                [](conf::CoreConfig& c) {
                    // Each change adds one to the value it finds, so a lost change cannot be
                    // hidden by later ones: had a cycle written back an older copy of the record,
                    // the final number would stay below the count of changes.
                    c.DCRegID = std::to_string(c.DCRegID.empty() ? 1 : std::stoi(c.DCRegID) + 1);
                },
                savePath);
            ++changes;
        }
    });
    // No cycle here touches the network, so 2000 of them run quickly, and each empties and
    // restores the hash once. That gives the other thread many chances to land between the two
    // steps.
    for (int i = 0; i < 2000; ++i) (void)svc->RunCycle();
    done = true;
    other.join();
    std::filesystem::remove(savePath);
    ASSERT_EQ(registration->calls.size(), 2000u);
    EXPECT_EQ(conf::Get()->CoreConfig()->DCRegID, std::to_string(changes)) << "changes were undone";
    EXPECT_EQ(conf::Get()->CoreConfig()->RegistrationHash, "hash-1");
}

TEST_F(HeartbeatTest, NoEndpointIdGetsTheServicesOwn412AndRegisters) {
    cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.HeartbeatServiceURL = cloud.HttpURL();
    });
    (void)svc->RunCycle();
    (void)svc->RunCycle();
    // Without an endpoint id each cycle registers, not just the first, and the 412 is made
    // locally: the cloud sees no request at all.
    EXPECT_EQ(registration->calls.size(), 2u);
    EXPECT_EQ(cloud.Count(), 0u);
}

TEST_F(HeartbeatTest, RemovalOnlyAfterTheCloudConfirmedIt) {
    struct Case {
        std::string reply410;
        // Left empty where no confirming GET may be sent, so no script is set for one.
        std::optional<Reply> confirmation;
        bool confirmSent;
        bool removed;
        const char* why;
    };
    const std::string uninstall =
        R"({"errorCode":"ErrAgentUninstalledOnDC","uninstallConfirmationString":"abc-123"})";
    const std::vector<Case> cases = {
        {uninstall, JSON(200, R"({"status":"UninstallationConfirmedByKVARD"})"), true, true,
         "confirmed"},
        {uninstall, JSON(200, R"({"status":"NotUninstalled"})"), true, false, "other status"},
        {uninstall, JSON(404, R"({"status":"UninstallationConfirmedByKVARD"})"), true, false,
         "confirmation refused"},
        {uninstall, JSON(200, "{not json"), true, false, "undecodable confirmation"},
        {R"({"errorCode":"ErrSomethingElse"})", std::nullopt, false, false, "other error code"},
        {"{broken", std::nullopt, false, false, "undecodable 410"},
        {R"({"errorCode":"ErrAgentUninstalledOnDC","uninstallConfirmationString":"../../x?y"})",
         std::nullopt, false, false, "a string that would change the path"},
    };
    for (const auto& c : cases) {
        removals.clear();
        cloud.ClearScripts();
        // The request counts below are per case, so requests of earlier cases have to go.
        cloud.ClearRequests();
        cloud.On("POST", kHeartbeatPath).Reply(JSON(410, c.reply410));
        if (c.confirmation)
            cloud.On("GET", "/data/ep-1/confirm-uninstallation/*").Reply(*c.confirmation);
        (void)svc->RunCycle();
        auto confirms = cloud.RequestsTo("GET", "/data/ep-1/confirm-uninstallation/abc-123");
        EXPECT_EQ(confirms.size(), c.confirmSent ? 1u : 0u) << c.why;
        // Counts GETs to any path, next to the exact one above. A confirmation string such as
        // "../../x?y" could lead a request elsewhere, and this count would show it.
        EXPECT_EQ(cloud.Count("GET"), c.confirmSent ? 1u : 0u) << c.why;
        if (!confirms.empty()) {
            EXPECT_EQ(confirms[0].Header("XQJ-Agent-Uninstallation-Confirmation-Source"),
                      "Hostwarden");
            // The confirming GET belongs to the same cycle and must carry the transaction id of
            // the heartbeat that was answered with 410.
            EXPECT_EQ(confirms[0].Header("X-Request-Id"),
                      cloud.RequestsTo("POST", kHeartbeatPath)[0].Header("X-Request-Id"));
        }
        ASSERT_EQ(removals.size(), c.removed ? 1u : 0u) << c.why;
        if (c.removed) {
            EXPECT_EQ(removals[0].second, model::RemoveAgentSourceHeartbeatResponse);
        }
        EXPECT_EQ(svc->GetCounters().failCounter, 1) << c.why << ": a 410 is no failed cycle";
    }
}

TEST_F(HeartbeatTest, AnEmptyConfirmationStringIsReplacedByAFreshUUID) {
    cloud.On("POST", kHeartbeatPath)
        .Reply(JSON(410,
                    R"({"errorCode":"ErrAgentUninstalledOnDC","uninstallConfirmationString":""})"));
    cloud.On("GET", "/data/ep-1/confirm-uninstallation/*").Reply(JSON(200, "{}"));
    (void)svc->RunCycle();
    auto all = cloud.Requests();
    std::string path;
    for (const auto& r : all) {
        if (r.Method == "GET") path = r.Path;
    }
    const std::string prefix = "/data/ep-1/confirm-uninstallation/";
    ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
    // What follows the prefix must have the length of a UUID, so the path does not end in an empty
    // segment. The "{}" answer has no status and therefore removes nothing.
    EXPECT_EQ(path.size() - prefix.size(), 36u);
    EXPECT_TRUE(removals.empty());
}

TEST_F(HeartbeatTest, CounterWrapsAfterOneHundredThousand) {
    // Answers in the same process without sockets, which makes more than 100,000 cycles
    // affordable.
    struct Local : model::CommunicatorService {
        keelkit::Result<model::HTTPResponse> SendMessage(const model::IPCResponse& m) override {
            auto all = keelkit::protocol::ReadAll(*m.Body);
            model::Heartbeat hb;
            (void)keelkit::json::Unmarshal(all.value, &hb);
            last = hb.HeartbeatCounter;
            auto r = std::make_shared<keelkit::http::Response>();
            r->StatusCode = 200;
            // Needed for the 200 to count as a success; without it the counter would stay at 0.
            r->Header.Set("Content-Type", "application/json");
            return {r, nullptr};
        }
        keelkit::Result<model::HTTPResponse> WebPostMailboxMessageData(
            const model::IPCResponse&, const std::string&) override {
            return {nullptr, keelkit::exception::New("unused")};
        }
        // Starts at -1 so that it cannot be mistaken for a heartbeat that carried 0.
        std::int64_t last = -1;
    };
    auto local = std::make_shared<Local>();
    factory.communicatorService = local;
    // Built after the factory was given the local communicator; the fixture's own service was
    // built with the one that uses the network.
    ServiceImpl fast(factory, Host(), state);
    // The bound is inclusive because counting starts at 0: the pass with i = 0 sends 0 and the
    // pass with i = 100000 sends 100000. The next cycle sends 1, so 0 is used only once in the
    // life of a service.
    for (int i = 0; i <= kMaxHeartbeatCounter; ++i) (void)fast.RunCycle();
    EXPECT_EQ(local->last, kMaxHeartbeatCounter);
    (void)fast.RunCycle();
    EXPECT_EQ(local->last, 1);
}

TEST_F(HeartbeatTest, TheLoopBeatsSurvivesACrashAndStopsAtOnce) {
    // Shortens the 20-second pause after the crash, which would otherwise use up the 20 seconds
    // that the wait below allows.
    testutil::ScopedEnv scale("VELMORA_TIME_SCALE", "1000");
    auto log = testutil::CaptureLog();
    cloud.On("POST", kHeartbeatPath).Reply(JSON(200));
    std::atomic<int> sends{0};
    comm->beforeSend = [&] {
        // The second send throws instead of reaching the cloud, so the second request the cloud
        // sees is the third send, made after the restart. Waiting for two requests therefore
        // proves that the loop recovered.
        if (++sends == 2) throw std::runtime_error("cycle blew up");
    };
    model::Loop loop("HeartbeatLoop", [&](model::Loop& l) { svc->Init(l); });
    loop.Start();
    ASSERT_TRUE(cloud.WaitForRequests(2, 20s, "POST", kHeartbeatPath));
    // Stopping comes before the checks because the counters belong to the loop's task and may be
    // read only once it has ended.
    loop.Stop();
    EXPECT_FALSE(loop.Running());
    // Init catches the exception itself, so the loop has no crash to report.
    EXPECT_FALSE(loop.Crash());
    EXPECT_EQ(log->Count("Init Heartbeat failed with : cycle blew up"), 1) << log->Text();
    EXPECT_EQ(log->Count("Agent hearbeat initialization failed. Retry in 20 Second"), 1);
    // The first send and the one after the restart each add one. Had the restart reset the
    // counter, it could still be 1 here.
    EXPECT_GE(svc->GetCounters().counter, 2) << "counters survive the restart";
}

TEST_F(HeartbeatTest, AStalledProcessResetsTheCronSchedulesOnce) {
    struct Schedules : model::ScheduleService {
        std::shared_ptr<model::ScheduleMessages> GetScheduleMessages() override { return nullptr; }
        void ResetSchedules(const std::string&, model::ConfigPtr) override { ++resets; }
        keelkit::Error Start(bool) override { return nullptr; }
        void Stop() override {}
        keelkit::Error UpdateScheduleMessages(const model::ScheduleMessages&,
                                              model::Transaction&) override {
            return nullptr;
        }
        // Atomic because the reset runs on a thread of its own while the test polls the value.
        std::atomic<int> resets{0};
    };
    auto schedules = std::make_shared<Schedules>();
    factory.scheduleService = schedules;
    cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
        core.HeartbeatServiceURL = cloud.HttpURL();
        core.EndpointID = "ep-1";
        st.Heartbeat.IntervalInSeconds = 1;
        st.ScheduleResetCheck = true;
        // The first cycle has no earlier start to compare with, so the second is the first that
        // can be seen as a stall.
        st.ScheduleResetCheckIntervalMinutes = 0;  // any pause counts as a stall
    });
    auto log = testutil::CaptureLog();
    cloud.On("POST", kHeartbeatPath).Reply(JSON(200));
    model::Loop loop("HeartbeatLoop", [&](model::Loop& l) { svc->Init(l); });
    loop.Start();
    ASSERT_TRUE(cloud.WaitForRequests(2, 20s, "POST", kHeartbeatPath));
    // The reset runs beside the loop, so it may not have happened yet when the second heartbeat
    // arrives. Further cycles may start before Stop, which is why the test asks for at least one
    // reset.
    ASSERT_TRUE(testutil::WaitUntil([&] { return schedules->resets >= 1; }));
    loop.Stop();
    EXPECT_GE(log->Count("No Heartbeats sent for "), 1);
    // The message must give the measured gap between two starts, about the one-second interval
    // here, and not zero.
    EXPECT_EQ(log->Count("No Heartbeats sent for 0s"), 0);
}

}  // namespace
}  // namespace hostwarden::heartbeat
