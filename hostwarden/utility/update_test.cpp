/*
 * Checks the update helpers through their returned values, with small inputs built in place. The
 * package cases run through a table, the checksum test compares two equal maps and a hand-written
 * JSON text, and the record test uses a fixed time first and the real clock second. The last test
 * covers code point order and the architecture name.
 */
#include "hostwarden/utility/update.h"

#include <gtest/gtest.h>

#include <map>

namespace hostwarden::utility {
namespace {

using keelschema::autoupdate::Package;

// The default type is neither "thirdparty" nor "package-vendor", so P("x") lands in the group
// ordered by first appearance.
Package P(std::string name, std::string type = "package", std::string version = "1") {
    Package p;
    p.Name = std::move(name);
    p.Type = std::move(type);
    p.Version = std::move(version);
    return p;
}

// The version is part of the text because a replacing package has the same name: without it
// plugin-a@1 and plugin-a@2 would look alike.
std::vector<std::string> Names(const std::vector<Package>& packages) {
    std::vector<std::string> out;
    for (const Package& p : packages) out.push_back(p.Name + "@" + p.Version);
    return out;
}

TEST(ArrangePackages, InstallationOrder) {
    struct Case {
        const char* why;
        std::vector<Package> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"installer and agent first, vendor software last",
         {P("tp", "thirdparty"), P("hostwarden"), P("installwright"), P("pv", "package-vendor")},
         {"installwright@1", "hostwarden@1", "tp@1", "pv@1"}},
        {"other packages after the agent; a later one of the same name replaces",
         {P("plugin-a"), P("hostwarden"), P("plugin-b"), P("plugin-a", "package", "2"),
          P("tp1", "thirdparty"), P("tp2", "thirdparty")},
         {"hostwarden@1", "plugin-a@2", "plugin-b@1", "tp1@1", "tp2@1"}},
        {"a single package is kept as it is", {P("tp", "thirdparty")}, {"tp@1"}},
        {"nothing", {}, {}},
    };
    // The rows share this one expectation, so why tells which of them failed.
    for (const Case& c : cases) EXPECT_EQ(Names(ArrangePackages(c.in)), c.out) << c.why;
}

TEST(MD5Checksum, CompactJsonWithEscapesAndSortedKeys) {
    // The two maps are filled in opposite orders; equal checksums show that insertion order has no
    // effect.
    std::map<std::string, std::string> a;
    a["zeta"] = "<&>";
    a["alpha"] = "1";
    std::map<std::string, std::string> b;
    b["alpha"] = "1";
    b["zeta"] = "<&>";
    auto da = CalculateMD5Checksum(a);
    ASSERT_FALSE(da.err);
    EXPECT_EQ(da.value, CalculateMD5Checksum(b).value);
    // md5 of {"alpha":"1","zeta":"\u003c\u0026\u003e"}
    EXPECT_EQ(da.value,
              keelkit::utils::GetChecksum(R"({"alpha":"1","zeta":"\u003c\u0026\u003e"})"));
    EXPECT_EQ(da.value.size(), 32u);
}

TEST(ProfileStatus, RecordOfAProfile) {
    keelschema::serverMonitoring::qemba::Profile profile;
    // Parsed from upper-case text, while the record is expected to hold the id in lower case.
    profile.ID =
        keelschema::serverMonitoring::qemba::UUID::Parse("0F8FAD5B-D9CB-469F-A165-70867728950E")
            .value;
    profile.Tag = "t";
    auto fixed = keelkit::utils::Time::Date(2024, 5, 1, 10, 0, 0);
    auto r = ProfileInstallationStatusAt("install", "m-7", profile, fixed);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.ProfileID, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(r.value.ManifestVersion, "m-7");
    EXPECT_EQ(r.value.Status, "CREATED");
    EXPECT_EQ(r.value.Operation, "install");
    EXPECT_EQ(r.value.TimestampUTC, fixed);
    EXPECT_EQ(r.value.ProfileDetails, keelkit::json::Marshal(profile).value);
    EXPECT_TRUE(r.value.ErrorCode.empty());

    // The clock is read on both sides of the call in whole seconds, and the stamp must lie between
    // the readings; equal seconds pass.
    const auto before = keelkit::utils::Time::Now().UnixSeconds();
    auto current = ProfileToProfileInstallationStatus("install", "m-7", profile);
    ASSERT_FALSE(current.err);
    EXPECT_GE(current.value.TimestampUTC.UnixSeconds(), before);
    EXPECT_LE(current.value.TimestampUTC.UnixSeconds(), keelkit::utils::Time::Now().UnixSeconds());
}

TEST(SortRunes, CodePointsAscending) {
    EXPECT_EQ(SortRunes("dcba"), "abcd");
    // Expected order by code point: 0x42, 0x61, 0xFC, 0x20AC. The literal is split because a
    // hexadecimal escape takes in all hex digits after it, so "a" or "B" would become part of the
    // escape before it.
    EXPECT_EQ(SortRunes("\xc3\xbc"
                        "a\xe2\x82\xac"
                        "B"),
              "Ba\xc3\xbc\xe2\x82\xac");
    // The stray byte turns into U+FFFD, which sorts after both letters.
    EXPECT_EQ(SortRunes("b\xff"
                        "a"),
              "ab\xef\xbf\xbd");
    EXPECT_EQ(GetArchName(), "amd64");
}

}  // namespace
}  // namespace hostwarden::utility
