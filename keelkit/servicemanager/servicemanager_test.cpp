/*
 * Runs the service operations against a temporary root, where a service is a folder of small files
 * such as status and pid. The tests write those files, open a handle through Manager and compare
 * the answers with the files or with a real child process. The temporary root must be in use
 * before Manager is called.
 */
#include "keelkit/servicemanager/servicemanager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "keelkit/platform/process.h"
#include "tests/support/testutil/testutil.h"

namespace keelkit::servicemanager {
namespace {

const std::string kServices = "/var/run/velmora-services/";

TEST(ServiceManager, ManagerErrorsUseTheExactTexts) {
    testutil::TempRoot root;
    root.UseAsRoot();
    auto missing = Manager("com.Velmora.hostwarden");
    ASSERT_TRUE(missing.err);
    EXPECT_EQ(missing.err.Text(), "Unable to find com.Velmora.hostwarden Service");

    auto bad = Manager("../etc");
    ASSERT_TRUE(bad.err);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the platform's own failure text open.
    EXPECT_EQ(bad.err.Text().rfind("Failed to create service reference: ../etc error: ", 0), 0u)
        << bad.err.Text();
}

TEST(ServiceManager, RunningFollowsTheStatus) {
    testutil::TempRoot root;
    root.UseAsRoot();
    root.WriteFile(kServices + "com.Velmora.hostwarden/status", "stopped\n");
    auto m = Manager("com.Velmora.hostwarden");
    ASSERT_FALSE(m.err) << m.err.Text();
    EXPECT_EQ(m.value.Name, "com.Velmora.hostwarden");
    auto running = Running(m.value);
    EXPECT_FALSE(running.err);
    EXPECT_FALSE(running.value);  // installed, not running: false and no error

    // The handle from above is used again, which shows that a changed status is seen without a new
    // Manager call.
    root.WriteFile(kServices + "com.Velmora.hostwarden/status", "running\n");
    running = Running(m.value);
    EXPECT_FALSE(running.err);
    EXPECT_TRUE(running.value);
}

TEST(ServiceManager, StopEndsTheServiceProcess) {
    testutil::TempRoot root;
    root.UseAsRoot();
    platform::ProcessSpec cmdSpec;
    // The 30 seconds bound the child's life if the stop never reaches it.
    cmdSpec.argv = {"sleep", "30"};
    cmdSpec.stdinMode = cmdSpec.stdoutMode = cmdSpec.stderrMode = platform::Stdio::Null;
    auto child = platform::Child::Start(cmdSpec);
    ASSERT_FALSE(child.err);
    // No status file is written here: a pid file naming a live process is enough for Running to be
    // true.
    root.WriteFile(kServices + "com.Velmora.hostwarden/pid", std::to_string(child.value->Pid()));

    auto m = Manager("com.Velmora.hostwarden");
    ASSERT_FALSE(m.err);
    EXPECT_TRUE(Running(m.value).value);
    auto stopped = Stop(m.value);
    ASSERT_FALSE(stopped.err) << stopped.err.Text();
    EXPECT_TRUE(stopped.value);
    // The signal shows that the child was ended by the stop and did not simply finish its sleep.
    EXPECT_EQ(child.value->Wait().signal, SIGTERM);
    EXPECT_EQ(root.ReadFile(kServices + "com.Velmora.hostwarden/stop-requests"), "stop\n");
    EXPECT_FALSE(Running(m.value).value);

    // The folder vanished: the status cannot be had any more.
    ServiceManager gone{m.value.service, "com.Velmora.gone"};
    auto r = Running(gone);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.value);
    auto s = Stop(gone);
    EXPECT_TRUE(s.err);
    EXPECT_FALSE(s.value);
}

TEST(ServiceManager, OperationsCanBeReplaced) {
    // Running is shared by the whole test program, so the saved function has to go back at the
    // end.
    auto saved = Running;
    Running = [](const ServiceManager&) { return keelkit::Result<bool>{true, nullptr}; };
    EXPECT_TRUE(Running(ServiceManager{}).value);
    Running = saved;
}

}  // namespace
}  // namespace keelkit::servicemanager
