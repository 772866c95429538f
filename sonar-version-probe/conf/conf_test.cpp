/*
 * Checks path derivation, loading over the defaults and the status file round trip, using real
 * files under a temporary root. Each service gets its path from a fixed ServiceInit. The loaded
 * record is shared by the whole process, so tests that call Config() reset it before each load and
 * again at the end. The status test needs no reset, since those methods do not use the record.
 */
#include "sonar-version-probe/conf/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/testutil/testutil.h"

namespace sonar::conf {
namespace {

// Supplies one fixed configuration path; the other overrides return constants or do nothing,
// because configImpl calls only GetConfigPath().
class FixedInit : public keelkit::clar::ServiceInit {
  public:
    explicit FixedInit(std::string path) : path_(std::move(path)) {}
    std::string GetConfigPath() const override { return path_; }
    std::string GetExecutablePath() const override { return "."; }
    std::string GetLogFilePath() const override { return ""; }
    void SetupOsArgs(const std::string&, const std::string&, const std::vector<std::string>&, int,
                     int) override {}

  private:
    std::string path_;
};

// Covers an empty path, the name found, and no such name with and without a directory. In the last
// case the match sits inside a longer name, and ".bak" survives the replacement.
TEST(StatusFilePath, Rules) {
    EXPECT_EQ(StatusFilePath(""), "version_agent_plugin_status.json");
    EXPECT_EQ(StatusFilePath("/opt/Velmora/plugin/version/version_agent_plugin_cfg.json"),
              "/opt/Velmora/plugin/version/version_agent_plugin_status.json");
    EXPECT_EQ(StatusFilePath("cfg/other.json"), "cfg/version_agent_plugin_status.json");
    EXPECT_EQ(StatusFilePath("other.json"), "version_agent_plugin_status.json");
    EXPECT_EQ(StatusFilePath("a/version_agent_plugin_cfg.json.bak"),
              "a/version_agent_plugin_status.json.bak");
}

// An absent Timeout keeps the default 20, while an explicit 0 replaces it. Keys in lower case
// still match their fields. "debug" gives the six-character name "DEBUG ", but " debug " with its
// spaces is an unknown word and gives INFO; without a Logging key the name stays empty.
TEST(ConfigLoad, DefaultsKeysAndCaseInsensitiveMatch) {
    struct Case {
        const char* json;
        int timeout;
        bool ck;
        std::string level;
    } cases[] = {
        {R"({})", 20, false, ""},
        {R"({"Timeout": 0})", 0, false, ""},
        {R"({"timeout": 7, "enablecksumvalidation": true, "Logging": {"LogLevel": "debug"}})", 7,
         true, "DEBUG "},
        {R"({"Logging": {"LogLevel": " debug "}, "Unknown": 1})", 20, false, "INFO  "},
    };
    for (const auto& c : cases) {
        testutil::TempRoot root;
        std::string path = root.WriteFile("/cfg/version_agent_plugin_cfg.json", c.json);
        // Without this, the second case would get the first case's record and its file would never
        // be read.
        ResetForTesting();
        configImpl svc(std::make_shared<FixedInit>(path));
        auto cfg = svc.Config();
        ASSERT_FALSE(cfg.err) << c.json << ": " << cfg.err.Text();
        EXPECT_EQ(cfg.value.Timeout, c.timeout) << c.json;
        EXPECT_EQ(cfg.value.EnableCkSumValidation, c.ck) << c.json;
        EXPECT_EQ(cfg.value.Logging.LogLevel.name, c.level) << c.json;
        EXPECT_EQ(svc.Get().Timeout, c.timeout);
    }
    ResetForTesting();
}

TEST(ConfigLoad, VendorPackagesAndMissingFile) {
    testutil::TempRoot root;
    std::string path =
        root.WriteFile("/cfg/c.json",
                       R"({"vendorPackages": [{"name": "Browser", "installedSoftware": "Safari",
             "registry": {"key": "k", "path": "p"}, "script": "ZWNobyAx"}],
            "FoldersToSkip": ["log"], "FilesToSkip": [".json"]})");
    ResetForTesting();
    configImpl svc(std::make_shared<FixedInit>(path));
    auto cfg = svc.Config();
    ASSERT_FALSE(cfg.err);
    ASSERT_EQ(cfg.value.VendorPackages.size(), 1u);
    EXPECT_EQ(cfg.value.VendorPackages[0].InstalledSoftware, "Safari");
    EXPECT_EQ(cfg.value.VendorPackages[0].Registry.Path, "p");
    EXPECT_EQ(cfg.value.FilesToSkip, std::vector<std::string>{".json"});

    // Clears the record loaded above; otherwise Config() would return it and not notice that the
    // file is missing.
    ResetForTesting();
    configImpl missing(std::make_shared<FixedInit>(root.Abs("/cfg/none.json")));
    auto bad = missing.Config();
    ASSERT_TRUE(bad.err);
    EXPECT_TRUE(bad.err.HasCode("ErrConfigReading")) << bad.err.Text();
    // The outer code does not hide the reader's own: both are found on the same error.
    EXPECT_TRUE(bad.err.HasCode("JSONFileNotFound")) << bad.err.Text();
    ResetForTesting();
}

TEST(StatusMap, KeepsUnknownKeysAndWritesSorted) {
    testutil::TempRoot root;
    std::string cfg = root.WriteFile("/cfg/version_agent_plugin_cfg.json", "{}");
    root.WriteFile("/cfg/version_agent_plugin_status.json",
                   R"({"Zeta": [1, 2], "VersionMD5": "abc"})");
    configImpl svc(std::make_shared<FixedInit>(cfg));
    auto m = svc.GetSonarVersionProbeStatusMap();
    ASSERT_FALSE(m.err);
    m.value["LastVersionInvocation"] = "2024-01-01T00:00:00Z";
    // The map iterates in key order, so the added key comes first in the output although "Zeta"
    // came first in the file.
    ASSERT_FALSE(svc.SetSonarVersionProbeStatusMap(m.value));
    EXPECT_EQ(root.ReadFile("/cfg/version_agent_plugin_status.json"),
              "{\n   \"LastVersionInvocation\": \"2024-01-01T00:00:00Z\",\n   \"VersionMD5\": "
              "\"abc\",\n   \"Zeta\": [\n      1,\n      2\n   ]\n}\n");
    // The configuration file is never touched.
    EXPECT_EQ(root.ReadFile("/cfg/version_agent_plugin_cfg.json"), "{}");

    // A configuration file of the status file's name is never overwritten.
    std::string clash =
        root.WriteFile("/clash/version_agent_plugin_status.json", R"({"PluginName": "version"})");
    configImpl same(std::make_shared<FixedInit>(clash));
    EXPECT_TRUE(StatusFileIsConfigFile(clash));
    auto read = same.GetSonarVersionProbeStatusMap();
    EXPECT_TRUE(read.err);
    EXPECT_TRUE(read.value.empty());
    EXPECT_TRUE(same.SetSonarVersionProbeStatusMap(m.value));
    EXPECT_EQ(root.ReadFile("/clash/version_agent_plugin_status.json"),
              R"({"PluginName": "version"})");
    // The same through a link.
    ASSERT_EQ(::symlink(clash.c_str(), root.Abs("/clash/link.json").c_str()), 0);
    // The link's name differs from the status file's, so the path comparison fails and the match
    // comes from device and inode.
    configImpl linked(std::make_shared<FixedInit>(root.Abs("/clash/link.json")));
    EXPECT_TRUE(linked.SetSonarVersionProbeStatusMap(m.value));
    EXPECT_EQ(root.ReadFile("/clash/version_agent_plugin_status.json"),
              R"({"PluginName": "version"})");

    // No status file exists here: the result is an error with an empty map.
    configImpl none(std::make_shared<FixedInit>(root.Abs("/other/version_agent_plugin_cfg.json")));
    auto empty = none.GetSonarVersionProbeStatusMap();
    EXPECT_TRUE(empty.err);
    EXPECT_TRUE(empty.value.empty());
}

}  // namespace
}  // namespace sonar::conf
