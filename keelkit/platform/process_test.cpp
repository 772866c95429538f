/*
 * Runs real programs, mainly small bash scripts, and checks what the process runner reports about
 * them: output, exit status, ending signal, timeout, truncation and cancellation. The RunProcess
 * tests fill in a ProcessSpec and go through one blocking call, while the Child tests start a
 * process and drive its pipes, waiting and killing by hand. Scripts often print or store the pid
 * of a background job, so that a test can check afterwards whether that process is still there.
 * Time checks compare a short limit with a much longer sleep, so a hang shows as a failed bound.
 * Some tests read /proc, and the descriptor and child counts cover the whole test process, so
 * leftovers of other tests would count too.
 */
#include "keelkit/platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/testutil/pidfile.h"
#include "tests/support/testutil/testutil.h"

namespace keelkit::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failed start is recorded but does not stop the test: the caller still gets r.value and its own
// checks run on it. Tests that expect a start failure call RunProcess directly.
ProcessResult MustRun(const ProcessSpec& cmdSpec) {
    auto r = RunProcess(cmdSpec);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

// The script is one argument after -c, so it needs no quoting for an outer shell, and $$ in it is
// the pid of this bash.
ProcessSpec Bash(std::string script) {
    ProcessSpec cmdSpec;
    cmdSpec.argv = {"bash", "-c", std::move(script)};
    return cmdSpec;
}

// Keeps the lines that begin with a digit and skips the rest, so pids can be picked out of mixed
// output: "123\nfirst\n" gives {123}.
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

// Open descriptors of this process.
int OpenFdCount() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    // A caller must check for -1, or two failed listings would compare as equal.
    if (d == nullptr) return -1;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // opendir itself holds one descriptor, which is in the list while it is read. With 0, 1 and 2
    // open the loop counts 4 and the result is 3.
    return n - 1;  // the listing's own descriptor
}

// Children of this process that exist (running or zombie).
std::vector<pid_t> OurChildren() {
    std::vector<pid_t> kids;
    std::string me = std::to_string(::getpid());
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return kids;
    while (auto* e = ::readdir(d)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // A process may end between the listing and this read; its stat file then yields no line
        // and it is skipped.
        if (!std::getline(stat, line)) continue;
        // The line reads "pid (name) state ppid ...", and the name may itself hold spaces and
        // parentheses. The last ')' is therefore the one sure mark; two characters on, past the
        // space, the state begins.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me) kids.push_back(static_cast<pid_t>(std::stol(e->d_name)));
    }
    ::closedir(d);
    return kids;
}

TEST(RunProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    ProcessSpec cmdSpec;
    // The program printf gets a backslash and an n and turns them into a newline itself. It
    // repeats its format for each further argument, so six arguments give six bracketed lines, and
    // a split or expanded argument would change them.
    cmdSpec.argv = {"printf", "[%s]\\n", "a b", "it's", "\"q\"", "$(echo hi)", "; ls", "*"};
    auto r = MustRun(cmdSpec);
    EXPECT_EQ(r.out, "[a b]\n[it's]\n[\"q\"]\n[$(echo hi)]\n[; ls]\n[*]\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(ExitError(r));
}

TEST(RunProcess, ExitStatusAndSignalAreReported) {
    // A child ended by a signal has exitCode -1 and the signal's number; one that exits has signal
    // 0. The error text is empty for success alone.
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
    // A bare name is looked up in PATH, so this failure comes from the search and not from running
    // a file.
    missing.argv = {"velmora-no-such-tool"};
    auto r = RunProcess(missing);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Contains("executable file not found in $PATH")) << r.err.Text();

    testutil::TempRoot root;
    // Mode 0644 has no execute bit, which the kernel refuses even for root, so the case holds for
    // any user running the tests.
    root.WriteFile("/not-executable", "#!/bin/sh\n", 0644);
    ProcessSpec notExec;
    notExec.argv = {root.Abs("/not-executable")};
    r = RunProcess(notExec);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Contains("permission denied") || r.err.Contains("Permission denied"))
        << r.err.Text();

    // The script is valid and bash exists, so just the change of folder can fail. It must come
    // back as an error that names the step, not as an exit status of the child.
    ProcessSpec badCwd = Bash("pwd");
    badCwd.cwd = root.Abs("/missing");
    r = RunProcess(badCwd);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Contains("chdir")) << r.err.Text();
}

TEST(RunProcess, EnvironmentAndWorkingFolder) {
    testutil::TempRoot root;
    auto cmdSpec = Bash("echo \"$VELMORA_PROBE\"; pwd");
    // The value holds a space and the script quotes it, so it must come back as a single "x y".
    cmdSpec.env = std::vector<std::string>{"VELMORA_PROBE=x y", "PATH=/usr/bin:/bin"};
    cmdSpec.cwd = root.Dir();
    auto r = MustRun(cmdSpec);
    EXPECT_EQ(r.out, "x y\n" + root.Dir() + "\n");
}

TEST(RunProcess, StdinIsWrittenWhileOutputIsRead) {
    // cat echoes everything back: 8 MB in both directions at once would
    // deadlock a runner that writes stdin before reading stdout.
    std::string data(8 << 20, '\0');
    // The running alphabet shows lost or swapped blocks: 4096 % 26 is 14, so neighbouring 4096
    // byte blocks begin with different letters.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    ProcessSpec cmdSpec;
    cmdSpec.argv = {"cat"};
    cmdSpec.stdinData = data;
    auto r = MustRun(cmdSpec);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.size(), data.size());
    // A plain bool comparison keeps a failure from printing two strings of 8 MB.
    EXPECT_TRUE(r.out == data);
}

TEST(RunProcess, ChildThatIgnoresItsStdinDoesNotBlockUs) {
    std::string data(16 << 20, 'x');
    // The first child exits without reading. The second closes its input and lives on for 0.2 s,
    // so the writer meets a pipe without a reader while the child still runs. 16 MB is far more
    // than a pipe holds, so the write cannot finish by itself in either case.
    for (const char* script : {"echo ignored", "exec 0<&-; sleep 0.2; echo ignored"}) {
        auto cmdSpec = Bash(script);
        cmdSpec.stdinData = data;
        cmdSpec.timeout = 20s;
        auto start = Clock::now();
        auto r = MustRun(cmdSpec);
        // The bound lies below the 20 s timeout, so a run that was freed by the timeout alone
        // fails here as well.
        EXPECT_LT(Clock::now() - start, 10s) << script;
        EXPECT_FALSE(r.timedOut) << script;
        EXPECT_EQ(r.exitCode, 0) << script;
        EXPECT_EQ(r.out, "ignored\n") << script;
    }
}

TEST(RunProcess, ChildFloodingStderrDoesNotDeadlock) {
    // Nothing reaches stdout until 6 MB have gone to stderr. A runner that reads stdout to its end
    // first would wait for ever, since the child blocks on the full stderr pipe.
    auto cmdSpec = Bash(
        "head -c 6000000 /dev/zero | tr '\\0' e >&2; echo done; "
        "head -c 3000000 /dev/zero | tr '\\0' o");
    auto r = MustRun(cmdSpec);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err.size(), 6000000u);
    EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
    // 5 is the length of "done\n", which comes before the 3000000 letters.
    EXPECT_EQ(r.out.size(), 5u + 3000000u);
    EXPECT_EQ(r.out.substr(0, 5), "done\n");
}

TEST(RunProcess, MergedStderrAndOutputLimit) {
    // The lines alternate between the streams. Their order survives only when both streams share
    // one pipe; two pipes joined afterwards could not restore it.
    auto cmdSpec = Bash("echo one; echo two >&2; echo three");
    cmdSpec.mergeStderr = true;
    auto r = MustRun(cmdSpec);
    EXPECT_EQ(r.out, "one\ntwo\nthree\n");
    EXPECT_EQ(r.err, "");

    // Of the 100000 bytes the first 1000 are kept. The limit bounds what is stored, not how much
    // the child may write.
    auto limited = Bash("head -c 100000 /dev/zero");
    limited.outputLimit = 1000;
    r = MustRun(limited);
    EXPECT_EQ(r.exitCode, 0);  // the rest was read and dropped: no SIGPIPE for the child
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_TRUE(r.outputTruncated);
}

TEST(RunProcess, ChildOutlivingItsDeadlineIsKilledAndReaped) {
    // exec puts sleep in the place of the shell under the same pid, so the printed number is that
    // of the very process the deadline kills.
    auto cmdSpec = Bash("echo $$; exec sleep 30");
    cmdSpec.timeout = 300ms;
    auto start = Clock::now();
    auto r = MustRun(cmdSpec);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(ExitError(r).Text(), "signal: killed");
    auto pids = PidsOf(r.out);
    // Stops the test here if no pid was printed, since pids[0] would then read past the end.
    ASSERT_EQ(pids.size(), 1u);
    // Reaped: not even a zombie is left.
    EXPECT_FALSE(testutil::ProcessExists(pids[0]));
}

TEST(RunProcess, GrandchildHoldingStdoutDoesNotHoldUsPastTheDeadline) {
    // The child ends at once; its background grandchild keeps the pipe open.
    auto cmdSpec = Bash("sleep 30 & echo $!; echo first");
    cmdSpec.timeout = 400ms;
    auto start = Clock::now();
    auto r = MustRun(cmdSpec);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(r.exitCode, 0);
    // The child itself ended in time, so cutting off the reading at the deadline does not count as
    // a timeout, and its exit code 0 stands.
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("first\n"), std::string::npos);
    auto pids = PidsOf(r.out);
    ASSERT_EQ(pids.size(), 1u);
    // Without a process group of its own the grandchild is not ours to kill.
    EXPECT_TRUE(testutil::ProcessRunning(pids[0]));
    ::kill(pids[0], SIGKILL);
}

TEST(RunProcess, NewProcessGroupTakesGrandchildrenDownAtTheDeadline) {
    // In the first script the child is gone long before the deadline and only its group is left.
    // In the second it is still running when the deadline comes. The grandchild must end in both.
    for (const char* script : {"sleep 30 & echo $!", "sleep 30 & echo $!; sleep 30"}) {
        auto cmdSpec = Bash(script);
        cmdSpec.timeout = 400ms;
        cmdSpec.newProcessGroup = true;
        auto start = Clock::now();
        auto r = MustRun(cmdSpec);
        EXPECT_LT(Clock::now() - start, 5s) << script;
        auto pids = PidsOf(r.out);
        ASSERT_EQ(pids.size(), 1u) << script;
        // The grandchild is not our child, so we cannot wait for it. Its end is polled for
        // instead, as it may come a little after the run returns.
        EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessRunning(pids[0]); }, 5s))
            << script;
    }
}

TEST(RunProcess, EndlessOutputDoesNotHoldUsPastTheDeadline) {
    // A child that writes without pause (its grandchild too, which outlives
    // it) must not keep the reader busy beyond the deadline.
    for (bool group : {false, true}) {
        // Two writers fill the same pipe, so there is always more to read. A reader that looks at
        // the clock only when the pipe is empty would never stop.
        auto cmdSpec = Bash("yes & echo $!; yes");
        cmdSpec.timeout = 300ms;
        cmdSpec.newProcessGroup = group;
        cmdSpec.outputLimit = 1 << 20;
        auto start = Clock::now();
        auto r = MustRun(cmdSpec);
        EXPECT_LT(Clock::now() - start, 5s) << group;
        EXPECT_TRUE(r.timedOut) << group;
        EXPECT_TRUE(r.outputTruncated) << group;
        // Exactly the limit of 1048576 bytes is kept, although far more may have been read.
        EXPECT_EQ(r.out.size(), std::size_t{1} << 20) << group;
        // PidsOf skips the lines of "y", which leaves the grandchild's number. Without a group of
        // its own the grandchild was not killed at the deadline.
        for (pid_t p : PidsOf(r.out)) ::kill(p, SIGKILL);
    }
}

TEST(RunProcess, WaitDelayBoundsReadingAfterTheChildEnded) {
    auto cmdSpec = Bash("sleep 30 & echo $!");
    // No timeout is set, so this delay alone ends the reading while the background sleep holds
    // stdout open. The run still counts as a normal exit with code 0.
    cmdSpec.waitDelay = 200ms;
    auto start = Clock::now();
    auto r = MustRun(cmdSpec);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(r.exitCode, 0);
    for (pid_t p : PidsOf(r.out)) ::kill(p, SIGKILL);
}

// How the plugins run other programs: a group of their own that is ended
// with the child, standard input at end of file.
ProcessSpec GroupRun(std::vector<std::string> argv) {
    ProcessSpec cmdSpec;
    cmdSpec.argv = std::move(argv);
    cmdSpec.newProcessGroup = true;
    cmdSpec.endGroupAtExit = true;
    cmdSpec.stdinMode = Stdio::Null;
    return cmdSpec;
}

TEST(RunProcess, GroupRunReportsOutputsAndExitStatus) {
    auto cmdSpec = GroupRun({"bash", "-c", "echo out; echo err >&2; exit 3"});
    auto r = MustRun(cmdSpec);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(ExitError(r).Text(), "exit status 3");

    // The same settings with a program that does not exist: the group options must not hide a
    // failed start.
    cmdSpec.argv = {"/nonexistent/program"};
    EXPECT_TRUE(RunProcess(cmdSpec).err);
}

TEST(RunProcess, AbsoluteDeadlineKillsTheWholeGroup) {
    testutil::TempRoot root;
    // The pid goes to a file because stdout is compared as a whole, and the background job's own
    // outputs go to /dev/null.
    std::string pidFile = root.Abs("/bg.pid");
    auto cmdSpec =
        GroupRun({"bash", "-c",
                  "sleep 30 >/dev/null 2>&1 & echo $! > " + pidFile + "; echo partial; sleep 30"});
    cmdSpec.deadline = Clock::now() + 300ms;
    cmdSpec.timeout = 30s;  // the earlier of the two applies
    auto started = Clock::now();
    auto r = MustRun(cmdSpec);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(r.timedOut);
    // What the child wrote before it was killed is kept.
    EXPECT_EQ(r.out, "partial\n");
    EXPECT_EQ(ExitError(r).Text(), "signal: killed");
    pid_t bg = testutil::ReadPidFile(pidFile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessRunning(bg); }, 5s));
}

TEST(RunProcess, EndGroupAtExitEndsLeftoversAndKeepsTheChildsResult) {
    struct Case {
        const char* name;
        // With an empty redirect the job inherits the child's stdout and stderr, so the pipes stay
        // open after the child has ended.
        const char* redirect;  // of the background job
        bool withDeadline;
    } cases[] = {
        {"leftover closed its outputs", " >/dev/null 2>&1", false},
        // The leftover would hold the pipe open until the deadline, or for ever.
        {"leftover holds stdout, deadline", "", true},
        {"leftover holds stdout, no deadline", "", false},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so a pid file left by the case before cannot be read by
        // mistake.
        testutil::TempRoot root;
        std::string pidFile = root.Abs("/bg.pid");
        auto cmdSpec = GroupRun(
            {"bash", "-c",
             std::string("sleep 30") + c.redirect + " & echo $! > " + pidFile + "; echo 1.2"});
        // The deadline is later than the 10 s bound below, so a run that ended only because of it
        // would fail.
        if (c.withDeadline) cmdSpec.deadline = Clock::now() + 20s;
        auto started = Clock::now();
        auto r = MustRun(cmdSpec);
        EXPECT_LT(Clock::now() - started, 10s) << c.name;
        // Ending the leftover job must not colour the child's own result: no timeout, no signal,
        // exit code 0.
        EXPECT_FALSE(r.timedOut) << c.name;
        EXPECT_EQ(r.out, "1.2\n") << c.name;
        EXPECT_EQ(r.exitCode, 0) << c.name;
        EXPECT_FALSE(ExitError(r)) << c.name;
        pid_t bg = testutil::ReadPidFile(pidFile);
        ASSERT_GT(bg, 0) << c.name;
        EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessRunning(bg); }, 5s))
            << c.name;
    }
}

TEST(RunProcess, CancelStopsAtOnce) {
    struct Case {
        const char* name;
        Stdio outputs;
    } cases[] = {{"reading outputs", Stdio::Pipe}, {"no outputs to read", Stdio::Null}};
    for (const auto& c : cases) {
        Canceller cancel;
        auto cmdSpec = GroupRun({"sleep", "30"});
        cmdSpec.stdoutMode = c.outputs;
        cmdSpec.stderrMode = c.outputs;
        cmdSpec.cancel = &cancel;
        // MustRun blocks this thread, so the cancel has to come from another one. The 100 ms give
        // the child time to start.
        std::thread t([&] {
            std::this_thread::sleep_for(100ms);
            cancel.Cancel();
        });
        auto started = Clock::now();
        auto r = MustRun(cmdSpec);
        // The thread refers to cancel, so it must be joined before the loop body ends and cancel
        // is destroyed.
        t.join();
        EXPECT_TRUE(r.cancelled) << c.name;
        EXPECT_EQ(ExitError(r).Text(), "signal: killed") << c.name;
        EXPECT_LT(Clock::now() - started, 5s) << c.name;
        EXPECT_TRUE(cancel.Cancelled()) << c.name;
        // A raised flag stops later runs before they read anything.
        auto again = MustRun(cmdSpec);
        EXPECT_TRUE(again.cancelled) << c.name;
    }
}

TEST(RunProcess, SigpipeIsIgnoredHereButNotInChildren) {
    auto r = MustRun(Bash("grep SigIgn /proc/self/status"));
    // A null new action makes sigaction a pure query; it changes nothing here.
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    // grep's own ignored-signal mask must not have SIGPIPE (bit 13).
    auto pos = r.out.find('\t');
    ASSERT_NE(pos, std::string::npos) << r.out;
    // The line is "SigIgn:", a tab and a hexadecimal mask. Signal n has bit n - 1 counted from
    // zero, so SIGPIPE (13) is 1 << 12, or 0x1000.
    unsigned long long mask = std::stoull(r.out.substr(pos + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

// Interrupted system calls (a signal handler without SA_RESTART, as a
// profiler or another library may install) must not break a run: every wait
// and transfer is retried.
TEST(RunProcess, SignalsInterruptingOurWaitsAreHarmless) {
    // Static because a signal handler must be a plain function pointer, so the lambda cannot
    // capture a local variable.
    static std::atomic<int> ticks{0};
    struct sigaction onAlarm {};
    onAlarm.sa_handler = [](int) { ++ticks; };
    ::sigemptyset(&onAlarm.sa_mask);
    onAlarm.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGALRM, &onAlarm, &saved), 0);
    // Both values are 500 microseconds, the first delay and the interval, so about 2000 signals a
    // second hit the calls below.
    itimerval every{{0, 500}, {0, 500}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);

    // The runs below wait in different ways: moving data in both directions, idle reading with a
    // late exit, the kill at a timeout, and a Child without pipes that has only its end to wait
    // for.
    std::string data(4 << 20, 'd');
    ProcessSpec echo;
    echo.argv = {"cat"};
    echo.stdinData = data;
    auto r = MustRun(echo);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out == data) << r.out.size();

    r = MustRun(Bash("sleep 0.2; echo late >&2; exit 4"));
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "late\n");

    auto timed = Bash("exec sleep 5");
    timed.timeout = 200ms;
    r = MustRun(timed);
    EXPECT_TRUE(r.timedOut);

    ProcessSpec quiet;
    quiet.argv = {"sleep", "0.2"};
    quiet.stdinMode = quiet.stdoutMode = quiet.stderrMode = Stdio::Null;
    auto child = Child::Start(quiet);
    ASSERT_FALSE(child.err) << child.err.Text();
    EXPECT_EQ(child.value->Wait().exitCode, 0);

    // The timer is stopped before the old handler returns. In the other order a late SIGALRM could
    // meet the default action, which ends the whole test process.
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &saved, nullptr);
    // Proves that signals did arrive; without them the checks above would show nothing.
    EXPECT_GT(ticks.load(), 10);
}

TEST(Child, TalksOverPipesAndIsReaped) {
    ProcessSpec cmdSpec;
    cmdSpec.argv = {"cat"};
    auto started = Child::Start(cmdSpec);
    ASSERT_FALSE(started.err) << started.err.Text();
    auto& child = started.value;
    const std::string msg = "hello child\n";
    // 12 bytes fit into the empty pipe, so the write completes in one call even before cat reads.
    ASSERT_EQ(::write(child->StdinFd(), msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    // cat ends only at the end of its input. Without this close the read loop below would wait for
    // ever.
    child->CloseStdin();
    std::string got;
    char buf[256];
    // Read returns 0 once cat has closed its end. Draining comes before Wait, so a child with more
    // output could not block on a full pipe while we wait for it.
    for (ssize_t n; (n = ::read(child->StdoutFd(), buf, sizeof buf)) > 0;) got.append(buf, n);
    auto r = child->Wait();
    EXPECT_EQ(got, msg);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(child->Exited());
    EXPECT_FALSE(testutil::ProcessExists(child->Pid()));
}

TEST(Child, KillFromAnotherThreadEndsWait) {
    ProcessSpec cmdSpec;
    cmdSpec.argv = {"sleep", "30"};
    cmdSpec.stdinMode = cmdSpec.stdoutMode = cmdSpec.stderrMode = Stdio::Null;
    cmdSpec.newProcessGroup = true;
    auto started = Child::Start(cmdSpec);
    ASSERT_FALSE(started.err);
    auto& child = started.value;
    // A stream that is not a pipe has no descriptor on our side, which is shown as -1.
    EXPECT_EQ(child->StdoutFd(), -1);
    // An empty result means the child is still running. It takes nothing away from the later Wait.
    EXPECT_FALSE(child->WaitFor(50ms).has_value());
    // Kill may overlap with the Wait below or come before it; the outcome must be the same.
    std::thread killer([&] { EXPECT_FALSE(child->Kill()); });
    auto r = child->Wait();
    killer.join();
    EXPECT_EQ(r.signal, SIGKILL);
    // A kill that was asked for is not a timeout, though both end the child with SIGKILL.
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(child->Kill());  // after reaping: nothing to do
}

TEST(Child, DeadlineAndDestructorKill) {
    ProcessSpec cmdSpec;
    cmdSpec.argv = {"sleep", "30"};
    cmdSpec.timeout = 200ms;
    auto started = Child::Start(cmdSpec);
    ASSERT_FALSE(started.err);
    auto r = started.value->Wait();
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);

    // Without a timeout nothing but the destructor can end the second sleep early.
    cmdSpec.timeout.reset();
    started = Child::Start(cmdSpec);
    ASSERT_FALSE(started.err);
    // The pid is noted now because the object is gone when it is checked.
    pid_t pid = started.value->Pid();
    EXPECT_TRUE(testutil::ProcessRunning(pid));
    // Destroying the Child has to kill the process and also reap it before returning, since the
    // next line accepts not even a zombie.
    started.value.reset();
    EXPECT_FALSE(testutil::ProcessExists(pid));
}

TEST(RunProcess, ChildrenGetOnlyTheirStandardStreams) {
    // A descriptor left open without close-on-exec (by another library, or
    // inherited by this process) must not reach our children.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // The trailing true keeps bash from replacing itself with ls as its last command. $$ then
    // stays the shell's pid, and the descriptor ls opens for the folder does not show up in the
    // list.
    auto r = MustRun(Bash("ls /proc/$$/fd; true"));
    ::close(leaked);
    EXPECT_EQ(r.out, "0\n1\n2\n");

    // A Null stream must still be open in the child. If 0 or 2 were closed, the next file it
    // opened would take that number.
    ProcessSpec cmdSpec;
    cmdSpec.argv = {"bash", "-c", "ls /proc/$$/fd; true"};
    cmdSpec.stdinMode = Stdio::Null;
    cmdSpec.stderrMode = Stdio::Null;
    r = MustRun(cmdSpec);
    EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(RunProcess, ConcurrentRunsLeakNoDescriptorsNorChildren) {
    testutil::TempRoot root;
    root.WriteFile("/not-executable", "#!/bin/sh\n", 0644);
    const int before = OpenFdCount();
    ASSERT_GT(before, 0);
    std::atomic<int> failures{0};
    // Each thread runs the six cases four times. The id shifts the starting point, so different
    // kinds of run, failed starts among them, overlap. In total that is 8 * 24 = 192 runs, 32 of
    // each case.
    auto worker = [&](int id) {
        for (int i = 0; i < 24; ++i) {
            ProcessSpec cmdSpec;
            switch ((id + i) % 6) {
                case 0:  // every child sees its own three streams and nothing else
                    cmdSpec = Bash("ls /proc/$$/fd; true");
                    break;
                case 1:
                    cmdSpec = Bash("cat; echo err >&2");
                    // More than a default Linux pipe of 64 KB holds, so writing and reading must
                    // take turns here as well.
                    cmdSpec.stdinData = std::string(200000, 'x');
                    break;
                case 2:
                    cmdSpec = Bash("exec sleep 5");
                    cmdSpec.timeout = 30ms;
                    cmdSpec.newProcessGroup = true;
                    break;
                case 3:
                    cmdSpec.argv = {root.Abs("/not-executable")};
                    break;
                case 4:
                    cmdSpec = Bash("pwd");
                    cmdSpec.cwd = root.Abs("/missing");
                    break;
                default:
                    cmdSpec = Bash("echo merged >&2; exit 7");
                    cmdSpec.mergeStderr = true;
                    break;
            }
            auto r = RunProcess(cmdSpec);
            bool ok = true;
            // The same index as above picks the expectation, so the two switches must be changed
            // together.
            switch ((id + i) % 6) {
                case 0:
                    ok = !r.err && r.value.out == "0\n1\n2\n";
                    break;
                case 1:
                    ok = !r.err && r.value.out.size() == 200000 && r.value.err == "err\n";
                    break;
                case 2:
                    ok = !r.err && r.value.timedOut && r.value.signal == SIGKILL;
                    break;
                case 3:
                case 4:
                    // Both cases fail before the program runs, so an error is the expected
                    // outcome.
                    ok = static_cast<bool>(r.err);
                    break;
                default:
                    ok = !r.err && r.value.exitCode == 7 && r.value.out == "merged\n";
                    break;
            }
            if (!ok) {
                ++failures;
                ADD_FAILURE() << "case " << (id + i) % 6 << ": " << r.err.Text() << " out=["
                              << r.value.out << "]";
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(worker, t);
    // The counts below make sense only once no run is in progress, so the threads are joined
    // first.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(OpenFdCount(), before);
    // Zombies are in this list too, so it also catches a child that ended but was not reaped.
    EXPECT_EQ(OurChildren(), std::vector<pid_t>{});
}

TEST(Child, EndOfInputIsSeenWhileOtherChildrenAreStarted) {
    // Another thread's children must not hold the write end of this child's
    // standard input: closing ours must end its input at once.
    std::atomic<bool> stop{false};
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
        starters.emplace_back([&] {
            while (!stop) {
                ProcessSpec cmdSpec;
                cmdSpec.argv = {"sleep", "0.5"};
                cmdSpec.stdinMode = cmdSpec.stdoutMode = cmdSpec.stderrMode = Stdio::Null;
                auto c = Child::Start(cmdSpec);
                if (!c.err) c.value->Wait();
            }
        });
    }
    // Each round starts a new cat while the other threads keep starting processes, to catch
    // different overlaps.
    for (int i = 0; i < 10; ++i) {
        ProcessSpec cmdSpec;
        cmdSpec.argv = {"cat"};
        auto started = Child::Start(cmdSpec);
        ASSERT_FALSE(started.err) << started.err.Text();
        auto& child = started.value;
        child->CloseStdin();
        auto r = child->WaitFor(2s);
        ASSERT_TRUE(r.has_value()) << "cat did not see the end of its input";
        EXPECT_EQ(r->exitCode, 0);
    }
    // The starters look at the flag between children, so joining may take as long as one running
    // sleep.
    stop = true;
    for (auto& t : starters) t.join();
}

// What was opened is what runs: a file put in place at the path after the
// open does not run, for a script (read through /dev/fd) as for a binary.
TEST(Child, StartFromAnOpenFileRunsThatFile) {
    if (!kCanExecFromFd) GTEST_SKIP() << "no start from an open file on this platform";
    testutil::TempRoot root;
    std::string script = root.WriteScript("/bin/tool", "echo original \"$1\"");
    std::string binary = root.Abs("/bin/copy");
    ProcessSpec copy;
    // A copy is used because the file at the path is replaced below; the system's own echo must
    // stay as it is.
    copy.argv = {"cp", "/bin/echo", binary};
    ASSERT_TRUE(RunProcess(copy).value.Success());
    for (const std::string& path : {script, binary}) {
        // Opened before the swap, so the descriptor refers to the original file whatever the path
        // names later.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string swapped = root.WriteScript("/bin/swapped", "echo swapped");
        // rename puts another file under the name and leaves the open one untouched. It also uses
        // up the swapped file, so each round writes a new one.
        ASSERT_EQ(::rename(swapped.c_str(), path.c_str()), 0);
        ProcessSpec cmdSpec;
        cmdSpec.argv = {path, "arg"};
        cmdSpec.execFd = fd;
        cmdSpec.stdinMode = Stdio::Null;
        cmdSpec.stderrMode = Stdio::Null;
        auto child = Child::Start(cmdSpec);
        ASSERT_FALSE(child.err) << child.err.Text();
        std::string out;
        char buf[256];
        for (ssize_t n; (n = ::read(child.value->StdoutFd(), buf, sizeof buf)) > 0;)
            out.append(buf, n);
        EXPECT_TRUE(child.value->Wait().Success());
        // The script adds "original" and echo prints just its argument. "swapped" would mean that
        // the path was run and not the descriptor.
        EXPECT_EQ(out, path == script ? "original arg\n" : "arg\n") << path;
        ::close(fd);
    }
}

}  // namespace
}  // namespace keelkit::platform
