#include "keelkit/strings/strings.h"

#include <gtest/gtest.h>

namespace keelkit::strings {
namespace {

TEST(Strings, CaseChangesOnlyASCIILetters) {
    EXPECT_EQ(ToLower("Content-TYPE: Text/HTML; 1"), "content-type: text/html; 1");
    EXPECT_EQ(ToUpper("sha256 md5"), "SHA256 MD5");
    // UTF-8 bytes and Latin-1 bytes are kept as they are.
    EXPECT_EQ(ToLower("ÄÖÜ\xC4"), "ÄÖÜ\xC4");
    EXPECT_EQ(ToUpper("äöü\xE4"), "äöü\xE4");
    EXPECT_EQ(ToLower(""), "");
}

TEST(Strings, EqualFold) {
    struct Case {
        const char* a;
        const char* b;
        bool want;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"CHUNKED", "chunked", true},
        {"", "", true},
        {"close", "closed", false},
        {"a", "b", false},
        {"@", "`", false},  // neighbours of the letter ranges are not letters
        {"[", "{", false},
        {"Ä", "ä", false},  // no folding beyond ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(Strings, TrimSpaceRemovesTheSixASCIIBlanksAtBothEnds) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {" \t\n\v\f\rSHA256 \t\n\v\f\r", "SHA256"}, {"a b", "a b"}, {"   ", ""}, {"", ""},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Strings, ReplaceAll) {
    struct Case {
        const char* in;
        const char* from;
        const char* to;
        const char* want;
    } cases[] = {
        {"http://a http://b", "http://", "https://", "https://a https://b"},
        {"aaa", "a", "aa", "aaaaaa"},  // replaced text is not scanned again
        {"abc", "", "x", "abc"},
        {"abc", "b", "", "ac"},
        {"abc", "z", "y", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.in, c.from, c.to), c.want) << c.in;
}

}  // namespace
}  // namespace keelkit::strings
