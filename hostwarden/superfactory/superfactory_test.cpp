#include "hostwarden/superfactory/superfactory.h"

#include <gtest/gtest.h>

#include <thread>

#include "hostwarden/communication/communication.h"
#include "hostwarden/coreerr/coreerr.h"
#include "hostwarden/registration/exchange.h"
#include "hostwarden/registration/service.h"
#include "hostwarden/superfactory/standins.h"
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
    // Work dispatch and package updates are still stand-ins, and say so.
    EXPECT_TRUE(std::dynamic_pointer_cast<standin::MailboxMessageDb>(f.GetMailboxMessageDb(f)));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<standin::PackageManagerService>(GetPackageManagerService()));
    for (const auto& s : StandIns()) {
        for (const char* built :
             {"registration", "communication", "coreerr", "agenterr", "offline", "execute"}) {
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

}  // namespace
}  // namespace hostwarden::superfactory
