/*
 * Checks that a held lock refuses another process, that it can be taken again once released, and
 * that a link or a folder is not accepted as the lock file.
 */
#include "keelkit/platform/lifetimelock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/testutil/testutil.h"

namespace keelkit::platform {
namespace {

TEST(LifetimeLock, ASecondHolderIsRefusedAndTheFileKeepsTheFirstHoldersId) {
    testutil::TempRoot root;
    const std::string path = root.Abs("/var/run/prog.pid");  // folder made on the way
    auto first = LifetimeLock::Acquire(path);
    ASSERT_FALSE(first.err) << first.err.Text();
    const std::string mine = std::to_string(::getpid()) + "\n";
    EXPECT_EQ(root.ReadFile("/var/run/prog.pid"), mine);

    // Another process: refused, naming the holder, and nothing written.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the file anew, and flock treats that as a separate claim, although the
        // descriptor inherited through fork shares the parent's lock.
        auto second = LifetimeLock::Acquire(path);
        const bool named = second.err && second.err.Text() == "another copy is running (process " +
                                                                  std::to_string(::getppid()) +
                                                                  ", lock " + path + ")";
        ::_exit(named ? 0 : 1);
    }
    int status = 0;
    // The child must have ended before the release below: its inherited copy of the descriptor
    // would keep the lock alive.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(root.ReadFile("/var/run/prog.pid"), mine);

    // Released with its holder: the next one takes it.
    first.value.reset();
    auto again = LifetimeLock::Acquire(path);
    EXPECT_FALSE(again.err) << again.err.Text();
}

TEST(LifetimeLock, ALinkOrAFolderAtThePathIsRefused) {
    testutil::TempRoot root;
    const std::string target = root.WriteFile("/elsewhere/victim", "keep me");
    const std::string link = root.Abs("/run/link.pid");
    root.MakeDir("/run");
    std::filesystem::create_symlink(target, link);
    // O_NOFOLLOW makes the open fail, so neither the lock nor the process id reaches the target.
    EXPECT_TRUE(LifetimeLock::Acquire(link).err);
    EXPECT_EQ(root.ReadFile("/elsewhere/victim"), "keep me");

    // A folder cannot be opened for writing, so this is already refused at the open.
    EXPECT_TRUE(LifetimeLock::Acquire(root.MakeDir("/run/folder.pid")).err);
}

}  // namespace
}  // namespace keelkit::platform
