#include "sonar-version-probe/system/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "sonar-version-probe/system/command.h"
#include "tests/support/testutil/pidfile.h"
#include "tests/support/testutil/testutil.h"

namespace sonar::system {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RunCommand, OutputsAndExitStatus) {
    CommandSpec cmdSpec;
    cmdSpec.argv = {"bash", "-c", "echo out; echo err >&2; exit 3"};
    auto r = RunCommand(cmdSpec);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.process.out, "out\n");
    EXPECT_EQ(r.value.process.err, "err\n");
    EXPECT_EQ(r.value.process.exitCode, 3);
    EXPECT_EQ(RunError(r.value).Text(), "exit status 3");

    cmdSpec.argv = {"/nonexistent/program"};
    EXPECT_TRUE(RunCommand(cmdSpec).err);
}

TEST(RunCommand, DeadlineKillsTheWholeGroup) {
    testutil::TempRoot root;
    std::string pidFile = root.Abs("/bg.pid");
    CommandSpec cmdSpec;
    cmdSpec.argv = {"bash", "-c",
                    "sleep 30 >/dev/null 2>&1 & echo $! > " + pidFile + "; echo partial; sleep 30"};
    cmdSpec.deadline = Clock::now() + 300ms;
    auto started = Clock::now();
    auto r = RunCommand(cmdSpec);
    ASSERT_FALSE(r.err);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(r.value.process.timedOut);
    EXPECT_EQ(RunError(r.value).Text(), "signal: killed");
    pid_t bg = testutil::ReadPidFile(pidFile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessRunning(bg); }, 5s));
}

TEST(RunCommand, LeftoversAreEndedAfterANormalExit) {
    testutil::TempRoot root;
    std::string pidFile = root.Abs("/bg.pid");
    CommandSpec cmdSpec;
    // The background job closes its outputs, so the run ends at once.
    cmdSpec.argv = {"bash", "-c", "sleep 30 >/dev/null 2>&1 & echo $! > " + pidFile + "; echo 1.2"};
    auto r = RunCommand(cmdSpec);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.process.out, "1.2\n");
    EXPECT_EQ(r.value.process.exitCode, 0);
    pid_t bg = testutil::ReadPidFile(pidFile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessRunning(bg); }, 5s));
}

TEST(RunCommand, ChildThatEndedInTimeKeepsItsResultWhenLeftoversHoldItsOutput) {
    testutil::TempRoot root;
    std::string pidFile = root.Abs("/bg.pid");
    CommandSpec cmdSpec;
    // The background job keeps standard output open past the deadline.
    cmdSpec.argv = {"bash", "-c", "sleep 30 & echo $! > " + pidFile + "; echo 1.2"};
    cmdSpec.deadline = Clock::now() + 500ms;
    auto r = RunCommand(cmdSpec);
    ASSERT_FALSE(r.err);
    EXPECT_FALSE(r.value.process.timedOut);
    EXPECT_EQ(r.value.process.out, "1.2\n");
    EXPECT_EQ(r.value.process.exitCode, 0);
    EXPECT_FALSE(RunError(r.value));
    pid_t bg = testutil::ReadPidFile(pidFile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessRunning(bg); }, 5s));
}

TEST(RunCommand, CancelStopsAtOnce) {
    Canceller cancel;
    CommandSpec cmdSpec;
    cmdSpec.argv = {"sleep", "30"};
    cmdSpec.cancel = &cancel;
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        cancel.Cancel();
    });
    auto started = Clock::now();
    auto r = RunCommand(cmdSpec);
    t.join();
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(r.value.cancelled);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(cancel.Cancelled());
    // A raised flag stops later runs before they read anything.
    auto again = RunCommand(cmdSpec);
    EXPECT_TRUE(again.value.cancelled);
}

TEST(Receipt, CommandThatHangsIsKilledAtItsLimit) {
    testutil::TempRoot root;
    std::string pidFile = root.Abs("/bg.pid");
    std::string hang = root.WriteScript("/hang", "sleep 30 & echo $! > " + pidFile + "\nsleep 30");
    auto started = Clock::now();
    auto err = UpdateReceiptByCommand({hang}, "1.2.3", "/r", 300ms);
    EXPECT_LT(Clock::now() - started, 10s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "signal: killed");
    pid_t bg = testutil::ReadPidFile(pidFile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessRunning(bg); }, 5s));
}

TEST(Receipt, CommandFailureIsAnError) {
    testutil::TempRoot root;
    std::string ok = root.WriteScript("/ok", "exit 0");
    std::string bad = root.WriteScript("/bad", "exit 1");
    EXPECT_FALSE(UpdateReceiptByCommand({ok}, "1.2.3", "/r"));
    EXPECT_TRUE(UpdateReceiptByCommand({bad}, "1.2.3", "/r"));
    EXPECT_TRUE(UpdateReceiptByCommand({root.Abs("/none")}, "1.2.3", "/r"));
}

TEST(IsExecutableFile, AnyExecuteBitOnANonDirectory) {
    struct Case {
        mode_t mode;
        bool want;
    } cases[] = {{S_IFREG | 0644, false}, {S_IFREG | 0744, true},  {S_IFREG | 0654, true},
                 {S_IFREG | 0645, true},  {S_IFDIR | 0755, false}, {S_IFLNK | 0777, true}};
    for (const auto& c : cases) {
        struct stat st {};
        st.st_mode = c.mode;
        EXPECT_EQ(IsExecutableFile("x", st), c.want) << std::oct << c.mode;
    }
}

}  // namespace
}  // namespace sonar::system
