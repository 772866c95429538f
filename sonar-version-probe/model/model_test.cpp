/*
 * These tests pin two rules: a version text is cut before its third dot, and a path is refused
 * when it leads to a FIFO or a device, while regular files, directories and missing paths pass.
 */
#include "sonar-version-probe/model/model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace sonar::model {
namespace {

// Parts are counted by dots, so an empty part counts too: "1..2.3" has four and keeps "1..2". In
// "1.2.3." the third dot goes as well.
TEST(GetSemanticVersion, KeepsAtMostThreeParts) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"1.2.3.4", "1.2.3"},    {"1.2", "1.2"}, {"", ""},
                 {"10.4.2.77", "10.4.2"}, {"1", "1"},     {"1..2.3", "1..2"},
                 {"1.2.3.", "1.2.3"}};
    for (const auto& c : cases) EXPECT_EQ(GetSemanticVersion(c.in), c.want) << c.in;
}

TEST(RefuseSpecialFile, OnlyWhatWouldBlockAReader) {
    char tmpl[] = "/tmp/sonar-model-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string file = dir + "/file", fifo = dir + "/fifo", link = dir + "/link";
    ASSERT_EQ(::close(::creat(file.c_str(), 0644)), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The link's target is a FIFO, so its refusal shows that the check follows links.
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        bool refused;
    } cases[] = {{file, false}, {dir, false}, {dir + "/missing", false},
                 {fifo, true},  {link, true}, {"/dev/null", true}};
    for (const auto& c : cases) {
        auto err = RefuseSpecialFile(c.path);
        EXPECT_EQ(static_cast<bool>(err), c.refused) << c.path;
        if (err) {
            // The message names the path as given, not the link's target.
            EXPECT_EQ(err.Text(), "read " + c.path + ": not a regular file");
        }
    }
    for (const auto& p : {link, fifo, file}) ::unlink(p.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace sonar::model
