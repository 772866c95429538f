/*
 * Exercises plugin registration and lookup against real files in a temporary product root. The
 * fixture lays out the folders and swaps the plugin section of the process-wide configuration,
 * which only the registration test reads. The other tests call ConstructPlugin, AddPlugin or
 * ParseName directly and compare the records, paths and segments that come back.
 */
#include "hostwarden/naming/naming.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hostwarden/conf/conf.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::naming {
namespace {

// A product root with the agent's folder as working folder and plugins below
// plugin/.
class NamingTest : public ::testing::Test {
  protected:
    // The working folder sits beside plugin/, so the configured paths in these tests start with
    // "../plugin/".
    void SetUp() override {
        root.MakeDir("/opt/Velmora/hostwarden");
        layout = {root.Abs("/opt/Velmora/hostwarden"), root.Abs("/opt/Velmora")};
    }
    // The configuration outlives the fixture, so its entries are emptied to keep them from a later
    // test.
    void TearDown() override { setPlugins({}); }

    // Writes a small script below the product root and returns what WriteFile gives; the mode
    // decides whether it passes the execute-bit check.
    std::string plugin(const std::string& rel, mode_t mode = 0755) {
        return root.WriteFile("/opt/Velmora/" + rel, "#!/bin/sh\n", mode);
    }
    // Only the plugin part of the snapshot is exchanged before it is stored back, so the other
    // parts of the configuration stay as they were.
    static void setPlugins(std::map<std::string, conf::PluginInfo> entries) {
        auto parts = conf::Get()->Snapshot();
        auto p = std::make_shared<conf::AgentPluginConfig>(conf::NewAgentPluginConfig());
        p->PluginsLocation = std::move(entries);
        parts.Plugin = p;
        conf::Get()->Store(parts);
    }

    testutil::TempRoot root;
    Layout layout;
};

TEST_F(NamingTest, ExternalPluginGetsItsPathsBelowTheAgentRoot) {
    plugin("plugin/version/sonar-version-probe");
    auto made = ConstructPlugin(
        layout, "version", {"../plugin/version/sonar-version-probe", "External", true, 600, 0});
    ASSERT_FALSE(made.err) << made.err.Text();
    ASSERT_TRUE(made.value);
    const auto& p = *made.value;
    EXPECT_EQ(p.PluginType, model::PluginTypeExternal);
    // The binary path is still relative: links and the working folder are resolved for the check,
    // not for the result.
    EXPECT_EQ(p.PluginBinaryPath, "../plugin/version/sonar-version-probe");
    EXPECT_EQ(p.LogFilePath, root.Abs("/opt/Velmora/log/version_agent_plugin.log"));
    EXPECT_EQ(p.ConfigFilePath,
              root.Abs("/opt/Velmora/plugin/version/version_agent_plugin_cfg.json"));
    EXPECT_EQ(p.PluginExecutionTimeoutInSeconds, 600);
    EXPECT_TRUE(p.Active);
    struct stat st {};
    ASSERT_EQ(::stat(root.Abs("/opt/Velmora/log").c_str(), &st), 0);
    // The folder did not exist before, so this is the mode given to mkdir after the process's
    // umask; 022 takes nothing from 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// One executable is used with three type texts, so only the type can change the kind. Anything but
// the exact "LongRunning" falls to external.
TEST_F(NamingTest, KindAndShortNameFollowTheConfiguredTypeAndFileName) {
    plugin("plugin/ft/sonar-file-transfer-probe");
    plugin("plugin/x/a--b");
    struct Case {
        std::string path, type;
        model::PluginType kind;
        std::string log;
    } cases[] = {
        {"../plugin/ft/sonar-file-transfer-probe", "LongRunning", model::PluginTypeLongRunning,
         "/opt/Velmora/log/file-transfer_agent_plugin.log"},
        {"../plugin/ft/sonar-file-transfer-probe", "longrunning", model::PluginTypeExternal,
         "/opt/Velmora/log/file-transfer_agent_plugin.log"},  // case counts
        {"../plugin/ft/sonar-file-transfer-probe", "", model::PluginTypeExternal,
         "/opt/Velmora/log/file-transfer_agent_plugin.log"},
        {"../plugin/x/a--b", "External", model::PluginTypeExternal,
         "/opt/Velmora/log/_agent_plugin.log"},  // empty short name is accepted
    };
    for (const auto& c : cases) {
        auto made = ConstructPlugin(layout, "p", {c.path, c.type, true, 0, 0});
        ASSERT_FALSE(made.err) << c.path << ": " << made.err.Text();
        ASSERT_TRUE(made.value) << c.path;
        EXPECT_EQ(made.value->PluginType, c.kind) << c.type;
        EXPECT_EQ(made.value->LogFilePath, root.Abs(c.log)) << c.path;
    }
    // With an empty short name the folder level vanishes from the configuration path, as cleaning
    // joins the two slashes.
    auto empty = ConstructPlugin(layout, "p", {"../plugin/x/a--b", "", true, 0, 0});
    EXPECT_EQ(empty.value->ConfigFilePath, root.Abs("/opt/Velmora/plugin/_agent_plugin_cfg.json"));
}

// The configuration can be rewritten from the cloud and the agent runs as
// root: only files below the plugin folder are plugins.
TEST_F(NamingTest, ExecutableOutsideThePluginFolderIsRefused) {
    plugin("plugin/version/sonar-version-probe");
    plugin("plugin/version/sonar-notexec-probe", 0644);
    root.MakeDir("/opt/Velmora/plugin/dir-is-a-dir");
    // Executable and regular, so that the place alone is the reason for refusing it.
    std::string outside = root.WriteFile("/opt/Velmora/tmp/sonar-evil-probe", "#!/bin/sh\n", 0755);
    // The link lies in the right folder and leads to a file that passes the type and mode checks;
    // only comparing resolved paths can refuse it.
    ASSERT_EQ(::symlink(outside.c_str(),
                        root.Abs("/opt/Velmora/plugin/version/sonar-link-probe").c_str()),
              0);
    const std::string refused[] = {
        "sh",                                     // a bare name a PATH search would find
        "/bin/sh",                                // absolute, elsewhere
        outside,                                  // absolute, below the root but not plugin/
        "../tmp/sonar-evil-probe",                // relative, elsewhere
        "../plugin/../tmp/sonar-evil-probe",      // climbs out
        "../plugin/version/sonar-link-probe",     // a link that points out
        "../plugin/version/sonar-missing-probe",  // missing
        "../plugin/version/sonar-notexec-probe",  // no execute bit
        "../plugin/dir-is-a-dir",                 // a folder
    };
    for (const auto& path : refused) {
        auto made = ConstructPlugin(layout, "p", {path, "External", true, 0, 0});
        // A refusal must carry an error, unlike a missing short name, which gives an empty pointer
        // without one.
        EXPECT_TRUE(made.err) << path;
        EXPECT_FALSE(made.value) << path;
    }
    // An absolute path is not refused as such: it passes when it resolves to a file below the
    // plugin folder.
    auto absoluteInside = ConstructPlugin(
        layout, "p", {root.Abs("/opt/Velmora/plugin/version/sonar-version-probe"), "", true, 0, 0});
    EXPECT_FALSE(absoluteInside.err) << absoluteInside.err.Text();
}

TEST_F(NamingTest, RegistrationSkipsBadEntriesAndAddsTheBuiltInHeartbeat) {
    plugin("plugin/version/sonar-version-probe");
    plugin("plugin/p/my-probe");
    plugin("plugin/hb/sonar-hb-probe");
    // One good entry, one whose file name has a single "-", one whose file is missing, and one
    // that takes the built-in name.
    setPlugins({{"version", {"../plugin/version/sonar-version-probe", "External", true, 0, 0}},
                {"short", {"../plugin/p/my-probe", "External", true, 0, 0}},
                {"gone", {"../plugin/p/sonar-gone-probe", "External", true, 0, 0}},
                {"heartbeat", {"../plugin/hb/sonar-hb-probe", "External", true, 0, 0}}});
    // The capture must be in place before registration, which writes the lines counted below.
    auto cap = testutil::CaptureLog();
    NameServiceImpl names(layout);
    EXPECT_FALSE(names.RegisterPlugins());

    // The two are "short" and "gone"; neither stops the others or makes RegisterPlugins return an
    // error.
    EXPECT_EQ(cap->Count("ErrorRegisterPlugin"), 2) << cap->Text();
    EXPECT_EQ(cap->Count("ErrorRegisterPlugin <nil> in registering plugin short, plugin info: 0x0"),
              1)
        << cap->Text();
    // The entry without a short name is logged twice, here by ConstructPlugin with the reason and
    // above by RegisterPlugins.
    EXPECT_EQ(cap->Count("ErrConstructPlugin Failed to construct plugin short."), 1) << cap->Text();

    auto v = names.GetPlugin("/version/report");
    ASSERT_TRUE(v.Plugin);
    EXPECT_EQ(v.Plugin->Name, "version");
    EXPECT_FALSE(names.GetPlugin("/short").Plugin);
    EXPECT_FALSE(names.GetPlugin("/gone").Plugin);
    auto hb = names.GetPlugin("/heartbeat");
    ASSERT_TRUE(hb.Plugin);
    EXPECT_EQ(hb.Plugin->PluginType, model::PluginTypeInternal);
    EXPECT_EQ(hb.Plugin->Path, "/heartbeat");
    // The configured entry had an executable, so an empty binary path shows that its record was
    // replaced whole, not merged.
    EXPECT_EQ(hb.Plugin->PluginBinaryPath, "");
}

TEST_F(NamingTest, LookupGivesTheDeepestRecordAndTheRestOfThePath) {
    NameServiceImpl names(layout);
    model::Plugin version;
    version.Name = "version";
    // Filed directly, so this test needs neither configuration nor files on disk.
    names.AddPlugin("version", version);
    struct Case {
        std::string path;
        bool found;
        std::string rest;
    } cases[] = {
        {"/version/report", true, "/report"},
        {"version", true, "/"},
        {"/version/", true, "/"},
        {"/version/a/b", true, "/a/b"},
        {"/version//x", true, "//x"},
        {"/other/x", false, ""},
        {"", false, ""},
        {"/", false, ""},
    };
    // A miss also has an empty rest, whereas a full match has "/". Both "" and "/" parse to one
    // empty segment, which no filed name matches here.
    for (const auto& c : cases) {
        auto m = names.GetPlugin(c.path);
        EXPECT_EQ(m.Plugin.has_value(), c.found) << c.path;
        EXPECT_EQ(m.Rest, c.rest) << c.path;
    }
}

// Slashes are dropped at the ends only, however many there are; a doubled one inside yields an
// empty segment.
TEST(ParseNameTest, KeepsEmptySegments) {
    EXPECT_EQ(ParseName("a//b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(ParseName(""), (std::vector<std::string>{""}));
    EXPECT_EQ(ParseName("//a/b//"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace hostwarden::naming
