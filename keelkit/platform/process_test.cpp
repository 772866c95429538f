#include "keelkit/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

#include "tests/support/testutil/testutil.h"

namespace keelkit::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessResult MustRun(const ProcessSpec& spec) {
    auto r = RunProcess(spec);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

ProcessSpec Bash(std::string script) {
    ProcessSpec spec;
    spec.argv = {"bash", "-c", std::move(script)};
    return spec;
}

std::vector<pid_t> PidsOf(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
            pids.push_back(static_cast<pid_t>(std::stol(line)));
        }
    }
    return pids;
}

TEST(RunProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    ProcessSpec spec;
    spec.argv = {"printf", "[%s]\\n", "a b", "it's", "\"q\"", "$(echo hi)", "; ls", "*"};
    auto r = MustRun(spec);
    EXPECT_EQ(r.out, "[a b]\n[it's]\n[\"q\"]\n[$(echo hi)]\n[; ls]\n[*]\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(ExitError(r));
}

TEST(RunProcess, ExitStatusAndSignalAreReported) {
    struct Case {
        std::string script;
        int exitCode;
        int signal;
        std::string error;
    } cases[] = {
        {"exit 0", 0, 0, ""},
        {"exit 3", 3, 0, "exit status 3"},
        {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
        {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
    };
    for (const auto& c : cases) {
        auto r = MustRun(Bash(c.script));
        EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
        EXPECT_EQ(r.signal, c.signal) << c.script;
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(ExitError(r).Text(), c.error) << c.script;
    }
}

TEST(RunProcess, StartFailuresAreErrors) {
    ProcessSpec missing;
    missing.argv = {"velmora-no-such-tool"};
    auto r = RunProcess(missing);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Contains("executable file not found in $PATH")) << r.err.Text();

    testutil::TempRoot root;
    root.WriteFile("/not-executable", "#!/bin/sh\n", 0644);
    ProcessSpec notExec;
    notExec.argv = {root.Abs("/not-executable")};
    r = RunProcess(notExec);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Contains("permission denied") || r.err.Contains("Permission denied"))
        << r.err.Text();

    ProcessSpec badCwd = Bash("pwd");
    badCwd.cwd = root.Abs("/missing");
    r = RunProcess(badCwd);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Contains("chdir")) << r.err.Text();
}

TEST(RunProcess, EnvironmentAndWorkingFolder) {
    testutil::TempRoot root;
    auto spec = Bash("echo \"$VELMORA_PROBE\"; pwd");
    spec.env = std::vector<std::string>{"VELMORA_PROBE=x y", "PATH=/usr/bin:/bin"};
    spec.cwd = root.Dir();
    auto r = MustRun(spec);
    EXPECT_EQ(r.out, "x y\n" + root.Dir() + "\n");
}

TEST(RunProcess, StdinIsWrittenWhileOutputIsRead) {
    // cat echoes everything back: 8 MB in both directions at once would
    // deadlock a runner that writes stdin before reading stdout.
    std::string data(8 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    ProcessSpec spec;
    spec.argv = {"cat"};
    spec.stdinData = data;
    auto r = MustRun(spec);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.size(), data.size());
    EXPECT_TRUE(r.out == data);
}

TEST(RunProcess, ChildThatIgnoresItsStdinDoesNotBlockUs) {
    std::string data(16 << 20, 'x');
    for (const char* script : {"echo ignored", "exec 0<&-; sleep 0.2; echo ignored"}) {
        auto spec = Bash(script);
        spec.stdinData = data;
        spec.timeout = 20s;
        auto start = Clock::now();
        auto r = MustRun(spec);
        EXPECT_LT(Clock::now() - start, 10s) << script;
        EXPECT_FALSE(r.timedOut) << script;
        EXPECT_EQ(r.exitCode, 0) << script;
        EXPECT_EQ(r.out, "ignored\n") << script;
    }
}

TEST(RunProcess, ChildFloodingStderrDoesNotDeadlock) {
    auto spec = Bash(
        "head -c 6000000 /dev/zero | tr '\\0' e >&2; echo done; "
        "head -c 3000000 /dev/zero | tr '\\0' o");
    auto r = MustRun(spec);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err.size(), 6000000u);
    EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
    EXPECT_EQ(r.out.size(), 5u + 3000000u);
    EXPECT_EQ(r.out.substr(0, 5), "done\n");
}

TEST(RunProcess, MergedStderrAndOutputLimit) {
    auto spec = Bash("echo one; echo two >&2; echo three");
    spec.mergeStderr = true;
    auto r = MustRun(spec);
    EXPECT_EQ(r.out, "one\ntwo\nthree\n");
    EXPECT_EQ(r.err, "");

    auto limited = Bash("head -c 100000 /dev/zero");
    limited.outputLimit = 1000;
    r = MustRun(limited);
    EXPECT_EQ(r.exitCode, 0);  // the rest was read and dropped: no SIGPIPE for the child
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_TRUE(r.outputTruncated);
}

TEST(RunProcess, ChildOutlivingItsDeadlineIsKilledAndReaped) {
    auto spec = Bash("echo $$; exec sleep 30");
    spec.timeout = 300ms;
    auto start = Clock::now();
    auto r = MustRun(spec);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(ExitError(r).Text(), "signal: killed");
    auto pids = PidsOf(r.out);
    ASSERT_EQ(pids.size(), 1u);
    // Reaped: not even a zombie is left.
    EXPECT_FALSE(testutil::ProcessExists(pids[0]));
}

TEST(RunProcess, GrandchildHoldingStdoutDoesNotHoldUsPastTheDeadline) {
    // The child ends at once; its background grandchild keeps the pipe open.
    auto spec = Bash("sleep 30 & echo $!; echo first");
    spec.timeout = 400ms;
    auto start = Clock::now();
    auto r = MustRun(spec);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("first\n"), std::string::npos);
    auto pids = PidsOf(r.out);
    ASSERT_EQ(pids.size(), 1u);
    // Without a process group of its own the grandchild is not ours to kill.
    EXPECT_TRUE(testutil::ProcessRunning(pids[0]));
    ::kill(pids[0], SIGKILL);
}

TEST(RunProcess, NewProcessGroupTakesGrandchildrenDownAtTheDeadline) {
    for (const char* script : {"sleep 30 & echo $!", "sleep 30 & echo $!; sleep 30"}) {
        auto spec = Bash(script);
        spec.timeout = 400ms;
        spec.newProcessGroup = true;
        auto start = Clock::now();
        auto r = MustRun(spec);
        EXPECT_LT(Clock::now() - start, 5s) << script;
        auto pids = PidsOf(r.out);
        ASSERT_EQ(pids.size(), 1u) << script;
        EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessRunning(pids[0]); }, 5s))
            << script;
    }
}

TEST(RunProcess, WaitDelayBoundsReadingAfterTheChildEnded) {
    auto spec = Bash("sleep 30 & echo $!");
    spec.waitDelay = 200ms;
    auto start = Clock::now();
    auto r = MustRun(spec);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(r.exitCode, 0);
    for (pid_t p : PidsOf(r.out)) ::kill(p, SIGKILL);
}

TEST(RunProcess, SigpipeIsIgnoredHereButNotInChildren) {
    auto r = MustRun(Bash("grep SigIgn /proc/self/status"));
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    // grep's own ignored-signal mask must not have SIGPIPE (bit 13).
    auto pos = r.out.find('\t');
    ASSERT_NE(pos, std::string::npos) << r.out;
    unsigned long long mask = std::stoull(r.out.substr(pos + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Child, TalksOverPipesAndIsReaped) {
    ProcessSpec spec;
    spec.argv = {"cat"};
    auto started = Child::Start(spec);
    ASSERT_FALSE(started.err) << started.err.Text();
    auto& child = started.value;
    const std::string msg = "hello child\n";
    ASSERT_EQ(::write(child->StdinFd(), msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    child->CloseStdin();
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(child->StdoutFd(), buf, sizeof buf)) > 0;) got.append(buf, n);
    auto r = child->Wait();
    EXPECT_EQ(got, msg);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(child->Exited());
    EXPECT_FALSE(testutil::ProcessExists(child->Pid()));
}

TEST(Child, KillFromAnotherThreadEndsWait) {
    ProcessSpec spec;
    spec.argv = {"sleep", "30"};
    spec.stdinMode = spec.stdoutMode = spec.stderrMode = Stdio::Null;
    spec.newProcessGroup = true;
    auto started = Child::Start(spec);
    ASSERT_FALSE(started.err);
    auto& child = started.value;
    EXPECT_EQ(child->StdoutFd(), -1);
    EXPECT_FALSE(child->WaitFor(50ms).has_value());
    std::thread killer([&] { EXPECT_FALSE(child->Kill()); });
    auto r = child->Wait();
    killer.join();
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(child->Kill());  // after reaping: nothing to do
}

TEST(Child, DeadlineAndDestructorKill) {
    ProcessSpec spec;
    spec.argv = {"sleep", "30"};
    spec.timeout = 200ms;
    auto started = Child::Start(spec);
    ASSERT_FALSE(started.err);
    auto r = started.value->Wait();
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);

    spec.timeout.reset();
    started = Child::Start(spec);
    ASSERT_FALSE(started.err);
    pid_t pid = started.value->Pid();
    EXPECT_TRUE(testutil::ProcessRunning(pid));
    started.value.reset();
    EXPECT_FALSE(testutil::ProcessExists(pid));
}

}  // namespace
}  // namespace keelkit::platform
