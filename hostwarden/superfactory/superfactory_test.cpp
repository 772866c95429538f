#include "hostwarden/superfactory/superfactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "hostwarden/communication/communication.h"
#include "hostwarden/coreerr/coreerr.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/packages.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/naming/naming.h"
#include "hostwarden/packagemanager/packagemanager.h"
#include "hostwarden/registration/exchange.h"
#include "hostwarden/registration/service.h"
#include "hostwarden/scheduler/cronscheduler.h"
#include "hostwarden/scheduler/services.h"
#include "hostwarden/superfactory/root.h"
#include "keelkit/platform/sleeper.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::superfactory {
namespace {

class SuperFactoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root.UseAsRoot();
        root.WriteSecrets();
    }
    testutil::TempRoot root;
};

TEST_F(SuperFactoryTest, HandsOutTheBuiltServicesAndStandInsOnlyForTheUnbuiltOnes) {
    ASSERT_FALSE(Init());
    auto& f = Instance();
    EXPECT_TRUE(std::dynamic_pointer_cast<communication::serviceImpl>(f.GetCommunicatorService(f)));
    // The message service is one per process: its refusal count is shared.
    EXPECT_EQ(f.GetCommunicatorService(f), f.GetCommunicatorService(f));
    EXPECT_TRUE(std::dynamic_pointer_cast<registration::registrationserviceimpl>(
        f.GetRegistrationService(f)));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<registration::Registrationdalimpl>(f.GetRegistrationDal(f)));
    EXPECT_TRUE(std::dynamic_pointer_cast<registration::registrationservicedalimpl>(
        f.GetRegistrationServiceDal(f)));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<coreerr::errorMessageServiceImpl>(f.GetErrorMessageService(f)));
    EXPECT_TRUE(std::dynamic_pointer_cast<coreerr::errorMessageDalImpl>(f.GetErrorMessageDal(f)));
    EXPECT_TRUE(f.GetDeRegisterService(f));
    // Plugins: the name service of the configuration and the plugin adapters.
    auto names = f.GetNameService(f);
    ASSERT_FALSE(names.err);
    EXPECT_TRUE(std::dynamic_pointer_cast<naming::NameServiceImpl>(names.value));
    auto heartbeat = names.value->GetPlugin("/heartbeat");
    ASSERT_TRUE(heartbeat.Plugin);
    EXPECT_TRUE(f.GetPluginAdapter(*heartbeat.Plugin, f).err.HasCode("PluginAdapterNotFound"));
    model::Plugin oneShot;
    oneShot.Name = "t";
    oneShot.Path = "/t";
    oneShot.Active = true;
    oneShot.PluginType = model::PluginTypeExternal;
    oneShot.PluginBinaryPath = "../plugin/t/sonar-t-probe";
    auto a = f.GetPluginAdapter(oneShot, f);
    auto b = f.GetPluginAdapter(oneShot, f);
    ASSERT_FALSE(a.err) << a.err.Text();
    EXPECT_NE(a.value, b.value);
    // The schedule services: one cron service for both of its kinds, one
    // event service, none for a kind spelt otherwise; schedulers are real.
    auto cron = f.GetService(f, nullptr, "cron");
    EXPECT_TRUE(std::dynamic_pointer_cast<scheduler::CronScheduleService>(cron));
    EXPECT_EQ(f.GetService(f, nullptr, "SCHEDULE"), cron);
    EXPECT_TRUE(std::dynamic_pointer_cast<scheduler::EventScheduleService>(
        f.GetService(f, nullptr, "event")));
    EXPECT_EQ(f.GetService(f, nullptr, "event"), f.GetService(f, nullptr, "event"));
    for (const char* other : {"Cron", "Event", "schedule", ""}) {
        EXPECT_FALSE(f.GetService(f, nullptr, other)) << other;
    }
    EXPECT_TRUE(std::dynamic_pointer_cast<scheduler::CronScheduler>(f.GetScheduler({}, f)));
    // The mailbox is still a stand-in, and says so; package updates are built.
    const auto standIns = StandIns();
    auto standsIn = [&](const std::string& what) {
        return std::find(standIns.begin(), standIns.end(), what) != standIns.end();
    };
    EXPECT_TRUE(f.GetMailboxMessageDb(f));
    EXPECT_TRUE(standsIn("mailbox message store, router and message service (mailbox)"));
    EXPECT_TRUE(std::dynamic_pointer_cast<packagemanager::serviceImpl>(GetPackageManagerService()));
    EXPECT_FALSE(standsIn("package update run (packagemanager)"));
    EXPECT_TRUE(GetDownloadHandlerFactory());
    EXPECT_EQ(GetDownloadHandlerFactory()->GetMessageType(), "DOWNLOAD");
    for (const auto& s : standIns) {
        for (const char* built : {"registration", "communication", "coreerr", "agenterr", "offline",
                                  "execute", "scheduler"}) {
            EXPECT_EQ(s.find(built), std::string::npos) << s;
        }
    }
}

TEST_F(SuperFactoryTest, TheRegistrationServiceRunsTheLegacyRegistrationIdWatcher) {
    ASSERT_FALSE(Init());
    auto& f = Instance();
    auto registrations = f.GetRegistrationService(f);
    ASSERT_TRUE(registrations);
    auto log = testutil::CaptureLog();
    // No legacy agent here: the watcher's rounds find nothing and it waits
    // for the next one until the process shuts down.
    std::thread watcher([&] { registrations->HandleUpdateDCRegID("watch-txn"); });
    const bool waiting = testutil::WaitUntil(
        [&] { return log->Count("HandleUpdateDCRegID, thread will retry in 7200 seconds") == 1; });
    keelkit::platform::InterruptAll();
    watcher.join();
    keelkit::platform::ResetInterruptAll();
    EXPECT_TRUE(waiting) << log->Text();
    EXPECT_EQ(log->Count("not part of this build"), 0) << log->Text();
}

// The stand-in list is derived from the domain list, in its order.
TEST_F(SuperFactoryTest, NamesEveryStandInOnceInTheOrderOfTheDomainList) {
    EXPECT_EQ(StandIns(), (std::vector<std::string>{
                              "mailbox message store, router and message service (mailbox)",
                          }));
}

// The frame's own services are built, not stood in for.
TEST_F(SuperFactoryTest, HandsOutTheAppServiceTheDeviceRelayAndTheFramesHandlers) {
    auto& f = Instance();
    EXPECT_TRUE(f.GetAppService(f));
    EXPECT_TRUE(f.GetProxyService(f));
    EXPECT_EQ(AppHandlerFactory()->GetMessageType(), "APP");
    EXPECT_EQ(ConfigHandlerFactory()->GetMessageType(), "CONFIGURATION");
}

// The shared values are one record per process, reached through the Factory.
TEST_F(SuperFactoryTest, SharedValuesAreOneRecordReachedThroughTheFactory) {
    auto& f = Instance();
    EXPECT_EQ(&f.GetSharedValues(), &Instance().GetSharedValues());
    EXPECT_EQ(f.GetSharedValues().CurrentPluginInstall.Get(), "");
    auto lrp = NewLRPService();
    SetLrpService(lrp);
    EXPECT_EQ(f.GetSharedValues().LongRunningPlugins.Get(), lrp);
    SetLrpService(nullptr);
}

// Every member of the common host is filled from the process's own services.
TEST_F(SuperFactoryTest, FillsEveryMemberOfTheCommonHost) {
    ASSERT_FALSE(Init());
    auto host = CommonHost();
    ASSERT_TRUE(host.WithRecover && host.AgentErrors && host.WaitForMe && host.ImDone);
    EXPECT_TRUE(host.AgentErrors());
    bool ran = false;
    model::Transaction tx{"t"};
    host.WithRecover(
        "Work", &tx, [&] { ran = true; }, nullptr);
    EXPECT_TRUE(ran);
    host.WaitForMe();
    host.ImDone();
}

}  // namespace
}  // namespace hostwarden::superfactory
