/*
 * Pins down the text of coded errors under the format verbs, and how code addresses become
 * function, file and line. Many tests build an error with New, which records the call stack, and
 * check what Sprintf makes of it; where the text must match to the last byte, a hand-made stack of
 * marker function addresses replaces the captured one. Others cover unresolvable addresses, memory
 * use, concurrent formatting and system errors seen through wrapping.
 */
#include "keelkit/exception/exception.h"

#include <backtrace.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

namespace keelkit::exception {
namespace {

using util::Sprintf;

// Counts the frames ("\t\t<function>\n\t<file>:<line>\n") in a detailed form.
int CountFrames(const std::string& text) {
    // Both lines of a frame must match, and the first needs two tabs, so the single-tab data-map
    // line is not counted.
    static const std::regex frame("\t\t[^\n]+\n\t[^\n]+:[0-9]+\n");
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), frame),
                                          std::sregex_iterator()));
}

__attribute__((noinline)) Error MakeInner() {
    Error e = New("InnerCode", nullptr);
    asm volatile("" ::: "memory");  // keep this frame (no tail call)
    return e;
}

__attribute__((noinline)) int MarkerOne(int x) {
    asm volatile("" ::: "memory");
    return x + 1;
}
__attribute__((noinline)) int MarkerTwo(int x) {
    asm volatile("" ::: "memory");
    return x + 2;
}

// The Itanium ABI puts a template function's return type into its symbol, unlike an ordinary
// function's, so this one shows whether the std::vector<int> in front is dropped from the name.
template <class T>
__attribute__((noinline)) std::vector<T> MarkerTemplate(int n) {
    asm volatile("" ::: "memory");
    return std::vector<T>(static_cast<std::size_t>(n));
}

TEST(Exception, FrameNamesCarryEveryNamespaceAndNoReturnType) {
    auto name = [](auto* fn) {
        // A stack holds return addresses, and the libbacktrace loop further down looks each one up
        // at pc - 1. With entry + 1, that step lands on the function's first byte instead of
        // before it.
        return ResolveFrame(reinterpret_cast<std::uintptr_t>(fn) + 1).function;
    };
    EXPECT_EQ(name(&MarkerTemplate<int>),
              "keelkit::exception::(anonymous namespace)::MarkerTemplate<int>");
    Error (*makeCoded)(std::string, Error) = &New;
    EXPECT_EQ(name(makeCoded), "keelkit::exception::New");
    EXPECT_EQ(name(&Stack::Capture), "keelkit::exception::Stack::Capture");
}

// The file name a frame of this file carries: the path the compiler was given
// (GCC), or that path joined to the build folder when it was relative (clang:
// "<build>/../keelkit/...").
bool NamesThisFile(const std::string& file) {
    const std::string self = __FILE__;
    if (file == self) return true;
    return self.front() != '/' && file.starts_with("/") && file.ends_with("/" + self);
}

// A stack whose frames lie inside the two marker functions.
Stack MarkerStack() {
    return Stack({reinterpret_cast<std::uintptr_t>(&MarkerOne) + 1,
                  reinterpret_cast<std::uintptr_t>(&MarkerTwo) + 1});
}

// Takes the expected frame from ResolveFrame itself, so the exact comparisons check layout and
// need no fixed line numbers. Any name other than MarkerOne gives MarkerTwo.
std::string FrameText(const char* function) {
    Frame f =
        ResolveFrame(reinterpret_cast<std::uintptr_t>(
                         std::string_view(function) == "MarkerOne" ? &MarkerOne : &MarkerTwo) +
                     1);
    return "\t\t" + f.function + "\n\t" + f.file + ":" + std::to_string(f.line) + "\n";
}

TEST(Exception, ExactTextForms) {
    // The frames name the function with its namespaces and the full path of this file.
    Frame one = ResolveFrame(reinterpret_cast<std::uintptr_t>(&MarkerOne) + 1);
    EXPECT_EQ(one.function, "keelkit::exception::(anonymous namespace)::MarkerOne");
    EXPECT_PRED1(NamesThisFile, one.file);
    EXPECT_GT(one.line, 0);

    Error inner(std::make_shared<Exception>("InnerCode", New("root cause"), MarkerStack()));
    Error outer(
        std::make_shared<Exception>("OuterCode", inner, MarkerStack(), DataMap{{"k", "v"}}));
    const std::string f1 = FrameText("MarkerOne");
    const std::string f2 = FrameText("MarkerTwo");
    EXPECT_EQ(Sprintf("%s", outer), "OuterCode\n");
    // The two line feeds at the end come from two levels: the inner exception puts one after its
    // cause, root cause, and the outer exception puts another after the whole inner text. The
    // one-argument New adds no frame of its own.
    EXPECT_EQ(Sprintf("%v", outer),
              "OuterCode\n\tdata-map[k:v]\n" + f1 + "InnerCode\n" + f1 + "root cause\n\n");
    EXPECT_EQ(Sprintf("%+v", outer), "OuterCode\n\tdata-map[k:v]\n" + f1 + f2 + "InnerCode\n" + f1 +
                                         f2 + "root cause\n\n");
    EXPECT_EQ(Sprintf("[%q|%d|%x|%t]", outer, outer, outer, outer), "[|||]");
    EXPECT_EQ(outer.Text(), "OuterCode");
}

TEST(Exception, TextIsTheCodeAlone) {
    Error e = New("JSONFileNotFound", nullptr);
    EXPECT_EQ(e.Text(), "JSONFileNotFound");
    const auto* ex = e.As<Exception>();
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(ex->GetErrorCode(), "JSONFileNotFound");
    EXPECT_EQ(ex->Error(), "JSONFileNotFound");
    EXPECT_TRUE(ex->GetData().empty());
    EXPECT_FALSE(ex->GetInnerError());
    EXPECT_LE(ex->Callers().Pcs().size(), Stack::kMaxFrames);
}

TEST(Exception, PercentSPutsALineFeedAfterTheCode) {
    Error e = New("DBConnectionFailed", New("disk I/O error"));
    EXPECT_EQ(Sprintf("%s", e), "DBConnectionFailed\n");
    EXPECT_EQ(Sprintf("failed: %s", e), "failed: DBConnectionFailed\n");
}

TEST(Exception, OtherVerbsPrintNothingAndPercentWPrintsTheCode) {
    Error e = New("Code", nullptr);
    EXPECT_EQ(Sprintf("[%q][%d][%x]", e, e, e), "[][][]");
    // %w takes the code without the line feed that %s adds, and keeps e in the chain, where Is
    // then finds it.
    Error wrapped = Errorf("outer: %w", e);
    EXPECT_EQ(wrapped.Text(), "outer: Code");
    EXPECT_TRUE(wrapped.Is(e));
}

TEST(Exception, PercentVHasTheCodeTheFirstFrameAndTheInnerError) {
    Error e = New("OuterCode", New("plain inner"));
    std::string text = Sprintf("%v", e);
    // code, one frame naming this test and this file, then the inner text and a line feed
    std::regex form(
        "OuterCode\n\t\t[^\n]*TestBody\n\t[^\n]*exception_test\\.cpp:[0-9]+\nplain inner\n");
    // regex_match must consume the whole text, so a second frame or an extra line feed would fail
    // here. TestBody is the method into which GoogleTest puts the test's code.
    EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST(Exception, PercentPlusVHasEveryFrameAndTheInnerErrorsFrames) {
    Error inner = MakeInner();
    Error outer = New("OuterCode", inner);
    std::string detailed = Sprintf("%+v", outer);
    std::string plain = Sprintf("%v", outer);
    ASSERT_EQ(detailed.rfind("OuterCode\n\t\t", 0), 0u) << detailed;
    std::size_t innerAt = detailed.find("InnerCode\n");
    ASSERT_NE(innerAt, std::string::npos) << detailed;
    // the inner error's frames begin with the function that made it
    EXPECT_NE(detailed.find("MakeInner", innerAt), std::string::npos) << detailed;
    EXPECT_GT(CountFrames(detailed.substr(0, innerAt)), 1);
    EXPECT_EQ(CountFrames(plain), 2);  // one frame each
    EXPECT_EQ(detailed.back(), '\n');
    EXPECT_GT(CountFrames(detailed), CountFrames(plain));
}

TEST(Exception, DataMapIsPrintedAfterTheCode) {
    Error e = NewWithData("Code", nullptr, DataMap{{"b", "2"}, {"a", "1"}});
    std::string text = Sprintf("%v", e);
    EXPECT_EQ(text.rfind("Code\n\tdata-map[a:1 b:2]\n\t\t", 0), 0u) << text;
}

TEST(Exception, ErrorWithoutStackPrintsNoFrame) {
    Error e(std::make_shared<Exception>("Bare", Error(), Stack()));
    EXPECT_EQ(Sprintf("%v", e), "Bare\n");
    EXPECT_EQ(Sprintf("%+v", e), "Bare\n");
}

TEST(Exception, UnknownFrameReadsUnknownWithLineZero) {
    Frame f = ResolveFrame(0);
    EXPECT_EQ(f.function, "unknown");
    EXPECT_EQ(f.file, "unknown");
    EXPECT_EQ(f.line, 0);
}

TEST(Exception, AddressesWithoutDebugInformationReadUnknownBesideResolvedOnes) {
    std::uintptr_t marker = reinterpret_cast<std::uintptr_t>(&MarkerOne) + 1;
    // 0x1000 lies in no module of the process.
    std::vector<Frame> frames = ResolveFrames({0x1000, marker, 0});
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(frames[i].function, "unknown");
        EXPECT_EQ(frames[i].file, "unknown");
        EXPECT_EQ(frames[i].line, 0);
    }
    EXPECT_EQ(frames[1].function, "keelkit::exception::(anonymous namespace)::MarkerOne");
    EXPECT_PRED1(NamesThisFile, frames[1].file);
}

// Resident memory of this process in bytes.
long ResidentBytes() {
    // The first two fields of statm are total and resident size in pages, hence the
    // multiplication. If the file cannot be read, the result is 0.
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Returning 0 lets libbacktrace go on; the results are dropped because only the memory spent on
// the lookup matters.
int OnFrameIgnored(void*, std::uintptr_t, const char*, int, const char*) { return 0; }

TEST(Exception, FormattingFramesLeavesResidentMemoryAsItWas) {
    Error e = New("ConfigFileMissing", MakeInner());
    const auto* ex = e.As<Exception>();
    ASSERT_NE(ex, nullptr);

    long before = ResidentBytes();
    std::string text = Sprintf("%+v", e);
    long after = ResidentBytes();
    EXPECT_NE(text.find(__FILE__), std::string::npos) << text;

    // Baseline from the same process: what the same frames cost when the
    // debug information is loaded here and kept, as a process-wide
    // libbacktrace state does.
    backtrace_state* state = backtrace_create_state(nullptr, 0, nullptr, nullptr);
    ASSERT_NE(state, nullptr);
    for (std::uintptr_t pc : ex->Callers().Pcs())
        backtrace_pcinfo(state, pc - 1, &OnFrameIgnored, nullptr, nullptr);
    long loaded = ResidentBytes();
    long keptInProcess = loaded - after;
    if (keptInProcess < (1L << 20)) GTEST_SKIP() << "this build carries no debug information";
    std::printf("resident: before %ld, after formatting %ld, after loading in process %ld\n",
                before, after, loaded);
    // Formatting may keep less than a tenth of the baseline: with 40 MiB loaded, growth must stay
    // under 4 MiB.
    EXPECT_LT(after - before, keptInProcess / 10)
        << "before " << before << ", after formatting " << after << ", after loading in process "
        << loaded;
}

TEST(Exception, FormattingFromManyThreadsAtOnce) {
    Error e = New("Shared", New("inner"));
    std::string expected = Sprintf("%+v", e);
    std::vector<std::thread> threads;
    // Sized before any thread starts, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = Sprintf("%+v", e); });
    }
    // All writes must be finished before the comparison reads the strings.
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, expected);
}

TEST(SystemError, TextAndErrno) {
    Error e = NewSystemError("open", "/no/such", ENOENT);
    EXPECT_EQ(e.Text(), "open /no/such: No such file or directory");
    ASSERT_NE(e.As<SystemError>(), nullptr);
    EXPECT_EQ(e.As<SystemError>()->Errno(), ENOENT);
    Error coded = New("JSONFileNotFound", e);
    // As looks through the coded exception to the system error inside it, and ErrorCode below
    // looks through the Errorf wrapper to the code.
    EXPECT_EQ(coded.As<SystemError>()->Path(), "/no/such");
    EXPECT_EQ(ErrorCode(Errorf("wrapped: %w", coded)), "JSONFileNotFound");
}

}  // namespace
}  // namespace keelkit::exception
