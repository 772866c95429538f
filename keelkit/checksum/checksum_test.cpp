/*
 * Checks the checksum kinds, their JSON forms and the services against the known digests of "abc".
 * One table drives the three real kinds through Calculate and Validate with the same inputs, and
 * the none service is checked apart because it has no digest to compare.
 */
#include "keelkit/checksum/checksum.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace keelkit::checksum {
namespace {

// Published digests of "abc".
const std::string kMD5 = "900150983cd24fb0d6963f7d28e17f72";
const std::string kSHA1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ChecksumTest, KindsAndNames) {
    EXPECT_EQ(GetType("md5 "), MD5);
    EXPECT_EQ(GetType(" Sha256"), SHA256);
    EXPECT_EQ(GetType("sha1"), SHA1);
    EXPECT_EQ(GetType("crc32"), NONE);
    EXPECT_FALSE(Type{} == NONE);
    // The value field here lacks its JSON quotes, which is enough to make the kinds differ.
    EXPECT_FALSE((Type{2, "MD5", "MD5"} == MD5));  // all three fields count

    EXPECT_EQ(nlohmann::json(SHA256).dump(), "\"SHA256\"");
    for (const auto& [raw, want] :
         std::vector<std::pair<std::string, Type>>{{"\"sha1\"", SHA1},
                                                   {" \"MD5\" ", MD5},
                                                   {"4", NONE},
                                                   {"null", NONE},
                                                   {"\"SHA-256\"", NONE}}) {
        // parse already drops the blanks around the token, so what reaches from_json here is a
        // string in either case, a number, null or an unknown name.
        EXPECT_EQ(nlohmann::json::parse(raw).get<Type>(), want) << raw;
    }
    EXPECT_TRUE(GetService(Type{}).err.Is(ErrUnsupportedType));
    EXPECT_EQ(ErrUnsupportedType.Text(), "ErrUnsupportedChecksumType");
}

TEST(ChecksumTest, CalculateAndValidate) {
    struct Case {
        Type type;
        std::string digest;
    } cases[] = {{MD5, kMD5}, {SHA1, kSHA1}, {SHA256, kSHA256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.Name);
        auto svc = GetService(c.type).value;
        std::istringstream in("abc");
        EXPECT_EQ(svc->Calculate(in).value, c.digest);
        std::string upper = c.digest;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The variants cover upper case, a trailing line feed, and a leading blank with a CRLF
        // ending. Each needs a new stream because Validate reads it to the end.
        for (const std::string& expected :
             {c.digest, upper, c.digest + "\n", " " + upper + "\r\n"}) {
            std::istringstream again("abc");
            auto v = svc->Validate(again, expected);
            EXPECT_TRUE(v.value) << expected;
            EXPECT_FALSE(v.err) << expected;
        }
        std::istringstream other("abd");
        auto bad = svc->Validate(other, c.digest);
        EXPECT_FALSE(bad.value);
        ASSERT_TRUE(bad.err);
        EXPECT_EQ(bad.err.Text(),
                  c.type == MD5 ? "Checksum validation failed" : "ErrChecksumInvalid");
    }
    auto none = GetService(NONE).value;
    std::istringstream in("abc");
    EXPECT_EQ(none->Calculate(in).value, "");
    // none accepts an expected text that is no digest at all.
    EXPECT_TRUE(none->Validate(in, "whatever").value);
}

}  // namespace
}  // namespace keelkit::checksum
