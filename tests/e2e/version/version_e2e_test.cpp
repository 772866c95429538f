// Runs the real programs with "Version" and checks their answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "velmora/buildinfo.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What RunProgram saw of one child. started tells that the fork worked, not that the program could
// be loaded; exitCode stays -1 when the child was ended by a signal, as after a timeout.
struct Outcome {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs `argv` in `cwd` with a deadline; stdout and stderr are drained together.
Outcome RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                   std::chrono::milliseconds limit) {
    Outcome o;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps these pipe ends out of the program: the dup2 copies on 1 and 2 lose the
    // flag and are what it writes to.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return o;
    pid_t pid = ::fork();
    if (pid < 0) return o;
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // With /dev/null as input, a program that reads gets end of file at once instead of
        // waiting for a terminal.
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        // A failed chdir ends as 126 and a failed execv as 127, which the parent sees as ordinary
        // exit codes. _exit skips the exit handlers and stream buffers copied from the test
        // process.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // The parent has to close its write ends: while it held them open, the reads below would not
    // reach end of file.
    o.started = true;
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    auto deadline = Clock::now() + limit;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Less than one millisecond counts as over, because duration_cast drops the fraction. So
        // poll gets a timeout of at least 1; a negative one would make it wait without limit.
        if (left.count() <= 0) {
            o.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        for (auto& p : fds) {
            // POLLHUP leads to a read as well: the writer is gone, but the pipe may still hold
            // data, and its end shows when read returns 0.
            if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
            char buf[4096];
            ssize_t r = ::read(p.fd, buf, sizeof buf);
            if (r <= 0) {
                ::close(p.fd);
                // poll ignores a negative descriptor, and the cleanup below does not close it a
                // second time.
                p.fd = -1;
                --open;
            } else {
                (p.fd == outPipe[0] ? o.out : o.err).append(buf, static_cast<std::size_t>(r));
            }
        }
    }
    for (auto& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) o.exitCode = WEXITSTATUS(status);
    return o;
}

std::string TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "versione2e-XXXXXX").string();
    // mkdtemp writes the final name over the XXXXXX in place, so it needs a writable buffer. The
    // directory starts empty, which the checks for leftover files rely on.
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    return tmpl;
}

// The build time of this build in RFC 3339 ("2024-03-22T18:51:35Z").
std::string CompiledOnRfc3339() {
    std::tm tm{};
    // The format demands a literal +0000, so the time is already UTC and the Z added below needs
    // no conversion.
    const char* end = ::strptime(VELMORA_COMPILED_ON, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    EXPECT_NE(end, nullptr) << VELMORA_COMPILED_ON;
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Parsing ends after the seconds, so a rest such as ".25Z" is ignored, as an offset would be;
// callers pass UTC times. timegm reads the fields as UTC, where mktime would apply the local zone.
std::time_t ParseUtcSeconds(const std::string& rfc3339) {
    std::tm tm{};
    ::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return ::timegm(&tm);
}

struct Program {
    std::string file;
    std::string fileVersion;
    std::string productVersion;
};

// How GoogleTest shows a parameter: the program's file name, not its bytes.
void PrintTo(const Program& p, std::ostream* out) { *out << p.file; }

class VersionCommand : public ::testing::TestWithParam<Program> {};

TEST_P(VersionCommand, PrintsOneCompactRecordAndNothingElse) {
    const Program& p = GetParam();
    std::string cwd = TempDir();
    // The precise clock, as the program reads it: time() follows a coarse clock that can
    // still show the last second when the program already reads the next one.
    auto preciseNow = [] {
        return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    };
    // Taken right around the run, so the reported start time must fall between the two readings.
    std::time_t before = preciseNow();
    Outcome o = RunProgram({std::string(VELMORA_BIN_DIR) + "/" + p.file, "Version"}, cwd,
                           std::chrono::milliseconds(1000));
    std::time_t after = preciseNow();
    ASSERT_TRUE(o.started);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.err, "");

    // One compact object, keys in this exact order, no line feed.
    std::regex shape(
        R"re(^\{"name":"([^"]*)","file_version":"([^"]*)","product_version":"([^"]*)",)re"
        R"re("lastModifiedOn":"([^"]*)","build_sha":"([0-9a-f]{40})","compiled_on":"([^"]*)",)re"
        R"re("running_since":"([^"]*)"\}$)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(o.out, m, shape)) << o.out;
    // The regex lets through whatever is not a quote inside the free-form values; parsing adds the
    // proof that the text is valid JSON.
    auto parsed = nlohmann::json::parse(o.out);
    EXPECT_EQ(parsed.size(), 7U);
    EXPECT_EQ(m[1], p.file);
    EXPECT_EQ(m[2], p.fileVersion);
    EXPECT_EQ(m[3], p.productVersion);
    EXPECT_EQ(m[4], "0001-01-01T00:00:00Z");
    EXPECT_EQ(m[5], VELMORA_BUILD_COMMIT_SHA);
    EXPECT_EQ(m[6], CompiledOnRfc3339());
    // Process start time, with a fraction and the zone.
    std::string since = m[7];
    // A fraction may not end in zero: "35.25Z" fits, "35.250Z" does not, and a whole second has no
    // fraction.
    EXPECT_TRUE(std::regex_match(
        since,
        std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d*[1-9])?(Z|[+-]\d{2}:\d{2}))")))
        << since;
    // A time with a numeric offset is checked for its shape alone, since ParseUtcSeconds ignores
    // the offset.
    if (since.ends_with("Z")) {
        std::time_t t = ParseUtcSeconds(since);
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    // No log file or anything else is left behind.
    EXPECT_TRUE(fs::is_empty(cwd)) << fs::directory_iterator(cwd)->path();
    fs::remove_all(cwd);
}

TEST_P(VersionCommand, ShellAnswersHelpAndVersionFlags) {
    const Program& p = GetParam();
    std::string cwd = TempDir();
    std::string bin = std::string(VELMORA_BIN_DIR) + "/" + p.file;
    Outcome v = RunProgram({bin, "--version"}, cwd, std::chrono::milliseconds(1000));
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.out, p.file + " version " + p.productVersion + "\n");
    EXPECT_EQ(RunProgram({bin, "-v"}, cwd, std::chrono::milliseconds(1000)).out, v.out);
    for (const char* help : {"--help", "-h", "help", "h"}) {
        Outcome h = RunProgram({bin, help}, cwd, std::chrono::milliseconds(1000));
        EXPECT_EQ(h.exitCode, 0) << help;
        EXPECT_NE(h.out.find("Version  Binary Version Information"), std::string::npos) << help;
    }
    Outcome bad = RunProgram({bin, "--no-such-flag"}, cwd, std::chrono::milliseconds(1000));
    // The exit status is the program's choice; the shell refuses the flag
    // before the program runs.
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("flag provided but not defined: -no-such-flag"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(cwd));
    fs::remove_all(cwd);
}

TEST(VersionCommand, ClosedOutputIsAFailureNotACrash) {
    // Standard output already closed by the reader: the write fails and the
    // program ends normally (no SIGPIPE).
    int fds[2];
    // The read end is closed before the fork, so no process holds a reader and the program's write
    // gets EPIPE.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        std::string bin = std::string(VELMORA_BIN_DIR) + "/hostwarden";
        ::execl(bin.c_str(), bin.c_str(), "Version", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Just the way it ended counts: any exit status passes, a signal fails.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
}

INSTANTIATE_TEST_SUITE_P(Programs, VersionCommand,
                         ::testing::Values(Program{"hostwarden", "1.0.3707.0", "1.0.3707"},
                                           Program{"sonar-version-probe", "1.0.700.0", "1.0.700"},
                                           Program{"tovrel", "1.0.3707.0", "1.0.3707"}),
                         [](const auto& info) {
                             // GoogleTest takes letters, digits and underscores in these names, so
                             // "sonar-version-probe" becomes "sonar_version_probe".
                             std::string n = info.param.file;
                             for (auto& c : n) {
                                 if (c == '-') c = '_';
                             }
                             return n;
                         });

}  // namespace
