#include "keelkit/exception/error.h"

#include <gtest/gtest.h>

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
    Error plain = Errorf("no wrap %v", inner);
    EXPECT_FALSE(plain.Is(inner));
}

}  // namespace
}  // namespace keelkit::exception
