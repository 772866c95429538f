/*
 * Checks removeExtension against a table of names, among them a dot in a directory name, a leading
 * dot and the empty string.
 */
#include "sonar-version-probe/handler/manifest/manifest.h"

#include <gtest/gtest.h>

namespace sonar::manifest {
namespace {

// Only the last extension goes: "a.tar.gz" gives "a.tar".
TEST(RemoveExtension, LastDotOfLastElement) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"hostwarden", "hostwarden"}, {"tool.sh", "tool"},
                 {"Suite 2.0", "Suite 2"},     {"a.b/c", "a.b/c"},
                 {"a.tar.gz", "a.tar"},        {".hidden", ""},
                 {"dir/x.y", "dir/x"},         {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(removeExtension(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace sonar::manifest
