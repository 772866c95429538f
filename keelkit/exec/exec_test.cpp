/*
 * Runs real programs through CommandImpl and checks which error comes back, then what the program
 * itself was given as arguments and streams.
 */
#include "keelkit/exec/exec.h"

#include <gtest/gtest.h>

#include "tests/support/testutil/testutil.h"

namespace keelkit::exec {
namespace {

TEST(CommandImpl, ExitStatusDecidesTheError) {
    CommandImpl cmd;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string err;  // substring; empty = success
    } cases[] = {
        {"true", {}, ""},
        {"bash", {"-c", "exit 3"}, "exit status 3"},
        {"bash", {"-c", "kill -KILL $$"}, "signal: killed"},
        {"velmora-no-such-tool", {}, "executable file not found in $PATH"},
    };
    for (const auto& c : cases) {
        auto err = cmd.Run(c.name, c.args);
        if (c.err.empty()) {
            EXPECT_FALSE(err) << c.name << ": " << err.Text();
        } else {
            ASSERT_TRUE(err) << c.name;
            EXPECT_TRUE(err.Contains(c.err)) << err.Text();
        }
    }
}

TEST(CommandImpl, ArgumentsGoStraightToTheProgramAndStreamsAreNotConnected) {
    testutil::TempRoot root;
    // The tool exits with 9 if descriptor 0, 1 or 2 is not /dev/null, so the success expected from
    // Run below also proves the streams.
    std::string tool = root.WriteRecordingTool(
        "/usr/bin/tool",
        "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 9; done");
    CommandImpl cmd;
    // A shell would expand $(id) and trip over the lone quote; here both must arrive unchanged.
    ASSERT_FALSE(cmd.Run(tool, {"a b", "$(id)", "it's"}));
    EXPECT_EQ(root.ToolCalls("/usr/bin/tool"), std::vector<std::string>{"a b $(id) it's"});
}

}  // namespace
}  // namespace keelkit::exec
