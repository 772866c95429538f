/*
 * Exercises the version record and the start-up helpers: rendering a Version as JSON and reading
 * it back, building metadata from the VersionInfo, BuildCommitSHA and CompiledOn globals, and
 * passing command-line words through Create and Main to a program callback. The metadata scenarios
 * set the globals first and then call GetMetadata or CreateVersion, because the first such call
 * fixes the result for the rest of the process. InChild gives each scenario a fresh process, so
 * they do not depend on the order in which tests run.
 */
#include "keelkit/app/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace keelkit::app {
namespace {

// Key case is mixed (fixedfileinfo, major beside Major) and one member is unknown; the metadata
// test still expects a decode without error, so matching ignores case and skips unknown members.
constexpr const char* kInfo = R"({
  "fixedfileinfo": {
    "FileVersion": {"major": 1, "minor": 0, "patch": 3707, "build": 0},
    "ProductVersion": {"Major": 1, "Minor": 0, "Patch": 3707, "Build": 0},
    "FileType": "01",
    "Unknown": true
  },
  "StringFileInfo": {
    "FileDescription": "hostwarden",
    "LegalCopyright": "(c) maker",
    "OriginalFilename": "hostwarden",
    "ProductVersion": "1.0.3707",
    "ProductName": "Velmora"
  }
})";

// Metadata is made once per process, so each scenario runs in a child process
// and reports through its exit status.
template <class F>
void InChild(F scenario) {
    // Failures recorded inside the child do not reach the parent, so HasFailure is turned into
    // exit status 1 and the parent checks for 0. An ASSERT leaves just the scenario, after which
    // the exit call still runs. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT((scenario(), std::exit(::testing::Test::HasFailure() ? 1 : 0)),
                ::testing::ExitedWithCode(0), "");
}

TEST(SymanticVersion, StringHasFourParts) {
    EXPECT_EQ((SymanticVersion{1, 0, 3707, 0}.String()), "1.0.3707.0");
    EXPECT_EQ((SymanticVersion{}.String()), "0.0.0.0");
}

TEST(VersionJSON, KeysInRecordOrderAndTimesInRfc3339) {
    Version v;
    v.Name = "hostwarden";
    v.FileVersion = "1.0.3707.0";
    v.ProductVersion = "1.0.3707";
    v.BuildSHA = "0123456789abcdef0123456789abcdef01234567";
    v.CompiledOn = utils::Time::Date(2024, 3, 22, 18, 51, 35, 0, 0);
    // The last two arguments are nanoseconds and the zone offset in seconds: 120000000 prints as
    // .12 with trailing zeros dropped, and 3600 as +01:00; the offset 0 above prints as Z.
    v.RunningSince = utils::Time::Date(2024, 3, 23, 9, 5, 7, 120000000, 3600);
    auto [text, err] = VersionJSON(v);
    ASSERT_FALSE(err);
    EXPECT_EQ(
        text,
        R"({"name":"hostwarden","file_version":"1.0.3707.0","product_version":"1.0.3707",)"
        R"("lastModifiedOn":"0001-01-01T00:00:00Z",)"
        R"("build_sha":"0123456789abcdef0123456789abcdef01234567",)"
        R"("compiled_on":"2024-03-22T18:51:35Z","running_since":"2024-03-23T09:05:07.12+01:00"})");

    auto back = ParseVersion(text);
    ASSERT_FALSE(back.err) << back.err.Text();
    EXPECT_EQ(back.value.Name, v.Name);
    EXPECT_EQ(back.value.FileVersion, v.FileVersion);
    EXPECT_TRUE(back.value.LastModifiedOn.IsZero());
    EXPECT_TRUE(back.value.RunningSince.Equal(v.RunningSince));
}

TEST(VersionJSON, EscapesTexts) {
    Version v;
    v.Name = "a\"b<c>&\n";
    auto [text, err] = VersionJSON(v);
    ASSERT_FALSE(err);
    EXPECT_TRUE(text.starts_with(R"({"name":"a\"b\u003cc\u003e\u0026\n","file_version")")) << text;

    // Line and paragraph separators are escaped; bytes that are not UTF-8
    // become U+FFFD, so the record stays readable.
    v.Name = "x\xe2\x80\xa8y\xffz\xc3\xa9";
    auto [odd, oddErr] = VersionJSON(v);
    ASSERT_FALSE(oddErr);
    // The bytes e2 80 a8 are U+2028 and are written as an escape, the lone ff byte turns into
    // U+FFFD, and the valid pair c3 a9 passes through unescaped.
    EXPECT_TRUE(odd.starts_with("{\"name\":\"x\\u2028y\\ufffdz\xc3\xa9\",")) << odd;
    auto back = ParseVersion(odd);
    ASSERT_FALSE(back.err) << back.err.Text();
    // The replacement is one-way: reading back gives U+FFFD (ef bf bd) where the ff byte stood,
    // whereas U+2028 is restored.
    EXPECT_EQ(back.value.Name, "x\xe2\x80\xa8y\xef\xbf\xbdz\xc3\xa9");
}

TEST(ParseVersion, RejectsWhatIsNotARecord) {
    EXPECT_TRUE(ParseVersion("not json").err);
    EXPECT_TRUE(ParseVersion("[1]").err);
    EXPECT_TRUE(ParseVersion(R"({"running_since":"yesterday"})").err);
}

TEST(Metadata, DecodesVersionInfoAndMakesTheRecordOnce) {
    InChild([] {
        VersionInfo = kInfo;
        BuildCommitSHA = "0123456789abcdef0123456789abcdef01234567";
        CompiledOn = "Fri, 22 Mar 2024 18:51:35 +0000";
        auto [md, err] = GetMetadata();
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(md.FixedFileInfo.FileVersion, (SymanticVersion{1, 0, 3707, 0}));
        EXPECT_EQ(md.FixedFileInfo.FileType, "01");
        EXPECT_EQ(md.StringFileInfo.Copyright, "(c) maker");
        EXPECT_EQ(md.StringFileInfo.ProductName, "Velmora");
        EXPECT_EQ(md.CompiledOn.FormatRFC3339Nano(), "2024-03-22T18:51:35Z");
        VersionInfo = "{}";  // later changes do not matter: made once
        auto again = GetMetadata();
        // RunningSince would differ if the record were built again, so equality shows that the
        // stored one was returned.
        EXPECT_TRUE(again.value.RunningSince == md.RunningSince);
        auto [v, verr] = CreateVersion();
        EXPECT_FALSE(verr);
        EXPECT_EQ(v.Name, "hostwarden");
        // FileVersion is put together from the four numbers, whereas ProductVersion is the text
        // from StringFileInfo, hence 1.0.3707.0 beside 1.0.3707.
        EXPECT_EQ(v.FileVersion, "1.0.3707.0");
        EXPECT_EQ(v.ProductVersion, "1.0.3707");
        EXPECT_TRUE(v.LastModifiedOn.IsZero());
        EXPECT_EQ(v.BuildSHA, "0123456789abcdef0123456789abcdef01234567");
    });
}

TEST(Metadata, ProductVersionTextIsKeptAsGiven) {
    InChild([] {
        VersionInfo = R"({"FixedFileInfo":{"FileVersion":{"Major":2}},
                          "StringFileInfo":{"ProductVersion":"2.0-beta 7"}})";
        auto [v, err] = CreateVersion();
        EXPECT_FALSE(err);
        // Major alone is given, so the other three parts stay 0; the product text is not parsed as
        // a version.
        EXPECT_EQ(v.FileVersion, "2.0.0.0");
        EXPECT_EQ(v.ProductVersion, "2.0-beta 7");
    });
}

TEST(Metadata, BadVersionInfoIsReportedByTheFirstCallOnly) {
    InChild([] {
        VersionInfo = R"({"StringFileInfo":{"OriginalFilename":"tovrel"},
                          "FixedFileInfo":{"FileVersion":{"Major":"one"}}})";
        // A decode error does not stop the record from being stored: the fields read before it
        // remain, the first caller gets the error, and later calls return the stored record
        // without it.
        auto first = GetMetadata();
        EXPECT_TRUE(first.err);
        EXPECT_EQ(first.value.StringFileInfo.Filename, "tovrel");  // partly filled
        auto v = CreateVersion();
        EXPECT_FALSE(v.err);
        EXPECT_EQ(v.value.Name, "tovrel");
    });
    InChild([] {
        VersionInfo = "{not json";
        EXPECT_TRUE(GetMetadata().err);
        EXPECT_FALSE(GetMetadata().err);
    });
}

TEST(Metadata, VersionInfoMayCarryTheOtherMetadataFields) {
    InChild([] {
        VersionInfo = R"({"StringFileInfo":{"OriginalFilename":"tovrel"},
                          "buildsha":"ffffffffffffffffffffffffffffffffffffffff",
                          "CompiledOn":"2023-01-02T03:04:05Z",
                          "RunningSince":"2023-01-02T03:04:06.5+02:00"})";
        // Neither BuildCommitSHA nor CompiledOn is set in this scenario, so the values come from
        // the JSON; the +02:00 offset and the half second must survive into the output.
        auto [v, err] = CreateVersion();
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(v.BuildSHA, "ffffffffffffffffffffffffffffffffffffffff");
        auto text = VersionJSON(v);
        ASSERT_FALSE(text.err);
        EXPECT_NE(text.value.find(R"("compiled_on":"2023-01-02T03:04:05Z",)"
                                  R"("running_since":"2023-01-02T03:04:06.5+02:00"})"),
                  std::string::npos)
            << text.value;
    });
    InChild([] {
        VersionInfo = R"({"RunningSince":"soon"})";
        EXPECT_TRUE(GetMetadata().err);
    });
}

TEST(Metadata, UnreadableBuildTimeFallsBackToNow) {
    InChild([] {
        VersionInfo = "{}";
        CompiledOn = "yesterday";
        auto [md, err] = GetMetadata();
        EXPECT_FALSE(err);
        // One instant serves both fields, so they compare equal instead of differing by the time
        // between two clock readings.
        EXPECT_TRUE(md.CompiledOn.Equal(md.RunningSince));
    });
}

TEST(Create, HandsPositionalArgumentsToTheProgram) {
    struct Case {
        std::vector<const char*> argv;
        std::vector<std::string> want;
    };
    // The program name is dropped in each case. A -- ends flag parsing and is itself removed, a
    // lone - is an ordinary word, and an empty argument keeps its position.
    const Case cases[] = {
        {{"/opt/Velmora/bin/hostwarden"}, {}},
        {{"hostwarden", "../config/a.json", "../log/a.log", "", "tok"},
         {"../config/a.json", "../log/a.log", "", "tok"}},
        {{"hostwarden", "cfg", "version"}, {"cfg", "version"}},  // only the first word is a command
        {{"hostwarden", "--", "-x"}, {"-x"}},
        {{"hostwarden", "-", "Version"}, {"-", "Version"}},
        {{"hostwarden", "cfg", "--help"}, {"cfg", "--help"}},  // flags come first
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // Tells an empty argument list apart from a callback that was not run, since the first
        // case wants no words at all.
        bool called = false;
        auto err = Create(
            [&](const std::vector<std::string>& args) {
                called = true;
                got = args;
                return keelkit::Error{};
            },
            static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_FALSE(err);
        EXPECT_TRUE(called);
        EXPECT_EQ(got, c.want);
    }
}

TEST(Create, ReturnsTheProgramsErrorAndRefusesUnknownFlags) {
    const char* argv[] = {"tovrel", "checkurl"};
    auto err =
        Create([](const std::vector<std::string>&) { return exception::New("boom"); }, 2, argv);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "boom");

    const char* flag[] = {"tovrel", "--bogus", "checkurl"};
    bool called = false;
    err = Create(
        [&](const std::vector<std::string>&) {
            called = true;
            return keelkit::Error{};
        },
        3, flag);
    ASSERT_TRUE(err);
    // The flag is named with one dash although it was given with two, and the program must not run
    // once parsing fails.
    EXPECT_EQ(err.Text(), "flag provided but not defined: -bogus");
    EXPECT_FALSE(called);
}

TEST(Main, SetsVersionInfoAndPrintsTheErrorOnStandardError) {
    // Metadata is made once per process, so this too runs in a child; its
    // standard error is what the child printed.
    auto scenario = [] {
        const char* argv[] = {"tovrel", "checkurl"};
        auto ok = Main(
            kInfo, [](const std::vector<std::string>&) { return keelkit::Error{}; }, 2, argv);
        EXPECT_FALSE(ok);
        EXPECT_EQ(VersionInfo, kInfo);
        auto err = Main(
            kInfo, [](const std::vector<std::string>&) { return exception::New("boom"); }, 2, argv);
        EXPECT_TRUE(err);
        EXPECT_EQ(err.Text(), "boom");
    };
    // The pattern covers the whole of standard error, so it also shows that the successful Main
    // call printed nothing.
    EXPECT_EXIT((scenario(), std::exit(::testing::Test::HasFailure() ? 1 : 0)),
                ::testing::ExitedWithCode(0), "^boom\n$");
}

}  // namespace
}  // namespace keelkit::app
