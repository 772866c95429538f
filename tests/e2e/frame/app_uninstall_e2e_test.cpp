// An APP "uninstall" order from the mailbox, through the real removal: the
// handler answers at once, and after its wait the agent's services are
// stopped and the uninstall script runs through sudo in a process group of
// its own, with the endpoint identity file removed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "hostwarden/apps/apps.h"
#include "hostwarden/deregister/deregister.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/framefakes/framefakes.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/testutil.h"

namespace {

namespace model = hostwarden::model;
namespace deregister = hostwarden::deregister;
namespace apps = hostwarden::apps;
using namespace std::chrono_literals;

class CountingShutdown : public model::ShutDownService {
  public:
    void ImDone() override {}
    void WaitForMe() override {}
    void Stop(std::optional<bool> removal) override {
        removalFlag = removal.value_or(false);
        ++stops;
    }
    std::atomic<int> stops{0};
    std::atomic<bool> removalFlag{false};
};

TEST(AppUninstall, AcknowledgedFirstThenTheScriptRunsThroughSudo) {
    testutil::TempRoot root;
    root.UseAsRoot();
    testutil::ScopedEnv scale("VELMORA_TIME_SCALE", "10");  // the 5 s wait becomes 500 ms
    root.WriteSecrets();
    root.WriteRecordingTool("/usr/bin/sudo", "exec \"$@\"");
    root.WriteRecordingTool(deregister::kUninstallScript);
    root.WriteFile(deregister::kIdentityFile, "identity");
    cloudcomm::SetConfig([](hostwarden::conf::CoreConfig& core,
                            hostwarden::conf::CoreStaticConfig&) { core.EndpointID = "ep-1"; });

    auto shutdown = std::make_shared<CountingShutdown>();
    emptyfactory::EmptyFactory factory;
    factory.serviceInit =
        std::make_shared<cloudcomm::PathInit>(root.Abs("/opt/Velmora/config/hostwarden_cfg.json"));
    factory.deRegisterService =
        deregister::UnRegisterServiceFactoryImpl({shutdown, nullptr, framefakes::StartWithSudo})
            .GetDeRegisterService(factory);
    factory.appService = apps::AppServiceFactoryImpl().GetAppService(factory);

    keelschema::agent::MailboxMessage m;
    m.Type = "APP";
    m.Message = R"({"action":"uninstall"})";
    model::Transaction tx{"tx-mailbox"};
    auto handler = apps::AppHandlerFactoryImpl(factory).GetHandler().value;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(handler->HandleMessage(m, tx));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 300ms);
    EXPECT_EQ(shutdown->stops, 0);  // nothing removed while the mailbox acknowledges
    EXPECT_TRUE(root.ToolCalls("/usr/bin/sudo").empty());

    const std::string script = root.Abs(deregister::kUninstallScript);
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return !root.ToolCalls(deregister::kUninstallScript).empty(); }, 10s));
    EXPECT_EQ(root.ToolCalls("/usr/bin/sudo"),
              std::vector<std::string>{script + " --skip-confirm"});
    EXPECT_EQ(root.ToolCalls(deregister::kUninstallScript),
              std::vector<std::string>{"--skip-confirm"});
    EXPECT_EQ(shutdown->stops, 1);
    EXPECT_TRUE(shutdown->removalFlag);
    EXPECT_TRUE(
        testutil::WaitUntil([&] { return root.ReadFile(deregister::kIdentityFile).empty(); }, 5s));
}

}  // namespace
