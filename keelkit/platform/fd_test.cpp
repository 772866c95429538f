/*
 * Checks when a descriptor is closed, by probing its raw number after the owner was destroyed,
 * moved from, released or closed. The tests keep a plain copy of the number, because the owner may
 * no longer have it by then. Opening /dev/null supplies real descriptors.
 */
#include "keelkit/platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace keelkit::platform {
namespace {

// Only EBADF means that the number is closed; another fcntl failure still counts as open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int OpenDevNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhenTheOwnerGoes) {
    int raw = OpenDevNull();
    ASSERT_GE(raw, 0);
    {
        UniqueFd fd(raw);
        EXPECT_TRUE(fd);
        EXPECT_EQ(fd.Get(), raw);
    }
    EXPECT_FALSE(IsOpen(raw));
}

TEST(UniqueFd, MoveHandsOverOwnershipAndClosesWhatWasHeld) {
    int a = OpenDevNull();
    int b = OpenDevNull();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    UniqueFd first(a);
    UniqueFd second(b);
    second = std::move(first);
    EXPECT_FALSE(IsOpen(b));  // the target's old descriptor is closed
    EXPECT_EQ(second.Get(), a);
    EXPECT_FALSE(first.Valid());  // NOLINT: moved-from holds -1 by contract
    UniqueFd third(std::move(second));
    EXPECT_EQ(third.Get(), a);
    // Two moves must leave the descriptor open for its last owner.
    EXPECT_TRUE(IsOpen(a));
}

TEST(UniqueFd, ReleaseLeavesTheDescriptorOpen) {
    int raw = OpenDevNull();
    ASSERT_GE(raw, 0);
    {
        UniqueFd fd(raw);
        EXPECT_EQ(fd.Release(), raw);
        EXPECT_EQ(fd.Get(), -1);
    }
    // The owner is already destroyed here, but after Release it had nothing to close.
    EXPECT_TRUE(IsOpen(raw));
    ::close(raw);
}

TEST(UniqueFd, CloseReportsAFailedClose) {
    UniqueFd empty;
    EXPECT_FALSE(empty.Close("/x"));

    int raw = OpenDevNull();
    ASSERT_GE(raw, 0);
    UniqueFd fd(raw);
    EXPECT_FALSE(fd.Close("/dev/null"));
    EXPECT_FALSE(IsOpen(raw));
    EXPECT_FALSE(fd.Valid());

    // A number that was never open fails with EBADF and names the path.
    int unused = OpenDevNull();
    ASSERT_GE(unused, 0);
    ::close(unused);
    // Nothing is opened after the close above, so the number is still free and closing it again
    // must fail.
    UniqueFd stale(unused);
    auto err = stale.Close("/some/file");
    ASSERT_TRUE(err);
    auto* sys = err.As<exception::SystemError>();
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->Errno(), EBADF);
    EXPECT_EQ(sys->Path(), "/some/file");
}

}  // namespace
}  // namespace keelkit::platform
