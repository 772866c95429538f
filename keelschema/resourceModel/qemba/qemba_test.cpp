/*
 * Checks the JSON of EndpointManifest and above all its map of profiles keyed by UUID. A manifest
 * is written, compared with fixed text, read back and written again; a further test reads keys in
 * odd case and order, a malformed key and null maps.
 */
#include "keelschema/resourceModel/qemba/qemba.h"

#include <gtest/gtest.h>

#include <string>

#include "keelkit/json/json.h"

namespace keelschema::qemba {
namespace {

TEST(EndpointManifest, EmptyIsAnEmptyObject) {
    auto r = keelkit::json::Marshal(EndpointManifest{});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, "{}");
}

TEST(EndpointManifest, ProfileWrittenUnderItsUUIDText) {
    EndpointManifest m;
    m.Version = "3";
    m.ManifestVesrion = "17";
    autoupdate::Package pkg;
    pkg.Name = "hostwarden";
    pkg.Version = "4.0.0.12";
    m.Packages["hostwarden"] = pkg;
    Profile p;
    // Parsed from upper-case text, yet expected in lower case below, both as the map key and as
    // the profile's id.
    p.ID = UUID::Parse("0B6C2F0E-8F2A-4A7C-9A51-3C2F4A1B7D10").value;
    p.Tag = "t";
    m.Profiles[p.ID] = p;
    auto r = keelkit::json::WriteByteStream(m);
    ASSERT_FALSE(r.err);
    // skipRestart, id and the two times appear although they were left unset or at zero, so they
    // are written regardless of their value.
    EXPECT_EQ(r.value, R"({
   "version": "3",
   "manifestVersion": "17",
   "packages": {
      "hostwarden": {
         "name": "hostwarden",
         "skipRestart": false,
         "version": "4.0.0.12"
      }
   },
   "profiles": {
      "0b6c2f0e-8f2a-4a7c-9a51-3c2f4a1b7d10": {
         "id": "0b6c2f0e-8f2a-4a7c-9a51-3c2f4a1b7d10",
         "tag": "t",
         "createdTime": "0001-01-01T00:00:00Z",
         "modifiedTime": "0001-01-01T00:00:00Z"
      }
   }
}
)");

    EndpointManifest back;
    ASSERT_FALSE(keelkit::json::ReadString(&back, r.value));
    ASSERT_EQ(back.Profiles.size(), 1u);
    EXPECT_EQ(back.Profiles.begin()->first, p.ID);
    EXPECT_EQ(back.Profiles.begin()->second.Tag, "t");
    EXPECT_EQ(back.Packages.at("hostwarden").Version, "4.0.0.12");
    EXPECT_EQ(keelkit::json::WriteByteStream(back).value, r.value);
}

TEST(EndpointManifest, ProfileKeysSortedAndCheckedWhenRead) {
    EndpointManifest m;
    // The larger key comes first and the smaller one ends in an upper-case A, so the input is
    // neither sorted nor in the written form.
    ASSERT_FALSE(
        keelkit::json::ReadString(&m, R"({"ManifestVersion":"9","Profiles":{)"
                                      R"("ffffffff-0000-0000-0000-000000000000":{"tag":"b"},)"
                                      R"("00000000-0000-0000-0000-00000000000A":{"tag":"a"}}})"));
    EXPECT_EQ(m.ManifestVesrion, "9");
    auto r = keelkit::json::Marshal(m);
    ASSERT_FALSE(r.err);
    // The text "profiles":{" is 13 characters long, so this position is where the first key
    // starts. The smaller UUID must be there, in lower case.
    EXPECT_EQ(r.value.find("00000000-0000-0000-0000-00000000000a"),
              r.value.find(R"("profiles":{")") + 13)
        << r.value;

    EndpointManifest bad;
    // The first character, n, is no hexadecimal digit, so the key fails to parse and the whole
    // read reports an error.
    EXPECT_TRUE(keelkit::json::ReadString(&bad, R"({"profiles":{"not-a-uuid":{}}})"));
    EndpointManifest nulls;
    // null is accepted for a map and leaves it empty.
    ASSERT_FALSE(keelkit::json::ReadString(&nulls, R"({"profiles":null,"packages":null})"));
    EXPECT_TRUE(nulls.Profiles.empty());
}

}  // namespace
}  // namespace keelschema::qemba
