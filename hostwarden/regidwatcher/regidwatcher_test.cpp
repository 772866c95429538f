/*
 * Drives the watcher against in-memory fakes for the legacy ids, the registration service and the
 * schedule handler, with a real configuration file under a temporary root. Some tests call Round
 * or RunAssetPlugin directly to check a single step; others run a whole task body on a thread and
 * follow it through the captured log. The fixture starts with the same number, 300, in the
 * configuration and in the legacy source, so a test has to set another one to cause a
 * registration.
 */
#include "hostwarden/regidwatcher/regidwatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/registration.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/sleeper.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::regidwatcher {
namespace {

using namespace std::chrono_literals;

// The legacy ids as the legacy agent's files give them.
class LegacyIDs : public model::RegistrationServiceDal {
  public:
    // Fills in ids that are complete by default, leaving regID as the part the tests vary. The
    // lock is shared with Set, because a task body calls this from its own thread.
    keelkit::Error FetchRMMData(keelschema::agent::ProvisioningData& data,
                                const std::string&) override {
        std::lock_guard<std::mutex> lock(m);
        // Returns before data is touched, so the caller sees an error and no ids.
        if (missing) return keelkit::exception::New("kestrix.xml not available");
        data.EndpointMapping.PartnerID = "11";
        data.EndpointMapping.SiteID = "22";
        data.EndpointMapping.ClientID = "22";
        data.EndpointMapping.LegacyRegID = regID;
        return nullptr;
    }
    keelkit::Result<model::HTTPResponse> PostRegistrationData(
        const keelschema::agent::ProvisioningData&, model::Transaction&) override {
        return {nullptr, keelkit::exception::New("unused")};
    }
    void Set(std::string id) {
        std::lock_guard<std::mutex> lock(m);
        regID = std::move(id);
    }
    std::mutex m;
    std::string regID = "300";
    bool missing = false;
};

class Registrations : public model::RegistrationService {
  public:
    keelkit::Error DeRegistration(model::Transaction&) override { return nullptr; }
    void HandleUpdateDCRegID(const std::string&) override {}
    void HandleUpdateKeyRequests() override {}
    // Counts each call, failed ones included, and checks that the watcher forces the registration
    // and keeps the keys. A test that sets failures to n gets n errors first and successes after
    // that.
    keelkit::Result<keelkit::protocol::ResponseStatus> InitRegistration(
        model::Transaction&, bool force, bool newKeys, const model::IPCRequest*) override {
        ++calls;
        EXPECT_TRUE(force);
        EXPECT_FALSE(newKeys);
        if (failures > 0) {
            --failures;
            return {0, keelkit::exception::New("cloud unreachable")};
        }
        return {200, nullptr};
    }
    // Atomic because the task thread changes the counters while the test thread may read them.
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};
};

class AssetRuns : public model::ExecuteHandler {
  public:
    // Records the message and its transaction id at the same index in both vectors, so runs[0]
    // belongs to txns[0].
    keelkit::Error ExecuteNow(const keelschema::agent::ScheduleMessage& m,
                              const std::string& txn) override {
        std::lock_guard<std::mutex> lock(mu);
        runs.push_back(m);
        txns.push_back(txn);
        return nullptr;
    }
    std::mutex mu;
    std::vector<keelschema::agent::ScheduleMessage> runs;
    std::vector<std::string> txns;
};

class WatcherTest : public ::testing::Test {
  protected:
    // Runs before each test body, so a test that needs another number or another retry time calls
    // SetConfig again or changes the fakes. PathInit supplies the path under which Round saves the
    // configuration.
    void SetUp() override {
        root.UseAsRoot();
        configPath = root.Abs("/opt/Velmora/config/hostwarden_cfg.json");
        root.MakeDir("/opt/Velmora/config");
        cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
            core.EndpointID = "ep-1";
            core.DCRegID = storedRegID;
            st.DcRegIdUpdateTimeout = 1;
        });
        factory.registrationServiceDal = legacy;
        factory.registrationService = registrations;
        factory.serviceInit = std::make_shared<cloudcomm::PathInit>(configPath);
    }
    std::string storedRegID = "300";
    testutil::TempRoot root;
    // The asset run's wait is 300 seconds before scaling, while the test that runs the whole task
    // allows 20, so that test depends on the wait being scaled down.
    testutil::ScopedEnv scale{"VELMORA_TIME_SCALE", "1000"};
    std::string configPath;
    emptyfactory::EmptyFactory factory;
    std::shared_ptr<LegacyIDs> legacy = std::make_shared<LegacyIDs>();
    std::shared_ptr<Registrations> registrations = std::make_shared<Registrations>();
    std::shared_ptr<AssetRuns> assets = std::make_shared<AssetRuns>();
};

TEST_F(WatcherTest, ANumberThatDidNotChangeOrIsIncompleteNeverRegisters) {
    Watcher w(factory, assets);
    struct Case {
        std::string regID;
        bool missing;
        const char* why;
    };
    // The cases stop at different points of Round. "300" gets as far as the comparison with the
    // stored number, while "0", the empty text and "30x" fail the number check. "301" would be a
    // change, but the fetch fails first.
    for (const auto& c : std::vector<Case>{{"300", false, "unchanged"},
                                           {"0", false, "no dcregid in the settings"},
                                           {"", false, "empty"},
                                           {"30x", false, "not a number"},
                                           {"301", true, "no legacy files at all"}}) {
        legacy->Set(c.regID);
        legacy->missing = c.missing;
        EXPECT_FALSE(w.Round("txn")) << c.why;
    }
    EXPECT_EQ(registrations->calls, 0);
    EXPECT_EQ(conf::Get()->CoreConfig()->DCRegID, "300");
}

TEST_F(WatcherTest, AChangedNumberRegistersOnceStoresItRunsTheAssetPluginAndEnds) {
    legacy->Set("301");
    auto log = testutil::CaptureLog();
    Watcher w(factory, assets);
    // The loop body returns by itself after the asset plugin run, which is why the test waits for
    // Running to turn false and does not call Stop.
    model::Loop task("DCRegIDUpdateMgr",
                     [&](model::Loop& l) { w.HandleUpdateDCRegID(l, "main-txn"); });
    task.Start();
    ASSERT_TRUE(testutil::WaitUntil([&] { return !task.Running(); }, 20s)) << log->Text();
    legacy->Set("302");  // noticed only by the next process

    EXPECT_EQ(registrations->calls, 1);
    EXPECT_EQ(conf::Get()->CoreConfig()->DCRegID, "301");
    // Reads the file back, since the configuration in memory alone would not show that the number
    // was saved. The endpoint id shows that the rest of the record was written along with it.
    conf::CoreConfig saved;
    ASSERT_FALSE(keelkit::json::ReadFile(&saved, configPath));
    EXPECT_EQ(saved.DCRegID, "301");
    EXPECT_EQ(saved.EndpointID, "ep-1");

    ASSERT_EQ(assets->runs.size(), 1u);
    const auto& run = assets->runs[0];
    EXPECT_EQ(assets->txns[0], "main-txn");
    EXPECT_EQ(run.Name, "Invoke Asset to Update DCRegID with Asset MS");
    EXPECT_EQ(run.Type, "SCHEDULE");
    EXPECT_EQ(run.Version, "2.0");
    EXPECT_EQ(run.Path, "/asset/asset");
    EXPECT_EQ(run.ScheduleTask.Task, "/schedule/asset/asset");
    EXPECT_EQ(run.ScheduleTask.ExecuteNow, "true");
    EXPECT_EQ(run.ScheduleTask.TaskInput, "eyJyZWdJRENoYW5nZU1hcHBpbmdSZXEiOnRydWV9Cg==")
        << "base64 of {\"regIDChangeMappingReq\":true} and a line feed";
    EXPECT_EQ(log->Count("Successfully re-registered after getting new 1.0 regid 301"), 1);
    // The fake returns a null error, which the log prints as <nil>; a refused run would show its
    // error text in that place.
    EXPECT_EQ(log->Count("HandleUpdateDCRegID invoked asset plugin: <nil>"), 1) << log->Text();
}

// The schedule handler the composition root hands out: a message handler
// that also runs plugins at once.
class ScheduleHandler : public model::MessageHandler, public AssetRuns {
  public:
    keelkit::Error HandleMessage(const keelschema::agent::MailboxMessage&,
                                 model::Transaction&) override {
        return nullptr;
    }
};

class FactoryWithScheduleHandler : public emptyfactory::EmptyFactory {
  public:
    // Returns the handler as a MessageHandler, a type without ExecuteNow in its interface. The
    // watcher's dynamic cast has to find the ExecuteHandler side of the same object, which
    // ScheduleHandler inherits through AssetRuns.
    std::shared_ptr<model::MessageHandler> GetScheduleHandler(model::Factory&) override {
        return handler;
    }
    std::shared_ptr<ScheduleHandler> handler = std::make_shared<ScheduleHandler>();
};

TEST_F(WatcherTest, WithoutAHandlerOfItsOwnTheWatcherRunsTheAssetPluginThroughTheFactory) {
    FactoryWithScheduleHandler withHandler;
    // Calling RunAssetPlugin directly skips the rounds and the wait before the run, so only the
    // choice of handler is tested.
    Watcher(withHandler, nullptr).RunAssetPlugin("asset-txn");
    ASSERT_EQ(withHandler.handler->runs.size(), 1u);
    EXPECT_EQ(withHandler.handler->runs[0].Path, "/asset/asset");
    EXPECT_EQ(withHandler.handler->txns[0], "asset-txn");
    // A Factory without one: the run is refused and logged, nothing crashes.
    auto log = testutil::CaptureLog();
    Watcher(factory, nullptr).RunAssetPlugin("asset-txn");
    EXPECT_EQ(log->Count("no schedule handler in this build"), 1) << log->Text();
}

// With failures at 1, the first round gets the error and leaves 300 in force, so the second still
// sees 301 as new and succeeds. The count of 2 covers both attempts.
TEST_F(WatcherTest, AFailedRegistrationKeepsTheOldNumberAndIsTriedNextRound) {
    legacy->Set("301");
    registrations->failures = 1;
    Watcher w(factory, assets);
    EXPECT_FALSE(w.Round("txn"));
    EXPECT_EQ(conf::Get()->CoreConfig()->DCRegID, "300");
    EXPECT_TRUE(w.Round("txn"));
    EXPECT_EQ(registrations->calls, 2);
    EXPECT_EQ(conf::Get()->CoreConfig()->DCRegID, "301");
}

TEST_F(WatcherTest, AFailedSaveKeepsTheOldNumberInForce) {
    legacy->Set("301");
    // The folder does not exist, so the registration succeeds but the save that follows it fails.
    factory.serviceInit =
        std::make_shared<cloudcomm::PathInit>(root.Abs("/no/such/folder/cfg.json"));
    auto log = testutil::CaptureLog();
    Watcher w(factory, assets);
    EXPECT_FALSE(w.Round("txn"));
    EXPECT_EQ(conf::Get()->CoreConfig()->DCRegID, "300");
    EXPECT_EQ(log->Count("ErrFailedToUpdateRegID Failed to update regid 301 in hostwarden config"),
              1)
        << log->Text();
}

// A key renewal saves its new private key while the watcher stores the new
// number: both reach the record in force and the file.
TEST_F(WatcherTest, AKeySavedWhileTheNumberIsStoredIsKept) {
    legacy->Set("301");
    std::thread renewal;
    // Runs inside Round's configuration change, which is the moment when a second writer could
    // lose its update or overwrite the new number. The joinable test starts the renewal thread on
    // the first save only.
    auto watchedSave = [&](const conf::CoreConfig& core, const std::string& path) {
        if (!renewal.joinable()) {
            auto finished = std::make_shared<std::promise<void>>();
            auto saved = finished->get_future();
            // The promise is captured by value as a shared pointer, because the save may return
            // after 300 ms while the thread has yet to call set_value. A promise local to the save
            // would be gone by then.
            renewal = std::thread([this, finished] {
                (void)conf::ChangeCoreConfig([](conf::CoreConfig& c) { c.PrivateKey = "renewed"; },
                                             configPath);
                finished->set_value();
            });
            // The wait must have a limit: if the renewal is blocked until this save ends, waiting
            // for it without one would never finish.
            saved.wait_for(300ms);  // it waits for our save when the record is locked
        }
        return conf::UpdateDCRegID(core, path);
    };
    Watcher w(factory, assets, watchedSave);
    EXPECT_TRUE(w.Round("txn"));
    ASSERT_TRUE(renewal.joinable());
    // Joining comes before the checks so that the renewal's write is complete, and a std::thread
    // destroyed while joinable would end the process.
    renewal.join();

    EXPECT_EQ(conf::Get()->CoreConfig()->DCRegID, "301");
    EXPECT_EQ(conf::Get()->CoreConfig()->PrivateKey, "renewed");
    conf::CoreConfig saved;
    ASSERT_FALSE(keelkit::json::ReadFile(&saved, configPath));
    EXPECT_EQ(saved.DCRegID, "301");
    EXPECT_EQ(saved.PrivateKey, "renewed");
}

// The registration service's watcher operation runs this watcher (wired by
// the composition root) until the process's shut-down ends its wait.
TEST_F(WatcherTest, ThePlainBodyRunsUntilTheShutDown) {
    // Replaces SetUp's retry time of 1 second, so the watcher stays in its first wait long enough
    // for the test to interrupt it there.
    cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
        core.DCRegID = "300";
        st.DcRegIdUpdateTimeout = 7200;
    });
    auto log = testutil::CaptureLog();
    Watcher w(factory, assets);
    std::thread task([&] { w.HandleUpdateDCRegID("t"); });
    // The retry line is logged just before the wait begins, so seeing it proves that the first
    // round is over and has found no change.
    EXPECT_TRUE(testutil::WaitUntil(
        [&] { return log->Count("HandleUpdateDCRegID, thread will retry in 7200 seconds") == 1; }));
    keelkit::platform::InterruptAll();
    task.join();
    // The interrupt is not tied to this one watcher, so it is cleared after the join; otherwise it
    // could cut short the waits of later tests.
    keelkit::platform::ResetInterruptAll();
    EXPECT_EQ(registrations->calls, 0);
}

TEST_F(WatcherTest, AStopEndsTheWaitBetweenRounds) {
    cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
        core.DCRegID = "300";
        st.DcRegIdUpdateTimeout = 7200;
    });
    Watcher w(factory, assets);
    model::Loop task("DCRegIDUpdateMgr", [&](model::Loop& l) { w.HandleUpdateDCRegID(l, "t"); });
    // The capture starts before the task does, so the retry line of the first round cannot be
    // missed.
    auto log = testutil::CaptureLog();
    task.Start();
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return log->Count("HandleUpdateDCRegID, thread will retry in 7200 seconds") == 1; }));
    task.Stop();
    // Checked straight after Stop with no waiting, so the test also expects the body to have ended
    // by the time Stop returns.
    EXPECT_FALSE(task.Running());
    EXPECT_EQ(registrations->calls, 0);
}

}  // namespace
}  // namespace hostwarden::regidwatcher
