#include <gtest/gtest.h>

#include <map>

#include "tests/support/packagestore/packagestore.h"

namespace hostwarden::dal {
namespace {

namespace au = keelschema::autoupdate;

const char* kA = "7b1d5a3e-0000-4000-8000-00000000000a";
const char* kB = "7b1d5a3e-0000-4000-8000-00000000000b";

Profile MakeProfile(const char* id, std::vector<std::pair<std::string, std::string>> deltas,
                    std::string modified = "2024-01-01T00:00:00Z", std::string tag = "t") {
    Profile p;
    p.ID = keelschema::qemba::UUID::Parse(id).value;
    p.Tag = std::move(tag);
    p.ModifiedTime = keelkit::utils::Time::ParseRFC3339(modified).value;
    for (auto& [pkg, file] : deltas) {
        keelschema::serverMonitoring::qemba::Delta d;
        d.PackageName = pkg;
        d.FileName = file;
        p.Deltas.push_back(d);
    }
    return p;
}

TEST(IsHostwardenConfig, LeadingSlashesThenConfig) {
    EXPECT_TRUE(IsHostwardenConfig("/config/hostwarden_cfg.json"));
    EXPECT_TRUE(IsHostwardenConfig("//configuration.json"));
    EXPECT_TRUE(IsHostwardenConfig("config"));
    EXPECT_FALSE(IsHostwardenConfig("etc/config/x.json"));
    EXPECT_FALSE(IsHostwardenConfig("/Config/x.json"));
}

TEST(ProfileDelta, RulesTable) {
    struct Case {
        const char* why;
        std::vector<Profile> applied;
        std::vector<Profile> fresh;
        std::vector<std::string> deltaPackages;
        std::map<std::string, std::string> wantOps;  // profile id -> operation
        std::vector<std::string> wantDownloads;
    } cases[] = {
        {"nothing applied: both installed",
         {},
         {MakeProfile(kA, {{"p1", "etc/a"}}), MakeProfile(kB, {{"p2", "etc/b"}})},
         {},
         {{kA, "install"}, {kB, "install"}},
         {}},
        {"applied profile gone: uninstalled, its packages again, others reapplied",
         {MakeProfile(kA, {{"p1", "etc/a"}})},
         {MakeProfile(kB, {{"p1", "etc/b"}})},
         {},
         {{kA, "uninstall"}, {kB, "install"}},
         {"p1"}},
        {"later modification: one install record",
         {MakeProfile(kA, {{"p1", "etc/a"}})},
         {MakeProfile(kA, {{"p1", "etc/a"}}, "2024-02-01T00:00:00Z")},
         {},
         {{kA, "install"}},
         {"p1"}},
        {"same time, keys reordered and other case: unchanged",
         {MakeProfile(kA, {{"p1", "etc/a"}})},
         {MakeProfile(kA, {{"P1", "ETC/A"}})},
         {},
         {},
         {}},
        {"same characters in another order count as equal (the cloud's rule)",
         {MakeProfile(kA, {{"ab", "etc/x"}})},
         {MakeProfile(kA, {{"ba", "etc/x"}})},
         {},
         {},
         {}},
        {"changed configuration: applied again",
         {MakeProfile(kA, {{"p1", "etc/a"}})},
         {MakeProfile(kA, {{"p1", "etc/zz"}})},
         {},
         {{kA, "install"}},
         {"p1"}},
        {"hostwarden configuration counts as hostwarden",
         {MakeProfile(kA, {{"other", "/config/hostwarden_cfg.json"}})},
         {MakeProfile(kB, {{"x", "config/x.json"}})},
         {},
         {{kA, "uninstall"}, {kB, "install"}},
         {"hostwarden"}},
        {"unchanged profile of an updated package: reinstall",
         {MakeProfile(kA, {{"p1", "etc/a"}})},
         {MakeProfile(kA, {{"p1", "etc/a"}})},
         {"p1"},
         {{kA, "reinstall"}},
         {}},
    };
    for (const auto& c : cases) {
        packagestore::Env env;
        auto dal = env.Dal();
        ASSERT_FALSE(dal->Initialize());
        model::Transaction tx{"tx"};
        for (const auto& p : c.applied) {
            au::InstalledProfiles row;
            row.ProfileID = p.ID.String();
            row.ProfileDetails = keelkit::json::Marshal(p).value;
            ASSERT_FALSE(dal->UpsertInstalledProfile(tx, row));
        }
        std::map<keelschema::qemba::UUID, Profile> fresh;
        for (const auto& p : c.fresh) fresh[p.ID] = p;
        std::vector<Package> delta;
        for (const auto& n : c.deltaPackages) {
            Package p;
            p.Name = n;
            delta.push_back(p);
        }
        auto got = dal->findDeltaProfiles(tx, "9", fresh, delta);
        ASSERT_FALSE(got.err) << c.why;
        std::map<std::string, std::string> ops;
        for (const auto& s : got.value.Statuses) {
            ops[s.ProfileID] = s.Operation;
            EXPECT_EQ(s.ManifestVersion, "9") << c.why;
            EXPECT_EQ(s.Status, "CREATED") << c.why;
        }
        EXPECT_EQ(ops, c.wantOps) << c.why;
        EXPECT_EQ(got.value.Downloads, c.wantDownloads) << c.why;
    }
}

TEST(ProfileDelta, DownloadsJoinTheDeltaOnceAndOnlyWhenKnown) {
    packagestore::Env env;
    auto dal = env.Dal();
    model::Transaction tx{"tx"};
    std::map<std::string, Package> manifest;
    manifest["p1"].Name = "p1";
    manifest["p2"].Name = "p2";
    std::vector<Package> delta(1);
    delta[0].Name = "p1";
    delta[0].Operation = "install";
    dal->addDeltaProfilePkgToDeltaPkg(tx, manifest, delta, {"p1", "p2", "missing"});
    ASSERT_EQ(delta.size(), 2u);
    EXPECT_EQ(delta[0].Operation, "install");
    EXPECT_EQ(delta[1].Name, "p2");
    EXPECT_EQ(delta[1].Operation, "Download");
}

}  // namespace
}  // namespace hostwarden::dal
