/*
 * Tests the logger from the outside: they log through real files, streams or captured writers and
 * compare the bytes that arrive. Most go through FileLogger, which makes a temporary folder,
 * creates a logger under a fresh name, and on destruction waits for the background clean-up before
 * it deletes the folder. Loggers live in a registry shared by the whole process, so names must
 * differ between tests; a counter and the process id see to that. The later tests cover the
 * registry, writers that are swapped or held across updates, the lenient JSON forms and the size
 * limit.
 */
#include "keelkit/runtime/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "keelkit/runtime/logger/rotate.h"
#include "keelkit/runtime/util/process.h"

namespace keelkit::logger {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the six X characters inside `tmpl` itself, so the returned string is the real
// folder name. The caller has to delete the folder.
std::string TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "logtest-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    return tmpl;
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to ask the file system.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// getline drops the line feed, and a feed at the very end adds no empty entry: "a\nb\n" gives two
// lines, while "a\n\nb" gives three with an empty one in the middle.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

int UniqueCounter() {
    static std::atomic<int> n{0};
    return ++n;
}

// A logger of its own name writing to a fresh file.
struct FileLogger {
    // Must stay declared before `file`, whose initializer reads it; members are initialized in the
    // order of declaration.
    std::string dir = TempDir();
    std::string file = dir + "/out.log";
    Log* log = nullptr;
    // The check is EXPECT and not ASSERT because the ASSERT macros return from the function, which
    // a constructor does not allow. `log` is a borrowed pointer that the fixture does not delete.
    explicit FileLogger(const LogLevel& level, std::string service = "svc") {
        Config c;
        // The counter separates loggers within this process, the process id those of test
        // processes running side by side.
        c.Name = "test-" + std::to_string(UniqueCounter()) + "-" + std::to_string(::getpid());
        c.FileName = file;
        c.LogLevel = level;
        c.ServiceName = std::move(service);
        auto r = Create(c);
        EXPECT_FALSE(r.err) << r.err.Text();
        log = r.value;
    }
    // The clean-up worker lists this folder and may create a compressed temporary in it, so
    // deleting before it is idle would race with it. The error_code overload keeps a failed
    // deletion from throwing out of the destructor. The logger itself stays registered afterwards.
    ~FileLogger() {
        RotatingFile::WaitAllIdle();  // the first opening asked for a clean-up
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::vector<std::string> Read() const { return Lines(ReadAll(file)); }
};

// Counts how often it was formatted.
struct Expensive {
    // Shared by all instances, so a test has to set it to zero before it counts.
    static inline std::atomic<int> formatted{0};
    void Format(std::string& out, const util::Verb&) const {
        ++formatted;
        out += "expensive";
    }
};

TEST(Logger, WritesOneTextLinePerEntryInTheFixedForm) {
    FileLogger f(TRACE);
    std::string host = util::Hostname("-");
    f.log->Trace("txn-1", "trace %d", 1);
    f.log->Debug("txn-2", "debug %s", "two");
    f.log->Info("txn-3", "info %v", std::vector<int>{3});
    f.log->Warn("txn-4", "warn");
    f.log->Error("txn-5", "ErrCode", "failed %q", "x");
    f.log->Fatal("txn-6", "ErrFatal", "fatal %d", 6);  // returns normally
    auto lines = f.Read();
    ASSERT_EQ(lines.size(), 6U);
    // The time has six digits after the point, that is microseconds.
    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";
    // The source column keeps just the last folder and the file name, not the whole path.
    const std::string src = R"(logger/logger_test\.cpp:\d+:)";
    // These are regular expressions, hence the escaped brackets. Level names are padded so that
    // the text after them starts at the same column: "TRACE" takes two blanks, "INFO" and "WARN"
    // three. ERROR and FATAL put their code before the message.
    const char* want[] = {
        "TRACE  trace 1",
        "DEBUG  debug two",
        "INFO   info \\[3\\]",
        "WARN   warn",
        "ERROR  ErrCode failed \"x\"",
        "FATAL  ErrFatal fatal 6",
    };
    // Line i must carry transaction i + 1, so the loop checks the order of the entries as well as
    // their form.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::regex re("^" + stamp + " " + host + " svc txn-" + std::to_string(i + 1) + " " + src +
                      " " + want[i] + "$");
        EXPECT_TRUE(std::regex_match(lines[i], re)) << lines[i];
    }
}

TEST(Logger, SourceColumnNamesTheCallingLine) {
    FileLogger f(INFO);
    // The logging call has to stay on the very next line; anything put between the two, even a
    // comment, shifts the expected number.
    int line = __LINE__ + 1;
    f.log->Info("t", "here");
    auto lines = f.Read();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find(" logger/logger_test.cpp:" + std::to_string(line) + ": INFO   here"),
              std::string::npos)
        << lines[0];
}

// The expected date comes from gmtime_r and is compared with the first ten characters of the line,
// YYYY/MM/DD. The time of day is not compared.
TEST(Logger, TimeIsUtc) {
    FileLogger f(INFO);
    std::time_t before = std::time(nullptr);
    f.log->Info("t", "now");
    std::tm tm{};
    gmtime_r(&before, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
    auto lines = f.Read();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].substr(0, 10), day);
}

TEST(Logger, LevelsFilterBeforeFormatting) {
    struct Case {
        LogLevel level;
        // The number of the six calls that pass the level. WARN lets WARN, ERROR and FATAL
        // through, which makes 3; the empty level lets through 4, the same as INFO.
        int written;  // of TRACE, DEBUG, INFO, WARN, ERROR, FATAL
    };
    const Case cases[] = {{OFF, 0},  {FATAL, 1}, {ERROR, 2}, {WARN, 3},
                          {INFO, 4}, {DEBUG, 5}, {TRACE, 6}, {LogLevel{}, 4}};
    for (const auto& c : cases) {
        FileLogger f(c.level);
        Expensive e;
        Expensive::formatted = 0;
        f.log->Trace("t", "%v", e);
        f.log->Debug("t", "%v", e);
        f.log->Info("t", "%v", e);
        f.log->Warn("t", "%v", e);
        f.log->Error("t", "Code", "%v", e);
        f.log->Fatal("t", "Code", "%v", e);
        EXPECT_EQ(static_cast<int>(f.Read().size()), c.written) << c.level.value;
        // Equal counts show that a filtered entry never has its arguments formatted and that a
        // written one is formatted exactly once.
        EXPECT_EQ(Expensive::formatted.load(), c.written) << c.level.value;
    }
}

TEST(Logger, EmptyLevelReadsAsInfo) {
    FileLogger f(LogLevel{});
    EXPECT_EQ(f.log->LogLevel(), INFO);
}

TEST(Logger, LineFeedsAndEmptyTransactionColumn) {
    FileLogger f(INFO);
    f.log->Info("t", "ends with feed\n");
    f.log->Info("t", "");
    f.log->InfoC(0, "from context");
    f.log->Info("t", "two\nlines");
    std::string text = ReadAll(f.file);
    auto lines = Lines(text);
    // One line each for the first three entries and two for the last, which is split by the feed
    // inside it.
    ASSERT_EQ(lines.size(), 5U) << text;
    EXPECT_TRUE(lines[0].ends_with("INFO   ends with feed"));
    // An empty message still gives a line, which ends with the padding of the level column.
    EXPECT_TRUE(lines[1].ends_with("INFO   ")) << "[" << lines[1] << "]";
    // InfoC with 0 leaves the transaction column empty but keeps its separators, which shows as
    // two blanks after the service.
    EXPECT_NE(lines[2].find(" svc  logger/logger_test.cpp:"), std::string::npos) << lines[2];
    // The rest of a message after an inner line feed gets no columns of its own.
    EXPECT_EQ(lines[4], "lines");
    // A message that already ends in a feed must not get a second one.
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

// A value whose formatting logs through the same logger.
struct Chatty {
    Log* log;
    // Runs while the outer entry is still being formatted, so it enters the logger a second time
    // on the same thread. A plain mutex held during formatting would hang here, and a text buffer
    // shared by both entries would be overwritten.
    void Format(std::string& out, const util::Verb&) const {
        log->Error("inner-txn", "InnerCode", "inner %s %d", std::string(300, 'i'), 7);
        out += "chatty";
    }
};

// Throws while it is formatted.
struct Throwing {
    void Format(std::string&, const util::Verb&) const { throw std::runtime_error("no"); }
};

TEST(Logger, ArgumentsThatLogOrThrowDoNotSpoilOtherLines) {
    FileLogger f(INFO);
    f.log->Error("outer-txn", "OuterCode", "outer %v and %s", Chatty{f.log}, std::string(200, 'o'));
    f.log->Info("t", "lost %v", Throwing{});
    f.log->Info("t", "after");
    auto lines = f.Read();
    // The inner entry, the outer one and "after". The entry whose argument throws leaves no line,
    // and the exception does not reach the caller.
    ASSERT_EQ(lines.size(), 3U);
    // The inner line comes first because the outer entry is written only after its arguments have
    // been formatted.
    EXPECT_TRUE(lines[0].ends_with("ERROR  InnerCode inner " + std::string(300, 'i') + " 7"))
        << lines[0];
    EXPECT_NE(lines[1].find(" svc outer-txn "), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("ERROR  OuterCode outer chatty and " + std::string(200, 'o')))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with("INFO   after")) << lines[2];
}

TEST(Logger, HelperCanNameItsCallersLine) {
    FileLogger f(INFO);
    // A default argument is evaluated where the function is called, so `where` holds the line of
    // the helper's caller. Fmt hands it on together with the format text.
    auto helper = [&](std::string_view what,
                      std::source_location where = std::source_location::current()) {
        f.log->InfoWithLevel("t", 1, Fmt("did %s", where), what);
    };
    // The helper call has to stay directly below, as the expected number is counted from here.
    int line = __LINE__ + 1;
    helper("it");
    auto lines = f.Read();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("logger_test.cpp:" + std::to_string(line) + ": INFO   did it"),
              std::string::npos)
        << lines[0];
}

TEST(Registry, CreateTwiceGivesTheRegisteredLoggerAndAnError) {
    FileLogger f(INFO);
    Config again = f.log->GetConfig();
    again.FileName = f.dir + "/other.log";
    again.LogLevel = TRACE;
    auto r = Create(again);
    EXPECT_EQ(r.value, f.log);
    ASSERT_TRUE(r.err);
    // The text names the file that was asked for, not the one the registered logger writes to.
    EXPECT_EQ(r.err.Text(), "LoggerAlreadyInitialized for name :: " + again.Name +
                                " and File :: " + f.dir + "/other.log");
    // The second configuration is ignored as a whole: it asked for TRACE, yet the level stays
    // INFO.
    EXPECT_EQ(f.log->LogLevel(), INFO);
}

TEST(Registry, UpdateChangesTheLoggerOthersHold) {
    FileLogger f(INFO);
    Log& held = GetViaName(f.log->GetConfig().Name);
    Config c = f.log->GetConfig();
    c.LogLevel = DEBUG;
    auto r = Update(c);
    EXPECT_FALSE(r.err);
    // An update alters the registered object in place, so pointers and references taken earlier
    // remain valid and see the new level at once.
    EXPECT_EQ(r.value, &held);
    held.Debug("t", "now visible");
    EXPECT_EQ(f.Read().size(), 1U);
}

TEST(Registry, UpdateOfAnUnknownNameCreatesIt) {
    std::string dir = TempDir();
    Config c;
    c.Name = "updated-" + std::to_string(::getpid());
    c.FileName = dir + "/u.log";
    auto r = Update(c);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(&GetViaName(c.Name), r.value);
    // Opening the file queued a clean-up of this folder, which has to finish before the folder
    // goes.
    RotatingFile::WaitAllIdle();
    fs::remove_all(dir);
}

// A log file whose folder is a plain file cannot be opened: the creation or
// update says so, and no line is lost without a trace.
TEST(Registry, LogFileThatCannotBeOpenedIsAnError) {
    FileLogger f(INFO);
    const std::string blocker = f.dir + "/notafolder";
    // The temporary stream is destroyed at the end of the statement, so the file exists and is
    // closed before it is used as a path.
    std::ofstream(blocker) << "a file where a folder should be";

    // Update: the error, and the logger goes on writing where it did.
    Config bad = f.log->GetConfig();
    // Looking up a path below a plain file fails with ENOTDIR rather than ENOENT, so the file is
    // not taken for one that merely has to be created.
    bad.FileName = blocker + "/out.log";
    auto updated = Update(bad);
    ASSERT_TRUE(updated.err);
    EXPECT_NE(updated.err.Text().find(bad.FileName), std::string::npos) << updated.err.Text();
    EXPECT_EQ(updated.value, f.log);
    f.log->Info("t", "still in the old file");
    EXPECT_EQ(f.Read().size(), 1U);
    // A failed update must not leave the rejected name in the configuration.
    EXPECT_EQ(f.log->GetConfig().FileName, f.file);

    // Create: the error, and the new logger writes to standard error.
    Config fresh;
    fresh.Name = "unopenable-" + std::to_string(UniqueCounter()) + "-" + std::to_string(::getpid());
    fresh.FileName = blocker + "/fresh.log";
    auto created = Create(fresh);
    ASSERT_TRUE(created.err);
    // Create hands back a usable, registered logger even together with an error, so callers can go
    // on logging.
    ASSERT_NE(created.value, nullptr);
    EXPECT_EQ(&GetViaName(fresh.Name), created.value);
    EXPECT_EQ(created.value->GetConfig().Destination, Destination::STDERR);
    EXPECT_FALSE(fs::exists(fresh.FileName));
}

TEST(Registry, ZeroConfigGivesTheProcessLoggerWithDefaults) {
    // The error is left unchecked because it depends on which tests ran before; the value is the
    // registered logger either way.
    auto r = Create(Config{});
    // Another test in this process may have made it already.
    Config c = r.value->GetConfig();
    EXPECT_EQ(c.Name, util::ProcessName());
    EXPECT_EQ(c.LogFormat, "Text");
    EXPECT_EQ(c.ServiceName, util::ProcessName());
    EXPECT_EQ(c.Filler, "-");
    EXPECT_EQ(c.MaxSize, 20);
    EXPECT_EQ(c.MaxBackups, 5);
    EXPECT_EQ(c.MaxAge, 30);
    EXPECT_EQ(c.Destination, Destination::FILE);
    EXPECT_EQ(c.FileName, util::InvocationPath() + "/" + util::ProcessName() + ".log");
    EXPECT_EQ(r.value->LogLevel(), INFO);
    EXPECT_EQ(&Get(), r.value);
    // An empty name means the process logger, the same one that Get returns.
    EXPECT_EQ(&GetViaName(""), r.value);
}

TEST(Registry, NamedLoggerFileNameLosesBlanks) {
    Config c;
    c.Name = "downloader service " + std::to_string(::getpid());
    c.Destination = Destination::DISCARD;  // the default name is still worked out
    auto r = Create(c);
    ASSERT_FALSE(r.err);
    Config got = r.value->GetConfig();
    EXPECT_EQ(got.Destination, Destination::DISCARD);
    // The file name is made when the file destination is set up.
    got.Destination = Destination{7, "\"SEVEN\""};
    (void)Update(got);
    Config after = r.value->GetConfig();
    // A destination that is none of the known ones, here 7, ends up as FILE.
    EXPECT_EQ(after.Destination, Destination::FILE);
    // For process id 42 the name "downloader service 42" becomes the suffix
    // "-downloaderservice42", set between the process name and ".log".
    EXPECT_EQ(after.FileName, util::InvocationPath() + "/" + util::ProcessName() +
                                  "-downloaderservice" + std::to_string(::getpid()) + ".log");
}

TEST(Registry, DiscardLoggerExistsFromStart) {
    Log& d = GetViaName("Discard-Logger");
    EXPECT_EQ(d.GetConfig().Destination, Destination::DISCARD);
    d.Info("t", "dropped");
}

// Runs `f` with standard error sent to a file and returns what was written.
template <class F>
std::string CaptureStderr(F f) {
    std::string dir = TempDir();
    std::string path = dir + "/stderr";
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Redirecting the descriptor, not a stream object, catches whatever way standard error is
    // written. The copy is what puts the original back afterwards.
    int saved = ::dup(2);
    ::dup2(file, 2);
    f();
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    std::string text = ReadAll(path);
    fs::remove_all(dir);
    return text;
}

TEST(Registry, UnknownNameIsReportedOnceAndTheProcessGoesOn) {
    std::string name = "no-such-logger-" + std::to_string(UniqueCounter());
    Log* first = nullptr;
    Log* second = nullptr;
    std::string err = CaptureStderr([&] {
        first = &GetViaName(name);
        second = &GetViaName(name);
        first->Error("t", "Code", "goes nowhere");
    });
    // Two lookups and one logged entry leave exactly this one line: the second lookup is silent
    // and the entry itself is dropped.
    EXPECT_EQ(err, "logger with Name: " + name + " does not exist\n");
    EXPECT_EQ(first, &GetViaName("Discard-Logger"));
    EXPECT_EQ(second, first);
    // Once created, the name gives its own logger.
    Config c;
    c.Name = name;
    c.Destination = Destination::DISCARD;
    auto made = Create(c);
    ASSERT_FALSE(made.err);
    // The earlier fallback to the discard logger must not stick to the name.
    EXPECT_EQ(&GetViaName(name), made.value);
}

TEST(Registry, UpdateWhileOtherTasksLog) {
    FileLogger f(INFO);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&] {
            while (!stop.load()) f.log->Info("t", "busy %d", 1);
        });
    }
    Config c = f.log->GetConfig();
    for (int i = 0; i < 50; ++i) {
        // The last round is i = 49, which is odd, so the level must end as WARN. Under WARN the
        // threads' INFO entries are filtered, under DEBUG they are written, while the file changes
        // every round.
        c.LogLevel = (i % 2 == 0) ? DEBUG : WARN;
        c.FileName = f.dir + "/out" + std::to_string(i % 3) + ".log";
        (void)Update(c);
    }
    stop = true;
    // The threads use `f` and append to the files, so they must have ended before the files are
    // read and the fixture is destroyed.
    for (auto& t : loggers) t.join();
    EXPECT_EQ(f.log->LogLevel(), WARN);
    // Every line that reached a file is whole.
    for (int i = 0; i < 3; ++i) {
        for (const auto& line : Lines(ReadAll(f.dir + "/out" + std::to_string(i) + ".log"))) {
            EXPECT_TRUE(line.ends_with("INFO   busy 1")) << line;
        }
    }
}

TEST(Writers, SetWriterAndGetWriter) {
    struct Capture : Writer {
        std::mutex m;
        std::string text;
        bool closed = false;
        keelkit::Error Write(std::string_view d) override {
            std::lock_guard<std::mutex> l(m);
            text.append(d);
            return {};
        }
        keelkit::Error Close() override {
            closed = true;
            return {};
        }
    };
    FileLogger f(INFO);
    (void)f.log->GetWriter()->Write("raw plugin bytes\n");
    // Bytes given to the writer directly reach the file unchanged, without columns or an added
    // line feed.
    EXPECT_EQ(ReadAll(f.file), "raw plugin bytes\n");
    auto cap = std::make_shared<Capture>();
    f.log->SetWriter(cap);
    f.log->Info("t", "to capture");
    EXPECT_NE(cap->text.find("INFO   to capture\n"), std::string::npos);
    Config c = f.log->GetConfig();
    (void)Update(c);  // closes the installed writer, never the given stream
    // The test keeps its own reference to the stream, so it can still look at the flag after the
    // update has replaced the writer.
    EXPECT_FALSE(cap->closed);
}

TEST(Writers, GetWriterFollowsTheLoggerAcrossUpdates) {
    FileLogger f(INFO);
    auto held = f.log->GetWriter();  // taken once, as a plugin log copy does
    // An Error converts to true when it holds one, so ASSERT_FALSE asserts success.
    ASSERT_FALSE(held->Write("first\n"));
    Config c = f.log->GetConfig();
    c.FileName = f.dir + "/moved.log";
    ASSERT_FALSE(Update(c).err);
    // The handle finds the logger's current file at the time of the write, so this goes to
    // moved.log although the handle was taken before the update.
    ASSERT_FALSE(held->Write("second\n"));
    EXPECT_FALSE(held->Close());  // closing the handle leaves the logger's file open
    f.log->Info("t", "third");
    EXPECT_EQ(ReadAll(f.file), "first\n");
    auto moved = Lines(ReadAll(c.FileName));
    ASSERT_EQ(moved.size(), 2U);
    EXPECT_EQ(moved[0], "second");
    EXPECT_TRUE(moved[1].ends_with("INFO   third")) << moved[1];
}

// EXPECT_EXIT runs the block in a child process, so the signal disposition and the replaced
// descriptor 2 do not leak into other tests. Code 0 is reached only if both writes return; death
// by SIGPIPE is not an exit with a code, and 2 means the pipe could not be made.
TEST(Writers, StandardStreamWithoutReaderLosesTheLineNotTheProcess) {
    // Standard error is a pipe whose reader is gone; the default SIGPIPE
    // disposition would end the process at the first line.
    EXPECT_EXIT(
        {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &dfl, nullptr);
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(2);
            ::close(fds[0]);
            ::dup2(fds[1], 2);
            Config c;
            c.Name = "stderr-" + std::to_string(UniqueCounter());
            c.Destination = Destination::STDERR;
            Log* log = Create(c).value;
            log->Info("t", "nobody reads this");
            (void)log->GetWriter()->Write("nor this\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Json, LevelsAndDestinationsReadLeniently) {
    struct Case {
        std::string json;
        LogLevel want;
    };
    // Letter case and blanks around the quoted word do not matter, but blanks inside the quotes
    // do: " DEBUG " is an unknown name. Unknown names, numbers and null read as INFO.
    const Case cases[] = {
        {R"("DEBUG")", DEBUG},  {R"(  "debug"  )", DEBUG},
        {R"(" DEBUG ")", INFO}, {R"("trace")", TRACE},
        {R"(3)", INFO},         {R"(null)", INFO},
        {R"("OFF")", OFF},      {R"("Warn")", WARN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseLogLevel(c.json), c.want) << c.json;
        EXPECT_EQ(nlohmann::json::parse(c.json).get<LogLevel>(), c.want) << c.json;
    }
    EXPECT_EQ(ParseDestination(R"("stderr")"), Destination::STDERR);
    // MEMORY gets the same fallback as an unknown name.
    EXPECT_EQ(ParseDestination(R"("MEMORY")"), Destination::FILE);
    EXPECT_EQ(ParseDestination(R"("nowhere")"), Destination::FILE);
    EXPECT_EQ(nlohmann::json(WARN).dump(), R"("WARN")");
    std::string out;
    EXPECT_FALSE(WARN.MarshalJSON(out));
    EXPECT_EQ(out, R"("WARN")");
    // Reading is lenient but writing is not: an empty level or destination has no name to write
    // and gives an error, which appears as an exception when it goes through nlohmann::json.
    EXPECT_TRUE(LogLevel{}.MarshalJSON(out));
    EXPECT_TRUE(Destination{}.MarshalJSON(out));
    LogLevel read;
    EXPECT_FALSE(read.UnmarshalJSON(nlohmann::ordered_json("trace")));
    EXPECT_EQ(read, TRACE);
    Destination dest;
    EXPECT_FALSE(dest.UnmarshalJSON(nlohmann::ordered_json("DISCARD")));
    EXPECT_EQ(dest, Destination::DISCARD);
    EXPECT_THROW((void)nlohmann::json(LogLevel{}).dump(), nlohmann::json::exception);

    // "logLevel" and "destination" start with small letters and still fill LogLevel and
    // Destination.
    auto c = nlohmann::json::parse(
                 R"({"Name":"x","MaxSize":3,"logLevel":"error","destination":"STDERR"})")
                 .get<Config>();
    EXPECT_EQ(c.Name, "x");
    EXPECT_EQ(c.MaxSize, 3);
    EXPECT_EQ(c.LogLevel, ERROR);
    EXPECT_EQ(c.Destination, Destination::STDERR);
}

TEST(Logger, OversizedEntryIsDroppedAndFileUntouched) {
    std::string dir = TempDir();
    Config c;
    c.Name = "big-" + std::to_string(::getpid());
    c.FileName = dir + "/big.log";
    c.MaxSize = 1;
    Log* log = Create(c).value;
    log->Info("t", "small");
    std::string before = ReadAll(c.FileName);
    // The message alone is 1048576 bytes, exactly the limit for a MaxSize of 1; the columns and
    // the line feed push the entry over it. RotatingFile::Write refuses such an entry before it
    // looks at rotation, so the file is neither moved away nor appended to.
    log->Info("t", "%s", std::string(1048576, 'x'));
    EXPECT_EQ(ReadAll(c.FileName), before);
    RotatingFile::WaitAllIdle();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace keelkit::logger
