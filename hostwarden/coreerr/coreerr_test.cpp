#include "hostwarden/coreerr/coreerr.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hostwarden/model/state.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/testutil/logcapture/logcapture.h"

namespace hostwarden::coreerr {
namespace {

using RecordingCommunicator = outboundtest::RecordingCommunicator;

class CoreErrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        comm = std::make_shared<RecordingCommunicator>();
        comm->reply = std::make_shared<keelkit::http::Response>();
        comm->reply->StatusCode = 200;
        f.communicatorService = comm;
        f.errorMessageDal = ErrorMessageDalFactoryImpl().GetErrorMessageDal(f);
        svc = ErrorMessageServiceFactoryImpl().GetErrorMessageService(f);
    }
    emptyfactory::EmptyFactory f;
    std::shared_ptr<RecordingCommunicator> comm;
    std::shared_ptr<model::ErrorMessageService> svc;
};

TEST_F(CoreErrTest, RecordWithEveryKeyGoesToTheErrorPath) {
    model::Transaction tx{"tx-1"};
    svc->HandleError("", "PluginExecutionFailed", nullptr, tx);
    ASSERT_EQ(comm->sent.size(), 1u);
    auto& m = comm->sent[0];
    EXPECT_EQ(m.Headers.GetKeyValue("Halvern-Plugin-Broker-Path"), "/errors");
    EXPECT_EQ(m.Headers.GetKeyValue("Content-Type"), "text/json");
    EXPECT_EQ(m.Headers.GetKeyValue("X-Request-Id"), "tx-1");
    EXPECT_EQ(m.TransactionID, "tx-1");
    auto doc = nlohmann::json::parse(keelkit::protocol::ReadAll(*m.Body).value);
    EXPECT_EQ(doc["name"], "hostwarden");
    EXPECT_EQ(doc["type"], "errors");
    EXPECT_EQ(doc["version"], "2.0");
    EXPECT_EQ(doc["timeUUID"], "");
    EXPECT_EQ(doc["path"], "hostwarden");
    EXPECT_EQ(doc["errorTrace"], "");
    EXPECT_EQ(doc["statusCode"], 0);
    EXPECT_EQ(doc["errorCode"], "PluginExecutionFailed");
    EXPECT_TRUE(doc["errorData"].is_null());
    // Whole seconds only.
    std::string ts = doc["timestampUTC"];
    EXPECT_EQ(ts.find('.'), std::string::npos) << ts;
}

TEST_F(CoreErrTest, SendFailureWithAReplyIsLoggedOnce) {
    comm->reply = model::OfflinePersistedReply();
    comm->err = keelkit::exception::New("ErrOfflineHandler: AgentOffline");
    auto cap = testutil::CaptureLog();
    model::Transaction tx{"tx-2"};
    svc->HandleError("myplugin", "PluginAdapterNotFound", keelkit::exception::New("no adapter"),
                     tx);
    EXPECT_EQ(cap->Count("Response error to agent service"), 1) << cap->Text();
    EXPECT_EQ(cap->Count("Error while Sending"), 0) << cap->Text();
    auto doc = nlohmann::json::parse(keelkit::protocol::ReadAll(*comm->sent[0].Body).value);
    EXPECT_EQ(doc["path"], "myplugin");
    EXPECT_EQ(doc["errorTrace"], "no adapter");
}

TEST_F(CoreErrTest, SendFailureWithoutReplyIsReportedByTheService) {
    comm->reply = nullptr;
    comm->err = keelkit::exception::New("Post: EOF");
    auto cap = testutil::CaptureLog();
    model::Transaction tx{"tx-3"};
    svc->HandleError("", "ScheduleUpdateFailed", nullptr, tx);
    EXPECT_EQ(cap->Count("Error while Sending ScheduleUpdateFailed Error record to Data center"), 1)
        << cap->Text();
}

}  // namespace
}  // namespace hostwarden::coreerr
