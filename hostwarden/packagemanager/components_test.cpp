/*
 * Checks the delay for a pass number, the joined URL list and the archive name filter behind
 * package downloads, each against fixed expected values.
 */
#include <gtest/gtest.h>

#include "hostwarden/packagemanager/packagemanager.h"

namespace {

namespace pm = hostwarden::packagemanager;
namespace au = keelschema::autoupdate;

TEST(DownloadPasses, DelaysGrowThenStayAtAnHour) {
    // Pass 0 waits nothing, then the delay starts at 300 seconds and doubles: pass 4 gives 2400,
    // and pass 5 would give 4800 but is held at 3600.
    const std::int64_t expected[] = {0, 300, 600, 1200, 2400, 3600, 3600, 3600};
    for (std::int64_t pass = 0; pass < 8; ++pass) {
        EXPECT_EQ(pm::expDelay(pass).count(), expected[pass]) << pass;
    }
}

TEST(DownloadPasses, AvailableURLsJoinEverySchemeOfEveryEntry) {
    au::URL both{{"https", "http"}, "b.example", "/p.zip"};
    au::URL none{{}, "x.example", "/never"};
    au::URL one{{"https"}, "c.example", "/q.zip"};
    EXPECT_EQ(pm::constructAvailableURLs({both, one}),
              "https://b.example/p.zip|http://b.example/p.zip|https://c.example/q.zip");
    EXPECT_EQ(pm::constructAvailableURLs({none, one}), "https://c.example/q.zip")
        << "an entry without schemes adds nothing";
    EXPECT_EQ(pm::constructAvailableURLs({none}), "");
    EXPECT_EQ(pm::constructAvailableURLs({}), "");
}

TEST(DownloadPasses, ArchiveNamesStayInsideTheDownloadFolder) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"sonar-version-probe", true},
        {"a.b", true},
        {"", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"/etc/passwd", false},
        {"x..y", false},  // refused: ".." anywhere
    };
    for (const auto& c : cases) EXPECT_EQ(pm::SafeArchiveName(c.name), c.ok) << c.name;
    // The length is passed because a string built from the bare literal would end at the NUL and
    // test just "a", without the byte that must be refused.
    EXPECT_FALSE(pm::SafeArchiveName(std::string("a\0b", 3)));
}

}  // namespace
