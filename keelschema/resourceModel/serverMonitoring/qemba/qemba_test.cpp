/*
 * Tests UUID parsing and the JSON of profiles, targets and deltas. Parsing is checked first by
 * itself and then through a profile's id; profiles are compared with fixed text and read back. The
 * last tests follow a delta's patch through reading and writing, alone and inside a profile, to
 * show that its numbers, escapes and member order come out as they went in.
 */
#include "keelschema/resourceModel/serverMonitoring/qemba/qemba.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keelkit/json/json.h"

namespace keelschema::serverMonitoring::qemba {
namespace {

// The written form, in lower case with hyphens; each accepted spelling in the table must lead back
// to it.
const char* kID = "0b6c2f0e-8f2a-4a7c-9a51-3c2f4a1b7d10";

// A failed parse marks the test as failed but does not stop it; the caller goes on with the zero
// UUID.
UUID MustParse(std::string_view text) {
    auto r = UUID::Parse(text);
    EXPECT_FALSE(r.err) << text << ": " << r.err.Text();
    return r.value;
}

TEST(UUID, ParseTable) {
    struct Case {
        std::string in;
        bool ok;
    };
    // Hyphens may stand at any place or be missing, as the third and fourth cases show. The form
    // in braces has 38 characters and fails on length alone. The one with 34 digits fits within 36
    // characters and fails at its 33rd digit, and the empty text fails for having no digits.
    const std::vector<Case> cases = {
        {kID, true},
        {"0B6C2F0E-8F2A-4A7C-9A51-3C2F4A1B7D10", true},
        {"0b6c2f0e8f2a4a7c9a513c2f4a1b7d10", true},
        {"0b6c-2f0e8f2a4a7c9a513c2f4a1b7d10", true},
        {"0b6c2f0e-8f2a-4a7c-9a51-3c2f4a1b7d10-", false},  // 37 characters
        {"{0b6c2f0e-8f2a-4a7c-9a51-3c2f4a1b7d10}", false},
        {"0b6c2f0e-8f2a-4a7c-9a51-3c2f4a1b7d1", false},  // 31 digits
        {"0b6c2f0e-8f2a-4a7c-9a51-3c2f4a1b7d1g", false},
        {"0b6c2f0e8f2a4a7c9a513c2f4a1b7d10aa", false},  // 34 digits
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = UUID::Parse(c.in);
        EXPECT_EQ(!r.err, c.ok) << c.in;
        if (c.ok) {
            // Comparing the text shows that case and hyphen placement leave no trace in the stored
            // bytes.
            EXPECT_EQ(r.value.String(), kID) << c.in;
        }
    }
}

TEST(UUID, JSONReadErrors) {
    Profile p;
    // Three different causes: 37 characters exceed the length limit, "nope" starts with a
    // character that is no hexadecimal digit, and 5 is not a string.
    EXPECT_TRUE(keelkit::json::ReadString(&p, R"({"id":"0b6c2f0e-8f2a-4a7c-9a51-3c2f4a1b7d10x"})"));
    EXPECT_TRUE(keelkit::json::ReadString(&p, R"({"id":"nope"})"));
    EXPECT_TRUE(keelkit::json::ReadString(&p, R"({"id":5})"));
    Profile q;
    // Both the key and the value differ from the written form: ID is in upper case and the value
    // has no hyphens.
    ASSERT_FALSE(keelkit::json::ReadString(&q, R"({"ID":"0B6C2F0E8F2A4A7C9A513C2F4A1B7D10"})"));
    EXPECT_EQ(q.ID.String(), kID);
}

TEST(Profile, NeverWritesPartnerIDAlwaysWritesIDTagAndTimes) {
    Profile p;
    // Set on purpose, so that the exact comparison below fails if the value ever reaches the text.
    p.PartnerID = "secret-partner";
    auto r = keelkit::json::Marshal(p);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value,
              R"({"id":"00000000-0000-0000-0000-000000000000","tag":"",)"
              R"("createdTime":"0001-01-01T00:00:00Z","modifiedTime":"0001-01-01T00:00:00Z"})");

    Profile back;
    // Two spellings are tried because keys match regardless of case; neither may fill the member.
    ASSERT_FALSE(keelkit::json::ReadString(&back, R"({"PartnerID":"p","partnerID":"q"})"));
    EXPECT_TRUE(back.PartnerID.empty());
}

TEST(Profile, FullGoldenAndRoundTrip) {
    Profile p;
    p.ID = MustParse(kID);
    p.Description = "d";
    p.FeatureName = "patching";
    p.Tag = "v1";
    // Each target sets a single, different field, so its object must hold that one key and nothing
    // else.
    ExtendedEndpointID everyone;
    everyone.PartnerID = "50";
    ExtendedEndpointID one;
    one.EndpointID = MustParse("ffffffff-0000-0000-0000-000000000001");
    p.Targets = {everyone, one};
    p.Condition = "os == mac";
    Delta d;
    d.PackageName = "hostwarden";
    d.Type = "agent";
    d.Operation = "replace";
    // The spaces in this patch are not kept: the expected text lays it out again with the
    // indentation of the whole profile.
    d.Patch.text = R"({"Logging": {"LogLevel": "DEBUG", "n": [1, 2.5, null]}})";
    // The default Delta shows the smallest form, an object with just an empty packageName.
    p.Deltas = {d, Delta{}};
    // 1000 nanoseconds is one microsecond, hence the fraction .000001.
    p.CreatedTime = keelkit::utils::Time::Unix(1700000000, 1000);
    // In() changes the offset and not the instant, so 22:13:20Z is written as 17:13:20-05:00.
    p.ModifiedTime = keelkit::utils::Time::Unix(1700000000).In(-5 * 3600);
    p.ModifiedBy = "admin";
    auto r = keelkit::json::WriteByteStream(p);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, R"({
   "id": "0b6c2f0e-8f2a-4a7c-9a51-3c2f4a1b7d10",
   "description": "d",
   "featureName": "patching",
   "tag": "v1",
   "targets": [
      {
         "partnerID": "50"
      },
      {
         "endpointID": "ffffffff-0000-0000-0000-000000000001"
      }
   ],
   "condition": "os == mac",
   "configurations": [
      {
         "packageName": "hostwarden",
         "packageType": "agent",
         "operation": "replace",
         "patch": {
            "Logging": {
               "LogLevel": "DEBUG",
               "n": [
                  1,
                  2.5,
                  null
               ]
            }
         }
      },
      {
         "packageName": ""
      }
   ],
   "createdTime": "2023-11-14T22:13:20.000001Z",
   "modifiedTime": "2023-11-14T17:13:20-05:00",
   "modifiedBy": "admin"
}
)");
    Profile back;
    ASSERT_FALSE(keelkit::json::ReadString(&back, r.value));
    EXPECT_EQ(back.ID, p.ID);
    ASSERT_EQ(back.Targets.size(), 2u);
    // The key was absent from the text, so the optional stays unset instead of holding a zero
    // UUID.
    EXPECT_FALSE(back.Targets[0].EndpointID.has_value());
    ASSERT_TRUE(back.Targets[1].EndpointID.has_value());
    EXPECT_EQ(*back.Targets[1].EndpointID, *one.EndpointID);
    ASSERT_EQ(back.Deltas.size(), 2u);
    EXPECT_TRUE(back.Deltas[1].Patch.text.empty());
    auto again = keelkit::json::WriteByteStream(back);
    ASSERT_FALSE(again.err);
    // Covers the fields not compared one by one above, including the patch and the offset of the
    // modified time.
    EXPECT_EQ(again.value, r.value);
}

TEST(Delta, PatchKeepsAnyJSONValue) {
    // A string, a number, an array and null. The null case matters most: if it were taken as no
    // patch, the key would be missing from the output.
    for (const char* patch : {R"("text")", "42", "[1,{\"a\":true}]", "null"}) {
        Delta d;
        // Built without spaces and in field order, so the output can be compared with the input
        // itself.
        std::string in = std::string(R"({"packageName":"p","patch":)") + patch + "}";
        ASSERT_FALSE(keelkit::json::ReadString(&d, in)) << patch;
        auto out = keelkit::json::Marshal(d);
        ASSERT_FALSE(out.err) << patch;
        EXPECT_EQ(out.value, in);
    }
}

TEST(Delta, PatchKeepsSixtyFourBitIntegersAndMemberOrder) {
    // The numbers are the largest and smallest signed and the largest unsigned 64-bit integers,
    // which a double cannot all hold exactly. The members z, a, m and y, b are out of alphabetical
    // order, so sorting them would show.
    const std::string patch =
        R"({"z":9223372036854775807,"a":-9223372036854775808,"m":18446744073709551615,)"
        R"("list":[{"y":0,"b":-1}]})";
    Delta d;
    std::string in = R"({"packageName":"p","patch":)" + patch + "}";
    ASSERT_FALSE(keelkit::json::ReadString(&d, in));
    EXPECT_EQ(d.Patch.text, patch);
    auto out = keelkit::json::Marshal(d);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.value, in);
}

TEST(Delta, PatchRoundTripsAsItCameThroughAProfile) {
    // Numbers beyond 64 bits, exponent forms, -0, trailing zeros, escapes and
    // repeated keys: the patch is the cloud's text, not a parsed copy of it.
    const std::string patch =
        R"({"Big":123456789012345678901234567890,"Exp":1e2,"Zero":-0,"Price":1.50,)"
        R"("Text":"caf\u00e9\/\"q\"\n","Same":1,"Same":2.0,"Nested":[{"n":-0.0,"e":2E-3},[]]})";
    // There are spaces around the patch but none inside it, so the stored text can be compared
    // with the patch directly.
    const std::string in = std::string(R"({"id": ")") + kID +
                           R"(", "tag": "t", "configurations": [{"packageName": "hostwarden",)"
                           R"( "operation": "merge", "patch": )" +
                           patch + "}]}";
    Profile p;
    ASSERT_FALSE(keelkit::json::ReadString(&p, in));
    ASSERT_EQ(p.Deltas.size(), 1u);
    EXPECT_EQ(p.Deltas[0].Patch.text, patch);

    auto written = keelkit::json::WriteByteStream(p);
    ASSERT_FALSE(written.err);
    // Indentation may add white space between tokens but must not touch the tokens: 1e2 does not
    // become 100 and both Same members remain. Patch members sit four levels deep, hence 12
    // spaces, and the empty array stays [] on one line.
    EXPECT_NE(written.value.find(R"(
            "Big": 123456789012345678901234567890,
            "Exp": 1e2,
            "Zero": -0,
            "Price": 1.50,
            "Text": "caf\u00e9\/\"q\"\n",
            "Same": 1,
            "Same": 2.0,
            "Nested": [
               {
                  "n": -0.0,
                  "e": 2E-3
               },
               []
            ]
)"),
              std::string::npos)
        << written.value;
    Profile back;
    ASSERT_FALSE(keelkit::json::ReadString(&back, written.value));
    ASSERT_EQ(back.Deltas.size(), 1u);
    // Reading the indented text gives the compact patch again, so the added white space is dropped
    // and does not pile up over repeated round trips.
    EXPECT_EQ(back.Deltas[0].Patch.text, patch);

    Delta d;
    // The same patch in a delta of its own, written in compact form, where the output must equal
    // the input.
    ASSERT_FALSE(keelkit::json::ReadString(&d, R"({"packageName":"p","patch":)" + patch + "}"));
    auto compact = keelkit::json::Marshal(d);
    ASSERT_FALSE(compact.err);
    EXPECT_EQ(compact.value, R"({"packageName":"p","patch":)" + patch + "}");
}

}  // namespace
}  // namespace keelschema::serverMonitoring::qemba
