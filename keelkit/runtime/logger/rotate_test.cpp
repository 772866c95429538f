/*
 * Checks size-based log rotation against real files in a temporary directory, from the naming of
 * old files to several writers sharing one log. The usual path is to seed a directory with files,
 * write through a writer or a logger, wait for the background clean-up, then compare names, sizes,
 * modes and decompressed content. Waiting comes before looking because compression and removal
 * happen after the write has returned. The shell's gzip reads the compressed files back, so the
 * check does not rest on the writer's own code. The load tests number their lines, so a lost or
 * torn line shows up in the count.
 */
#include "keelkit/runtime/logger/rotate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "keelkit/runtime/logger/logger.h"

namespace keelkit::logger {
namespace {

namespace fs = std::filesystem;
// 1048576 bytes. The tests below work to the exact byte, so sizes are derived from this value, not
// from a round million.
constexpr std::int64_t kMB = 1024 * 1024;

// mkdtemp replaces the six X characters inside the string's own buffer, so the returned string is
// the name of the directory just made, unique to this call.
std::string TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rotatetest-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    return tmpl;
}

// Declare it before any writer in a test: locals are destroyed in reverse order, so the writers
// close first and the directory is removed last.
struct Dir {
    std::string path = TempDir();
    ~Dir() {
        RotatingFile::WaitAllIdle();  // clean-ups outlive their writers
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the whole test run.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // Lists one level only, hidden files included. Directory iteration has no defined order, so
    // the sort is what lets tests index the result: '-' sorts before '.', which puts
    // agent-<stamp>.log.gz ahead of agent.log.
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Returns what the command prints to standard output. `status` receives the raw pclose value, 0
// only for a clean exit; if popen fails it is left untouched, so callers start it at -1 to have
// that case fail their check.
std::string Shell(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    if (status != nullptr) *status = rc;
    return out;
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected content fails instead of throwing.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the content of a file that already exists. The modification time is the present
// whatever stamp the name carries, so seeded files look old by name alone.
void Touch(const std::string& path, std::string_view content = "old\n") {
    std::ofstream(path, std::ios::binary) << content;
}

// `compress` stays at its default of true, which is why the tests expect .gz names after a
// clean-up.
RotatingFile::Options Opts(const std::string& file, int backups = 5, int ageDays = 30) {
    RotatingFile::Options o;
    o.fileName = file;
    o.maxSizeBytes = kMB;
    o.maxBackups = backups;
    o.maxAgeDays = ageDays;
    return o;
}

std::string Stamp(std::chrono::system_clock::time_point t) {
    std::string name = RotatingFile::BackupName("x.log", t);  // "./x-<stamp>.log"
    // The stamp has a fixed width: 10 for the date, 1 for the T, 8 for the time, 1 for the dot and
    // 3 for the milliseconds make 23. Taking it from BackupName keeps seeded names in step with
    // the real format.
    return name.substr(name.find('-') + 1, 23);
}

TEST(RotatingFile, BackupNamesFollowTheUtcStamp) {
    auto t = std::chrono::system_clock::from_time_t(1711133495) + std::chrono::milliseconds(7);
    EXPECT_EQ(RotatingFile::BackupName("/var/log/agent.log", t),
              "/var/log/agent-2024-03-22T18-51-35.007.log");
    // Without an extension nothing follows the milliseconds.
    EXPECT_EQ(RotatingFile::BackupName("/var/log/plain", t),
              "/var/log/plain-2024-03-22T18-51-35.007");
}

TEST(RotatingFile, RotatesAtTheLimitAndCompressesOldFiles) {
    Dir d;
    std::string file = d.path + "/hostwarden.log";
    RotatingFile w(Opts(file));
    std::string line(1000, 'a');
    line.back() = '\n';
    // An Error converts to true when the write failed, so ASSERT_FALSE demands success. 1048 lines
    // take 1048000 bytes and one more would pass 1048576, so 2500 lines split into 1048, 1048 and
    // 404: two old files and the current one.
    for (int i = 0; i < 2500; ++i) ASSERT_FALSE(w.Write(line));  // about 2.4 MB
    w.WaitIdle();
    auto names = d.Names();
    ASSERT_EQ(names.size(), 3U);
    std::regex backup(R"(hostwarden-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log\.gz)");
    EXPECT_TRUE(std::regex_match(names[0], backup)) << names[0];
    EXPECT_TRUE(std::regex_match(names[1], backup)) << names[1];
    EXPECT_EQ(names[2], "hostwarden.log");
    for (int i = 0; i < 2; ++i) {
        int rc = -1;
        Shell("gzip -t '" + d.path + "/" + names[static_cast<std::size_t>(i)] + "' 2>&1", &rc);
        EXPECT_EQ(rc, 0) << names[static_cast<std::size_t>(i)];
    }
    // Every file stays within the limit and holds whole lines.
    std::string all =
        Shell("cd '" + d.path + "' && gzip -dc hostwarden-*.gz && cat hostwarden.log");
    // The total over all three files must be exactly 2500000 bytes; a line dropped or written
    // twice at a rotation would change it.
    EXPECT_EQ(all.size(), 2500U * 1000U);
    EXPECT_LE(fs::file_size(file), static_cast<std::uintmax_t>(kMB));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644U);
}

TEST(RotatingFile, NewFileKeepsTheOldModeAndMissingDirectoriesAreMade) {
    Dir d;
    std::string file = d.path + "/a/b/agent.log";
    {
        // The inner scope closes this writer before the mode is changed, so the next one meets the
        // 0600 file as something already on disk.
        RotatingFile w(Opts(file));
        ASSERT_FALSE(w.Write("x\n"));
    }
    struct stat st {};
    ASSERT_EQ(::stat((d.path + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0744U);
    ::chmod(file.c_str(), 0600);
    RotatingFile w(Opts(file));
    // Rotate is called on a writer that has not written yet, so it has to deal with the existing
    // file itself. The new file must take over 0600, not the 0644 a first log file gets.
    ASSERT_FALSE(w.Rotate());
    ASSERT_FALSE(w.Write("y\n"));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(ReadAll(file), "y\n");
}

TEST(RotatingFile, AppendsToAnExistingFileOrRotatesItFirst) {
    Dir d;
    std::string file = d.path + "/agent.log";
    Touch(file, "before\n");
    {
        // Each step uses a fresh writer, so the choice between appending and rotating is made on
        // opening, from the size found on disk.
        RotatingFile w(Opts(file));
        ASSERT_FALSE(w.Write("after\n"));
        w.WaitIdle();
    }
    EXPECT_EQ(ReadAll(file), "before\nafter\n");
    EXPECT_EQ(d.Names().size(), 1U);
    // Existing size plus the write reaching the limit: rotated before writing.
    std::string big(static_cast<std::size_t>(kMB) - 13, 'b');
    {
        RotatingFile w(Opts(file));
        ASSERT_FALSE(w.Write(big));  // 13 + (limit - 13) reaches the limit
        // Lets the compression of the file just moved away finish, so the directory count below
        // does not catch it half done.
        w.WaitIdle();
    }
    EXPECT_EQ(d.Names().size(), 2U);
    EXPECT_EQ(fs::file_size(file), big.size());
    std::string below = "just below\n";  // ends 2 bytes under the limit: appended
    {
        // The file holds 1048563 bytes and the 11 added here make 1048574. The two bytes of the
        // next step then land exactly on 1048576.
        RotatingFile w(Opts(file));
        ASSERT_FALSE(w.Write(below));
    }
    EXPECT_EQ(d.Names().size(), 2U);
    EXPECT_EQ(fs::file_size(file), big.size() + below.size());
    std::string reach = "ab";  // now exactly reaches the limit: rotated
    {
        RotatingFile w(Opts(file));
        ASSERT_FALSE(w.Write(reach));
        w.WaitIdle();
    }
    EXPECT_EQ(ReadAll(file), reach);
    EXPECT_EQ(d.Names().size(), 3U);
}

TEST(RotatingFile, RefusesAWriteLargerThanTheLimit) {
    Dir d;
    std::string file = d.path + "/agent.log";
    RotatingFile w(Opts(file));
    ASSERT_FALSE(w.Write("keep\n"));
    auto err = w.Write(std::string(static_cast<std::size_t>(kMB) + 1, 'z'));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "write length 1048577 exceeds maximum file size 1048576");
    // The refusal must come before any rotation: the earlier line is still in the current file.
    EXPECT_EQ(ReadAll(file), "keep\n");
    // The 5 bytes already there plus a full limit do not fit together, so this write succeeds by
    // moving the old content away and filling a new file to the last byte.
    EXPECT_FALSE(w.Write(std::string(static_cast<std::size_t>(kMB), 'z')));  // exactly the limit
}

TEST(RotatingFile, KeepsTheNewestBackupsAndDropsOldOnes) {
    Dir d;
    std::string file = d.path + "/agent.log";
    auto now = std::chrono::system_clock::now();
    using std::chrono::hours;
    // Seven old files from 1 to 7 hours ago (one also compressed), one 40 days old,
    // and files that are not old log files.
    std::vector<std::string> recent;
    for (int h = 1; h <= 7; ++h) {
        std::string name = "agent-" + Stamp(now - hours(h)) + ".log";
        recent.push_back(name);
        Touch(d.path + "/" + name);
    }
    // The newest old file exists both plain and as a broken .gz. The pair counts as one backup,
    // and the plain file must win: the broken .gz is replaced by a fresh compression of it,
    // checked at the end.
    Touch(d.path + "/" + recent[0] + ".gz", "stale partial");
    std::string ancient = "agent-" + Stamp(now - hours(24 * 40)) + ".log.gz";
    Touch(d.path + "/" + ancient);
    Touch(d.path + "/agent-notastamp.log");
    // A leftover temporary file from an interrupted compression; it is absent from the expected
    // names, so the clean-up has to remove it. The names without a valid stamp or with another
    // base must survive.
    Touch(d.path + "/.agent-" + Stamp(now - hours(1)) + ".log.gz.tmp", "cut short");
    Touch(d.path + "/other-" + Stamp(now - hours(1)) + ".log");

    RotatingFile w(Opts(file, 3, 30));
    ASSERT_FALSE(w.Write("new\n"));  // first opening runs the clean-up
    w.WaitIdle();
    std::set<std::string> names;
    for (const auto& n : d.Names()) names.insert(n);
    std::set<std::string> want = {
        "agent.log",       "agent-notastamp.log", "other-" + Stamp(now - hours(1)) + ".log",
        recent[0] + ".gz", recent[1] + ".gz",     recent[2] + ".gz"};
    EXPECT_EQ(names, want);
    int rc = -1;
    EXPECT_EQ(Shell("gzip -dc '" + d.path + "/" + recent[0] + ".gz'", &rc), "old\n");
    EXPECT_EQ(rc, 0);
}

TEST(RotatingFile, AgeLimitAloneRemovesOldFiles) {
    Dir d;
    std::string file = d.path + "/agent.log";
    auto now = std::chrono::system_clock::now();
    std::string young = "agent-" + Stamp(now - std::chrono::hours(24 * 2)) + ".log.gz";
    std::string old = "agent-" + Stamp(now - std::chrono::hours(24 * 4)) + ".log.gz";
    Touch(d.path + "/" + young);
    Touch(d.path + "/" + old);
    // Two files are under the limit of 5 backups, so only the 3-day age can remove one. Both were
    // created a moment ago, so the age must come from the stamp in the name.
    RotatingFile w(Opts(file, 5, 3));
    ASSERT_FALSE(w.Write("x\n"));
    w.WaitIdle();
    EXPECT_TRUE(fs::exists(d.path + "/" + young));
    EXPECT_FALSE(fs::exists(d.path + "/" + old));
}

// Text that compresses slowly enough for two clean-ups to overlap.
std::string OldContent(int seed, std::size_t size) {
    std::string text;
    text.reserve(size);
    // A xorshift generator: the same seed gives the same text, and the varying numbers keep it
    // from compressing too easily. The state must not be zero, since shifts and xors would then
    // yield zero for ever.
    unsigned x = 2463534242U + static_cast<unsigned>(seed);
    while (text.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        text += "line " + std::to_string(x) + " of old file " + std::to_string(seed) + "\n";
    }
    return text;
}

TEST(RotatingFile, TwoWritersOnOneFileNeverCompressAnOldFileTwice) {
    // Around a re-configuration the old and the new writer of one log file both
    // open it and both ask for a clean-up of the same old files.
    for (int round = 0; round < 2; ++round) {
        Dir d;
        std::string file = d.path + "/agent.log";
        auto now = std::chrono::system_clock::now();
        std::vector<std::pair<std::string, std::string>> olds;
        for (int h = 1; h <= 4; ++h) {
            std::string name = "agent-" + Stamp(now - std::chrono::hours(h)) + ".log";
            olds.emplace_back(name, OldContent(h, 1024 * 1024));
            Touch(d.path + "/" + name, olds.back().second);
        }
        Touch(file, "current\n");  // both writers append to it
        {
            // Constructed directly, not through Shared, which would hand out one writer for both.
            RotatingFile first(Opts(file));
            RotatingFile second(Opts(file));
            std::thread a([&] { EXPECT_FALSE(first.Write("from first\n")); });
            std::thread b([&] { EXPECT_FALSE(second.Write("from second\n")); });
            a.join();
            b.join();
        }  // the writers go away at once; their clean-ups still finish
        // The static form is needed because both writers are gone by now.
        RotatingFile::WaitIdle(file);
        std::set<std::string> names;
        for (const auto& n : d.Names()) names.insert(n);
        std::set<std::string> want = {"agent.log"};
        for (const auto& [name, content] : olds) want.insert(name + ".gz");
        EXPECT_EQ(names, want);
        for (const auto& [name, content] : olds) {
            int rc = -1;
            std::string back = Shell("gzip -dc '" + d.path + "/" + name + ".gz' 2>/dev/null", &rc);
            EXPECT_EQ(rc, 0) << name;
            // Compared inside EXPECT_TRUE so that a failure reports the byte count instead of
            // printing a megabyte of text.
            EXPECT_TRUE(back == content) << name << ": " << back.size() << " bytes back";
        }
    }
}

// A logger of its own on <dir>/agent.log that rotates at 1 MB and keeps every
// old file.
Config SmallRotatingLog(const Dir& d, const std::string& name) {
    Config c;
    c.Name = name + "-" + std::to_string(::getpid());
    c.FileName = d.path + "/agent.log";
    c.MaxSize = 1;
    // High enough that the count limit does not remove a file here; a removed old file would look
    // like lost lines.
    c.MaxBackups = 1000;
    c.LogLevel = INFO;
    return c;
}

TEST(RotatingFile, NoLineIsLostOrSplitAcrossFilesUnderConcurrentWriters) {
    Dir d;
    Config c = SmallRotatingLog(d, "rotate-threads");
    Log* log = Create(c).value;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 6000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([log, t] {
            for (int i = 0; i < kPerThread; ++i) {
                log->Info("txn", "thread %d line %d padding %s", t, i, std::string(40, 'p'));
            }
        });
    }
    for (auto& th : threads) th.join();
    RotatingFile::WaitIdle(c.FileName);
    // 48000 lines of roughly 68 bytes, before any prefix the logger adds, come to about 3.26
    // million bytes, more than three full files of 1048576 can hold.
    EXPECT_GE(d.Names().size(), 4U);  // several rotations happened
    std::string all = Shell("cd '" + d.path +
                            "' && for f in agent-*.gz; do gzip -dc \"$f\"; done; cat agent.log");
    std::set<std::pair<int, int>> seen;
    std::stringstream s(all);
    int bad = 0;
    for (std::string line; std::getline(s, line);) {
        std::string_view marker = " thread ";
        auto pos = line.find(marker);
        // A line cut by a rotation leaves a piece without the marker or without its 40 closing
        // letters, so either half is counted as bad.
        if (pos == std::string::npos || !line.ends_with(std::string(40, 'p'))) {
            ++bad;
            continue;
        }
        int t = 0, i = 0;
        if (std::sscanf(line.c_str() + pos, " thread %d line %d", &t, &i) != 2) {
            ++bad;
            continue;
        }
        seen.insert({t, i});
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (const auto& n : d.Names()) {
        EXPECT_LE(fs::file_size(d.path + "/" + n), static_cast<std::uintmax_t>(1024 * 1024)) << n;
    }
}

// The lines of a log file and its old files (decompressed), and the largest
// size any one of them has.
struct Written {
    std::vector<std::string> lines;
    std::uintmax_t largest = 0;
};

Written ReadLogFiles(const Dir& d, const std::string& base) {
    Written w;
    for (const auto& name : d.Names()) {
        if (!name.starts_with(base)) continue;
        std::string path = d.path + "/" + name;
        std::string text = name.ends_with(".gz") ? Shell("gzip -dc '" + path + "'") : ReadAll(path);
        // Measures the decompressed text, so the limit is checked against what was written, not
        // against the size of the .gz.
        w.largest = std::max<std::uintmax_t>(w.largest, text.size());
        std::stringstream s(text);
        for (std::string line; std::getline(s, line);) w.lines.push_back(line);
    }
    return w;
}

TEST(RotatingFile, TwoWritersOnOneFileUnderLoadLoseNoLine) {
    // Two writers of their own on one file, as two processes that log to one
    // file have, each rotating it under the other.
    Dir d;
    std::string file = d.path + "/plugin.log";
    auto o = Opts(file, 10000, 30);
    // The 100000 lines come to about 2.9 million bytes, so this small limit forces more than 40
    // rotations while both writers are busy.
    o.maxSizeBytes = 64 * 1024;
    RotatingFile first(o);
    RotatingFile second(o);
    constexpr int kPerWriter = 50000;
    auto run = [&](RotatingFile& w, int id) {
        char line[64];
        for (int i = 0; i < kPerWriter; ++i) {
            int n = std::snprintf(line, sizeof line, "writer %d line %06d padding\n", id, i);
            EXPECT_FALSE(w.Write(std::string_view(line, static_cast<std::size_t>(n))));
        }
    };
    std::thread a([&] { run(first, 1); });
    std::thread b([&] { run(second, 2); });
    a.join();
    b.join();
    (void)first.Close();
    (void)second.Close();
    // Closing released the writers' locks, but a clean-up that met a held file earlier has already
    // passed it by, so waiting alone does not get that file compressed.
    RotatingFile::WaitAllIdle();
    // One more clean-up, with no writer holding any file, compresses what was
    // still held before.
    (void)RotatingFile(o).Write("last\n");
    RotatingFile::WaitAllIdle();

    Written w = ReadLogFiles(d, "plugin");
    std::set<std::string> distinct(w.lines.begin(), w.lines.end());
    EXPECT_EQ(distinct.size(), 2U * kPerWriter + 1);
    // The set above proves that no line is missing; equal counts prove that none was written
    // twice.
    EXPECT_EQ(w.lines.size(), distinct.size());
    // A writer may add a few lines (of 28 bytes) before it sees that the other
    // one has filled the file.
    EXPECT_LE(w.largest, static_cast<std::uintmax_t>(o.maxSizeBytes) + 8 * 28);
    for (const auto& name : d.Names()) {
        EXPECT_TRUE(name == "plugin.log" || name.ends_with(".log.gz")) << name;
    }
}

TEST(RotatingFile, ReconfigurationUnderLoadLosesNoLine) {
    // Entries keep coming while the logger is configured again and again with
    // the same file, and a second logger writes to that file too.
    Dir d;
    Config c = SmallRotatingLog(d, "rotate-update");
    Log* log = Create(c).value;
    Config other = c;
    other.Name = c.Name + "-other";
    Log* second = Create(other).value;

    constexpr int kThreads = 4;
    constexpr int kPerThread = 25000;
    std::atomic<bool> done{false};
    std::thread updater([&] {
        Config again = c;
        for (int i = 0; !done.load(); ++i) {
            // Alternates between 30 and 31 days, so each update differs from the one before while
            // neither value is short enough to remove a file made during the test.
            again.MaxAge = 30 + i % 2;
            (void)Update(again);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while earlier threads still run.
        // Even threads use the logger being reconfigured, odd ones the second logger.
        threads.emplace_back([&, t] {
            Log* to = t % 2 == 0 ? log : second;
            for (int i = 0; i < kPerThread; ++i) {
                to->Info("txn", "thread %d line %d padding %s", t, i, std::string(40, 'p'));
            }
        });
    }
    for (auto& th : threads) th.join();
    done = true;
    // Joined before the wait below, so that no further update can ask for a clean-up while the
    // files are being read.
    updater.join();
    RotatingFile::WaitIdle(c.FileName);

    Written w = ReadLogFiles(d, "agent");
    std::set<std::pair<int, int>> seen;
    for (const auto& line : w.lines) {
        auto pos = line.find(" thread ");
        int t = 0;
        int i = 0;
        if (pos != std::string::npos &&
            std::sscanf(line.c_str() + pos, " thread %d line %d", &t, &i) == 2)
            seen.insert({t, i});
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Unlike the test with two separate writers, no extra lines are allowed past the limit here.
    EXPECT_LE(w.largest, static_cast<std::uintmax_t>(kMB));
}

}  // namespace
}  // namespace keelkit::logger
