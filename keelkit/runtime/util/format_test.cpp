#include "keelkit/runtime/util/format.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace keelkit::util {
namespace {

struct Case {
    std::string got;
    std::string want;
};

TEST(Sprintf, RendersTheVerbsOurTextsUse) {
    std::map<std::string, int> m{{"b", 2}, {"a", 1}};
    std::vector<int> list{1, 2, 3};
    std::optional<int> none;
    const Case cases[] = {
        {Sprintf("%s|%v|%q", "x", std::string("y"), "a\"b\n"), "x|y|\"a\\\"b\\n\""},
        {Sprintf("%d %v %x %X %05d %-4d|", 42, -7, 255, 255, 42, 3), "42 -7 ff FF 00042 3   |"},
        {Sprintf("%t %v", true, false), "true false"},
        {Sprintf("%v %v", list, m), "[1 2 3] map[a:1 b:2]"},
        {Sprintf("%v", none), "<nil>"},
        {Sprintf("%x", std::string("hi")), "6869"},
        {Sprintf("%6s|%-6s|", "ab", "ab"), "    ab|ab    |"},
        {Sprintf("100%%"), "100%"},
        {Sprintf("%s"), "%!s(MISSING)"},
        {Sprintf("%d", "text"), "%!d(string=text)"},
        {Sprintf("a", 1), "a%!(EXTRA 1)"},
        {Sprintf("%.2f %v", 1.5, 2.25), "1.50 2.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace keelkit::util
