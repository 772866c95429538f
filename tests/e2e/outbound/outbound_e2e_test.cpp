// The outbound road end to end: the message service, the state machine, the
// offline store and the backlog sender against the test cloud (which checks
// every body signature), and a child program killed with SIGKILL while it
// stores or drains.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "hostwarden/communication/communication.h"
#include "hostwarden/conf/conf.h"
#include "hostwarden/model/state.h"
#include "hostwarden/offline/offline.h"
#include "hostwarden/state/handle/offline/offline.h"
#include "hostwarden/state/state.h"
#include "keelkit/encoding/aes/aes.h"
#include "keelkit/encoding/hex/hex.h"
#include "keelkit/platform/process.h"
#include "keelkit/platform/secrets.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/outboundroad/outboundroad.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden {
namespace {

using namespace std::chrono_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The sqlite3 tool ends its output with a newline; trimming it lets a test compare a single value
// with a plain "1" or "ok". Newlines between rows stay, so two hashes come back as "h1\nh4".
std::string Sql(const std::string& db, const std::string& sql) {
    std::string out = testutil::Sqlite3(db, sql);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The "<msg-N>" markers in a text.
std::set<long> Markers(const std::string& text) {
    std::set<long> out;
    // Static, so the pattern is compiled once and not on each call.
    static const std::regex re("<msg-([0-9]+)>");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        out.insert(std::stol((*it)[1].str()));
    }
    return out;
}

// The hashes named in a (gunzipped) batch body.
std::vector<std::string> HashesIn(const std::string& body) {
    // A vector and not a set: order and repeats are kept, so a test can check which rows a batch
    // carried and in what order.
    std::vector<std::string> out;
    static const std::regex re("Halvern-Offline-Message-Hash: ([0-9]+)");
    for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it) {
        out.push_back((*it)[1].str());
    }
    return out;
}

// A batch answer naming each hash with a code word.
testcloud::Reply Answer(const std::vector<std::pair<std::string, std::string>>& codes,
                        int status = 200) {
    std::string json = "{";
    for (const auto& [h, c] : codes) {
        // The text is longer than the opening brace only after a first entry, so commas fall
        // between entries and an empty list gives "{}".
        if (json.size() > 1) json += ",";
        json += "\"" + h + "\":\"" + c + "\"";
    }
    return testcloud::Reply(status, json + "}").WithContentType("application/json");
}

// Builds its answer from the hashes found in the request itself, so it accepts exactly the rows of
// the batch at hand, whatever their number. The body is gunzipped first because batches are posted
// compressed.
testcloud::Reply AcceptAll(const testcloud::Request& r) {
    std::vector<std::pair<std::string, std::string>> codes;
    for (const auto& h : HashesIn(outboundtest::Gunzip(r.Body)))
        codes.emplace_back(h, "ErrNoError");
    return Answer(codes);
}

// Runs the message service over the wired road with a signing key the cloud checks. Config, key
// and queues are globals of the test process, so SetUp and TearDown both clear what a neighbouring
// test could leave behind.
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
            // TenAuthenticationRefusalsAskForOneKeyRenewal counts on this value: nine refusals
            // must leave the queue empty and the tenth must fill it.
            st.SignatureFailureThreshold = 10;
        });
        outboundroad::Wire();
        communication::ResetUnauthorizedCount();
        // The queue outlives a test. A renewal request left by an earlier one would be taken for
        // this test's own.
        while (model::UpdateKeysAndReregister.TryReceive()) {
        }
        svc = outboundroad::Service();
    }
    void TearDown() override {
        outboundroad::Unwire();
        outboundtest::ResetConfig();
        while (model::UpdateKeysAndReregister.TryReceive()) {
        }
        while (model::ClearOffline.TryReceive()) {
        }
    }
    // Puts a flag in the config that the agent can really open: the text is encrypted with the
    // sealing key from the secrets written in SetUp, then hex encoded. With the uninstall marker
    // as text the agent counts as uninstalled; with other text the flag opens but means nothing.
    void SealUninstallFlag(const std::string& text) {
        auto key = keelkit::platform::RequireKeyBytes(secrets, "CoreSealingKey").value;
        auto sealed = keelkit::aes::Encrypt(text, key).value;
        // Only the flag is changed here. The tests need the service URL and endpoint from SetUp to
        // stay in force, or their messages would not reach the test cloud.
        outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
            core.UninstallFlag = keelkit::hex::Encode(sealed);
        });
    }

    testutil::TempRoot root;
    keelkit::platform::Secrets secrets;
    testcloud::Cloud cloud;
    std::shared_ptr<model::CommunicatorService> svc;
};

// The service builds the target from the service URL, the endpoint and the broker path:
// ".../agent/v1" + "/ep-1" + "/errors". It also adds the method, force-send and URI headers, which
// the test never set, and does so without changing the caller's message.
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

// The two entry points report the same condition differently. SendMessage returns no error but a
// 412 reply made up locally, while the web post returns an error. The request count of zero shows
// that the 412 did not come from the cloud.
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
    // The cloud would accept anything, so a count of zero at the end can only mean that the agent
    // held the messages back.
    cloud.On("*", "*").Reply(200);
    SealUninstallFlag(secrets.UninstallMarker);
    auto msg = outboundtest::Message("b", {{"Halvern-Plugin-Broker-Path", "/x"}});
    EXPECT_EQ(svc->SendMessage(msg).err.Text(), "ErrAgentUninstalled");
    EXPECT_EQ(svc->WebPostMailboxMessageData(msg, "DELETE").err.Text(), "ErrAgentUninstalled");
    auto hook = outboundtest::Message("b", {{"Content-Webhook", cloud.HttpURL() + "/hook"}});
    EXPECT_EQ(svc->SendMessage(hook).err.Text(), "ErrAgentUninstalled");
    EXPECT_EQ(cloud.Count(), 0u);
}

// Covers three flags that must not stop sending: one that is not hex, one that is hex but does not
// decrypt, and one that decrypts to text other than the marker. Each case sends one message, which
// gives the three posts counted at the end.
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
        // A fresh capture for each case, so the count of one covers this send alone.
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

// A webhook message goes to the URL in its header and not to the service URL. A 201 counts as
// success and hands back the reply; a 302 becomes an error with no reply value.
TEST_F(ServiceTest, WebhookStatusDecides) {
    cloud.On("POST", "/hook201").Reply(201, "made");
    cloud.On("POST", "/hook302").Reply(302);
    // The blanks around the URL are deliberate: the header value has to be trimmed before it is
    // used.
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

// Only a 401 with the authentication error as its body, given to the agent's own endpoint, counts.
// Five refusals with another body and five for a virtual host's endpoint leave the counter at 0;
// nine real ones bring it to 9 with nothing queued; the tenth queues one request and sets the
// counter back to 0.
TEST_F(ServiceTest, TenAuthenticationRefusalsAskForOneKeyRenewal) {
    cloud.On("POST", "/agent/v1/ep-1/x").Reply(401, "ErrAgentAuthentication\n");
    cloud.On("POST", "/agent/v1/ep-1/other").Reply(401, "Unauthorized");
    cloud.On("POST", "/agent/v1/ep-2/x").Reply(401, "ErrAgentAuthentication\n");
    // Maps host "esx-1" to endpoint "ep-2", so messages carrying that host id are posted under
    // /agent/v1/ep-2 and not under the agent's own endpoint.
    outboundtest::SetConfig([](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.VirtualHosts = std::map<std::string, conf::VirtualHosts>{
            {"EsxiHosts", conf::VirtualHosts{{{"esx-1", {"ep-2", ""}}}}}};
    });
    // A failed ASSERT in here leaves only the lambda; the test itself goes on to the next send.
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
    EXPECT_EQ(communication::UnauthorizedCount(), 0);
    for (int i = 0; i < 9; ++i) send({{"Halvern-Plugin-Broker-Path", "/x"}});
    EXPECT_EQ(model::UpdateKeysAndReregister.Len(), 0u);
    send({{"Halvern-Plugin-Broker-Path", "/x"}});
    auto req = model::UpdateKeysAndReregister.TryReceive();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Source, model::RefreshKeySourceAuthFailures);
    EXPECT_EQ(req->TransactionID, "txn-test");
    EXPECT_EQ(communication::UnauthorizedCount(), 0);
    EXPECT_FALSE(model::UpdateKeysAndReregister.TryReceive());
}

// Checks that the body is logged with the token taken out, not that it is left out altogether: the
// name field must still appear once, or a missing body would pass as well.
TEST_F(ServiceTest, TraceLineOfARegistrationBodyHasNoToken) {
    cloud.On("POST", "*").Reply(200);
    auto cap = testutil::CaptureLog();
    keelkit::logger::Config cfg = keelkit::logger::Get().GetConfig();
    cfg.LogLevel = keelkit::logger::TRACE;
    ASSERT_FALSE(keelkit::logger::Update(cfg).err);
    // Setting the writer after the config update makes the capture the log's target whatever the
    // update did with the writer.
    keelkit::logger::Get().SetWriter(cap);
    auto msg = outboundtest::Message(R"({"token":"sekret-token-value","name":"mac"})",
                                     {{"Halvern-Plugin-Communication-Path", "/registration"}});
    EXPECT_FALSE(svc->WebPostMailboxMessageData(msg, "POST").err);
    EXPECT_EQ(cap->Count("Agent Data. Headers:"), 1) << cap->Text();
    EXPECT_EQ(cap->Count("sekret-token-value"), 0) << cap->Text();
    EXPECT_EQ(cap->Count("\"name\":\"mac\""), 1) << cap->Text();
    // A message with a communication path goes to /agent/v2 without an endpoint in the URL,
    // although the configured service URL ends in /agent/v1.
    EXPECT_EQ(cloud.Count("POST", "/agent/v2/registration"), 1u);
}

using Headers = HeaderList;

// Empties the queue of offers to clear the backlog. It is shared by all tests of the process, and
// an old offer would satisfy a test that waits for a new one.
void Drain() {
    while (model::ClearOffline.TryReceive()) {
    }
}

// The real road: transport to the test cloud, the store in a real file.
class StateRoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No service URL or endpoint is configured below: these tests skip the message service and
        // name the full target in each message.
        cloud.RequireSignature(outboundtest::InstallAgentKeys());
        outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
            core.OtherFileLocation.OfflineMessageDBName = root.Abs("/agent_db.db");
            st.AgentBatchSize = 5;
        });
        outboundroad::Wire();
        Drain();
    }
    void TearDown() override {
        outboundroad::Unwire();
        outboundtest::ResetConfig();
        Drain();
    }
    // Builds a message ready for the state machine. The URI and method headers are set here
    // because the message service, which otherwise adds them, is not on this path.
    model::IPCResponse To(const std::string& url, HeaderList extra = {}) {
        auto m = outboundtest::Message("b");
        for (auto& [k, v] : extra) m.Headers.SetKeyValue(k, v);
        m.Headers.SetKeyValue("Halvern-Communication-URI", url);
        m.Headers.SetKeyValue("Halvern-Communication-Method", "POST");
        return m;
    }
    std::string Rows() {
        return Sql(root.Abs("/agent_db.db"), "SELECT count(*) FROM agent_messages");
    }
    testutil::TempRoot root;
    testcloud::Cloud cloud;
};

// Walks the machine offline and back. A refused connection stores the persistent message and turns
// the state offline; a successful send then turns it online and offers one clearing of the backlog
// through the queue.
TEST_F(StateRoadTest, UnreachableCloudThenBackOnline) {
    const std::string down = "http://127.0.0.1:" + std::to_string(testcloud::ClosedPort()) + "/x";
    auto kept = To(down, {{"Halvern-Plugin-Persist-Data", "true"}});
    auto res = outboundroad::Machine().Send(kept);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_TRUE(model::IsOfflinePersisted(res.value));
    EXPECT_FALSE(outboundroad::Machine().CurrentState().Online);
    EXPECT_EQ(Rows(), "1");

    cloud.On("POST", "/x").Reply(200, "back");
    auto next = To(cloud.HttpURL() + "/x");  // force-sent by the message service's default
    // The machine is still offline here, and this header asks it to try the network all the same.
    next.Headers.SetKeyValue("Halvern-Plugin-Force-Send", "true");
    res = outboundroad::Machine().Send(next);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value->Body, "back");
    EXPECT_TRUE(outboundroad::Machine().CurrentState().Online);
    auto offered = model::ClearOffline.TryReceive();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->ClearanceRateInSeconds, 5);
    EXPECT_EQ(cloud.RequestsTo("POST", "/x").at(0).SignatureValid, std::optional<bool>(true));
}

TEST_F(StateRoadTest, BatchMarkedReplyIsStoredNotSent) {
    // The cloud stands ready to answer 200, so zero requests shows that the mark alone sent the
    // message to the store, with no attempt first.
    cloud.On("POST", "/x").Reply(200);
    auto m = To(cloud.HttpURL() + "/x", {{"Halvern-Batch-Send", "true"}});
    auto res = outboundroad::Machine().Send(m);
    ASSERT_FALSE(res.err);
    EXPECT_TRUE(model::IsOfflinePersisted(res.value));
    EXPECT_EQ(cloud.Count(), 0u);
    EXPECT_EQ(Rows(), "1");
}

// What a load balancer answers when no cloud stands behind it: a plain 503,
// or a connection closed or reset once the request went out. A persistent
// message is stored on each of them and reaches the cloud once per attempt.
TEST_F(StateRoadTest, LoadBalancerFailuresStorePersistentMessages) {
    // A proxy from the developer's environment would come between the agent and the local test
    // servers and change which failure is seen. Both spellings are in common use, so both are
    // removed.
    testutil::ScopedEnv noHttp("HTTP_PROXY", std::nullopt);
    testutil::ScopedEnv noHttpLower("http_proxy", std::nullopt);
    cloud.On("POST", "/x").Reply(503, "<html>no server</html>");
    auto kept = To(cloud.HttpURL() + "/x", {{"Halvern-Plugin-Persist-Data", "true"}});
    auto res = outboundroad::Machine().Send(kept);
    EXPECT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(Rows(), "1");
    EXPECT_EQ(cloud.Count("POST", "/x"), 1u);
    // Without the persist header the same 503 comes back to the caller as an ordinary reply, and
    // the row count stays at 1.
    auto plain = To(cloud.HttpURL() + "/x");
    res = outboundroad::Machine().Send(plain);
    EXPECT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value->StatusCode, 503);
    EXPECT_EQ(Rows(), "1");

    // Starts at 1 for the row the 503 left behind, so the two hangups must bring the count to 2
    // and then 3.
    int stored = 1;
    for (auto hangup : {testcloud::RawServer::Hangup::Close, testcloud::RawServer::Hangup::Reset}) {
        testcloud::RawServer lb({}, hangup);
        auto m = To(lb.URL() + "/x", {{"Halvern-Plugin-Persist-Data", "true"}});
        res = outboundroad::Machine().Send(m);
        ASSERT_FALSE(res.err) << res.err.Text();
        EXPECT_TRUE(model::IsOfflinePersisted(res.value));
        EXPECT_EQ(Rows(), std::to_string(++stored));
        // Each round has its own server, so a count of 1 shows that the message was not sent a
        // second time after the hangup.
        EXPECT_EQ(lb.Requests(), 1);
    }
    // Unlike a refused connection, none of these failures takes the machine offline.
    EXPECT_TRUE(outboundroad::Machine().CurrentState().Online);
}

// Runs cleaner passes in this process against a store filled directly. A pass reads rows from the
// database, posts them as a signed batch to /batch and deletes rows according to the reply.
class DrainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud.RequireSignature(outboundtest::InstallAgentKeys());
        db = root.Abs("/agent_db.db");
        outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
            core.AgentServiceURL = cloud.HttpURL() + "/agent/v1";
            core.EndpointID = "ep-1";
            core.OtherFileLocation.OfflineMessageDBName = db;
            st.AgentBatchSize = 5;
            st.OfflineMessagePostDelayInSeconds = 1;
        });
        outboundroad::Wire();
        cleaner = std::make_unique<offline::Cleaner>(outboundroad::Service(), db);
    }
    void TearDown() override {
        // The cleaner was built on the wired service, so it goes before the road is taken down.
        cleaner.reset();
        outboundroad::Unwire();
        outboundtest::ResetConfig();
        while (model::ClearOffline.TryReceive()) {
        }
    }
    // Writes through the store's handler and not the state machine, so no request is made and the
    // online state is not touched. Returns the hashes in the order stored, which is also the order
    // Left() reports.
    std::vector<std::string> StoreN(int n) {
        state::handle::offline::Handler store(db);
        std::vector<std::string> hashes;
        for (int i = 0; i < n; ++i) {
            auto m = outboundtest::Message("<msg-" + std::to_string(i) + ">",
                                           {{"Halvern-Plugin-Persist-Data", "true"}});
            EXPECT_FALSE(store.Send(m).err);
            // Read after Send, because the message is created without a hash and gets it while
            // being stored.
            hashes.push_back(m.Headers.GetKeyValue("Halvern-Offline-Message-Hash"));
        }
        return hashes;
    }
    std::string Left() {
        return Sql(db, "SELECT unix_nano_time_hash FROM agent_messages ORDER BY id");
    }

    testutil::TempRoot root;
    // Divides the agent's waits by 1000, so the one-second delay between posts becomes about a
    // millisecond. As a member it is in place before SetUp creates the cleaner.
    testutil::ScopedEnv scale{"VELMORA_TIME_SCALE", "1000"};
    testcloud::Cloud cloud;
    std::string db;
    std::unique_ptr<offline::Cleaner> cleaner;
};

// All five rows fit the batch size. The first reply accepts h[0], refuses h[2] for good, does not
// name h[3], and gives h[1] and h[4] recoverable errors. The same pass then posts those two again,
// and the 503 ends it with an error.
TEST_F(DrainTest, PerHashRepliesDecideAndRecoverableRowsComeBack) {
    auto h = StoreN(5);
    cloud.On("POST", "/agent/v1/ep-1/batch")
        .ReplyOnce(Answer({{h[0], "ErrNoError"},
                           {h[1], "ErrTimeout"},
                           {h[2], "ErrUnknownDevice"},
                           {h[4], "ErrAgentMappingNotFound"}}))
        .Reply(testcloud::Reply(503, "{}"));
    EXPECT_EQ(cleaner->Clean({0, ""}, "t").Text(), "ServerError: 503");
    // Accepted, refused for good and unnamed rows went; recoverable ones stay.
    EXPECT_EQ(Left(), h[1] + "\n" + h[4]);
    auto posts = cloud.RequestsTo("POST", "/agent/v1/ep-1/batch");
    ASSERT_EQ(posts.size(), 2u);
    for (const auto& p : posts) EXPECT_EQ(p.SignatureValid, std::optional<bool>(true));
    EXPECT_EQ(HashesIn(outboundtest::Gunzip(posts[1].Body)),
              (std::vector<std::string>{h[1], h[4]}));
    EXPECT_EQ(posts[0].Header("Halvern-Plugin-Broker-Path"), "/batch");
}

TEST_F(DrainTest, GzipReplyIsReadAndNonJSONReplyKeepsEverything) {
    auto h = StoreN(3);
    cloud.On("POST", "/agent/v1/ep-1/batch")
        .Reply(testcloud::Reply(200, "<html>proxy page</html>"));
    EXPECT_TRUE(cleaner->Clean({0, ""}, "t"));
    EXPECT_EQ(Left(), h[0] + "\n" + h[1] + "\n" + h[2]);

    // Replaces the HTML answer for the same path, so the rows kept by the failed pass are now sent
    // again and accepted.
    cloud.On("POST", "/agent/v1/ep-1/batch").Handle([](const testcloud::Request& r) {
        testcloud::Reply a = AcceptAll(r);
        // Only the reply's body is compressed; the header added below is what tells the agent to
        // unpack it.
        a.Body = outboundtest::Gzip(a.Body);
        return a.WithHeader("Content-Encoding", "gzip");
    });
    EXPECT_FALSE(cleaner->Clean({0, ""}, "t"));
    EXPECT_EQ(Left(), "");
}

// An empty body counts as a readable reply that names nothing, unlike an HTML page. Unnamed rows
// are deleted, so all five go after a single post and the pass succeeds.
TEST_F(DrainTest, EmptyBatchReplyNamesNoRowAndTheBatchGoes) {
    StoreN(5);
    cloud.On("POST", "/agent/v1/ep-1/batch").Reply(200, "");
    EXPECT_FALSE(cleaner->Clean({0, ""}, "t"));
    EXPECT_EQ(Left(), "");
    EXPECT_EQ(cloud.Count("POST", "/agent/v1/ep-1/batch"), 1u);
}

// A reply that cannot be read keeps the rows for a few posts; then they are
// given up and named in an ERROR line, so the backlog drains.
TEST_F(DrainTest, UnreadableBatchRepliesKeepRowsForAFewPostsOnly) {
    auto log = testutil::CaptureLog();
    auto h = StoreN(2);
    cloud.On("POST", "/agent/v1/ep-1/batch").Reply(200, "<html>proxy page</html>");
    // Starts at 1 and so runs one pass fewer than the limit. Each makes one post, fails and keeps
    // both rows; the pass after the loop reaches the limit, drops them and returns no error.
    for (int i = 1; i < offline::kMaxUnreadableBatchReplies; ++i) {
        EXPECT_TRUE(cleaner->Clean({0, ""}, "t")) << i;
        EXPECT_EQ(Left(), h[0] + "\n" + h[1]) << i;
    }
    EXPECT_FALSE(cleaner->Clean({0, ""}, "t"));
    EXPECT_EQ(Left(), "");
    EXPECT_EQ(cloud.Count("POST", "/agent/v1/ep-1/batch"),
              static_cast<std::size_t>(offline::kMaxUnreadableBatchReplies));
    EXPECT_EQ(log->Count("Giving up 2 offline messages"), 1) << log->Text();
    EXPECT_EQ(log->Count(h[1]), 1) << log->Text();
}

// A gzip reply is unpacked only up to the bound: one that unpacks beyond it
// is unreadable, whatever it would have said.
TEST_F(DrainTest, BatchReplyUnpackingBeyondTheBoundIsUnreadable) {
    auto h = StoreN(1);
    // The padding alone is as long as the bound, so the whole text exceeds it, while the blanks
    // compress to very little on the wire. The JSON is valid and accepts the row, so a row that
    // stays proves that the bound decided and not the content.
    std::string json = "{\"" + h[0] + "\":\"ErrNoError\",\"pad\":\"" +
                       std::string(keelkit::http::MaxReplyBytes, ' ') + "\"}";
    cloud.On("POST", "/agent/v1/ep-1/batch")
        .Reply(testcloud::Reply(200, outboundtest::Gzip(json))
                   .WithHeader("Content-Encoding", "gzip")
                   .WithContentType("application/json"));
    EXPECT_TRUE(cleaner->Clean({0, ""}, "t"));
    EXPECT_EQ(Left(), h[0]);
}

TEST_F(DrainTest, OfflineAgentEndsThePassAndDeletesNothing) {
    auto h = StoreN(2);
    cloud.Stop();
    outboundroad::Machine().SetState({false, true, true});
    keelkit::Error err = cleaner->Clean({0, ""}, "t");
    // Either error text will do; the point is that the pass ends with an error and both rows are
    // still there.
    EXPECT_TRUE(err.Contains("AgentOffline") || err.Contains("ErrClientOffline")) << err.Text();
    EXPECT_EQ(Left(), h[0] + "\n" + h[1]);
}

// ---- kill -9 ------------------------------------------------------------

class KillTest : public ::testing::Test {
  protected:
    // The child is a separate process and cannot see keys installed here, so they are also written
    // as files for it to load. Both sides then use one pair, and the cloud can check what the
    // child signs.
    void SetUp() override {
        std::string pub = outboundtest::InstallAgentKeys();
        root.WriteFile("/keys/public.pem", pub);
        root.WriteFile("/keys/private.pem", model::AgentKey.Get().PrivateKey, 0600);
        cloud.RequireSignature(pub);
        db = root.Abs("/agent_db.db");
    }
    // The arguments must keep the order the child expects: mode, database, URL, key folder. The
    // time scale goes in through the child's environment, which shortens its waits between posts.
    std::unique_ptr<keelkit::platform::Child> Start(const std::string& mode,
                                                    const std::string& url) {
        keelkit::platform::ProcessSpec cmdSpec;
        cmdSpec.argv = {OUTBOUND_CHILD, mode, db, url, root.Abs("/keys")};
        cmdSpec.env = root.ChildEnv({"VELMORA_TIME_SCALE=1000"});
        auto child = keelkit::platform::Child::Start(cmdSpec);
        EXPECT_FALSE(child.err) << child.err.Text();
        return std::move(child.value);
    }
    // Reads "ack N" lines until `n` arrived; returns the acknowledged numbers.
    std::set<long> ReadAcks(keelkit::platform::Child& c, std::size_t n) {
        std::set<long> acks;
        std::string pending;
        char buf[4096];
        while (acks.size() < n) {
            pollfd pfd{c.StdoutFd(), POLLIN, 0};
            // Waits at most 20 seconds for each piece of output. A timeout, end of output or read
            // error ends the loop with fewer numbers than asked for, so callers compare the size.
            if (::poll(&pfd, 1, 20000) != 1) break;
            ssize_t got = ::read(c.StdoutFd(), buf, sizeof buf);
            if (got <= 0) break;
            pending.append(buf, static_cast<std::size_t>(got));
            // One read can hold several lines: take no more acks than asked for.
            std::size_t nl;
            // Takes complete lines only and keeps the rest for the next read: from "ack 1\nack
            // 2\nac" it takes 1 and 2 and leaves "ac". Stopping at n means that the child may have
            // stored more messages than are returned.
            while (acks.size() < n && (nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line.rfind("ack ", 0) == 0) acks.insert(std::stol(line.substr(4)));
            }
        }
        return acks;
    }
    std::set<long> Stored() {
        // The message data is cast to text so that the tool prints the markers in readable form.
        return Markers(Sql(db, "SELECT CAST(data AS TEXT) FROM agent_messages"));
    }

    testutil::TempRoot root;
    testcloud::Cloud cloud;
    std::string db;
};

TEST_F(KillTest, EveryAcknowledgedMessageSurvivesAKillMidWrite) {
    // Nothing listens on this port, so each message the child sends ends in the store. The child
    // never stops by itself in this mode; only the kill ends it.
    const std::string down = "http://127.0.0.1:" + std::to_string(testcloud::ClosedPort());
    auto child = Start("store", down);
    std::set<long> acked = ReadAcks(*child, 150);
    ASSERT_EQ(acked.size(), 150u);
    ASSERT_FALSE(child->Kill());  // mid-write of the next message, most likely
    child->Wait();
    EXPECT_EQ(Sql(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Sql(db, "PRAGMA journal_mode"), "wal");  // one flush per stored message
    std::set<long> stored = Stored();
    // Checked in one direction only: the child may have stored messages whose "ack" line was not
    // read before the kill, so the store can hold more than the acknowledged ones.
    for (long n : acked) EXPECT_TRUE(stored.count(n)) << "acknowledged message " << n << " lost";

    // Restart: the store takes new messages on top of what survived.
    auto again = Start("store", down);
    EXPECT_EQ(ReadAcks(*again, 20).size(), 20u);
    ASSERT_FALSE(again->Kill());
    again->Wait();
    EXPECT_EQ(Sql(db, "PRAGMA integrity_check"), "ok");
    // The second child numbers its messages from 1 again, so its markers repeat earlier ones and
    // the set need not grow. It must not shrink.
    EXPECT_GE(Stored().size(), stored.size());
    // Gives 1 when no two rows share a hash. Both runs wrote the same markers, so this also shows
    // that hashes stay distinct across a restart.
    EXPECT_EQ(Sql(db, "SELECT count(*) = count(DISTINCT unix_nano_time_hash) FROM agent_messages"),
              "1");
}

TEST_F(KillTest, SenderKilledBetweenSendAndDeleteLosesNothing) {
    // Fill the store through a child, then stop it.
    const std::string down = "http://127.0.0.1:" + std::to_string(testcloud::ClosedPort());
    auto filler = Start("store", down);
    // The child sends batches of five, so twelve or more rows need at least three posts and the
    // first one cannot cover them all.
    std::set<long> acked = ReadAcks(*filler, 12);
    ASSERT_FALSE(filler->Kill());
    filler->Wait();
    const std::set<long> stored = Stored();
    for (long n : acked) ASSERT_TRUE(stored.count(n));

    // The handlers run while the test thread goes on, so the set of received markers is guarded by
    // a lock.
    std::mutex m;
    std::set<long> seen;  // markers the cloud received
    auto record = [&](const testcloud::Request& r) {
        std::lock_guard lock(m);
        for (long n : Markers(outboundtest::Gunzip(r.Body))) seen.insert(n);
    };
    // First post: received, then never answered (the sender dies waiting).
    cloud.On("POST", "/agent/v1/ep-1/batch").Handle([&](const testcloud::Request& r) {
        // Recorded before the delayed reply is returned: the cloud has the batch, yet the sender
        // never learns of it.
        record(r);
        return testcloud::Reply(200, "{}").WithDelay(60s);
    });
    auto sender = Start("drain", cloud.HttpURL());
    // The kill must come after the request has arrived and long before the 60-second answer; that
    // puts it between sending and deleting.
    ASSERT_TRUE(cloud.WaitForRequests(1, 20s, "POST", "/agent/v1/ep-1/batch"));
    ASSERT_FALSE(sender->Kill());
    sender->Wait();
    EXPECT_EQ(Stored(), stored) << "rows went before the cloud answered";

    cloud.On("POST", "/agent/v1/ep-1/batch").Handle([&](const testcloud::Request& r) {
        record(r);
        return AcceptAll(r);
    });
    // The second sender posts the unanswered batch again, so the cloud gets those messages twice.
    // The set of markers absorbs the repeats; the promise tested is that none is lost, not that
    // each arrives once.
    auto again = Start("drain", cloud.HttpURL());
    auto done = again->WaitFor(60s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->exitCode, 0);
    // The exit code alone would not show this: the child also prints "done" and returns 0 if its
    // hundred passes run out with rows left.
    EXPECT_TRUE(Stored().empty());
    std::lock_guard lock(m);
    for (long n : stored)
        EXPECT_TRUE(seen.count(n)) << "message " << n << " never reached the cloud";
    // Covers the posts of both senders, the killed one included.
    EXPECT_EQ(cloud.BadSignatures(), 0u);
}

}  // namespace
}  // namespace hostwarden
