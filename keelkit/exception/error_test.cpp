/*
 * Checks how errors print and how chain searches behave, using plain errors, coded errors and
 * Errorf wrappers. The cases separate being linked into a chain from merely appearing in a text.
 */
#include "keelkit/exception/error.h"

#include <gtest/gtest.h>

#include "keelkit/exception/exception.h"

namespace keelkit::exception {
namespace {

TEST(Error, EmptyHandleIsSuccessAndPrintsNil) {
    Error e;
    EXPECT_FALSE(e);
    EXPECT_EQ(util::Sprintf("%v", e), "<nil>");
}

TEST(Error, ErrorfWrapsTheArgumentOfPercentW) {
    Error inner = New("database is locked");
    Error outer = Errorf("FileSystem | Database | %w", inner);
    EXPECT_EQ(outer.Text(), "FileSystem | Database | database is locked");
    EXPECT_TRUE(outer.Is(inner));
    EXPECT_TRUE(outer.Contains("database is locked"));
    // The text still includes the inner message, but %v keeps no link to the inner object, so Is
    // has nothing to find.
    Error plain = Errorf("no wrap %v", inner);
    EXPECT_FALSE(plain.Is(inner));
}

TEST(Error, HasCodeFindsACodeAnywhereInTheChainButNeverInsideAText) {
    // The two-argument New makes a coded error whose Text is the code alone; the one-argument New
    // inside it makes a plain error.
    Error coded = New("JSONFileNotFound", New("open /x: No such file or directory"));
    Error plain = New("NoChangeInVersionData");
    struct Case {
        const char* why;
        Error err;
        const char* code;
        bool want;
    };
    // The "JSONFile" row rules out prefix matches. In the last row Text() would equal the empty
    // code, yet the answer is false because an empty handle has no link to compare.
    const Case cases[] = {
        {"coded error itself", coded, "JSONFileNotFound", true},
        {"plain error whose whole text is the code", plain, "NoChangeInVersionData", true},
        {"coded error wrapped by %w", Errorf("ErrConfigReading: %w", coded), "JSONFileNotFound",
         true},
        {"code wrapped twice", New("ErrConfigReading", Errorf("read: %w", coded)),
         "JSONFileNotFound", true},
        {"the outer code of a chain", New("ErrConfigReading", coded), "ErrConfigReading", true},
        {"inner plain error of a coded one", coded, "open /x: No such file or directory", true},
        {"a code that is only part of a text", Errorf("%s happened", "JSONFileNotFound"),
         "JSONFileNotFound", false},
        {"printed with %v, not wrapped", Errorf("failed: %v", coded), "JSONFileNotFound", false},
        {"another code", coded, "JSONFile", false},
        {"no error", Error(), "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.HasCode(c.code), c.want) << c.why << ": " << c.err.Text();
    }
}

}  // namespace
}  // namespace keelkit::exception
