/*
 * Runs the Env implementation against real commands, temporary folders and the test's own process.
 * The command tests pin which of standard output, standard error and exit status decides the
 * result. The folder test counts below a temporary root, while the file test opens full paths and
 * so does not set that root. ExeDirOf is checked with fixed paths first, then against what
 * GetExeDir finds for the running program.
 */
#include "keelkit/env/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>

#include "keelkit/exception/exception.h"
#include "tests/support/testutil/testutil.h"

namespace keelkit::env {
namespace {

// A missing reader gives a marker that no expected text equals, so the check fails instead of
// dereferencing null. Reading uses up the stream.
std::string ReadAll(const Reader& r) {
    if (!r) return "<no reader>";
    return std::string(std::istreambuf_iterator<char>(*r), {});
}

std::shared_ptr<Env> NewEnv() { return FactoryEnvImpl{}.GetEnv(); }

TEST(ExecuteBash, OutputWinsOverStatusAndStderr) {
    // Trimming applies to standard output alone, so the expected standard error keeps its line
    // break. In the last case bash kills itself without printing, which leaves the signal as the
    // error.
    struct Case {
        std::string line, out, err;
    } cases[] = {
        {"echo '  1.2.3  '; exit 1", "1.2.3", ""},
        {"printf ' \\n\\tv2\\n\\n'; echo noise >&2; exit 4", "v2", ""},
        {"echo 'something went wrong' >&2", "", "something went wrong\n"},
        {"exit 2", "", "exit status 2"},
        {"true", "", ""},
        {"kill -KILL $$", "", "signal: killed"},
    };
    auto env = NewEnv();
    for (const auto& c : cases) {
        auto r = env->ExecuteBash(c.line);
        EXPECT_EQ(r.value, c.out) << c.line;
        EXPECT_EQ(r.err.Text(), c.err) << c.line;
    }
}

TEST(GetCommandReader, ReaderHoldsStdoutAndErrorFollowsTheOutputs) {
    auto env = NewEnv();
    auto withOut = env->GetCommandReader("bash", {"-c", "echo out; echo err >&2; exit 5"});
    EXPECT_FALSE(withOut.err);
    EXPECT_EQ(ReadAll(withOut.value), "out\n");

    auto onlyErr = env->GetCommandReader("bash", {"-c", "echo bad input >&2; exit 1"});
    EXPECT_EQ(onlyErr.err.Text(), "bad input\n");
    EXPECT_EQ(ReadAll(onlyErr.value), "");

    auto silentFail = env->GetCommandReader("false", {});
    EXPECT_EQ(silentFail.err.Text(), "exit status 1");

    auto ok = env->GetCommandReader("true", {});
    EXPECT_FALSE(ok.err);

    // The program never starts, yet the reader must exist and be empty.
    auto missing = env->GetCommandReader("velmora-no-such-tool", {"x"});
    ASSERT_TRUE(missing.err);
    EXPECT_TRUE(missing.err.Contains("not found"));
    EXPECT_EQ(ReadAll(missing.value), "");

    // Arguments are not seen by a shell.
    auto literal = env->GetCommandReader("echo", {"$HOME", "a;b"});
    EXPECT_EQ(ReadAll(literal.value), "$HOME a;b\n");
}

TEST(GetDirectoryFileCount, OneLinePerValueCountedBelowTheRoot) {
    testutil::TempRoot root;
    root.UseAsRoot();
    root.WriteFile("/Users/alice/Apps/one", "");
    root.WriteFile("/Users/alice/Apps/.hidden", "");
    root.MakeDir("/Users/alice/Apps/sub");
    root.WriteFile("/Users/alice/Apps/sub/deep", "");  // not counted: not recursive
    root.MakeDir("/Users/bob/Apps");
    auto env = NewEnv();

    // Alice has three entries (one, .hidden and sub); bob's folder is empty and carol's does not
    // exist, and both count 0.
    auto r = env->GetDirectoryFileCount("/Users/%s/Apps", {{"alice", "bob", "carol"}});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(ReadAll(r.value),
              "/Users/alice/Apps alice 3\n/Users/bob/Apps bob 0\n/Users/carol/Apps carol 0\n");

    // The third value of the second list has no partner in the first list and is dropped.
    r = env->GetDirectoryFileCount("/Users/%s/%s", {{"alice", "bob"}, {"Apps", "Apps", "x"}});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(ReadAll(r.value), "/Users/alice/Apps alice Apps 3\n/Users/bob/Apps bob Apps 0\n");

    r = env->GetDirectoryFileCount("/Users/alice/Apps", {});
    EXPECT_EQ(ReadAll(r.value), "/Users/alice/Apps 3\n");

    r = env->GetDirectoryFileCount("/Users/missing", {});
    EXPECT_EQ(ReadAll(r.value), "/Users/missing 0\n");

    // Here the second list is the shorter one, and "bob" would have no value for the second %s.
    r = env->GetDirectoryFileCount("/Users/%s/%s", {{"alice", "bob"}, {"Apps"}});
    EXPECT_TRUE(r.err);
}

TEST(GetExeDir, AbsoluteFolderOfArgumentZero) {
    EXPECT_EQ(ExeDirOf("bin/tool", "/opt"), "/opt/bin");
    EXPECT_EQ(ExeDirOf("tool", "/opt"), "/opt");
    EXPECT_EQ(ExeDirOf("./tool", "/opt/x"), "/opt/x");
    EXPECT_EQ(ExeDirOf("../bin/tool", "/opt/x"), "/opt/bin");
    EXPECT_EQ(ExeDirOf("/usr/local/bin/tool", "/opt"), "/usr/local/bin");

    auto dir = NewEnv()->GetExeDir();
    ASSERT_FALSE(dir.err);
    ASSERT_FALSE(dir.value.empty());
    EXPECT_EQ(dir.value.front(), '/');
    std::string arg0 = ProgramArg0();
    // Holds only while the path the test program is started with contains this text.
    EXPECT_NE(arg0.find("keelkit_env_test"), std::string::npos) << arg0;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Works for either form of argument 0: an absolute one makes ExeDirOf ignore cwd.
    EXPECT_EQ(dir.value, ExeDirOf(arg0, cwd));
}

TEST(GetFileReader, OpensOrFails) {
    testutil::TempRoot root;
    std::string path = root.WriteFile("/data.txt", "line 1\nline 2\n");
    auto env = NewEnv();
    auto r = env->GetFileReader(path);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(ReadAll(r.value), "line 1\nline 2\n");
    auto missing = env->GetFileReader(root.Abs("/missing.txt"));
    ASSERT_TRUE(missing.err);
    EXPECT_TRUE(missing.err.Contains("missing.txt"));
}

}  // namespace
}  // namespace keelkit::env
