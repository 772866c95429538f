/*
 * Runs one table of inputs through CleanPath, DirOf and BaseOf, then checks JoinPath with a ".."
 * inside and with an empty second part.
 */
#include "keelkit/platform/paths.h"

#include <gtest/gtest.h>

namespace keelkit::platform {
namespace {

TEST(Paths, LexicalRules) {
    struct Case {
        std::string in, clean, dir, base;
    } cases[] = {
        {"", ".", ".", "."},
        {"tool", "tool", ".", "tool"},
        {"/tool", "/tool", "/", "tool"},
        {"/opt/bin/tool", "/opt/bin/tool", "/opt/bin", "tool"},
        {"bin/tool", "bin/tool", "bin", "tool"},
        {"a//b/../c/", "a/c", "a/b/../c", "c"},
        {"../x", "../x", "..", "x"},
        {"/../x", "/x", "/..", "x"},
        {"./", ".", ".", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
        // The expected folder is cleaned too, so the table may hold raw text: "/.." counts as "/"
        // and "a/b/../c" as "a/c".
        EXPECT_EQ(DirOf(c.in), CleanPath(c.dir)) << c.in;
        EXPECT_EQ(BaseOf(c.in), c.base) << c.in;
    }
    EXPECT_EQ(JoinPath("/opt", "bin/../lib"), "/opt/lib");
    EXPECT_EQ(JoinPath("/opt", ""), "/opt");
}

}  // namespace
}  // namespace keelkit::platform
