/*
 * Checks crash recovery with a transport that records posts in memory instead of sending them.
 * Tests that go through WithRecover get their report from a detached thread and must wait for it,
 * while what the handler saw can be checked at once. Tests that call ReportToDataCenter directly
 * run the whole report on their own thread and need no waiting. Configuration and the legacy id
 * are process-wide, so the fixture puts them back after each test.
 */
#include "hostwarden/execute/execute.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "hostwarden/conf/conf.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::execute {
namespace {

using namespace std::chrono_literals;

// Records what the wrapper posts; the real transport to the test cloud is
// exercised by the outbound end-to-end tests.
struct Posted {
    std::string method, url, transactionID, body;
    // Only the number of headers is kept, which is enough to show that a report carries none.
    std::size_t headers = 0;
};

// The report thread appends to the posts while the test thread reads them, so both sides take the
// mutex. The two failure switches are plain flags and have to be set before the call under test.
class RecordingTransport : public model::Communication {
  public:
    keelkit::Result<model::HTTPResponse> CreateAndExecuteRequest(
        const std::string& method, const std::string& url, const std::string& transactionID,
        const std::string& body, const keelkit::protocol::Headers& headers) override {
        std::lock_guard lock(m);
        // Recorded before the failure switches are looked at, so a failed or refused post still
        // counts as an attempt.
        posts.push_back({method, url, transactionID, body, headers.size()});
        // A null response with an error stands for a cloud that never answered; the refusal below
        // returns an error with a response. The reporter logs the two differently.
        if (fail) return {nullptr, keelkit::exception::New("Post: connection refused")};
        if (refuse) {
            auto r = std::make_shared<keelkit::http::Response>();
            r->StatusCode = 500;
            r->Status = "500 Internal Server Error";
            r->Header.Add("Set-Cookie", "session=cookie-secret-4711");
            r->Header.Add("Www-Authenticate", "Bearer realm=x");
            r->Header.Add("X-Auth-Token", "token-secret-0815");
            return {r, keelkit::exception::New("status 500")};
        }
        auto r = std::make_shared<keelkit::http::Response>();
        r->StatusCode = 200;
        return {r, nullptr};
    }
    void ResetConfiguration() override {}
    keelkit::Result<model::HTTPResponse> Send(model::IPCResponse&) override { return {}; }
    keelkit::Error SendError(const std::string&, const keelkit::http::Request*,
                             const keelkit::Error&) override {
        return nullptr;
    }
    // Returns a copy made under the lock, so a test can index it while another post arrives.
    std::vector<Posted> Posts() {
        std::lock_guard lock(m);
        return posts;
    }
    std::mutex m;
    std::vector<Posted> posts;
    bool fail = false;
    bool refuse = false;  // a 500 reply with credential headers
};

class RecoverTest : public ::testing::Test {
  protected:
    void TearDown() override {
        outboundtest::ResetConfig();
        // The fallback test expects this value in both the address and the body.
        model::LegacyRegID.Set("NotExist");
    }
    // Returns false when the posts do not arrive in time, so callers assert on it before reading
    // the first one.
    bool WaitForPosts(std::size_t n) {
        return testutil::WaitUntil([&] { return transport->Posts().size() >= n; });
    }
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    // Declared after the transport because its initializer copies that pointer. The copy keeps the
    // transport alive for a report thread that is still running when the fixture is destroyed.
    model::CommunicationMaker maker = [t = transport] { return t; };
};

TEST_F(RecoverTest, CrashIsReportedAndHandedToTheHandler) {
    outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.AgentServiceURL = "https://cloud.test/agent/v1";
        core.EndpointID = "ep-9";
    });
    model::Transaction tx{"tx-crash"};
    keelkit::Error seen;
    model::Transaction* seenTx = nullptr;
    // The handler runs on this thread before the call returns, so the captured values need no lock
    // and no waiting.
    WithRecover(
        maker, "HeartbeatLoop", &tx, [] { throw std::runtime_error("boom"); },
        [&](model::Transaction* t, const keelkit::Error& e) {
            seenTx = t;
            seen = e;
        });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seenTx, &tx);
    // Only the start of the text is compared, because the stack after it varies.
    EXPECT_EQ(seen.Text().rfind("HeartbeatLoopRecovered:boom Stack Trace :: ", 0), 0u)
        << seen.Text();

    ASSERT_TRUE(WaitForPosts(1));
    auto r = transport->Posts().at(0);
    EXPECT_EQ(r.url, "https://cloud.test/agent/v1/ep-9/agentError");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.transactionID, "tx-crash");
    // These are searches in the raw text, so they also depend on the serializer writing a space
    // after each colon.
    EXPECT_NE(r.body.find(R"("subType": "HeartbeatLoop Crashed")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("errorCode": "Panic-Handled")"), std::string::npos);
    EXPECT_NE(r.body.find(R"("source": "Hostwarden-Recovery")"), std::string::npos);
    EXPECT_NE(r.body.find(R"("transactionID": "tx-crash")"), std::string::npos);
    EXPECT_NE(r.body.find("HeartbeatLoopRecovered:boom"), std::string::npos);
    // Crash reports carry no headers of their own (not signed).
    EXPECT_EQ(r.headers, 0u);
}

// With both settings empty, the address comes from the default service URL and the endpoint id
// from the legacy id.
TEST_F(RecoverTest, NoEndpointFallsBackToLegacyIdAndNoTransaction) {
    outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.AgentServiceURL = "";
        core.EndpointID = "";
    });
    auto cap = testutil::CaptureLog();
    // An int is neither an exception nor a string, which makes the crash text "unknown panic". The
    // null transaction must be tolerated, and without a handler the crash is logged instead.
    WithRecover(maker, "Worker", nullptr, [] { throw 42; });
    EXPECT_EQ(cap->Count("Worker Recovered and Handler called"), 1);
    EXPECT_EQ(cap->Count("WorkerRecovered:unknown panic"), 1) << cap->Text();
    ASSERT_TRUE(WaitForPosts(1));
    auto r = transport->Posts().at(0);
    EXPECT_EQ(r.url, std::string(conf::kDefaultAgentServiceURL) + "/NotExist/agentError");
    EXPECT_NE(r.body.find(R"("endpointID": "NotExist")"), std::string::npos) << r.body;
    // This value comes from the placeholder for a missing transaction, not from the legacy id that
    // fills the endpoint above.
    EXPECT_NE(r.body.find(R"("transactionID": "NotExist")"), std::string::npos) << r.body;
}

// The work throws "first" and the handler throws "second"; only the first may reach the transport.
TEST_F(RecoverTest, HandlerCrashIsLoggedNotReportedTwice) {
    outboundtest::SetConfig(
        [&](conf::CoreConfig& core, conf::CoreStaticConfig&) { core.EndpointID = "ep-1"; });
    auto cap = testutil::CaptureLog();
    WithRecover(
        maker, "Twice", nullptr, [] { throw std::runtime_error("first"); },
        [](model::Transaction*, const keelkit::Error&) { throw std::runtime_error("second"); });
    EXPECT_EQ(cap->Count("handleRecovered : Routine Twice, error second"), 1) << cap->Text();
    ASSERT_TRUE(WaitForPosts(1));
    // That a second report stays away cannot be waited for, so the test allows it some time to
    // appear before counting again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(transport->Posts().size(), 1u);
}

// Both flags are set on the calling thread, so they are final once the call returns.
TEST_F(RecoverTest, NormalReturnDoesNothing) {
    bool ran = false;
    bool handled = false;
    WithRecover(
        maker, "Fine", nullptr, [&] { ran = true; },
        [&](model::Transaction*, const keelkit::Error&) { handled = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(handled);
}

TEST_F(RecoverTest, UnreachableCloudLosesTheReportAfterALogLine) {
    outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.AgentServiceURL = "http://127.0.0.1:9";
        core.EndpointID = "ep-1";
    });
    // The transport fails by itself, so the result does not depend on what listens at the
    // configured address.
    transport->fail = true;
    auto cap = testutil::CaptureLog();
    ReportToDataCenter(maker, "Lost", "t1", keelkit::exception::New("x"));
    EXPECT_EQ(cap->Count("Response: POST => http://127.0.0.1:9/ep-1/agentError failed."), 1)
        << cap->Text();
    // One attempt and no more: a failed post is not repeated.
    EXPECT_EQ(transport->Posts().size(), 1u);
}

// The canned reply carries a cookie and a token. The log must keep the header names, which help a
// diagnosis, but show neither value.
TEST_F(RecoverTest, RefusedReportLogsTheReplyHeadersMasked) {
    outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.AgentServiceURL = "https://cloud.test/agent/v1";
        core.EndpointID = "ep-1";
    });
    transport->refuse = true;
    auto cap = testutil::CaptureLog();
    ReportToDataCenter(maker, "Refused", "t1", keelkit::exception::New("x"));
    EXPECT_EQ(cap->Count("Status 500 Internal Server Error, Headers: map["), 1) << cap->Text();
    EXPECT_EQ(cap->Count("Set-Cookie:[******]"), 1) << cap->Text();
    EXPECT_EQ(cap->Count("X-Auth-Token:[******]"), 1) << cap->Text();
    EXPECT_EQ(cap->Text().find("cookie-secret-4711"), std::string::npos) << cap->Text();
    EXPECT_EQ(cap->Text().find("token-secret-0815"), std::string::npos) << cap->Text();
}

TEST_F(RecoverTest, WithoutATransportTheReportIsLostAfterALogLine) {
    outboundtest::SetConfig(
        [&](conf::CoreConfig& core, conf::CoreStaticConfig&) { core.EndpointID = "ep-1"; });
    auto cap = testutil::CaptureLog();
    // The null pointer becomes an empty maker, which the reporter has to notice before calling it.
    ReportToDataCenter(nullptr, "Lost", "t1", keelkit::exception::New("x"));
    EXPECT_EQ(cap->Count("no transport to report with"), 1) << cap->Text();
    EXPECT_TRUE(transport->Posts().empty());
}

}  // namespace
}  // namespace hostwarden::execute
