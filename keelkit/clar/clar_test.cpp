/*
 * Checks how the record picks paths from argument positions, what a repeated set-up keeps, and
 * that the factory returns a single shared object. The first two tests use serviceInit objects of
 * their own, so the process-wide record is changed just by the last one.
 */
#include "keelkit/clar/clar.h"

#include <gtest/gtest.h>

namespace keelkit::clar {
namespace {

TEST(SetupOsArgs, PicksArgumentsOrDefaults) {
    // An index may point at the program itself (log index 0 gives "tool"), while -1, or 7 with two
    // arguments, falls back to the default.
    struct Case {
        std::vector<std::string> args;
        int configIndex, logIndex;
        std::string config, log, exe;
    } cases[] = {
        // An empty argument at the config position keeps the default.
        {{"/opt/Velmora/bin/installwright", "", "install.log"},
         1,
         2,
         "def.json",
         "install.log",
         "/opt/Velmora/bin"},
        {{"bin/tool", "c.json", "l.log"}, 1, 2, "c.json", "l.log", "bin"},
        {{"tool"}, 1, 2, "def.json", "def.log", "."},
        {{"tool", "a", "b", "c"}, 3, 0, "c", "tool", "."},
        {{"/tool", "a"}, -1, 7, "def.json", "def.log", "/"},
    };
    for (const auto& c : cases) {
        serviceInit si;
        si.SetupOsArgs("def.json", "def.log", c.args, c.configIndex, c.logIndex);
        EXPECT_EQ(si.GetConfigPath(), c.config) << c.args[0];
        EXPECT_EQ(si.GetLogFilePath(), c.log) << c.args[0];
        EXPECT_EQ(si.GetExecutablePath(), c.exe) << c.args[0];
    }
}

TEST(SetupOsArgs, EmptyBeforeSetupAndProgramPathKeptWhenMissing) {
    serviceInit si;
    EXPECT_EQ(si.GetConfigPath(), "");
    EXPECT_EQ(si.GetExecutablePath(), "");
    si.SetupOsArgs("c", "l", {"/a/b/prog"}, 1, 2);
    // An empty list resets both paths to the new defaults but leaves the executable folder from
    // the first call.
    si.SetupOsArgs("c2", "l2", {}, 1, 2);
    EXPECT_EQ(si.GetExecutablePath(), "/a/b");
    EXPECT_EQ(si.GetConfigPath(), "c2");
}

TEST(ServiceInitFactoryImpl, OneRecordPerProcess) {
    auto a = ServiceInitFactoryImpl{}.GetServiceInit();
    auto b = ServiceInitFactoryImpl{}.GetServiceInit();
    EXPECT_EQ(a.get(), b.get());
    a->SetupOsArgs("c", "l", {"/x/y"}, 1, 2);
    // Written through a and read through b, so the two pointers share state.
    EXPECT_EQ(b->GetExecutablePath(), "/x");
}

}  // namespace
}  // namespace keelkit::clar
