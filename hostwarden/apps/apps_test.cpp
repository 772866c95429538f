/*
 * Sends orders through the real handler and service into recording fakes. The fixture puts a
 * removal recorder and a fake package manager behind a Factory, and Handle wraps an action in JSON
 * and passes it to a new handler. Removals run on a detached thread, so the tests poll the
 * recorder for them, while updates and key requests can be checked as soon as Handle returns. A
 * scaled clock keeps the uninstall wait short.
 */
#include "hostwarden/apps/apps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "hostwarden/model/model.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/framefakes/framefakes.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::apps {
namespace {

using namespace std::chrono_literals;

// Records removals; the first `crashes` removals throw.
class RecordingRemoval : public model::UnRegisterService {
  public:
    void RemoveAgent(model::Transaction& tx, model::RemoveAgentSource source) override {
        // Removals arrive on the detached thread while the test polls Calls(), so both sides take
        // the lock.
        std::lock_guard<std::mutex> lock(m);
        // The call is recorded before the throw, so a crashed removal counts too: with crashes at
        // 1, one order ends with two calls.
        calls.push_back({tx.TransactionID, source});
        if (crashes > 0) {
            --crashes;
            throw std::runtime_error("removal crashed");
        }
    }
    keelkit::Error SetUinstallFlag() override { return nullptr; }
    keelkit::Result<model::HTTPResponse> Uninstall(const std::string&, const std::string&,
                                                   model::Transaction&) override {
        return {};
    }
    std::size_t Calls() {
        std::lock_guard<std::mutex> lock(m);
        return calls.size();
    }
    std::mutex m;
    // The uninstall test reads this without the lock, but only after Calls() has reached the one
    // removal it ordered.
    std::vector<std::pair<std::string, model::RemoveAgentSource>> calls;
    int crashes = 0;
};

class AppsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The recorder must be in the Factory before GetAppService runs, because the service takes
        // its removal service when it is built.
        factory.deRegisterService = removal;
        AppsHost host{{}, [this] { return packages; }};
        factory.appService = AppServiceFactoryImpl(host).GetAppService(factory);
        // The request queue is shared by the whole process, so leftovers of an earlier test are
        // drained before requests are counted.
        while (model::UpdateKeysAndReregister.TryReceive()) {
        }
    }

    // The Transaction lives only until this returns, while the removal may run later; it works
    // because the service copies the Transaction into its thread.
    keelkit::Error Handle(const std::string& action, const std::string& path = "",
                          const std::string& txid = "tx-app") {
        keelschema::agent::MailboxMessage m;
        m.Name = "AppMsg";
        m.Type = "APP";
        m.Path = path;
        m.MessageID = "msg-1";
        // The action is pasted in without escaping, so it must not hold quotes or backslashes. For
        // "update" the text reads {"action":"update","packageName":"core","forceUpdate":true}.
        m.Message = R"({"action":")" + action + R"(","packageName":"core","forceUpdate":true})";
        model::Transaction tx{txid};
        auto handler = AppHandlerFactoryImpl(factory).GetHandler();
        EXPECT_FALSE(handler.err);
        return handler.value->HandleMessage(m, tx);
    }

    // Dividing by 1000 turns the 5 s uninstall wait into 5 ms.
    testutil::ScopedEnv scale{"VELMORA_TIME_SCALE", "1000"};
    emptyfactory::EmptyFactory factory;
    std::shared_ptr<RecordingRemoval> removal = std::make_shared<RecordingRemoval>();
    std::shared_ptr<framefakes::PackageManager> packages =
        std::make_shared<framefakes::PackageManager>();
};

TEST_F(AppsTest, TheFactoryServesTheAppType) {
    EXPECT_EQ(AppHandlerFactoryImpl(factory).GetMessageType(), "APP");
}

TEST_F(AppsTest, UninstallReturnsAtOnceAndRemovesTheAgentAfterTheWait) {
    testutil::ScopedEnv slow("VELMORA_TIME_SCALE", "10");  // a 500 ms wait
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(Handle("uninstall"));
    // The bound lies well below the 500 ms wait, so a handler that waited on the caller's thread
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
    EXPECT_EQ(removal->Calls(), 0u);  // acknowledged before anything is removed
    ASSERT_TRUE(testutil::WaitUntil([&] { return removal->Calls() == 1; }, 5s));
    EXPECT_EQ(removal->calls[0].first, "tx-app");
    EXPECT_EQ(removal->calls[0].second, model::RemoveAgentSourceMailbox);
}

TEST_F(AppsTest, ACrashedRemovalIsRecoveredAndRunsAgain) {
    removal->crashes = 1;
    std::atomic<int> recovered{0};
    AppsHost host;
    // Stands in for the recovery wrapper: it runs the work and passes a thrown exception to the
    // panic handler, which makes the second attempt on the same thread.
    host.common.WithRecover = [&](const std::string& name, model::Transaction* tx,
                                  const std::function<void()>& work, model::PanicHandler onPanic) {
        EXPECT_EQ(name, "callUninstallAction");
        try {
            work();
        } catch (const std::exception& e) {
            // Counted before the second removal starts, so the value is already 1 once the test
            // has seen two calls.
            ++recovered;
            onPanic(tx, keelkit::exception::New(e.what()));
        }
    };
    // A service copies the wrapper when it is built, so the changed host needs a new service.
    factory.appService = AppServiceFactoryImpl(host).GetAppService(factory);
    EXPECT_FALSE(Handle("uninstall"));
    ASSERT_TRUE(testutil::WaitUntil([&] { return removal->Calls() == 2; }, 5s));
    EXPECT_EQ(recovered, 1);
}

TEST_F(AppsTest, OrdersThatAreNotSupportedAreLoggedAndReportedAsHandled) {
    struct Case {
        std::string name, action, path;
    };
    // The first and last cases fail the comparison of actions; the middle one has a valid action
    // and is stopped by its path alone.
    const Case cases[] = {
        {"action in another letter case", "Update", ""},
        {"uninstall with a message path", "uninstall", "/some/path"},
        {"unknown action", "reboot", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cap = testutil::CaptureLog();
        EXPECT_FALSE(Handle(c.action, c.path));
        EXPECT_EQ(cap->Count("UnsupportedMessage"), 1) << cap->Text();
    }
    // Ten times the scaled wait of 5 ms, which gives a wrongly started removal time to show up.
    std::this_thread::sleep_for(50ms);  // a removal would have run by now
    EXPECT_EQ(removal->Calls(), 0u);
    EXPECT_TRUE(packages->Processed().empty());
}

TEST_F(AppsTest, UpdateGoesToThePackageManagerWithItsErrorReturnedUnchanged) {
    packages->processError = keelkit::exception::New("ErrManifestDownload");
    auto err = Handle("update");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "ErrManifestDownload");
    const auto processed = packages->Processed();
    ASSERT_EQ(processed.size(), 1u);
    // The checks cover both sources of the message: the order fields come from the JSON text, the
    // id and name from the mailbox envelope.
    const auto& app = processed[0];
    EXPECT_EQ(app.AppManagement.Action, "update");
    EXPECT_EQ(app.AppManagement.PackageName, "core");
    EXPECT_TRUE(app.AppManagement.ForceUpdate);
    EXPECT_EQ(app.MessageID, "msg-1");
    EXPECT_EQ(app.Name, "AppMsg");
}

TEST_F(AppsTest, GenerateKeyPairQueuesOneRequestWithTheMessagesTransaction) {
    EXPECT_FALSE(Handle("generateKeyPair", "", "tx-keys"));
    auto req = model::UpdateKeysAndReregister.TryReceive();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Source, model::RefreshKeySourceAppAction);
    // The id comes from the Transaction argument; Handle does not fill in the message's own
    // TransactionID.
    EXPECT_EQ(req->TransactionID, "tx-keys");
    // An empty queue after the first receive shows that one order makes one request.
    EXPECT_FALSE(model::UpdateKeysAndReregister.TryReceive());
}

// Builds its message by hand because Handle produces JSON. Only the start of the error is
// compared, since the decoder's own text follows it.
TEST_F(AppsTest, AMessageTextThatIsNotJSONIsAConversionErrorNamingTypeAndPath) {
    keelschema::agent::MailboxMessage m;
    m.Type = "APP";
    m.Path = "/apps/x";
    m.Message = "not json {";
    model::Transaction tx{"tx"};
    auto err = AppHandlerFactoryImpl(factory).GetHandler().value->HandleMessage(m, tx);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("Conversion from mailbox msg to app message for APP type and "
                              "/apps/x path failed"),
              std::string::npos)
        << err.Text();
}

}  // namespace
}  // namespace hostwarden::apps
