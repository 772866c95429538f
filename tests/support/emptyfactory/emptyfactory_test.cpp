/*
 * Pins down what tests can expect from EmptyFactory: the getters asked here give null until a test
 * assigns a member, and the JSON ones work without any setup. The middle test plays out the usual
 * pattern. A Forwarder holds a reference to the factory and asks it for the communicator during
 * the call, and a RecordingCommunicator assigned by the test notes the statuses that reach it.
 */
#include "tests/support/emptyfactory/emptyfactory.h"

#include <gtest/gtest.h>

#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/transport.h"
#include "keelkit/json/json.h"
#include "keelkit/webClient/config.h"

namespace emptyfactory {
namespace {

class RecordingCommunicator : public model::CommunicatorService {
  public:
    model::Result<model::HTTPResponse> SendMessage(const model::IPCResponse& message) override {
        sent.push_back(message.Status);
        // A default result carries no error, so Forward reports success.
        return {};
    }
    model::Result<model::HTTPResponse> WebPostMailboxMessageData(const model::IPCResponse&,
                                                                 const std::string&) override {
        return {};
    }
    std::vector<int> sent;
};

// A service as the agent's packages write them: it keeps the Factory and
// reaches its collaborator through it when it needs it.
class Forwarder {
  public:
    explicit Forwarder(model::Factory& dep) : dep_(dep) {}
    // Looks the communicator up on each call, not in the constructor, so one assigned after the
    // Forwarder was built is still found. False means either that the factory had none or that
    // SendMessage returned an error.
    bool Forward(int status) {
        auto communicator = dep_.GetCommunicatorService(dep_);
        if (!communicator) return false;
        model::IPCResponse reply;
        reply.Status = status;
        return !communicator->SendMessage(reply).err;
    }

  private:
    // Held by reference, so the factory must outlive the Forwarder.
    model::Factory& dep_;
};

TEST(EmptyFactory, HandsOutNothingUntilATestSetsIt) {
    EmptyFactory f;
    keelkit::webClient::ClientConfig config;
    EXPECT_EQ(f.GetAgentNotificationService(f), nullptr);
    EXPECT_EQ(f.GetAppService(f), nullptr);
    EXPECT_EQ(f.GetClient(nullptr, nullptr), nullptr);
    EXPECT_EQ(f.GetClientService(nullptr, config), nullptr);
    EXPECT_EQ(f.GetClientServiceByType(keelkit::webClient::TLSClientType, config), nullptr);
    EXPECT_EQ(f.GetCommunicatorService(f), nullptr);
    EXPECT_EQ(f.GetDeRegisterService(f), nullptr);
    EXPECT_EQ(f.GetEnv(), nullptr);
    EXPECT_EQ(f.GetErrorMessageDal(f), nullptr);
    EXPECT_EQ(f.GetErrorMessageService(f), nullptr);
    EXPECT_EQ(f.GetHTTPClient(config), nullptr);
    EXPECT_EQ(f.GetMailboxMessageDb(f), nullptr);
    EXPECT_EQ(f.GetMessageSrv(f), nullptr);
    EXPECT_EQ(f.GetRegistrationDal(f), nullptr);
    EXPECT_EQ(f.GetRegistrationService(f), nullptr);
    EXPECT_EQ(f.GetRegistrationServiceDal(f), nullptr);
    EXPECT_EQ(f.GetResponseSerializer(), nullptr);
    EXPECT_EQ(f.GetScheduleHandler(f), nullptr);
    EXPECT_EQ(f.GetScheduler(model::ScheduleContext{}, f), nullptr);
    EXPECT_EQ(f.GetService(f, nullptr, "cron"), nullptr);
    EXPECT_EQ(f.GetServiceInit(), nullptr);
    // These four return a result instead of a bare pointer. Having nothing to hand out must not
    // count as an error, so err is checked here and the null value separately below.
    for (auto r : {f.GetMessageHandlerRouter(f).err, f.GetNameService(f).err,
                   f.GetPluginAdapter(model::Plugin{}, f).err,
                   f.GetStreamedPluginDal(model::Plugin{}).err}) {
        EXPECT_FALSE(r) << r.Text();
    }
    EXPECT_EQ(f.GetMessageHandlerRouter(f).value, nullptr);
    EXPECT_EQ(f.GetNameService(f).value, nullptr);
    EXPECT_EQ(f.GetPluginAdapter(model::Plugin{}, f).value, nullptr);
    EXPECT_EQ(f.GetStreamedPluginDal(model::Plugin{}).value, nullptr);
}

TEST(EmptyFactory, AServiceReachesJustTheCollaboratorItWasGiven) {
    EmptyFactory f;
    Forwarder forwarder(f);
    EXPECT_FALSE(forwarder.Forward(200)) << "no communicator set";

    auto communicator = std::make_shared<RecordingCommunicator>();
    f.communicatorService = communicator;
    EXPECT_TRUE(forwarder.Forward(204));
    // The earlier 200 stopped at the null check and was never sent, so 204 is the sole entry.
    EXPECT_EQ(communicator->sent, std::vector<int>{204});
    EXPECT_EQ(f.GetMessageSrv(f), nullptr) << "setting one leaves the others empty";
}

TEST(EmptyFactory, JSONServicesAreTheLibrarysStatelessOnes) {
    EmptyFactory f;
    std::map<std::string, int> value;
    ASSERT_FALSE(f.GetDeserializerJSON().ReadString(&value, R"({"a":1})"));
    EXPECT_EQ(value["a"], 1);
    auto text = f.GetSerializerJSON().WriteByteStream(value);
    ASSERT_FALSE(text.err);
    // The serializer puts a blank after the colon, unlike the compact input above, so the search
    // text needs it too.
    EXPECT_NE(text.value.find("\"a\": 1"), std::string::npos) << text.value;
}

}  // namespace
}  // namespace emptyfactory
