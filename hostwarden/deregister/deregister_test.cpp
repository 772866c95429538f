/*
 * Runs deregistration and removal against a temporary root, a scripted cloud and a counting
 * shutdown service. The fixture points the configuration at that cloud and keeps the secrets it
 * wrote, so a test can open the sealed flag again. The Uninstall tests compare the request sent,
 * the reply returned and the flag stored; the RemoveAgent tests look at recorded sudo calls, the
 * identity file, the log and the stop counters.
 */
#include "hostwarden/deregister/deregister.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "hostwarden/conf/conf.h"
#include "keelkit/encoding/sealedhex/sealedhex.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/process.h"
#include "keelkit/platform/root.h"
#include "keelkit/platform/secrets.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::deregister {
namespace {

using namespace std::chrono_literals;

// Counts stops and how many callers are inside Stop at once. The other two methods do nothing
// because these tests only need Stop.
class CountingShutdown : public model::ShutDownService {
  public:
    void ImDone() override {}
    void WaitForMe() override {}
    void Stop(std::optional<bool> removal) override {
        // The increment returns the count with this caller included: a lone caller sees 1, two
        // overlapping callers would make one of them see 2.
        const int now = ++inside;
        maxInside = std::max(maxInside.load(), now);
        std::this_thread::sleep_for(20ms);  // widen the window two removals could share
        // An absent flag is stored as false, so a true here proves that the caller passed true.
        lastRemovalFlag = removal.value_or(false);
        ++stops;
        --inside;
    }
    // Atomic because RemovalsRunOneAtATime calls Stop from several threads.
    std::atomic<int> stops{0}, inside{0}, maxInside{0};
    std::atomic<bool> lastRemovalFlag{false};
};

// The host utilities' starter in its simplest honest form: sudo from the
// platform tool path, streams on the null device, optional process group.
keelkit::Result<ProcessWait> StartWithSudo(bool group, const std::string& command,
                                           const std::vector<std::string>& args) {
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {keelkit::platform::ToolPath("/usr/bin/sudo"), command};
    // The arguments follow the command, giving for a removal: sudo, the script path,
    // "--skip-confirm".
    cmdSpec.argv.insert(cmdSpec.argv.end(), args.begin(), args.end());
    cmdSpec.newProcessGroup = group;
    cmdSpec.stdinMode = cmdSpec.stdoutMode = cmdSpec.stderrMode = keelkit::platform::Stdio::Null;
    auto child = keelkit::platform::Child::Start(cmdSpec);
    if (child.err) return {nullptr, child.err};
    // A std::function must be copyable, so the child moves into a shared_ptr that all copies of
    // the waiter share. It lives until the last copy is gone.
    std::shared_ptr<keelkit::platform::Child> owned(std::move(child.value));
    return {[owned]() { return keelkit::platform::ExitError(owned->Wait()); }, nullptr};
}

class DeregisterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come first: the secrets, the configuration path and the tools below all resolve
        // under this root.
        root.UseAsRoot();
        secrets = root.WriteSecrets();
        configPath = root.Abs("/opt/Velmora/config/hostwarden_cfg.json");
        // Base address plus endpoint id lead to "/data/ep-1/heartbeat", the path the tests script
        // on the cloud.
        cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
            core.AgentServiceURL = cloud.HttpURL() + "/data";
            core.EndpointID = "ep-1";
        });
        factory.communicatorService = std::make_shared<cloudcomm::CloudCommunicator>();
        factory.serviceInit = std::make_shared<cloudcomm::PathInit>(configPath);
        startExec = StartWithSudo;
    }

    std::string OpenFlag(const std::string& flag) {
        auto key = keelkit::platform::RequireKeyBytes(secrets, "CoreSealingKey");
        auto open = keelkit::sealedhex::Open(flag, key.value);
        // A failed open returns its error text in angle brackets, so a comparison with the marker
        // fails and shows the cause.
        return open.err ? "<" + open.err.Text() + ">" : open.value;
    }

    // Declared first and so destroyed last, after the members that use paths below it.
    testutil::TempRoot root;
    keelkit::platform::Secrets secrets;
    std::string configPath;
    testcloud::Cloud cloud;
    emptyfactory::EmptyFactory factory;
    std::shared_ptr<CountingShutdown> shutdown = std::make_shared<CountingShutdown>();
    // The privileged starter the composition root would hand over.
    StartExecCommandFunc startExec;
};

TEST_F(DeregisterTest, AConfirmedDeregistrationSealsTheUninstallFlag) {
    cloud.On("DELETE", "/data/ep-1/heartbeat").Reply(200, "{}");
    deregisterImpl svc(factory, {shutdown, nullptr, startExec});
    model::Transaction tx{"txn-del"};
    // The id passed differs from the configured "ep-1" on purpose, so the body and path checks can
    // tell which one was used.
    auto res = svc.Uninstall("some-other-id", "UninstalledOnEndpoint", tx);
    ASSERT_FALSE(res.err) << res.err.Text();
    ASSERT_EQ(res.value->StatusCode, 200);

    auto reqs = cloud.RequestsTo("DELETE", "/data/ep-1/heartbeat");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("User-Agent"), "Hostwarden");
    EXPECT_EQ(reqs[0].Header("Halvern-Agent-Delete-Source"), "UninstalledOnEndpoint");
    EXPECT_EQ(reqs[0].Header("X-Request-Id"), "txn-del");
    EXPECT_EQ(reqs[0].Header("Halvern-Plugin-Force-Send"), "true");
    const std::string stamp = reqs[0].Header("Halvern-Agent-Delete-Timestamp");
    // The suffix is ten characters long, hence size - 10. Index 10 is the blank right after a date
    // such as "2006-01-02", which fills indexes 0 to 9.
    EXPECT_EQ(stamp.substr(stamp.size() - 10), " +0000 UTC") << stamp;
    EXPECT_EQ(stamp[10], ' ') << stamp;
    model::Heartbeat body;
    ASSERT_FALSE(keelkit::json::Unmarshal(reqs[0].Body, &body)) << reqs[0].Body;
    EXPECT_EQ(body.RegID, "ep-1") << "the configured id, not the one passed";
    EXPECT_EQ(body.HeartbeatCounter, 0);
    // Uninstall never sets this field, so it must come back as the zero time.
    EXPECT_TRUE(body.DcDateTimeUTC.IsZero());

    const std::string inForce = conf::Get()->CoreConfig()->UninstallFlag;
    EXPECT_EQ(OpenFlag(inForce), secrets.UninstallMarker);
    // The flag in memory and the one on disk must match, since a later process has only the file
    // to read.
    conf::CoreConfig saved;
    ASSERT_FALSE(keelkit::json::ReadFile(&saved, configPath));
    EXPECT_EQ(saved.UninstallFlag, inForce);
}

TEST_F(DeregisterTest, AnythingButA200LeavesTheFlagAlone) {
    struct Case {
        std::optional<testcloud::Reply> reply;
        bool transportError;
    };
    // Two refusals and one transport failure. The last case repoints the configuration at a closed
    // port, so it must stay last or the reply cases after it would not reach the cloud.
    for (const auto& c : std::vector<Case>{{testcloud::Reply(404, "gone"), false},
                                           {testcloud::Reply(500), false},
                                           {std::nullopt, true}}) {
        // Drops the reply of the previous case, which could otherwise answer this one.
        cloud.ClearScripts();
        if (c.reply) cloud.On("DELETE", "/data/ep-1/heartbeat").Reply(*c.reply);
        if (c.transportError) {
            cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
                core.AgentServiceURL =
                    "http://127.0.0.1:" + std::to_string(testcloud::ClosedPort());
                core.EndpointID = "ep-1";
            });
        }
        deregisterImpl svc(factory, {shutdown, nullptr, startExec});
        model::Transaction tx{"t"};
        auto res = svc.Uninstall("ep-1", "UninstalledOnEndpoint", tx);
        if (c.transportError) {
            EXPECT_TRUE(res.err);
        } else {
            // A refusal is a reply and not an error: err stays empty and the status is passed
            // through.
            ASSERT_FALSE(res.err);
            EXPECT_EQ(res.value->StatusCode, c.reply->Status);
        }
        EXPECT_EQ(conf::Get()->CoreConfig()->UninstallFlag, "");
    }
}

TEST_F(DeregisterTest, AMissingSealingKeyIsLoggedWithoutSecretsAndTheReplyStillCounts) {
    // Replaces the secrets file with one that holds only the marker, so sealing fails at the key,
    // after the cloud has already answered 200.
    root.WriteFile("/opt/Velmora/config/secrets.json",
                   "{\"UninstallMarker\": \"" + secrets.UninstallMarker + "\"}", 0600);
    cloud.On("DELETE", "/data/ep-1/heartbeat").Reply(200, "{}");
    auto log = testutil::CaptureLog();
    deregisterImpl svc(factory, {shutdown, nullptr, startExec});
    model::Transaction tx{"t"};
    auto res = svc.Uninstall("ep-1", "UninstalledOnEndpoint", tx);
    ASSERT_FALSE(res.err);
    EXPECT_EQ(conf::Get()->CoreConfig()->UninstallFlag, "");
    EXPECT_EQ(log->Count("ConfigFileUpdateFailed Failed to set uninstall flag in config file"), 1)
        << log->Text();
    EXPECT_EQ(log->Count(secrets.UninstallMarker), 0);
}

TEST_F(DeregisterTest, RemovalStopsTheAgentStartsTheScriptInItsOwnGroupAndDeletesTheIdentity) {
    // The recording tool notes the call and then becomes the script through exec, which keeps the
    // process id and group that the starter gave it.
    root.WriteRecordingTool("/usr/bin/sudo", "exec \"$@\"");
    const std::string groupFile = root.Abs("/script-group");
    // Writes group id, process id and arguments, for example "812 812 --skip-confirm". Equal
    // numbers mean that the script leads its group; tr strips the padding ps adds.
    root.WriteScript(kUninstallScript,
                     "echo \"$(ps -o pgid= -p $$ | tr -d ' ') $$ $*\" > '" + groupFile + "'");
    root.WriteFile(kIdentityFile, "<plist/>");
    auto log = testutil::CaptureLog();

    deregisterImpl svc(factory, {shutdown, nullptr, startExec});
    model::Transaction tx{"t"};
    // Returns only after the script has ended, so the group file is complete when it is read
    // below.
    svc.RemoveAgent(tx, model::RemoveAgentSourceHeartbeatResponse);

    EXPECT_EQ(shutdown->stops, 1);
    EXPECT_TRUE(shutdown->lastRemovalFlag);
    auto calls = root.ToolCalls("/usr/bin/sudo");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], root.Abs(kUninstallScript) + " --skip-confirm");
    const std::string seen = root.ReadFile("/script-group");
    std::istringstream in(seen);
    std::string pgid, pid, arg;
    in >> pgid >> pid >> arg;
    EXPECT_EQ(pgid, pid) << "the script leads a process group of its own: " << seen;
    EXPECT_EQ(arg, "--skip-confirm");
    EXPECT_FALSE(keelkit::platform::Exists(root.Abs(kIdentityFile)));
    EXPECT_EQ(log->Count("WARN"), 1) << log->Text();
    EXPECT_EQ(log->Count("In Remove Agent method, source: HeartbeatResponse"), 1);
    EXPECT_EQ(log->Count("Started uninstallation..."), 1);
}

TEST_F(DeregisterTest, RemovalDuringARunningUninstallationStartsNoScript) {
    root.WriteRecordingTool("/usr/bin/sudo", "exec \"$@\"");
    root.WriteFile(kIdentityFile, "<plist/>");
    // Each source gets a new service but the same shutdown object, so the three stops add up
    // there.
    for (auto source :
         {model::RemoveAgentSourceInstaller, model::RemoveAgentSourceInstallerReadConfigFailed,
          model::RemoveAgentSourceInstallerBlankEndpointID}) {
        deregisterImpl svc(factory, {shutdown, nullptr, startExec});
        model::Transaction tx{"t"};
        svc.RemoveAgent(tx, source);
    }
    EXPECT_EQ(shutdown->stops, 3);
    EXPECT_TRUE(root.ToolCalls("/usr/bin/sudo").empty());
    EXPECT_TRUE(keelkit::platform::Exists(root.Abs(kIdentityFile)));
}

TEST_F(DeregisterTest, AScriptThatCannotStartStillDeletesTheIdentityFile) {
    // Assigning null empties the function, which sends RemoveAgent down its own error branch
    // without starting a process.
    startExec = nullptr;  // nothing wired
    root.WriteFile(kIdentityFile, "<plist/>");
    auto log = testutil::CaptureLog();
    deregisterImpl svc(factory, {shutdown, nullptr, startExec});
    model::Transaction tx{"t"};
    svc.RemoveAgent(tx, model::RemoveAgentSourceMailbox);
    EXPECT_EQ(log->Count("Error starting uninstallation. Err: "), 1) << log->Text();
    EXPECT_FALSE(keelkit::platform::Exists(root.Abs(kIdentityFile)));
}

// Each thread has its own service and only the lock is shared. The installer source returns right
// after Stop, so the test needs no script.
TEST_F(DeregisterTest, RemovalsRunOneAtATime) {
    std::mutex lock;
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            deregisterImpl svc(factory, {shutdown, &lock, startExec});
            model::Transaction tx{"t"};
            svc.RemoveAgent(tx, model::RemoveAgentSourceInstaller);
        });
    }
    // The counters are final only after every thread has joined, and lock must outlive them all.
    for (auto& t : callers) t.join();
    EXPECT_EQ(shutdown->stops, 3);
    // With no common lock, the 20 ms sleeps would overlap and this could reach 2 or 3.
    EXPECT_EQ(shutdown->maxInside, 1);
}

}  // namespace
}  // namespace hostwarden::deregister
