#include "keelkit/encoding/base64/base64.h"

#include <gtest/gtest.h>

namespace keelkit::base64 {
namespace {

TEST(Base64, KnownValuesRoundTrip) {
    // RFC 4648 section 10 test vectors plus bytes that use '+' and '/'.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\0\0", 2), "AAA="},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(Encode(plain), text);
        auto back = Decode(text);
        ASSERT_FALSE(back.err) << text << ": " << back.err.Text();
        EXPECT_EQ(back.value, plain);
    }
}

TEST(Base64, SkipsLineBreaks) {
    auto r = Decode("Zm9v\r\nYmFy\n");
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, "foobar");
}

TEST(Base64, UnusedTrailingBitsAreIgnored) {
    // Encoders that leave the unused bits set are read like the standard
    // decoders read them: the bits are dropped.
    const std::pair<std::string, std::string> cases[] = {
        {"Zh==", "f"}, {"Zg==", "f"}, {"Zm9=", "fo"}, {"Zm+=", "fo"}};
    for (const auto& [text, want] : cases) {
        auto r = Decode(text);
        ASSERT_FALSE(r.err) << text << ": " << r.err.Text();
        EXPECT_EQ(r.value, want) << text;
    }
}

TEST(Base64, RejectsMalformedText) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9", "illegal base64 data at input byte 0"},       // missing padding
        {"Zg=", "illegal base64 data at input byte"},         // short padding
        {"Z===", "illegal base64 data at input byte 1"},      // padding too early
        {"Zm9v*A==", "illegal base64 data at input byte 4"},  // outside the alphabet
        {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
        {"Zm9 v", "illegal base64 data at input byte 3"},     // blanks are not skipped
    };
    for (const auto& [text, want] : cases) {
        auto r = Decode(text);
        ASSERT_TRUE(r.err) << text;
        EXPECT_TRUE(r.err.Contains(want)) << text << ": " << r.err.Text();
        EXPECT_TRUE(r.value.empty());
    }
}

}  // namespace
}  // namespace keelkit::base64
