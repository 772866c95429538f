/*
 * Plants small scripts under a temporary root and runs them through RunTool, checking output,
 * errors and the size bound. The fixture sets that root before each test body, so the absolute
 * paths reach the planted scripts.
 */
#include "keelkit/platform/tool.h"

#include <gtest/gtest.h>

#include "tests/support/testutil/testutil.h"

namespace keelkit::platform {
namespace {

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override { root.UseAsRoot(); }
    testutil::TempRoot root;
};

TEST_F(ToolTest, RunsTheToolUnderTheRootWithItsArgumentsAndNoShell) {
    root.WriteRecordingTool("/usr/bin/sw_vers", "echo \"14.2\"");
    // A shell would end the command at the semicolon and expand `$(x)`; the recorded call must
    // show both untouched.
    auto out = RunTool("/usr/bin/sw_vers", {"-productVersion", "a b;$(x)"});
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_EQ(out.value, "14.2\n");
    EXPECT_EQ(root.ToolCalls("/usr/bin/sw_vers"),
              std::vector<std::string>{"-productVersion a b;$(x)"});
}

TEST_F(ToolTest, FailsOnAMissingToolAnExitStatusOrTheTimeLimit) {
    root.WriteScript("/usr/sbin/fails", "echo partial; exit 3");
    // `exec` puts sleep in the shell's own process, so the kill at 200 ms leaves no sleeping child
    // behind.
    root.WriteScript("/usr/sbin/hangs", "exec sleep 30");
    EXPECT_TRUE(RunTool("/usr/sbin/missing", {}).err);
    EXPECT_TRUE(RunTool("/usr/sbin/fails", {}).err);
    EXPECT_TRUE(RunTool("/usr/sbin/hangs", {}, {.timeout = std::chrono::milliseconds(200)}).err);
}

TEST_F(ToolTest, StandardErrorJoinsWhenAskedAndOutputComesWithAFailure) {
    root.WriteScript("/usr/bin/codesign", "echo out; echo TeamIdentifier=T >&2; exit 1");
    auto alone = RunTool("/usr/bin/codesign", {});
    EXPECT_EQ(alone.value, "out\n");
    EXPECT_EQ(alone.err.Text(), "exit status 1");
    auto joined = RunTool("/usr/bin/codesign", {}, {.withStderr = true});
    EXPECT_EQ(joined.value, "out\nTeamIdentifier=T\n");
    EXPECT_EQ(joined.err.Text(), "exit status 1");
}

TEST_F(ToolTest, KeepsNoMoreOutputThanTheBound) {
    // 100000 bytes against a bound of 1000: the excess is cut and the run still succeeds.
    root.WriteScript("/usr/sbin/chatty", "yes | head -c 100000");
    auto out = RunTool("/usr/sbin/chatty", {}, {.maxOutput = 1000});
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_EQ(out.value.size(), 1000u);
}

}  // namespace
}  // namespace keelkit::platform
