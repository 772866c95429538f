#include "hostwarden/superfactory/superfactory.h"

#include <gtest/gtest.h>

#include "hostwarden/communication/communication.h"
#include "hostwarden/coreerr/coreerr.h"
#include "hostwarden/registration/exchange.h"
#include "hostwarden/registration/service.h"
#include "hostwarden/superfactory/standins.h"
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

}  // namespace
}  // namespace hostwarden::superfactory
