/*
 * Feeds hand-made modes to IsExecutableFile, so no real files are needed.
 */
#include "sonar-version-probe/system/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace sonar::system {
namespace {

TEST(IsExecutableFile, AnyExecuteBitOnANonDirectory) {
    // Each execute bit is tried alone on a regular file; a directory fails despite 0755, and a
    // link passes.
    struct Case {
        mode_t mode;
        bool want;
    } cases[] = {{S_IFREG | 0644, false}, {S_IFREG | 0744, true},  {S_IFREG | 0654, true},
                 {S_IFREG | 0645, true},  {S_IFDIR | 0755, false}, {S_IFLNK | 0777, true}};
    for (const auto& c : cases) {
        struct stat st {};
        st.st_mode = c.mode;
        EXPECT_EQ(IsExecutableFile("x", st), c.want) << std::oct << c.mode;
    }
}

}  // namespace
}  // namespace sonar::system
