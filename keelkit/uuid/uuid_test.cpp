/*
 * Checks that generated UUIDs have the right form and survive printing and parsing, and that
 * malformed text is refused. The generator's output is random, so the first test checks properties
 * over 200 values instead of fixed answers.
 */
#include "keelkit/uuid/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace keelkit::uuid {
namespace {

TEST(UUID, TextFormAndVersionBits) {
    static const std::regex form(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto r = NewRandomUUID();
        ASSERT_FALSE(r.err);
        EXPECT_EQ(r.value.bytes[6] >> 4, 4);
        // The mask keeps the top two bits, which must be 10; that is why the pattern allows 8, 9,
        // a or b at this digit.
        EXPECT_EQ(r.value.bytes[8] & 0xc0, 0x80);
        std::string text = r.value.String();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        EXPECT_EQ(util::Sprintf("%v", r.value), text);
        seen.insert(text);
        auto back = Parse(text);
        ASSERT_FALSE(back.err);
        EXPECT_EQ(back.value, r.value);
    }
    // With 122 random bits a repeat among 200 values is practically impossible, so a smaller set
    // points to a broken random source.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(UUID, ParseRejectsMalformedText) {
    // In turn: empty text, 32 digits without hyphens, a last character that is no hexadecimal
    // digit, and an underscore where a hyphen belongs.
    for (const char* bad :
         {"", "1b4e28ba2fa141d2883f0016d3cca427", "1b4e28ba-2fa1-41d2-883f-0016d3cca42g",
          "1b4e28ba-2fa1-41d2-883f_0016d3cca427"}) {
        EXPECT_TRUE(Parse(bad).err) << bad;
    }
    auto upper = Parse("1B4E28BA-2FA1-41D2-883F-0016D3CCA427");
    ASSERT_FALSE(upper.err);
    EXPECT_EQ(upper.value.String(), "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
}

}  // namespace
}  // namespace keelkit::uuid
