/*
 * Runs the installer socket service on a real Unix socket under a temporary root and talks to it
 * with curl, so HTTP parsing, routing and socket permissions are exercised together. The fixture
 * starts Serve on a loop task, while the test body sends one request at a time and then looks at
 * the shared record, the plugin calls noted by a fake and a reset counter. Because the serving
 * task and the test thread touch the same fakes, those are guarded by a mutex or are atomic.
 * Within a test the requests build on each other: what one announcement records decides what the
 * next one restarts.
 */
#include "hostwarden/packagemanager/installservice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "hostwarden/model/installer.h"
#include "keelkit/platform/process.h"
#include "keelkit/platform/root.h"
#include "tests/support/testutil/testutil.h"

namespace {

namespace model = hostwarden::model;
namespace is = hostwarden::packagemanager::installservice;
using namespace std::chrono_literals;

// Notes each call as "start <name>" or "stop <name>" in arrival order, so a test can check both
// the names and that the old plugin is started before the new one is stopped.
class FakeLRP : public model::LRPService {
  public:
    keelkit::Error Start(const std::string& name, const std::string&) override {
        std::lock_guard lock(m);
        calls.push_back("start " + name);
        // The call is noted before the outcome is chosen, so a failed start still shows up in
        // Take.
        return failStart ? keelkit::exception::New("cannot start") : nullptr;
    }
    keelkit::Error Stop(const std::string& name, std::optional<bool>) override {
        std::lock_guard lock(m);
        calls.push_back("stop " + name);
        // Stop fails every time, so a 200 reply to a long-running announcement shows that the stop
        // result is ignored.
        return keelkit::exception::New("stop result is not judged");
    }
    std::vector<std::string> Take() {
        std::lock_guard lock(m);
        // Emptying the list means each Take reports just the calls since the previous one.
        return std::exchange(calls, {});
    }
    std::atomic<bool> failStart{false};

  private:
    std::mutex m;
    std::vector<std::string> calls;
};

class InstallerPipe : public ::testing::Test {
  protected:
    testutil::TempRoot root;
    model::SharedValues shared;
    std::shared_ptr<FakeLRP> lrp = std::make_shared<FakeLRP>();
    // Shared, because resets run in a task of their own: the resetter holds its own reference to
    // the counter and does not depend on the fixture's lifetime.
    std::shared_ptr<std::atomic<int>> resets = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<is::Service> service;
    std::unique_ptr<model::Loop> loop;

    void SetUp() override {
        root.UseAsRoot();
        root.MakeDir("/tmp");
        shared.LongRunningPlugins.Set(lrp);
        is::Service::Parts parts;
        parts.shared = &shared;
        parts.resetter = [r = resets](const std::string&) { ++*r; };
        service = std::make_unique<is::Service>(std::move(parts));
        // Listening before the loop starts means the socket exists by the time the first curl
        // connects.
        ASSERT_FALSE(service->Listen());
        loop = std::make_unique<model::Loop>("InstallerPipe",
                                             [this](model::Loop& l) { service->Serve(l); });
        // Serve can be blocked waiting for a connection; closing the listener makes it return, so
        // that TearDown's Stop can finish.
        loop->OnStop([this] { service->Close(); });
        loop->Start();
    }
    void TearDown() override { loop->Stop(); }

    // One request with curl over the socket: "<status> <body>".
    std::string Curl(const std::string& method, const std::string& path,
                     const std::string& body = "") {
        keelkit::platform::ProcessSpec cmdSpec;
        cmdSpec.argv = {"curl",
                        "-s",
                        "--max-time",
                        "5",
                        "--unix-socket",
                        keelkit::platform::Path(model::kInstallerSocket),
                        "-X",
                        method,
                        "-w",
                        "\n%{http_code}"};
        if (!body.empty()) cmdSpec.argv.insert(cmdSpec.argv.end(), {"--data-binary", body});
        cmdSpec.argv.push_back("http://localhost" + path);
        auto run = keelkit::platform::RunProcess(cmdSpec);
        if (run.err) return run.err.Text();
        // The status comes last; put it first.
        const std::string& out = run.value.out;
        // The -w option appends a newline and the status after the body, so the last newline is
        // the separator even if the body has newlines itself: "abc\n200" becomes "200 abc", and an
        // empty body gives "200 " with a trailing space.
        auto nl = out.rfind('\n');
        if (nl == std::string::npos) return out;
        return out.substr(nl + 1) + " " + out.substr(0, nl);
    }
};

TEST(InstallerMessages, ShortNamesAndBodies) {
    struct Case {
        const char* name;
        const char* shortName;
    } cases[] = {
        {"sonar-version-probe", "version"},
        {"sonar-file-transfer-probe", "file"},
        {"hostwarden", ""},
        {"sonar-probe", ""},  // a single "-": no short name
        {"", ""},
        {"a--b", ""},  // the second part may be empty
    };
    for (const auto& c : cases) EXPECT_EQ(is::getCompatibleName(c.name), c.shortName) << c.name;

    auto m = is::ParseMessage(R"({"name":"sonar-x-probe","TYPE":"LRP","extra":1})");
    EXPECT_EQ(m.Name, "sonar-x-probe");
    EXPECT_EQ(m.Type, "LRP");
    m = is::ParseMessage("not json");
    EXPECT_EQ(m.Name, "");
    EXPECT_EQ(m.Type, "");
}

TEST_F(InstallerPipe, AnnouncementsStopAndRestartLongRunningPluginsAroundTheirInstallation) {
    // A one-shot plugin's package: recorded, nothing stopped, the body echoed.
    const std::string external = R"({"Name":"sonar-version-probe","Type":"External"})";
    EXPECT_EQ(Curl("POST", "/installpackage", external), "200 " + external);
    EXPECT_EQ(shared.CurrentPluginInstall.Get(), "version");
    EXPECT_TRUE(lrp->Take().empty());

    // A long-running plugin's package after a non-LRP: the recorded plugin is
    // started (the record holds a name), the new one recorded and stopped.
    EXPECT_EQ(
        Curl("POST", "/installpackage", R"({"Name":"sonar-file-transfer-probe","Type":"LRP"})")
            .substr(0, 3),
        "200");
    EXPECT_EQ(shared.CurrentPluginInstall.Get(), "file");
    // Start is given the short name from the record, Stop the full package name from the message.
    EXPECT_EQ(lrp->Take(),
              (std::vector<std::string>{"start version", "stop sonar-file-transfer-probe"}));

    // A non-LRP package after it: the LRP is not started again here.
    EXPECT_EQ(
        Curl("GET", "/installpackage", R"({"Name":"sonar-asset-probe","Type":"x"})").substr(0, 3),
        "200")
        << "any method is accepted";
    EXPECT_TRUE(lrp->Take().empty());

    // Complete: only a recorded LRP is started; the name is cleared, the
    // schedules reset; a second complete only resets again.
    EXPECT_EQ(
        Curl("POST", "/installpackage", R"({"Name":"sonar-lrp-probe","Type":"LRP"})").substr(0, 3),
        "200");
    (void)lrp->Take();
    EXPECT_EQ(Curl("POST", "/installcomplete"), "200 ");
    EXPECT_EQ(lrp->Take(), (std::vector<std::string>{"start lrp"}));
    EXPECT_EQ(shared.CurrentPluginInstall.Get(), "");
    EXPECT_EQ(Curl("POST", "/installcomplete"), "200 ");
    EXPECT_TRUE(lrp->Take().empty());
    // The reset is not finished when the reply arrives, hence the wait; two completions make two
    // resets, although the second had no plugin to start.
    EXPECT_TRUE(testutil::WaitUntil([&] { return resets->load() == 2; }, 5s));

    // Still serving after completion; an unknown path is 404.
    EXPECT_EQ(Curl("POST", "/install").substr(0, 3), "404");
}

TEST_F(InstallerPipe, FailuresLeaveTheRecordAsItWas) {
    ASSERT_EQ(
        Curl("POST", "/installpackage", R"({"Name":"sonar-lrp-probe","Type":"LRP"})").substr(0, 3),
        "200");
    lrp->failStart = true;
    // The recorded plugin cannot be started: 500, record, plugins, schedules unchanged.
    auto reply = Curl("POST", "/installpackage", R"({"Name":"sonar-other-probe","Type":"LRP"})");
    EXPECT_EQ(reply.substr(0, 3), "500") << reply;
    EXPECT_NE(reply.find("cannot start"), std::string::npos) << reply;
    // The restart is tried before the record is replaced, so its failure leaves "lrp" recorded
    // rather than "other".
    EXPECT_EQ(shared.CurrentPluginInstall.Get(), "lrp");
    EXPECT_EQ(Curl("POST", "/installcomplete").substr(0, 3), "500");
    EXPECT_EQ(shared.CurrentPluginInstall.Get(), "lrp");
    EXPECT_EQ(resets->load(), 0);

    // A body that is not JSON: a message with empty fields.
    lrp->failStart = false;
    EXPECT_EQ(Curl("POST", "/installpackage", "{{{").substr(0, 3), "200");
    // The empty type is not long-running, so the recorded plugin is not started, yet the empty
    // name still overwrites "lrp".
    EXPECT_EQ(shared.CurrentPluginInstall.Get(), "");

    // A body beyond the bound is refused.
    EXPECT_EQ(
        Curl("POST", "/installpackage", std::string(is::kRequestLimits.maxBodyBytes + 10, 'x'))
            .substr(0, 3),
        "500");
}

TEST_F(InstallerPipe, TheSocketIsPrivateToItsOwner) {
    struct stat st {};
    ASSERT_EQ(::stat(keelkit::platform::Path(model::kInstallerSocket).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
