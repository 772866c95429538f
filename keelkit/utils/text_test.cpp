/*
 * Checks decoding, encoding and XML escaping on good and broken UTF-8. The expected strings hold
 * one U+FFFD for each byte skipped, which also pins how far DecodeRune advances.
 */
#include "keelkit/utils/text.h"

#include <gtest/gtest.h>

namespace keelkit::utils {
namespace {

TEST(Runes, DecodeAndAppendRoundTripAndReplaceWhatIsNotUTF8) {
    struct Case {
        const char* why;
        std::string in;
        std::u32string runes;
    };
    // The stray byte case splits its literal because a hex escape would take the following "a" as
    // another digit.
    const Case cases[] = {
        {"ascii and multi-byte", "a\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80",
         U"a\u00fc\u20ac\U0001F600"},
        {"stray continuation byte",
         "\x80"
         "a",
         U"\uFFFDa"},
        {"overlong form", "\xc0\xaf", U"\uFFFD\uFFFD"},
        {"surrogate", "\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"cut short", "\xe2\x82", U"\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        std::u32string got;
        for (std::size_t i = 0; i < c.in.size();) got.push_back(DecodeRune(c.in, i));
        EXPECT_EQ(got, c.runes) << c.why;
    }
    std::string out;
    // The last two values, a surrogate and one past U+10FFFF, each come out as EF BF BD.
    for (char32_t cp : {U'a', U'\u00fc', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)}) {
        AppendRune(out, cp);
    }
    EXPECT_EQ(out, "a\xc3\xbc\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(XMLText, WhatXMLCanCarryAndHowItIsEscaped) {
    EXPECT_TRUE(IsXMLCharData("plain \t\r\n \xc3\xbc \xef\xbf\xbd"));
    // The explicit length keeps the NUL; a plain literal would end at it.
    EXPECT_FALSE(IsXMLCharData(std::string("a\0b", 3)));
    EXPECT_FALSE(IsXMLCharData("\x01"));
    EXPECT_FALSE(IsXMLCharData("\xff"));
    EXPECT_EQ(EscapeXMLText("a&b<c>d\"e'f\tg\nh\ri"),
              "a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i");
    EXPECT_EQ(EscapeXMLText("a&b<c>d\"e'f\tg\nh\ri", XMLBlanks::Kept),
              "a&amp;b&lt;c&gt;d&#34;e&#39;f\tg\nh\ri");
}

}  // namespace
}  // namespace keelkit::utils
