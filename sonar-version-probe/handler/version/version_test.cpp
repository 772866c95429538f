/*
 * Checks two helpers that need no Handler instance: how a scanned path becomes relative to its
 * root, and how the change digest reacts to equal and to altered content.
 */
#include "sonar-version-probe/handler/version/version.h"

#include <gtest/gtest.h>

namespace sonar::version {
namespace {

// The root is cleaned first, so "/opt/Velmora/plugin/version/../.." acts as "/opt/Velmora" and
// yields "bin/x". The match must end at a separator: "/opt/VelmoraX/a" shares the leading text but
// is an error.
TEST(NormalizePath, RelativeToTheCleanedRoot) {
    struct Case {
        const char* root;
        const char* path;
        const char* want;  // nullptr: an error
    } cases[] = {
        {"/opt/Velmora/plugin/version/../..", "/opt/Velmora/bin/x", "bin/x"},
        {"/opt/Velmora/", "/opt/Velmora/a/b", "a/b"},
        {"/", "/etc/hosts", "etc/hosts"},
        {"/opt/Velmora", "/opt/Velmora", "."},
        {"/opt/Velmora", "/opt/VelmoraX/a", nullptr},
        {"/opt/Velmora", "/etc/x", nullptr},
    };
    for (const auto& c : cases) {
        auto r = Handler::normalizePath(c.root, c.path);
        if (c.want == nullptr) {
            EXPECT_TRUE(r.err) << c.path;
            EXPECT_EQ(r.err.Text().rfind("normalizing path ", 0), 0u);
        } else {
            EXPECT_FALSE(r.err) << c.path;
            EXPECT_EQ(r.value, c.want);
        }
    }
}

TEST(GetMD5OnData, CoversContentNotTheMoment) {
    AgentVersion a;
    a.Name = "version";
    a.Files.push_back(File{"bin/x", std::string(64, '0')});
    std::string d1 = GetMD5OnData(a);
    EXPECT_EQ(d1.size(), 32u);
    AgentVersion b = a;
    EXPECT_EQ(GetMD5OnData(b), d1);
    // One changed checksum digit is enough to require a new digest.
    b.Files[0].Checksum[0] = '1';
    EXPECT_NE(GetMD5OnData(b), d1);
}

}  // namespace
}  // namespace sonar::version
