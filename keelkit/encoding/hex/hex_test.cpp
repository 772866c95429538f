/*
 * Checks the hex coder against fixed texts in both directions, and the exact error text for
 * malformed input.
 */
#include "keelkit/encoding/hex/hex.h"

#include <gtest/gtest.h>

namespace keelkit::hex {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    std::string bytes("\x00\x0f\xa0\xff", 4);
    EXPECT_EQ(Encode(bytes), "000fa0ff");
    EXPECT_EQ(Encode(""), "");
    for (const char* text : {"000fa0ff", "000FA0FF"}) {
        auto r = Decode(text);
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.value, bytes);
    }
}

TEST(Hex, RejectsMalformedText) {
    // The last digit is checked before the length, so "00q" reports offset 2 although its length
    // is odd too; "abc" has valid digits and reports the length.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "hex: odd length hex string"},
        {"zz", "hex: invalid byte at offset 0"},
        {"a g", "hex: invalid byte at offset 1"},
        {"00q", "hex: invalid byte at offset 2"},
    };
    for (const auto& [text, want] : cases) {
        auto r = Decode(text);
        ASSERT_TRUE(r.err) << text;
        EXPECT_EQ(r.err.Text(), want);
    }
}

}  // namespace
}  // namespace keelkit::hex
