/*
 * Runs the file helpers, and the functions that put a root prefix before absolute paths, mostly
 * against real files in temporary folders. The WriteFileAtomic tests compare content, mode and
 * folder listing, since a leftover temporary file would show up there. Failures are produced for
 * real, for example by a file-size limit in a child process or a folder that cannot be replaced.
 * An error converts to true when it is set, so ASSERT_FALSE around a call expects success.
 */
#include "keelkit/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keelkit/platform/root.h"
#include "tests/support/testutil/testutil.h"

namespace keelkit::platform {
namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Lists names that start with a dot too, which is how a leftover temporary file would be seen. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir returns names in no fixed order, so they are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteFileAtomic, NewFileGetsTheGivenModeAndExistingFileKeepsItsMode) {
    testutil::TempRoot root;
    std::string fresh = root.Abs("/fresh.json");
    ASSERT_FALSE(WriteFileAtomic(fresh, "{}", 0600));
    EXPECT_EQ(ModeOf(fresh), 0600u);
    EXPECT_EQ(root.ReadFile("/fresh.json"), "{}");

    std::string old = root.WriteFile("/old.json", "old content that is longer", 0640);
    // The 0600 passed here must lose to the 0640 that the file already has.
    ASSERT_FALSE(WriteFileAtomic(old, "new", 0600));
    EXPECT_EQ(ModeOf(old), 0640u);
    EXPECT_EQ(root.ReadFile("/old.json"), "new");
    // No temporary files are left beside them.
    EXPECT_EQ(Entries(root.Dir()), (std::vector<std::string>{"fresh.json", "old.json"}));
}

TEST(WriteFileAtomic, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    testutil::TempRoot root;
    std::string path = root.WriteFile("/cfg.json", "{\"old\":true}", 0600);
    // A child process with a small file-size limit: the write of the new
    // content fails half-way (EFBIG), as a full disk would.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The limit must not reach the test process itself, so it is set in the child, which leaves by
    // _exit without running the destructors of its copied objects.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, going past 4096 bytes makes write fail instead of killing the
        // child. The content is 1048576 bytes, so WriteAll gets a short write first and EFBIG on
        // the next round.
        rlimit lim{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto err = WriteFileAtomic(path, std::string(1 << 20, 'n'));
        ::_exit(err ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the write should have failed";
    EXPECT_EQ(root.ReadFile("/cfg.json"), "{\"old\":true}");
    EXPECT_EQ(Entries(root.Dir()), (std::vector<std::string>{"cfg.json"}));
}

TEST(WriteFileAtomic, ExistingFileKeepsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    testutil::TempRoot root;
    std::string path = root.WriteFile("/owned.json", "{}", 0640);
    // chown takes plain numbers, so no accounts with these ids have to exist.
    ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
    ASSERT_FALSE(WriteFileAtomic(path, "{\"new\":1}"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(root.ReadFile("/owned.json"), "{\"new\":1}");
}

TEST(WriteFileAtomic, FailedReplaceRemovesTheTemporaryFile) {
    testutil::TempRoot root;
    root.WriteFile("/dir/inside", "x");  // a non-empty folder cannot be replaced by a file
    // The temporary file is completely written by then and only the rename fails, so this covers
    // the last clean-up path.
    auto err = WriteFileAtomic(root.Abs("/dir"), "data");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Contains("replace")) << err.Text();
    EXPECT_EQ(Entries(root.Dir()), std::vector<std::string>{"dir"});
    EXPECT_EQ(Entries(root.Abs("/dir")), std::vector<std::string>{"inside"});
}

TEST(WriteFileAtomic, MissingFolderFails) {
    testutil::TempRoot root;
    auto err = WriteFileAtomic(root.Abs("/no/such/folder/f"), "x");
    ASSERT_TRUE(err);
    // The message names the requested path, not the temporary name that could not be created.
    EXPECT_TRUE(err.Contains("/no/such/folder/f")) << err.Text();
}

TEST(ReadFile, LimitAndMissingFile) {
    testutil::TempRoot root;
    std::string path = root.WriteFile("/f", std::string(1000, 'a'));
    auto all = ReadFile(path);
    ASSERT_FALSE(all.err);
    EXPECT_EQ(all.value.size(), 1000u);
    // The limit is inclusive: 1000 bytes pass with a limit of 1000 and fail with 999.
    EXPECT_FALSE(ReadFile(path, 1000).err);
    auto tooBig = ReadFile(path, 999);
    ASSERT_TRUE(tooBig.err);
    EXPECT_TRUE(tooBig.err.Contains("larger than")) << tooBig.err.Text();
    auto missing = ReadFile(root.Abs("/missing"));
    ASSERT_TRUE(missing.err);
    EXPECT_TRUE(missing.err.Contains("No such file")) << missing.err.Text();
    // Files without a known size (procfs) are bounded while reading.
    auto proc = ReadFile("/proc/self/status", 10);
    EXPECT_TRUE(proc.err);
}

TEST(ReadFile, SpecialFilesAreRefusedWithoutWaiting) {
    testutil::TempRoot root;
    std::string fifo = root.Abs("/fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO without a writer would block an ordinary open for good.
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        auto r = ReadFile(path);
        ASSERT_TRUE(r.err);
        EXPECT_TRUE(r.err.Contains("not a regular file")) << r.err.Text();
    }
}

TEST(MakeDirs, CreatesParentsAndAcceptsExisting) {
    testutil::TempRoot root;
    ASSERT_FALSE(MakeDirs(root.Abs("/a/b/c")));
    // The second call finds a folder at each level and must still succeed.
    ASSERT_FALSE(MakeDirs(root.Abs("/a/b/c")));
    EXPECT_TRUE(Exists(root.Abs("/a/b/c")));
    root.WriteFile("/file", "x");
    // mkdir reports EEXIST for the plain file as well; the folder check at the end of MakeDirs
    // turns that into an error.
    EXPECT_TRUE(MakeDirs(root.Abs("/file")));
}

TEST(RenameNoReplace, NeverReplacesWhatStandsAtTheNewName) {
    testutil::TempRoot root;
    root.WriteFile("/a", "first");
    root.WriteFile("/b", "second");
    // A refusal must leave both files as they were, so both are read afterwards.
    EXPECT_EQ(RenameNoReplace(root.Abs("/a"), root.Abs("/b")), EEXIST);
    EXPECT_EQ(ReadFile(root.Abs("/a")).value, "first");
    EXPECT_EQ(ReadFile(root.Abs("/b")).value, "second");
    EXPECT_EQ(RenameNoReplace(root.Abs("/a"), root.Abs("/c")), 0);
    EXPECT_FALSE(Exists(root.Abs("/a")));
    EXPECT_EQ(ReadFile(root.Abs("/c")).value, "first");
    EXPECT_EQ(RenameNoReplace(root.Abs("/missing"), root.Abs("/d")), ENOENT);
}

TEST(Root, PrefixesAbsolutePathsOnly) {
    {
        testutil::ScopedEnv unset("VELMORA_ROOT", std::nullopt);
        EXPECT_EQ(Root(), "");
        EXPECT_EQ(Path("/opt/Velmora/config"), "/opt/Velmora/config");
    }
    testutil::ScopedEnv env("VELMORA_ROOT", "/tmp/vt-x/");
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/opt/Velmora/config/a.json", "/tmp/vt-x/opt/Velmora/config/a.json"},
        {"../config/a.json", "../config/a.json"},
        {"", ""},
        {"/tmp/vt-x/opt/x", "/tmp/vt-x/opt/x"},             // already below the root
        {"/tmp/vt-xy/opt/x", "/tmp/vt-x/tmp/vt-xy/opt/x"},  // only a name prefix
    };
    // The trailing slash of the variable is dropped, so joined paths do not get a double slash.
    EXPECT_EQ(Root(), "/tmp/vt-x");
    for (const auto& c : cases) EXPECT_EQ(Path(c.in), c.out) << c.in;
    EXPECT_EQ(ToolPath("/usr/bin/sw_vers"), "/tmp/vt-x/usr/bin/sw_vers");
}

TEST(RefuseSpecialFile, OnlyWhatWouldBlockAReader) {
    char tmpl[] = "/tmp/refuse-special-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string file = dir + "/file", fifo = dir + "/fifo", link = dir + "/link";
    // If creat fails it returns -1, and closing -1 fails too, so one check covers both calls.
    ASSERT_EQ(::close(::creat(file.c_str(), 0644)), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // stat follows the link to the FIFO, so the link must be refused as well.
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
            EXPECT_EQ(err.Text(), "read " + c.path + ": not a regular file");
        }
    }
    // rmdir only removes an empty folder, so the entries go first.
    for (const auto& p : {link, fifo, file}) ::unlink(p.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace keelkit::platform
