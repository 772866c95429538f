/*
 * Checks the lookup of vendor package versions and the parsing of the installed-applications
 * property list. The lookup tests put packages into a config, serve it through a fixed
 * configuration service and read the components that the lookup appends to a vector. The parser
 * tests hand text straight to ParseInstalledSoftwares and look at both its error and its value.
 * The lookups run real shell scripts below a temporary root, and one test shortens a global time
 * limit that it must put back.
 */
#include "sonar-version-probe/vendorpackage/vendorpackage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "keelkit/encoding/base64/base64.h"
#include "tests/support/testutil/pidfile.h"
#include "tests/support/testutil/testutil.h"

namespace sonar::vendorpackage {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A configuration service over a fixed record.
class FixedConfig : public conf::Service {
  public:
    explicit FixedConfig(conf::Config c) : c_(std::move(c)) {}
    keelkit::Result<conf::Config> Config() override { return {c_, nullptr}; }
    conf::Config Get() override { return c_; }
    keelkit::Result<conf::StatusMap> GetSonarVersionProbeStatusMap() override { return {{}, {}}; }
    // Reports success but stores nothing, so the map read back stays empty.
    keelkit::Error SetSonarVersionProbeStatusMap(const conf::StatusMap&) override {
        return nullptr;
    }

  private:
    conf::Config c_;
};

// The script goes into the config base64-encoded, which lets the tests write plain shell text.
conf::VendorPackage scriptPackage(const std::string& name, const std::string& script) {
    conf::VendorPackage p;
    p.Name = name;
    p.Script = keelkit::base64::Encode(script);
    return p;
}

std::vector<Component> lookUp(const conf::Config& c) {
    auto vendor = NewVendorPackage(std::make_shared<FixedConfig>(c));
    std::vector<Component> out;
    vendor->GetVersionForAllVendorPackages(out, "t1", nullptr);
    return out;
}

// The installed-applications query has a limit of its own: a query that
// hangs is killed with what it started, and the packages are still looked up.
TEST(VendorPackages, InstalledSoftwareQueryThatHangsIsBounded) {
    testutil::TempRoot root;
    root.UseAsRoot();
    std::string pidFile = root.Abs("/profiler.pid");
    // The fake profiler notes the pid of a background child and then hangs itself. Killing just
    // the shell would leave that child alive for the rest of its 30 s.
    root.WriteScript("/usr/sbin/system_profiler", "sleep 30 & echo $! > " + pidFile + "\nsleep 30");
    auto saved = InstalledSoftwareTimeLimit;
    InstalledSoftwareTimeLimit = 300ms;
    conf::Config c = conf::DefaultConfig();
    c.VendorPackages = {scriptPackage("S", "echo 4.5")};
    auto started = Clock::now();
    auto components = lookUp(c);
    // Restored before the first ASSERT, because a failing ASSERT returns at once and would leave
    // 300 ms in force for later tests.
    InstalledSoftwareTimeLimit = saved;
    // Far above the 300 ms limit for slow machines, yet well below the 30 s that waiting for the
    // script would take.
    EXPECT_LT(Clock::now() - started, 10s);
    ASSERT_EQ(components.size(), 1u);
    // The newline of echo belongs to the version: script output is not trimmed.
    EXPECT_EQ(components[0].Version, "4.5\n");
    pid_t bg = testutil::ReadPidFile(pidFile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessRunning(bg); }, 5s));
}

// A script's answer is a version, not a flood: output beyond the bound fails
// the package with a read error rather than swelling the report.
TEST(VendorPackages, ScriptOutputIsBounded) {
    testutil::TempRoot root;
    root.UseAsRoot();
    conf::Config c = conf::DefaultConfig();
    // The first script prints 3000000 bytes, past the bound of 1048576. In the second, %.0s uses
    // up one argument without printing it, so 1000 arguments give 1000 times v.
    c.VendorPackages = {scriptPackage("Big", "head -c 3000000 /dev/zero | tr '\\0' 'v'"),
                        scriptPackage("Fits", "printf 'v%.0s' $(seq 1000)")};
    auto components = lookUp(c);
    ASSERT_EQ(components.size(), 2u);
    // Output read before the bound was hit is dropped, not reported as a shortened version.
    EXPECT_EQ(components[0].Version, "");
    EXPECT_EQ(components[0].Status,
              "Failed to fetch version for Vendor Package : Big from Script, Err failed to read "
              "script; err output larger than 1048576 bytes");
    EXPECT_EQ(components[1].Version, std::string(1000, 'v'));
}

TEST(InstalledSoftwares, HostileListsAreRefusedNotFatal) {
    std::string deep = R"(<?xml version="1.0"?><plist version="1.0">)";
    // Arrays that are never closed: a parser that recurses once per level would run out of stack
    // here.
    for (int i = 0; i < 200000; ++i) deep += "<array>";
    struct Case {
        std::string name;
        std::string data;
        bool wantError;
    } cases[] = {
        {"deeply nested", deep, true},
        {"not a property list", "<html>", true},
        {"cut short", R"(<?xml version="1.0"?><plist version="1.0"><array><dict><key>_name)", true},
        {"no items", R"(<?xml version="1.0"?><plist version="1.0"><array><dict/></array></plist>)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto r = ParseInstalledSoftwares(c.data, &why);
        EXPECT_EQ(static_cast<bool>(r.err), c.wantError);
        // The value is present even when err is set, so it can be read as an empty list in both
        // outcomes.
        ASSERT_TRUE(r.value.has_value());
        EXPECT_TRUE(r.value->empty());
    }
}

TEST(InstalledSoftwares, OddNamesAndFarDatesAreRead) {
    // One application with a NUL in its name must not cost the whole report;
    // a date past 2038 keeps its year.
    std::string list = std::string(R"(<?xml version="1.0"?><plist version="1.0"><array><dict>)") +
                       "<key>_items</key><array>"
                       "<dict><key>_name</key><string>Odd" +
                       std::string(1, '\0') +
                       "Name</string><key>version</key><string> 1.0 </string>"
                       "<key>lastModified</key><date>2101-01-01T00:00:00Z</date></dict>"
                       "<dict><key>_name</key><string>Plain</string>"
                       "<key>lastModified</key><date>2024-03-22T18:51:35Z</date></dict>"
                       "</array></dict></array></plist>";
    std::string why;
    auto r = ParseInstalledSoftwares(list, &why);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_TRUE(r.value.has_value()) << why;
    ASSERT_EQ(r.value->size(), 2U);
    // The length 4 is spelled out because a plain literal would end at the NUL and compare just
    // "Odd".
    EXPECT_TRUE((*r.value)[0].Name.starts_with(std::string("Odd\0", 4))) << (*r.value)[0].Name;
    // Blanks around the version in the list are trimmed.
    EXPECT_EQ((*r.value)[0].Version, "1.0");
    EXPECT_EQ((*r.value)[0].LastModifiedOn.Year(), 2101);
    EXPECT_EQ((*r.value)[1].Name, "Plain");
    EXPECT_EQ((*r.value)[1].LastModifiedOn.UnixSeconds(), 1711133495);
}

}  // namespace
}  // namespace sonar::vendorpackage
