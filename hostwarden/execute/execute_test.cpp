#include "hostwarden/execute/execute.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "hostwarden/communicate/communicate.h"
#include "hostwarden/conf/conf.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/logcapture/logcapture.h"

namespace hostwarden::execute {
namespace {

using namespace std::chrono_literals;

class RecoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        outboundtest::InstallAgentKeys();
        communicate::ResetForTests();
        SetTransport(communicate::GetCommunication);
    }
    void TearDown() override {
        SetTransport(nullptr);
        communicate::ResetForTests();
        outboundtest::ResetConfig();
        model::LegacyRegID.Set("NotExist");
    }
    testcloud::Cloud cloud;
};

TEST_F(RecoverTest, CrashIsReportedAndHandedToTheHandler) {
    outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.AgentServiceURL = cloud.HttpURL() + "/agent/v1";
        core.EndpointID = "ep-9";
    });
    cloud.On("POST", "/agent/v1/ep-9/agentError").Reply(200);
    model::Transaction tx{"tx-crash"};
    keelkit::Error seen;
    model::Transaction* seenTx = nullptr;
    WithRecover(
        "HeartbeatLoop", &tx, [] { throw std::runtime_error("boom"); },
        [&](model::Transaction* t, const keelkit::Error& e) {
            seenTx = t;
            seen = e;
        });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seenTx, &tx);
    EXPECT_EQ(seen.Text().rfind("HeartbeatLoopRecovered:boom Stack Trace :: ", 0), 0u)
        << seen.Text();

    ASSERT_TRUE(cloud.WaitForRequests(1, 10s, "POST", "/agent/v1/ep-9/agentError"));
    auto r = cloud.RequestsTo("POST", "/agent/v1/ep-9/agentError").at(0);
    EXPECT_NE(r.Body.find(R"("subType": "HeartbeatLoop Crashed")"), std::string::npos) << r.Body;
    EXPECT_NE(r.Body.find(R"("errorCode": "Panic-Handled")"), std::string::npos);
    EXPECT_NE(r.Body.find(R"("source": "Hostwarden-Recovery")"), std::string::npos);
    EXPECT_NE(r.Body.find(R"("transactionID": "tx-crash")"), std::string::npos);
    EXPECT_NE(r.Body.find("HeartbeatLoopRecovered:boom"), std::string::npos);
    // Crash reports are not signed.
    EXPECT_FALSE(r.HasHeader("Halvern-Agent-Payload-Sign"));
}

TEST_F(RecoverTest, NoEndpointFallsBackToLegacyIdAndNoTransaction) {
    outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.AgentServiceURL = cloud.HttpURL() + "/agent/v1";
        core.EndpointID = "";
    });
    cloud.On("POST", "*").Reply(200);
    auto cap = testutil::CaptureLog();
    WithRecover("Worker", nullptr, [] { throw 42; });
    EXPECT_EQ(cap->Count("Worker Recovered and Handler called"), 1);
    EXPECT_EQ(cap->Count("WorkerRecovered:unknown panic"), 1) << cap->Text();
    ASSERT_TRUE(cloud.WaitForRequests(1, 10s, "POST", "/agent/v1/NotExist/agentError"));
    auto r = cloud.RequestsTo("POST", "/agent/v1/NotExist/agentError").at(0);
    EXPECT_NE(r.Body.find(R"("endpointID": "NotExist")"), std::string::npos) << r.Body;
    EXPECT_NE(r.Body.find(R"("transactionID": "NotExist")"), std::string::npos) << r.Body;
}

TEST_F(RecoverTest, HandlerCrashIsLoggedNotReportedTwice) {
    outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.AgentServiceURL = cloud.HttpURL() + "/agent/v1";
        core.EndpointID = "ep-1";
    });
    cloud.On("POST", "*").Reply(200);
    auto cap = testutil::CaptureLog();
    WithRecover(
        "Twice", nullptr, [] { throw std::runtime_error("first"); },
        [](model::Transaction*, const keelkit::Error&) { throw std::runtime_error("second"); });
    EXPECT_EQ(cap->Count("handleRecovered : Routine Twice, error second"), 1) << cap->Text();
    ASSERT_TRUE(cloud.WaitForRequests(1, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(cloud.Count("POST", "*"), 1u);
}

TEST_F(RecoverTest, NormalReturnDoesNothing) {
    bool ran = false;
    bool handled = false;
    WithRecover(
        "Fine", nullptr, [&] { ran = true; },
        [&](model::Transaction*, const keelkit::Error&) { handled = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(handled);
}

TEST_F(RecoverTest, UnreachableCloudLosesTheReportAfterALogLine) {
    outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.AgentServiceURL = "http://127.0.0.1:" + std::to_string(testcloud::ClosedPort());
        core.EndpointID = "ep-1";
    });
    auto cap = testutil::CaptureLog();
    ReportToDataCenter("Lost", "t1", keelkit::exception::New("x"));
    EXPECT_EQ(cap->Count("Response: POST => http://127.0.0.1:"), 1) << cap->Text();
}

}  // namespace
}  // namespace hostwarden::execute
