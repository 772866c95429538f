/*
 * Runs both service controls against a temporary root: the folder form on files the tests write,
 * the launchctl form on a shell script put in the tool's place. The stop test uses a real child
 * process, so the signal is observed and not just assumed. The launchctl class is constructed
 * directly, since DefaultServiceControl would choose the folder form under a root prefix.
 */
#include "keelkit/platform/service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "keelkit/platform/process.h"
#include "tests/support/testutil/testutil.h"

namespace keelkit::platform {
namespace {

TEST(FolderServiceControl, StatusComesFromTheStatusWordOrThePid) {
    testutil::TempRoot root;
    root.UseAsRoot();
    FolderServiceControl control;
    const std::string dir = "/var/run/velmora-services/";

    auto missing = control.Status("com.Velmora.none");
    ASSERT_TRUE(missing.err);
    EXPECT_TRUE(missing.err.Contains("not installed"));

    // One service per source of the answer: a has a status word, b is an empty folder, c names
    // this test's own process, which is surely alive. The text in d has 9 characters, so it passes
    // the length limit of 10 and is turned down by the number parsing.
    root.WriteFile(dir + "a/status", "running\n");
    root.MakeDir(dir + "b");
    root.WriteFile(dir + "c/pid", std::to_string(::getpid()));
    root.WriteFile(dir + "d/pid", "not a pid");
    struct Case {
        std::string name, status;
    } cases[] = {{"a", "running"}, {"b", "stopped"}, {"c", "running"}, {"d", "stopped"}};
    for (const auto& c : cases) {
        auto s = control.Status(c.name);
        ASSERT_FALSE(s.err) << c.name << ": " << s.err.Text();
        EXPECT_EQ(s.value, c.status) << c.name;
    }
    for (const char* bad : {"", ".", "..", "a/b"}) {
        EXPECT_TRUE(control.Open(bad)) << bad;
        EXPECT_TRUE(control.Status(bad).err) << bad;
    }
    EXPECT_FALSE(control.Open("com.Velmora.hostwarden"));
}

TEST(FolderServiceControl, StopRecordsTheRequestAndEndsTheProcess) {
    testutil::TempRoot root;
    root.UseAsRoot();
    ProcessSpec cmdSpec;
    // Runs far longer than the test needs, so an early end can be put down to the signal.
    cmdSpec.argv = {"sleep", "30"};
    cmdSpec.stdinMode = cmdSpec.stdoutMode = cmdSpec.stderrMode = Stdio::Null;
    auto child = Child::Start(cmdSpec);
    ASSERT_FALSE(child.err);
    const std::string dir = "/var/run/velmora-services/com.Velmora.hostwarden/";
    // The trailing newline checks that the pid text is trimmed before it is parsed.
    root.WriteFile(dir + "pid", std::to_string(child.value->Pid()) + "\n");

    FolderServiceControl control;
    auto before = control.Status("com.Velmora.hostwarden");
    ASSERT_FALSE(before.err);
    EXPECT_EQ(before.value, "running");
    ASSERT_FALSE(control.Stop("com.Velmora.hostwarden"));
    // Wait comes before the file checks and shows how the child ended: by SIGTERM, not by a normal
    // exit after 30 seconds.
    auto r = child.value->Wait();
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(root.ReadFile(dir + "stop-requests"), "stop\n");
    EXPECT_EQ(root.ReadFile(dir + "status"), "stopped\n");
    EXPECT_EQ(control.Status("com.Velmora.hostwarden").value, "stopped");
    // No folder was made for this name, so Stop fails as not installed.
    EXPECT_TRUE(control.Stop("com.Velmora.other"));
}

TEST(LaunchctlServiceControl, ReadsTheListingOfTheTool) {
    testutil::TempRoot root;
    root.UseAsRoot();
    // The raw string leaves \n and \t for the shell's printf to expand. An unknown name reaches
    // the last branch, whose exit code 113 must come back as an error and not as "stopped".
    root.WriteRecordingTool("/bin/launchctl", R"(case "$1 $2" in
  "list com.Velmora.up") printf '{\n\t"PID" = 42;\n\t"Label" = "com.Velmora.up";\n};\n' ;;
  "list com.Velmora.down") printf '{\n\t"Label" = "com.Velmora.down";\n};\n' ;;
  "stop "*) exit 0 ;;
  *) echo "Could not find service" >&2; exit 113 ;;
esac)");
    LaunchctlServiceControl control;
    EXPECT_EQ(control.Status("com.Velmora.up").value, "running");
    EXPECT_EQ(control.Status("com.Velmora.down").value, "stopped");
    EXPECT_TRUE(control.Status("com.Velmora.none").err);
    EXPECT_FALSE(control.Stop("com.Velmora.up"));
    EXPECT_EQ(root.ToolCalls("/bin/launchctl").back(), "stop com.Velmora.up");
}

}  // namespace
}  // namespace keelkit::platform
