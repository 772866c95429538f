/*
 * Checks version ordering, the component delta and the manifest comparison built on them. The
 * first two are tested as pure functions with tables of inputs and expected texts, where Hex and
 * Names turn keys and package lists into strings that are easy to compare. The comparison tests
 * write real JSON files below the root of a test environment and run Compare on them. Each row
 * carries its reason or its inputs into the failure message, so a broken rule can be found without
 * a debugger.
 */
#include <gtest/gtest.h>

#include "keelkit/platform/files.h"
#include "tests/support/packagestore/packagestore.h"

namespace hostwarden::dal {
namespace {

// The loop variable is unsigned so that a byte of 0x80 or more cannot shift into a negative index.
// Length bytes are unprintable, which is why keys are checked in this form: "2" becomes "01 32".
std::string Hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Rows come partly in mirrored pairs, since a single direction would not tell "less" from "equal":
// 3.04 and 3.4 pass both ways and so share one key, while 1.2 and 1.2.0 pass one way only because
// a prefix sorts first.
TEST(VersionOrder, SimplifiedFormsAndOrder) {
    struct Case {
        const char* local;
        const char* fresh;
        bool updateable;       // local <= new
        const char* localHex;  // nullptr: not checked
    } cases[] = {
        {"2.9.15", "2.10.3", true, "01 32 2E 01 39 2E 02 31 35"},
        {"2.10.3", "2.9.15", false, "01 32 2E 02 31 30 2E 01 33"},
        {"3.04", "3.4", true, "01 33 2E 01 34"},
        {"3.4", "3.04", true, "01 33 2E 01 34"},
        {"1.2", "1.2.0", true, "01 31 2E 01 32"},
        {"1.2.0", "1.2", false, "01 31 2E 01 32 2E 01 30"},
        {"9.99.99", "10.0.1", true, nullptr},
        {"10.0.1", "9.99.99", false, nullptr},
        {"000", "0", true, "01 30"},
        {"1.0.0", "1.0.0-beta", false, nullptr},  // a letter: empty, before everything
        {"1.0.0-beta", "0.0.1", true, ""},
        {"2.10", "2.9", false, nullptr},
        {"1.0", "1.0", true, nullptr},
        {"", "1.0", true, ""},
        {"1.é", "1.0", true, ""},                // any Unicode letter counts
        {"1.2", "1.2\xCE\xA9", false, nullptr},  // Greek capital omega is a letter
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsAutoUpdateable(c.local, c.fresh), c.updateable) << c.local << " -> " << c.fresh;
        // An empty localHex is still checked and demands the empty key; only nullptr skips the
        // check.
        if (c.localHex) {
            EXPECT_EQ(Hex(SimplifyVersion(c.local)), c.localHex) << c.local;
        }
    }
    // 255 digits plus their one length byte make 256; one more digit no longer fits the count.
    EXPECT_EQ(SimplifyVersion(std::string(255, '9')).size(), 256u);
    EXPECT_EQ(SimplifyVersion(std::string(256, '9')), "") << "a run of more than 255 digits";
    // Each of the three zeros is overwritten in place, so the second run ends as 01 37, the same
    // as for "1.7".
    EXPECT_EQ(Hex(SimplifyVersion("1.0007")), "01 31 2E 01 37");
}

// An empty op stands for a manifest entry without an operation, which the delta treats as install.
Package Pkg(std::string name, std::string version, std::string op = "", std::string type = "") {
    Package p;
    p.Name = std::move(name);
    p.Version = std::move(version);
    p.Operation = std::move(op);
    p.Type = std::move(type);
    return p;
}

// Gives "foo:install,bar:uninstall", in list order. An operation that was never filled in shows as
// "a:", which lets the tests tell a computed delta from a list passed through as read.
std::string Names(const std::vector<Package>& ps) {
    std::string out;
    for (const auto& p : ps) out += (out.empty() ? "" : ",") + p.Name + ":" + p.Operation;
    return out;
}

// Covers the pairs of local and new operation, and the two places where force and order matter:
// force does not revive an uninstall of an unknown package, and with two local entries of one name
// the earlier wins. In that row foo 1 equals the first entry, so the delta is empty although FOO 2
// differs.
TEST(ComponentDelta, RulesTable) {
    struct Case {
        const char* why;
        std::vector<Package> local;
        std::vector<Package> fresh;
        bool force;
        const char* want;
    } cases[] = {
        {"same version, any case of the name", {Pkg("foo", "1")}, {Pkg("Foo", "1")}, false, ""},
        {"new version", {Pkg("foo", "1")}, {Pkg("foo", "2")}, false, "foo:install"},
        {"version compared exactly",
         {Pkg("foo", "1.0a")},
         {Pkg("foo", "1.0A")},
         false,
         "foo:install"},
        {"force takes every known package",
         {Pkg("foo", "1"), Pkg("bar", "1", "uninstall")},
         {Pkg("foo", "1"), Pkg("bar", "1", "uninstall")},
         true,
         "foo:install,bar:uninstall"},
        {"uninstall against uninstall",
         {Pkg("foo", "1", "uninstall")},
         {Pkg("foo", "2", "uninstall")},
         false,
         ""},
        {"install against uninstall",
         {Pkg("foo", "1", "uninstall")},
         {Pkg("foo", "1")},
         false,
         "foo:install"},
        {"reinstall always",
         {Pkg("foo", "1")},
         {Pkg("foo", "1", "reinstall")},
         false,
         "foo:reinstall"},
        {"unknown package installed", {}, {Pkg("new", "1")}, false, "new:install"},
        {"unknown package reinstalled", {}, {Pkg("new", "1", "reinstall")}, false, "new:reinstall"},
        {"unknown package uninstalled: dropped", {}, {Pkg("gone", "1", "uninstall")}, true, ""},
        {"first local of a name decides",
         {Pkg("foo", "1"), Pkg("FOO", "2")},
         {Pkg("foo", "1")},
         false,
         ""},
        {"order of the new manifest",
         {},
         {Pkg("b", "1"), Pkg("a", "1")},
         false,
         "b:install,a:install"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Names(FindDeltaComponents(c.local, c.fresh, c.force)), c.want) << c.why;
    }
}

// GoogleTest builds a new fixture object for each test, so tests do not share env. Rows within one
// test do share it and have to clean up after each other.
class CompareTest : public ::testing::Test {
  protected:
    packagestore::Env env;
    std::string fresh;

    void SetUp() override { fresh = env.root.Abs("/opt/Velmora/tmp/agent_packages.json"); }
    // A failed ASSERT leaves only this helper, not the calling test, so the test would run on
    // after a failed write.
    void Write(const std::string& path, const std::string& json) {
        env.root.MakeDir("/opt/Velmora/tmp");
        ASSERT_FALSE(keelkit::platform::WriteFileAtomic(path, json));
    }
};

TEST_F(CompareTest, GuardForceAndUnreadableLocalManifest) {
    struct Case {
        const char* why;
        const char* local;  // nullptr: no file
        const char* fresh;
        bool force;
        const char* wantDelta;
        const char* wantError;  // "" none
    } cases[] = {
        {"equal versions, nothing changed",
         R"({"version":"2.10","packages":[{"name":"a","version":"1"}]})",
         R"({"version":"2.10","packages":[{"name":"a","version":"1"}]})", false, "", ""},
        {"downgrade refused", R"({"version":"2.10","packages":[{"name":"a","version":"1"}]})",
         R"({"version":"2.9","packages":[{"name":"a","version":"2"}]})", false, "",
         "Already up to date. Downgrade not supported from version : 2.10 to Version : 2.9"},
        {"downgrade forced: every known package",
         R"({"version":"2.10","packages":[{"name":"a","version":"1"}]})",
         R"({"version":"2.9","packages":[{"name":"a","version":"1"}]})", true, "a:install", ""},
        {"letter in the new version refused", R"({"version":"2.10","packages":[]})",
         R"({"version":"3.0-rc","packages":[{"name":"a","version":"1"}]})", false, "",
         "Already up to date"},
        {"missing local manifest: everything, as read", nullptr,
         R"({"version":"1","packages":[{"name":"a","version":"1"},{"name":"b","operation":"uninstall"}]})",
         false, "a:,b:uninstall", ""},
        {"unreadable local manifest", "{not json",
         R"({"version":"1","packages":[{"name":"a","version":"1"}]})", false, "a:", ""},
    };
    for (const auto& c : cases) {
        // Removes the file left by the previous row; otherwise the nullptr row would find an old
        // manifest.
        std::remove(env.localManifest.c_str());
        if (c.local) Write(env.localManifest, c.local);
        Write(fresh, c.fresh);
        model::Transaction tx{"tx"};
        auto got = env.Dal()->Compare(tx, env.localManifest, fresh, c.force, false);
        EXPECT_EQ(Names(got.value.Packages), c.wantDelta) << c.why;
        // Tests the first character, so "" means that no error may be returned. The expected text
        // need only be a part of the message.
        if (*c.wantError) {
            EXPECT_TRUE(got.err.Contains(c.wantError)) << c.why << ": " << got.err.Text();
        } else {
            EXPECT_FALSE(got.err) << c.why << ": " << got.err.Text();
        }
    }
}

TEST_F(CompareTest, UnreadableNewManifestGivesTheReadersPair) {
    model::Transaction tx{"tx"};
    // This path is never written, so the failure comes from reading the new manifest.
    auto got = env.Dal()->Compare(tx, env.localManifest, fresh + ".missing", false, false);
    ASSERT_TRUE(got.err);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the message is left open.
    EXPECT_EQ(got.err.Text().rfind("FileSystem | FileNotFound | Deserialization failed for ", 0),
              0u)
        << got.err.Text();
}

// The local file is in array form and the new one keeps its packages in an object keyed by name,
// so this also covers moving from one format to the other.
TEST_F(CompareTest, Version2AddsProfilesAndDownloadsInInstallOrder) {
    Write(
        env.localManifest,
        R"({"version":"1","packages":[{"name":"hostwarden","version":"1"},{"name":"agent-core","version":"1"}]})");
    Write(fresh, R"({"version":"2","packages":{
        "agent-core":{"name":"agent-core","version":"2"},
        "hostwarden":{"name":"hostwarden","version":"1"}},
      "profiles":{"7b1d5a3e-0000-4000-8000-000000000001":{"id":"7b1d5a3e-0000-4000-8000-000000000001",
        "tag":"p1","configurations":[{"packageName":"x","fileName":"/config/hostwarden_cfg.json"}]}}})");
    ASSERT_FALSE(env.Dal()->Initialize());
    int arranged = 0;
    auto c = DefaultCollaborators(env.Config(), nullptr, packagestore::TestHost());
    c.dbPath = env.db;
    // Counts the calls and returns the list unchanged. The hook has to be set before c is moved
    // into the object below, and arranged is declared earlier so that it outlives the reference
    // held here.
    c.host.ArrangePackages = [&](const std::vector<Package>& ps) {
        ++arranged;
        return ps;
    };
    packageManagerDalImpl dal(std::move(c));
    model::Transaction tx{"tx"};
    auto got = dal.Compare(tx, env.localManifest, fresh, false, true);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(arranged, 1);
    EXPECT_EQ(got.value.Version, "2");
    // agent-core changed; hostwarden is unchanged and no profile was applied
    // before, so it is not downloaded again.
    EXPECT_EQ(Names(got.value.Packages), "agent-core:install");
    // An ASSERT, because the next line indexes the first element. The JSON gives the profile no
    // operation, so "install" must have been filled in.
    ASSERT_EQ(got.value.Profiles.size(), 1u);
    EXPECT_EQ(got.value.Profiles[0].Operation, "install");
}

}  // namespace
}  // namespace hostwarden::dal
