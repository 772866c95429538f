/*
 * Exercises the JSON package from both ends: text, streams and files are read into test records,
 * and records are written as indented or compact text or as files. The records list their keys in
 * static Fields() tuples, which drive both directions, so one declaration fixes key names, order
 * and omission. Most reading tests begin with Defaults() and check what the input replaced and
 * what it left. Failures are compared by code, with the cause looked up through Unwrap(). File
 * tests work in a TempDir that is removed afterwards, and the last groups cover deep nesting,
 * extreme numbers, throwing hooks, concurrent writers and leftover temporaries.
 */
#include "keelkit/json/json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "keelkit/exception/exception.h"

namespace keelkit::json {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Records used by the tests.

struct Credentials {
    bool UseCurrentUser = false;
    std::string Username;
    std::string Password;
    // With OmitEmpty on all three keys, a record holding only the user name "u" is written as
    // {"username":"u"}, and a default one as {}.
    static auto Fields() {
        return std::tuple{Field(&Credentials::UseCurrentUser, "use_current_user", OmitEmpty),
                          Field(&Credentials::Username, "username", OmitEmpty),
                          Field(&Credentials::Password, "password", OmitEmpty)};
    }
};

// Serves both as a record of its own and, inside Schedule, as an embedded one whose keys join
// those of the outer object.
struct Task {
    std::string TaskPath;
    std::int64_t TimeoutInSeconds = 0;
    bool ExecuteOnStartup = false;
    // The optional separates "no credentials" from "credentials with nothing set": OmitEmpty drops
    // the key only when the optional is unset, while a present default record is still written as
    // {}.
    std::optional<Credentials> Creds;
    static auto Fields() {
        return std::tuple{Field(&Task::TaskPath, "task", OmitEmpty),
                          Field(&Task::TimeoutInSeconds, "timeout", OmitEmpty),
                          Field(&Task::ExecuteOnStartup, "executeOnStartup", OmitEmpty),
                          Field(&Task::Creds, "credentials", OmitEmpty)};
    }
};

struct Schedule {
    std::string Name;
    utils::Time TimestampUTC;
    std::string MessageID;
    // Bound with Embed instead of a key, so no "Embedded" object shows up in the text; the keys of
    // Task appear at the place of this entry in the tuple, between MessageID and transactionID.
    Task Embedded;
    std::string TransactionID;
    static auto Fields() {
        return std::tuple{Field(&Schedule::Name, "name"),
                          Field(&Schedule::TimestampUTC, "timestampUTC"),
                          Field(&Schedule::MessageID, "MessageID"), Embed(&Schedule::Embedded),
                          Field(&Schedule::TransactionID, "transactionID")};
    }
};

// No key here has OmitEmpty, so zero values are written too; the tests use this record to tell a
// written empty record from an omitted one.
struct Logging {
    std::string LogLevel;
    int MaxLogFileSizeInMB = 0;
    int OldLogFileToKeep = 0;
    // The tuple order is the order in the written text, and the golden strings below depend on it.
    static auto Fields() {
        return std::tuple{Field(&Logging::LogLevel, "LogLevel"),
                          Field(&Logging::MaxLogFileSizeInMB, "MaxLogFileSizeInMB"),
                          Field(&Logging::OldLogFileToKeep, "OldLogFileToKeep")};
    }
};

struct PluginInfo {
    std::string Path;
    std::string Type;
    bool Active = false;
    static auto Fields() {
        return std::tuple{Field(&PluginInfo::Path, "Path"), Field(&PluginInfo::Type, "Type"),
                          Field(&PluginInfo::Active, "Active")};
    }
};

struct Config {
    std::string URL;
    Logging Log;
    std::map<std::string, PluginInfo> Plugins;
    std::vector<std::string> Processes;
    // Unset is written as null and an empty map as {}; reading null unsets it again. The plain map
    // and vector above have no such third state and are written as {} and [] when empty.
    std::optional<std::map<std::string, std::string>> Hosts;
    double Ratio = 0;
    static auto Fields() {
        return std::tuple{Field(&Config::URL, "URL"),
                          Field(&Config::Log, "Logging"),
                          Field(&Config::Plugins, "Plugins"),
                          Field(&Config::Processes, "CommonProcess"),
                          Field(&Config::Hosts, "VirtualHosts"),
                          Field(&Config::Ratio, "Ratio")};
    }
};

// Gives a fresh record on each call, so a test may change its copy freely. The values are repeated
// in the golden text and in many expectations, so a change here has to be carried over to those.
Config Defaults() {
    Config c;
    c.URL = "http://default/agent/v1";
    c.Log = {"INFO", 10, 5};
    c.Plugins["version"] = {"../plugin/version/probe", "External", true};
    c.Plugins["filetransfer"] = {"../plugin/ft/probe", "External", true};
    c.Processes = {"traybeacon.exe"};
    c.Ratio = 0.5;
    return c;
}

// Works for any type a Source can be made from. A write error is recorded as a test failure
// without stopping the caller, which then compares whatever value came back.
std::string Write(const auto& v) {
    auto r = WriteByteStream(v);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

// Gives each test its own folder, created in the constructor and deleted with all its content in
// the destructor, so that tests may count directory entries without seeing files of other tests.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string of our own and not a literal.
        std::string tmpl = (fs::temp_directory_path() / "kkjson-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The overloads taking an error_code are used because a destructor must not throw; a
        // failed clean-up is ignored.
        std::error_code ec;
        // Gives the owner back full rights on the folder first, since its entries cannot be
        // deleted without write and search permission on it.
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

void WriteText(const std::string& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk before the caller reads the file.
    std::ofstream(path, std::ios::binary) << text;
}
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------
// Reading: error codes.

TEST(JSONRead, ErrorCodesOfTexts) {
    struct Case {
        const char* name;
        std::string input;
        const char* code;  // nullptr: success
    };
    // Input without the start of a value gives the stream code, while a value that starts but is
    // broken or does not fit gives the deserialize code. 4294967296 is 2 to the power 32, one more
    // than even an unsigned 32-bit field could hold. The last three rows succeed, one of them with
    // garbage after the first value.
    const Case cases[] = {
        {"blank string", "", kJSONBlankString},
        {"white space only", " \t\r\n ", kJSONInvalidStream},
        {"closing brace", "}", kJSONInvalidStream},
        {"closing bracket", "  ]", kJSONInvalidStream},
        {"truncated", "{\"URL\": \"x\"", kJSONFailedToDeserialize},
        {"not JSON", "{URL: 1}", kJSONFailedToDeserialize},
        {"wrong type", "{\"URL\": 5}", kJSONFailedToDeserialize},
        {"array into record", "[1,2]", kJSONFailedToDeserialize},
        {"fraction into integer", "{\"Logging\": {\"MaxLogFileSizeInMB\": 1.5}}",
         kJSONFailedToDeserialize},
        {"integer overflow", "{\"Logging\": {\"MaxLogFileSizeInMB\": 4294967296}}",
         kJSONFailedToDeserialize},
        {"top-level null", "null", nullptr},
        {"second value ignored", "{\"URL\": \"a\"} {\"URL\": \"b\"} garbage", nullptr},
        {"empty object", "{}", nullptr},
    };
    for (const Case& c : cases) {
        // Each case gets a new record, so values set by one input cannot influence the next.
        Config cfg = Defaults();
        Error err = ReadString(&cfg, c.input);
        if (c.code == nullptr) {
            EXPECT_FALSE(err) << c.name << ": " << err.Text();
        } else {
            EXPECT_EQ(err.Text(), c.code) << c.name;
            // The text alone could come from any error; this checks that the code is carried by an
            // Exception, which callers look for with As.
            EXPECT_NE(err.As<exception::Exception>(), nullptr) << c.name;
        }
    }
    // A typed null pointer goes through the template constructor of Target and a bare nullptr
    // through the other one; both have to end as the empty reference.
    Config* none = nullptr;
    EXPECT_EQ(ReadString(none, "{}").Text(), kJSONNotAPointerOrNil);
    EXPECT_EQ(ReadString(nullptr, "{}").Text(), kJSONNotAPointerOrNil);
}

TEST(JSONRead, FailedToDeserializeCarriesTheParserError) {
    Config cfg;
    // The value is valid JSON of the wrong type, so the cause comes from fitting it to the record
    // and names the dotted path from the outer key to the inner one.
    Error err = ReadString(&cfg, "{\"Logging\": {\"LogLevel\": 7}}");
    ASSERT_EQ(err.Text(), kJSONFailedToDeserialize);
    EXPECT_NE(err.Unwrap().Text().find("Logging.LogLevel"), std::string::npos)
        << err.Unwrap().Text();
    // Here the text itself ends too early, so there is no field to name and only the presence of a
    // cause is checked.
    err = ReadString(&cfg, "{\"URL\": ");
    ASSERT_EQ(err.Text(), kJSONFailedToDeserialize);
    EXPECT_TRUE(err.Unwrap());
}

TEST(JSONRead, ParserErrorsDoNotQuoteTheInput) {
    // A damaged file may hold a key or a token: the error says where, not what.
    struct Case {
        // The hidden text must be absent from the fully formatted error, causes included, and the
        // shown text must be present in the direct cause. The second check keeps a case from
        // passing merely because the message is empty.
        std::string input, hidden, shown;
    };
    const Case cases[] = {
        {"{\"URL\": \"SECRETVALUE", "SECRET", "line 1, column"},
        {"{\"URL\": SECRETVALUE}", "SECRET", "line 1, column"},
        {"{\"URL\": \"a\" SECRETVALUE}", "SECRET", "; expected '}'"},
        {"{\"URL\": \"SECRET\u0001VALUE\"}", "SECRET", "line 1, column"},
        // The quoted text itself holds what follows a quote in the message.
        {"{\"URL\": \"a'; SECRETVALUE", "SECRET", "line 1, column"},
        {"{\"URL\": \"a'; expected '}'; SECRETVALUE", "SECRET", "line 1, column"},
        {"{\"URL\": \"a'; SECRETVALUE\n", "SECRET", "line 2, column"},
        // A control character is a character of the input too.
        {"{\"URL\": \"pass\u0007word\"}", "0007", "control character must be escaped"},
        {"{\"URL\": 7e123456789}", "123456789", "number overflow"},
    };
    for (const auto& c : cases) {
        Config cfg;
        Error err = ReadString(&cfg, c.input);
        ASSERT_EQ(err.Text(), kJSONFailedToDeserialize) << c.input;
        // The "%+v" form is used because it is the most detailed rendering; a leak in an inner
        // error would show here even when Text() gives only the code.
        std::string detail = util::Sprintf("%+v", err);
        EXPECT_EQ(detail.find(c.hidden), std::string::npos) << detail;
        EXPECT_NE(err.Unwrap().Text().find(c.shown), std::string::npos) << err.Unwrap().Text();
    }
}

TEST(JSONRead, TopLevelNullAndSecondValueLeaveTheTargetRight) {
    // Starts from the defaults so that a null which cleared or reset the record would be visible
    // in URL.
    Config cfg = Defaults();
    ASSERT_FALSE(ReadString(&cfg, "null"));
    EXPECT_EQ(cfg.URL, "http://default/agent/v1");
    ASSERT_FALSE(ReadString(&cfg, "{\"URL\": \"a\"}{\"URL\": \"b\"}"));
    EXPECT_EQ(cfg.URL, "a");
}

TEST(JSONRead, ErrorCodesOfFiles) {
    TempDir dir;
    Config cfg;
    EXPECT_EQ(ReadFile(&cfg, "").Text(), kJSONEmptyFilePath);

    Error missing = ReadFile(&cfg, dir.File("missing.json"));
    EXPECT_EQ(missing.Text(), kJSONFileNotFound);
    // The system error has to remain reachable inside the coded one, because the type and code of
    // the failure are derived from it or from the text.
    ASSERT_NE(missing.As<exception::SystemError>(), nullptr);
    EXPECT_EQ(DetermineJsonDeserializeErrors(missing),
              (ErrorTypeAndCode{"FileSystem", "FileNotFound"}));

    // The path of the folder itself exists but is no file, so it must fall into the general read
    // failure and then map to "Internal"/"Operational" and not to a missing file.
    EXPECT_EQ(ReadFile(&cfg, dir.Path()).Text(), kJSONInvalidFilePathOrUnableToRead);
    EXPECT_EQ(DetermineJsonDeserializeErrors(ReadFile(&cfg, dir.Path())),
              (ErrorTypeAndCode{"Internal", "Operational"}));

    WriteText(dir.File("empty.json"), "");
    // An empty file gives the stream code, unlike an empty text passed to ReadString, which gives
    // JSONBlankString: ReadFile hands its content to DeserializeText, which does not have that
    // extra check.
    EXPECT_EQ(ReadFile(&cfg, dir.File("empty.json")).Text(), kJSONInvalidStream);

    WriteText(dir.File("two.json"), "{\"URL\": \"first\"}\n{\"URL\": \"second\"}\n");
    ASSERT_FALSE(ReadFile(&cfg, dir.File("two.json")));
    EXPECT_EQ(cfg.URL, "first");

    // Special files are refused without waiting for a writer.
    ASSERT_EQ(mkfifo(dir.File("fifo.json").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears. No writer exists here, so
    // a read that waited would hang the test instead of failing it.
    Error fifo = ReadFile(&cfg, dir.File("fifo.json"));
    EXPECT_EQ(fifo.Text(), kJSONInvalidFilePathOrUnableToRead);
    EXPECT_NE(fifo.Unwrap().Text().find("not a regular file"), std::string::npos);
    EXPECT_EQ(ReadFile(&cfg, "/dev/null").Text(), kJSONInvalidFilePathOrUnableToRead);

    // A plain file used as a folder makes the system report ENOTDIR, which is not the same as a
    // missing file and so must not be mapped to JSONFileNotFound.
    WriteText(dir.File("notdir"), "x");
    EXPECT_EQ(ReadFile(&cfg, dir.File("notdir") + "/x.json").Text(),
              kJSONInvalidFilePathOrUnableToRead);
}

TEST(JSONRead, PermissionDenied) {
    // The mapping itself (root may read any file, so the real case runs only for other users).
    OsErrorCode code = GetOsErrorMessage(exception::NewSystemError("open", "/x", EACCES));
    EXPECT_TRUE(code.recognised);
    EXPECT_EQ(code.code, kJSONFilePermissionDenied);
    EXPECT_EQ(DetermineJsonDeserializeErrors(exception::New(kJSONFilePermissionDenied, nullptr)),
              (ErrorTypeAndCode{"FileSystem", "AccessDenied"}));
    // An error that is no system error, and a system error of another kind such as EISDIR, are
    // both left unrecognised, so the caller has to choose its own code for them.
    EXPECT_FALSE(GetOsErrorMessage(exception::New("other")).recognised);
    EXPECT_FALSE(GetOsErrorMessage(exception::NewSystemError("read", "/x", EISDIR)).recognised);
    // For root the mode bits do not prevent reading, so the locked file below would be read
    // successfully and the expectation would fail.
    if (geteuid() == 0) return;
    TempDir dir;
    WriteText(dir.File("locked.json"), "{}");
    chmod(dir.File("locked.json").c_str(), 0);
    Config cfg;
    EXPECT_EQ(ReadFile(&cfg, dir.File("locked.json")).Text(), kJSONFilePermissionDenied);
}

TEST(JSONRead, StreamsAndDeepNesting) {
    Config cfg;
    // Covers two things at once: blanks before the value are skipped, and "url" finds the field
    // declared as "URL" because case is ignored when no exact match exists.
    std::istringstream in("  {\"url\": \"s\"}");
    ASSERT_FALSE(Deserialize(&cfg, in));
    EXPECT_EQ(cfg.URL, "s");
    std::istringstream empty("");
    EXPECT_EQ(Deserialize(&cfg, empty).Text(), kJSONInvalidStream);
    std::istringstream brace(" \n}");
    EXPECT_EQ(Deserialize(&cfg, brace).Text(), kJSONInvalidStream);
    // Only the first value is taken from the stream; the next read gets the next one.
    std::istringstream two("{\"URL\": \"one\"}\n{\"URL\": \"two\"}");
    // Both reads use the same stream object, so reading must stop right after the closing brace of
    // the first object; taking in more would lose the beginning of the second.
    ASSERT_FALSE(Deserialize(&cfg, two));
    EXPECT_EQ(cfg.URL, "one");
    ASSERT_FALSE(Deserialize(&cfg, two));
    EXPECT_EQ(cfg.URL, "two");
    std::istringstream truncated("{\"URL\": \"x");
    EXPECT_EQ(Deserialize(&cfg, truncated).Text(), kJSONFailedToDeserialize);
    Config* none = nullptr;
    std::istringstream any("{}");
    EXPECT_EQ(Deserialize(none, any).Text(), kJSONNotAPointerOrNil);
    EXPECT_EQ(any.tellg(), 0);  // refused before the input is looked at
    nlohmann::json raw;
    // Far above kMaxDepth, and the brackets are left unclosed as well. What counts is that an
    // error comes back instead of the stack running out; the 100 closed levels below show that
    // ordinary nesting is accepted.
    std::string deep(20000, '[');
    EXPECT_EQ(ReadString(&raw, deep).Text(), kJSONFailedToDeserialize);
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_FALSE(ReadString(&raw, ok));
}

// ---------------------------------------------------------------------------
// Reading over defaults.

TEST(JSONRead, PartialInputKeepsDefaultsAlsoInNestedRecords) {
    // The input names one key of the nested Logging record. The two other numbers, 10 and 5, must
    // survive, which proves that the nested record is filled in place and not replaced by a new
    // one. The unknown key with nested content is skipped without an error.
    Config cfg = Defaults();
    ASSERT_FALSE(
        ReadString(&cfg, R"({"Logging": {"LogLevel": "DEBUG"}, "Unknown": [1, {"x": 2}]})"));
    EXPECT_EQ(cfg.URL, "http://default/agent/v1");
    EXPECT_EQ(cfg.Log.LogLevel, "DEBUG");
    EXPECT_EQ(cfg.Log.MaxLogFileSizeInMB, 10);
    EXPECT_EQ(cfg.Log.OldLogFileToKeep, 5);
    EXPECT_EQ(cfg.Plugins.size(), 2u);
    EXPECT_EQ(cfg.Processes, std::vector<std::string>{"traybeacon.exe"});
    EXPECT_DOUBLE_EQ(cfg.Ratio, 0.5);
}

TEST(JSONRead, MapEntriesAreAddedAndReplacedWholeListsAreReplaced) {
    Config cfg = Defaults();
    ASSERT_FALSE(ReadString(&cfg, R"({"Plugins": {"custom": {"Path": "c", "Active": true},
                                                   "version": {"Path": "v2"}},
                                      "CommonProcess": ["a", "b"]})"));
    // Two default entries plus "custom" make three; "version" is present on both sides and is
    // counted once.
    ASSERT_EQ(cfg.Plugins.size(), 3u);
    EXPECT_EQ(cfg.Plugins["filetransfer"].Path, "../plugin/ft/probe");
    EXPECT_EQ(cfg.Plugins["custom"].Path, "c");
    EXPECT_TRUE(cfg.Plugins["custom"].Active);
    // the file's entry replaces the default entry whole
    EXPECT_EQ(cfg.Plugins["version"].Path, "v2");
    // The default "External" is gone because the input did not give a Type: a map entry starts
    // from an empty record, in contrast to the nested record Logging, which keeps its old values.
    EXPECT_EQ(cfg.Plugins["version"].Type, "");
    EXPECT_FALSE(cfg.Plugins["version"].Active);
    EXPECT_EQ(cfg.Processes, (std::vector<std::string>{"a", "b"}));
}

TEST(JSONRead, KeysMatchExactlyFirstThenIgnoringCase) {
    // Two keys that differ only in case make the exact match observable; with case-insensitive
    // matching alone, "name" would end up in the first declared field.
    struct TwoNames {
        std::string Upper, Lower, Other;
        static auto Fields() {
            return std::tuple{Field(&TwoNames::Upper, "Name"), Field(&TwoNames::Lower, "name"),
                              Field(&TwoNames::Other, "otherKey")};
        }
    };
    TwoNames t;
    ASSERT_FALSE(ReadString(&t, R"({"name": "exact", "OTHERKEY": "folded"})"));
    EXPECT_EQ(t.Lower, "exact");
    EXPECT_EQ(t.Upper, "");
    EXPECT_EQ(t.Other, "folded");
    TwoNames u;
    // "NAME" equals neither key exactly and both when case is ignored, so the declaration order
    // decides and Upper gets the value.
    ASSERT_FALSE(ReadString(&u, R"({"NAME": "first by order"})"));
    EXPECT_EQ(u.Upper, "first by order");
    EXPECT_EQ(u.Lower, "");
    // A field without a key of its own is read from its name in any case.
    Schedule s;
    ASSERT_FALSE(ReadString(&s, R"({"messageID": "m-1"})"));
    EXPECT_EQ(s.MessageID, "m-1");
    // Writing uses the declared spelling "MessageID", whatever spelling was read.
    EXPECT_NE(Write(s).find("\"MessageID\": \"m-1\""), std::string::npos);
}

TEST(JSONRead, NullEmptiesAbsentableValuesAndLeavesOthers) {
    Config cfg = Defaults();
    // Hosts must hold something beforehand, otherwise its being unset at the end would say nothing
    // about the null.
    cfg.Hosts = std::map<std::string, std::string>{{"a", "b"}};
    ASSERT_FALSE(ReadString(
        &cfg, R"({"URL": null, "Logging": null, "VirtualHosts": null, "CommonProcess": null})"));
    // Null leaves a string and a nested record as they were, but it unsets an optional and empties
    // a list. For a configuration file this means that null cannot be used to blank a text value.
    EXPECT_EQ(cfg.URL, "http://default/agent/v1");
    EXPECT_EQ(cfg.Log.LogLevel, "INFO");
    EXPECT_FALSE(cfg.Hosts.has_value());
    EXPECT_TRUE(cfg.Processes.empty());
}

TEST(JSONRead, PresentOptionalIsFilledInPlace) {
    Task t;
    // All three members are set, and the input changes one. Keeping the others shows that a
    // present optional is read into, and not first replaced by a default Credentials.
    t.Creds = Credentials{true, "user", "pw"};
    ASSERT_FALSE(ReadString(&t, R"({"credentials": {"username": "other"}})"));
    ASSERT_TRUE(t.Creds);
    EXPECT_TRUE(t.Creds->UseCurrentUser);
    EXPECT_EQ(t.Creds->Username, "other");
    EXPECT_EQ(t.Creds->Password, "pw");
}

TEST(JSONRead, WrongTypeIsSkippedAndReadingGoesOn) {
    Config cfg = Defaults();
    // Two of the values have the wrong type, with a good one between them. The good one must still
    // be stored, so a caller that sees the error holds a partly updated record, not the untouched
    // defaults.
    Error err = ReadString(&cfg, R"({"URL": 12, "Logging": {"LogLevel": "WARN"}, "Ratio": "x"})");
    EXPECT_EQ(err.Text(), kJSONFailedToDeserialize);
    EXPECT_NE(err.Unwrap().Text().find("URL"), std::string::npos) << err.Unwrap().Text();
    EXPECT_EQ(cfg.URL, "http://default/agent/v1");
    EXPECT_EQ(cfg.Log.LogLevel, "WARN");
}

// ---------------------------------------------------------------------------
// Writing.

TEST(JSONWrite, IndentGolden) {
    Config cfg = Defaults();
    // Present but empty, to get {} in the text below; after the reset further down the same key is
    // written as null.
    cfg.Hosts = std::map<std::string, std::string>{};
    const char* expected = R"({
   "URL": "http://default/agent/v1",
   "Logging": {
      "LogLevel": "INFO",
      "MaxLogFileSizeInMB": 10,
      "OldLogFileToKeep": 5
   },
   "Plugins": {
      "filetransfer": {
         "Path": "../plugin/ft/probe",
         "Type": "External",
         "Active": true
      },
      "version": {
         "Path": "../plugin/version/probe",
         "Type": "External",
         "Active": true
      }
   },
   "CommonProcess": [
      "traybeacon.exe"
   ],
   "VirtualHosts": {},
   "Ratio": 0.5
}
)";
    EXPECT_EQ(Write(cfg), expected);
    cfg.Hosts.reset();
    cfg.Processes.clear();
    cfg.Plugins.clear();
    std::string text = Write(cfg);
    EXPECT_NE(text.find("\"Plugins\": {},\n   \"CommonProcess\": [],\n   \"VirtualHosts\": null,"),
              std::string::npos)
        << text;
    // The same record without blanks, line breaks and final line feed; the order of the keys and
    // the treatment of empty values do not change.
    auto compact = Marshal(cfg);
    ASSERT_FALSE(compact.err);
    EXPECT_EQ(
        compact.value,
        R"({"URL":"http://default/agent/v1","Logging":{"LogLevel":"INFO","MaxLogFileSizeInMB":10,)"
        R"("OldLogFileToKeep":5},"Plugins":{},"CommonProcess":[],"VirtualHosts":null,"Ratio":0.5})");
}

TEST(JSONWrite, OutputIsWhatPythonWritesWithTheSameIndent) {
    TempDir dir;
    Config cfg = Defaults();
    // The accented key sorts after "version" because its first letter does, and the non-ASCII
    // characters check that they are written as plain UTF-8 and not escaped.
    cfg.Plugins["z\u00e9"] = {"p\u00e9", "", false};
    cfg.Processes = {"a", "b"};
    ASSERT_FALSE(WriteFile(dir.File("cfg.json"), cfg));
    // OrderedDict keeps the members in file order and ensure_ascii=False keeps UTF-8 as it is, so
    // re-dumping changes nothing if the layout agrees. The values contain no <, > or &, which
    // Python would not escape.
    std::string script =
        "import json,sys; d=json.load(open(sys.argv[1]), "
        "object_pairs_hook=__import__('collections').OrderedDict);"
        " sys.stdout.write(json.dumps(d, indent=3, ensure_ascii=False) + '\\n')";
    // The script stands in double quotes for the shell, so it may contain single quotes only. The
    // backslash before the n passes through the shell unchanged and is turned into a line feed by
    // Python.
    std::string cmd =
        "python3 -c \"" + script + "\" " + dir.File("cfg.json") + " > " + dir.File("py.json");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadText(dir.File("py.json")), ReadText(dir.File("cfg.json")));
}

TEST(JSONWrite, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"quote\" back\\", R"("quote\" back\\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\u00e9 \u65e5\U0001F600", "\"caf\u00e9 \u65e5\U0001F600\""},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
    };
    for (const Case& c : cases) {
        std::string out;
        // The last argument turns the escaping of <, > and & on; with false, as below, the three
        // characters are written as they are. The function appends, hence a new string for each
        // case.
        Encoder::AppendQuoted(out, c.in, true);
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string plain;
    Encoder::AppendQuoted(plain, "<&>", false);
    EXPECT_EQ(plain, "\"<&>\"");
    // keys are escaped as well
    std::map<std::string, int> m{{"<k>", 1}};
    EXPECT_EQ(Write(m), "{\n   \"\\u003ck\\u003e\": 1\n}\n");
}

TEST(JSONWrite, NumberForms) {
    struct Case {
        double in;
        const char* out;
    };
    // The table marks the ends of the plain notation: 1e20 is written with all its digits and 1e21
    // with an exponent; 0.000001 is plain and 1e-7 is not. Exponents carry a plus sign when
    // positive and no leading zero, and negative zero keeps its sign.
    const Case cases[] = {
        {0, "0"},        {100, "100"},           {0.5, "0.5"},
        {-0.0, "-0"},    {3.14, "3.14"},         {1e20, "100000000000000000000"},
        {1e21, "1e+21"}, {1.5e300, "1.5e+300"},  {0.000001, "0.000001"},
        {1e-7, "1e-7"},  {-2.5e-10, "-2.5e-10"}, {123456789.125, "123456789.125"},
    };
    for (const Case& c : cases) {
        std::string out;
        Encoder::AppendDouble(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string f;
    // Widened to double, 0.1f is about 0.10000000149; the float form must therefore be chosen for
    // float precision to give the short "0.1".
    Encoder::AppendFloat(f, 0.1f);
    EXPECT_EQ(f, "0.1");
    std::vector<std::int64_t> ints{INT64_MIN, -1, 0, INT64_MAX};
    EXPECT_EQ(Marshal(ints).value, "[-9223372036854775808,-1,0,9223372036854775807]");
    // This value is larger than INT64_MAX, so neither direction may go through a signed integer,
    // and a double would round it.
    std::vector<std::uint64_t> big{UINT64_MAX};
    EXPECT_EQ(Marshal(big).value, "[18446744073709551615]");
    std::vector<std::uint64_t> back;
    ASSERT_FALSE(ReadString(&back, "[18446744073709551615]"));
    EXPECT_EQ(back, big);
}

TEST(JSONWrite, MapKeysSorted) {
    // The map itself orders the keys as -1, 9, 10, but the text is sorted by the keys as strings,
    // where "10" comes before "9".
    std::map<int, std::string> byNumber{{9, "nine"}, {10, "ten"}, {-1, "minus"}};
    EXPECT_EQ(Marshal(byNumber).value, R"({"-1":"minus","10":"ten","9":"nine"})");
    std::map<int, std::string> back;
    ASSERT_FALSE(ReadString(&back, R"({"10": "x", "7": "y"})"));
    EXPECT_EQ(back.at(10), "x");
    EXPECT_EQ(back.at(7), "y");
    // Sorting goes by character code, so the capital "C" comes before "a".
    nlohmann::json raw = nlohmann::json::parse(R"({"b": 1, "a": [true, null, 2.5], "C": {}})");
    EXPECT_EQ(Marshal(raw).value, R"({"C":{},"a":[true,null,2.5],"b":1})");
    // A parsed value keeps members in document order, but writes them as a map.
    std::map<std::string, Value> status;
    ASSERT_FALSE(
        ReadString(&status, R"({"z": {"y": 1, "x": {"b": 2, "a": 3}}, "a": [{"k": 1, "j": 2}]})"));
    EXPECT_EQ(Marshal(status).value, R"({"a":[{"j":2,"k":1}],"z":{"x":{"a":3,"b":2},"y":1}})");
}

TEST(JSONWrite, OmitEmptyTable) {
    struct Case {
        const char* name;
        Task task;
        const char* json;
    };
    // The credentials are present but all their members are empty, which separates the emptiness
    // of the optional from the emptiness of the record in it.
    Task withCreds;
    withCreds.Creds = Credentials{};
    Task full;
    full.TaskPath = "/t";
    full.TimeoutInSeconds = 5;
    full.ExecuteOnStartup = true;
    full.Creds = Credentials{false, "u", ""};
    const Case cases[] = {
        {"all empty", Task{}, "{}"},
        {"present empty reference is written", withCreds, R"({"credentials":{}})"},
        {"everything", full,
         R"({"task":"/t","timeout":5,"executeOnStartup":true,"credentials":{"username":"u"}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(Marshal(c.task).value, c.json) << c.name;

    struct Omits {
        std::optional<std::vector<int>> List;
        std::map<std::string, int> Map;
        utils::Time When;
        Logging Nested;
        double Zero = 0;
        nlohmann::json Any;
        static auto Fields() {
            return std::tuple{
                Field(&Omits::List, "list", OmitEmpty), Field(&Omits::Map, "map", OmitEmpty),
                Field(&Omits::When, "when", OmitEmpty), Field(&Omits::Nested, "nested", OmitEmpty),
                Field(&Omits::Zero, "zero", OmitEmpty), Field(&Omits::Any, "any", OmitEmpty)};
        }
    };
    Omits o;
    // A present but empty list is still omitted, while a present empty record, as with credentials
    // above, is written. OmitEmpty looks through the optional to the length of a list.
    o.List = std::vector<int>{};
    // a time and a nested record are always written
    EXPECT_EQ(
        Marshal(o).value,
        R"({"when":"0001-01-01T00:00:00Z","nested":{"LogLevel":"","MaxLogFileSizeInMB":0,"OldLogFileToKeep":0}})");
    o.List->push_back(1);
    // The entry's value is zero, but the map has one element and so counts as not empty.
    o.Map["k"] = 0;
    o.Zero = 0.25;
    o.Any = "x";
    // rfind with position 0 can only match at the very start, so the result 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(Marshal(o).value.rfind(R"({"list":[1],"map":{"k":0},"when")", 0), 0u);
    EXPECT_NE(Marshal(o).value.find(R"("zero":0.25,"any":"x"})"), std::string::npos);
}

TEST(JSONWrite, NullVersusEmpty) {
    struct Health {
        std::optional<std::map<std::string, Logging>> Short;
        std::optional<std::vector<std::string>> Tags;
        std::shared_ptr<Logging> Ref;
        static auto Fields() {
            return std::tuple{Field(&Health::Short, "shortRunningPlugins"),
                              Field(&Health::Tags, "tags"), Field(&Health::Ref, "ref")};
        }
    };
    // All three holders start unset and must give null; after they are filled with empty contents
    // the same keys give {}, [] and a full record of zero values.
    Health h;
    EXPECT_EQ(Marshal(h).value, R"({"shortRunningPlugins":null,"tags":null,"ref":null})");
    h.Short.emplace();
    h.Tags.emplace();
    h.Ref = std::make_shared<Logging>();
    EXPECT_EQ(
        Marshal(h).value,
        R"({"shortRunningPlugins":{},"tags":[],"ref":{"LogLevel":"","MaxLogFileSizeInMB":0,"OldLogFileToKeep":0}})");
    Health back;
    // One input covers the three outcomes on reading: {} makes a present empty map, null leaves
    // the optional unset, and an object creates the record behind the shared pointer.
    ASSERT_FALSE(ReadString(
        &back, R"({"shortRunningPlugins": {}, "tags": null, "ref": {"LogLevel": "X"}})"));
    ASSERT_TRUE(back.Short);
    EXPECT_TRUE(back.Short->empty());
    EXPECT_FALSE(back.Tags);
    ASSERT_TRUE(back.Ref);
    EXPECT_EQ(back.Ref->LogLevel, "X");
}

TEST(JSONWrite, EmbeddedRecordsAreFlattenedInPlace) {
    Schedule s;
    s.Name = "Version Schedule";
    s.TransactionID = "t";
    // The embedded Task is all empty and its keys have OmitEmpty, so nothing of it shows between
    // MessageID and transactionID.
    EXPECT_EQ(
        Marshal(s).value,
        R"({"name":"Version Schedule","timestampUTC":"0001-01-01T00:00:00Z","MessageID":"","transactionID":"t"})");
    s.Embedded.TaskPath = "/schedule/version";
    s.Embedded.TimeoutInSeconds = 30;
    EXPECT_EQ(Marshal(s).value,
              R"({"name":"Version Schedule","timestampUTC":"0001-01-01T00:00:00Z","MessageID":"",)"
              R"("task":"/schedule/version","timeout":30,"transactionID":"t"})");
    Schedule back;
    // Embedded fields are read from the top level of the object too, again ignoring case
    // ("Timeout"), and the time keeps all nine digits of its fraction.
    ASSERT_FALSE(ReadString(&back, R"({"task": "/x", "Timeout": 7, "executeOnStartup": true,
                                        "timestampUTC": "2017-01-11T12:24:53.489110938Z"})"));
    EXPECT_EQ(back.Embedded.TaskPath, "/x");
    EXPECT_EQ(back.Embedded.TimeoutInSeconds, 7);
    EXPECT_TRUE(back.Embedded.ExecuteOnStartup);
    EXPECT_EQ(back.TimestampUTC.FormatRFC3339Nano(), "2017-01-11T12:24:53.489110938Z");
}

TEST(JSONWrite, ShallowerFieldHidesEmbeddedOneOfTheSameKey) {
    struct Inner {
        std::string A, B;
        static auto Fields() { return std::tuple{Field(&Inner::A, "a"), Field(&Inner::B, "b")}; }
    };
    struct Other {
        std::string B;
        static auto Fields() { return std::tuple{Field(&Other::B, "b")}; }
    };
    struct Outer {
        Inner I;
        Other O;
        std::string A;
        static auto Fields() {
            // Outer's own "a" lies one level above Inner's and wins, although it is declared last.
            // "b" comes from two embedded records at the same level, where neither has priority.
            return std::tuple{Embed(&Outer::I), Embed(&Outer::O), Field(&Outer::A, "a")};
        }
    };
    Outer o;
    o.A = "outer";
    o.I.A = "inner";
    EXPECT_EQ(Marshal(o).value, R"({"a":"outer"})");  // "b" at the same level twice: both hidden
}

TEST(JSONWrite, FailedWriteLeavesTheOldFile) {
    TempDir dir;
    std::string path = dir.File("cfg.json");
    WriteText(path, "old content");
    Config bad = Defaults();
    // JSON has no form for NaN, so encoding fails. The old content can only survive if the value
    // is encoded completely before the file is touched.
    bad.Ratio = std::nan("");
    Error err = WriteFile(path, bad);
    EXPECT_EQ(err.Text(), kErrJSONFailedToSerialize);
    EXPECT_NE(err.Unwrap().Text().find("NaN"), std::string::npos);
    EXPECT_EQ(ReadText(path), "old content");
    std::ostringstream out;
    EXPECT_EQ(Serialize(out, bad).Text(), kErrJSONFailedToSerialize);
    EXPECT_TRUE(out.str().empty());

    // A folder that cannot hold the file.
    WriteText(dir.File("plainfile"), "x");
    // Unlike the NaN case, the value is fine and the place is not: one path leads through a plain
    // file and the next through a missing folder, and both must report the create error.
    err = WriteFile(dir.File("plainfile") + "/cfg.json", Defaults());
    EXPECT_EQ(err.Text(), kErrJSONFileCreateError);
    ASSERT_NE(err.As<exception::SystemError>(), nullptr);
    EXPECT_EQ(WriteFile(dir.File("missing/cfg.json"), Defaults()).Text(), kErrJSONFileCreateError);
    EXPECT_EQ(WriteFile("", Defaults()).Text(), kJSONEmptyFilePath);
    // Nothing but the two files is left behind (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

TEST(JSONWrite, WriteFileModesAndRoundTrip) {
    TempDir dir;
    std::string path = dir.File("cfg.json");
    FactoryJSONImpl factory;
    Config cfg = Defaults();
    ASSERT_FALSE(factory.GetSerializerJSON().WriteFile(path, cfg));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 0644 is the requested 0666 less a mask of 022, so this expectation relies on the tests being
    // run under that usual mask.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The rename puts a new file in place of the old one, so the narrower mode only survives if
    // the writer copies it from the existing file. Otherwise a file restricted to its owner would
    // become readable to others on its next save.
    chmod(path.c_str(), 0600);
    cfg.URL = "changed";
    ASSERT_FALSE(factory.GetSerializerJSON().WriteFile(path, cfg));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    Config back;
    ASSERT_FALSE(factory.GetDeserializerJSON().ReadFile(&back, path));
    EXPECT_EQ(back.URL, "changed");
    EXPECT_EQ(back.Plugins.size(), 2u);
    ASSERT_FALSE(WriteFile(dir.File("secret.json"), cfg, 0600));
    ASSERT_EQ(stat(dir.File("secret.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    Style tabs;
    tabs.indent = "\t";
    ASSERT_FALSE(WriteFileStyled(dir.File("tabs.json"), cfg.Log, tabs));
    EXPECT_EQ(ReadText(dir.File("tabs.json")),
              "{\n\t\"LogLevel\": \"INFO\",\n\t\"MaxLogFileSizeInMB\": "
              "10,\n\t\"OldLogFileToKeep\": 5\n}\n");
}

TEST(JSONWrite, StreamThatRefusesTheText) {
    std::ostringstream out;
    // The stream is broken before anything is written, so the failure can only be noticed by
    // checking the state of the stream.
    out.setstate(std::ios::badbit);
    EXPECT_EQ(Serialize(out, Defaults()).Text(), kErrJSONFailedToSerialize);
    std::ostringstream good;
    ASSERT_FALSE(FactoryJSONImpl().GetSerializerJSON().Write(good, Defaults().Log));
    EXPECT_EQ(good.str().back(), '\n');
    // Writing to a stream and WriteByteStream must produce the same bytes, the final line feed
    // included.
    EXPECT_EQ(good.str(), Write(Defaults().Log));
}

// ---------------------------------------------------------------------------
// Hooks, raw values, options.

enum class Level { Unset = 0, Info = 4, Debug = 5 };

// Free-function hook for an enum, which cannot have member functions. For an unset level it leaves
// `out` empty and still returns no error; the package has to treat the empty text as a failed
// write, since a key without a value would be broken JSON.
Error MarshalJSON(std::string& out, const Level& l) {
    switch (l) {
        case Level::Info:
            out = "\"INFO\"";
            break;
        case Level::Debug:
            out = "\"DEBUG\"";
            break;
        default:
            break;  // an unset level has no JSON form
    }
    return nullptr;
}

Error UnmarshalJSON(const Value& v, Level& l) {
    // Null leaves the level as it was, in line with how plain fields are read.
    if (v.is_null()) return nullptr;
    if (v == "INFO")
        l = Level::Info;
    else if (v == "DEBUG")
        l = Level::Debug;
    else
        return exception::New("unknown level");
    return nullptr;
}

TEST(JSONHooks, LevelWithoutJSONFormCannotBeWritten) {
    struct Log {
        Level L = Level::Unset;
        static auto Fields() { return std::tuple{Field(&Log::L, "LogLevel")}; }
    };
    Log log;
    auto r = WriteByteStream(log);
    EXPECT_EQ(r.err.Text(), kErrJSONFailedToSerialize);
    log.L = Level::Debug;
    EXPECT_EQ(Marshal(log).value, R"({"LogLevel":"DEBUG"})");
    Log back;
    // The key is found ignoring case, but the value is not: the hook compares "INFO" exactly, and
    // "LOUD" is an error that surfaces as the deserialize code.
    ASSERT_FALSE(ReadString(&back, R"({"loglevel": "INFO"})"));
    EXPECT_EQ(back.L, Level::Info);
    EXPECT_EQ(ReadString(&back, R"({"LogLevel": "LOUD"})").Text(), kJSONFailedToDeserialize);
}

TEST(JSONHooks, RawMessageIsReindentedButKeptAsWritten) {
    struct Body {
        RawMessage Payload;
        static auto Fields() { return std::tuple{Field(&Body::Payload, "payload")}; }
    };
    Body b;
    // Without any text the raw value is written as null, so the surrounding object stays valid
    // JSON.
    EXPECT_EQ(Marshal(b).value, R"({"payload":null})");
    // Parsing and re-encoding this would sort the keys and change 1.0 and 1e2. The expected text
    // keeps the order and the number spellings, while blanks are laid out anew at the right depth
    // and < and > inside strings are escaped.
    b.Payload.text = R"( {"z": 1.0, "a": ["<x>", 1e2]} )";
    EXPECT_EQ(
        Write(b),
        "{\n   \"payload\": {\n      \"z\": 1.0,\n      \"a\": [\n         \"\\u003cx\\u003e\",\n"
        "         1e2\n      ]\n   }\n}\n");
    // Raw text is checked when it is written; otherwise a broken payload would spoil the whole
    // document.
    b.Payload.text = "{broken";
    EXPECT_EQ(WriteByteStream(b).err.Text(), kErrJSONFailedToSerialize);
    Body back;
    ASSERT_FALSE(ReadString(&back, R"({"payload": {"z": 2, "a": "b"}})"));
    EXPECT_EQ(back.Payload.text, R"({"z":2,"a":"b"})");
}

TEST(JSONHooks, AsStringNumbers) {
    struct Quoted {
        std::int64_t N = 0;
        bool B = false;
        static auto Fields() {
            return std::tuple{Field(&Quoted::N, "n", AsString), Field(&Quoted::B, "b", AsString)};
        }
    };
    // With AsString both values are written in quotes. Reading is equally strict: "-7" is
    // accepted, while the bare number 5 at the end is refused.
    Quoted q{42, true};
    EXPECT_EQ(Marshal(q).value, R"({"n":"42","b":"true"})");
    Quoted back;
    ASSERT_FALSE(ReadString(&back, R"({"n": "-7", "b": "true"})"));
    EXPECT_EQ(back.N, -7);
    EXPECT_TRUE(back.B);
    EXPECT_EQ(ReadString(&back, R"({"n": 5})").Text(), kJSONFailedToDeserialize);
}

TEST(JSONHooks, TimesInRecords) {
    struct Stamp {
        utils::Time T;
        static auto Fields() { return std::tuple{Field(&Stamp::T, "t")}; }
    };
    Stamp s;
    ASSERT_FALSE(ReadString(&s, R"({"t": "2024-02-29T23:59:59.5+05:30"})"));
    // The time comes back with its own offset and half second; it is not converted to UTC.
    EXPECT_EQ(Marshal(s).value, R"({"t":"2024-02-29T23:59:59.5+05:30"})");
    EXPECT_EQ(ReadString(&s, R"({"t": "yesterday"})").Text(), kJSONFailedToDeserialize);
    EXPECT_EQ(ReadString(&s, R"({"t": 5})").Text(), kJSONFailedToDeserialize);
    // The written form has a four-digit year, so the year 10000 cannot be expressed and the write
    // must fail.
    s.T = utils::Time::Date(10000, 1, 1);
    EXPECT_EQ(WriteByteStream(s).err.Text(), kErrJSONFailedToSerialize);
}

// ---------------------------------------------------------------------------
// Hostile input and failing collaborators.

// Runs `body` on a thread with a small stack (the size secondary threads get
// on the product's platform) and waits for it.
void OnSmallStack(const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
#if defined(__SANITIZE_ADDRESS__)
    const std::size_t size = 2u << 20;  // the address sanitizer's frames are larger
#else
    const std::size_t size = 512u << 10;
#endif
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create needs;
    // the callable itself travels through the argument.
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // Only the address of `body` is handed over. It stays valid because the thread is joined
    // before this function returns, so the callable may also capture locals of the caller by
    // reference.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// One field for each way of holding arbitrary JSON: as text, as a sorted value and as a value in
// document order. Each recurses through other code, so depth has to be tested for all three.
struct AnyValues {
    RawMessage Raw;
    nlohmann::json Any;
    Value Ordered;
    static auto Fields() {
        return std::tuple{Field(&AnyValues::Raw, "raw"), Field(&AnyValues::Any, "any"),
                          Field(&AnyValues::Ordered, "ordered")};
    }
};

TEST(JSONHostile, DeepNestingIsRefusedOrHandledOnASmallStack) {
    // For depth 2 this gives "[[]]"; the innermost array is empty.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        int depth;  // of the value inside the record (the record adds one level)
        const char* code;
    };
    // The first two rows sit on either side of the limit: 511 arrays plus the record make exactly
    // 512 levels and pass, 512 plus the record make 513 and are refused.
    const Case cases[] = {
        {kMaxDepth - 1, nullptr},
        {kMaxDepth, kJSONFailedToDeserialize},
        {10000, kJSONFailedToDeserialize},
    };
    for (const Case& c : cases) {
        for (const char* key : {"raw", "any", "ordered"}) {
            // The value is also copied, written and destroyed on the small thread, since each of
            // these recurses by depth as well. An overflow would kill the whole test process
            // instead of failing one expectation.
            OnSmallStack([&] {
                std::string text = std::string("{\"") + key + "\": " + nested(c.depth) + "}";
                AnyValues v;
                Error err = ReadString(&v, text);
                if (c.code != nullptr) {
                    EXPECT_EQ(err.Text(), c.code) << key << " " << c.depth;
                    return;
                }
                ASSERT_FALSE(err) << key << " " << c.depth << ": " << err.Text();
                auto out = Marshal(v);
                ASSERT_FALSE(out.err) << out.err.Text();
                EXPECT_NE(out.value.find(nested(c.depth)), std::string::npos) << key;
            });
        }
    }
}

TEST(JSONHostile, SixtyFourBitIntegersRoundTripExactlyThroughEveryHolder) {
    struct Ints {
        std::int64_t I = 0;
        std::uint64_t U = 0;
        RawMessage Raw;
        nlohmann::json Any;
        Value Ordered;
        static auto Fields() {
            return std::tuple{Field(&Ints::I, "i"), Field(&Ints::U, "u"), Field(&Ints::Raw, "raw"),
                              Field(&Ints::Any, "any"), Field(&Ints::Ordered, "ordered")};
        }
    };
    // 9007199254740993 is 2 to the power 53 plus 1, the first whole number a double cannot hold,
    // so a detour through floating point would show as ...992. The text is already compact and in
    // declared order and can be compared directly with the output.
    const std::string text =
        R"({"i":-9223372036854775808,"u":18446744073709551615,)"
        R"("raw":[-9223372036854775808,18446744073709551615,9007199254740993],)"
        R"("any":[-9223372036854775808,18446744073709551615,9007199254740993],)"
        R"("ordered":[-9223372036854775808,18446744073709551615,9007199254740993]})";
    Ints v;
    ASSERT_FALSE(ReadString(&v, text));
    EXPECT_EQ(v.I, INT64_MIN);
    EXPECT_EQ(v.U, UINT64_MAX);
    EXPECT_EQ(Marshal(v).value, text);
    // One past either end does not fit and leaves the field as it was.
    for (const char* bad : {R"({"i": 9223372036854775808})", R"({"i": -9223372036854775809})",
                            R"({"u": 18446744073709551616})", R"({"u": -1})"}) {
        Ints w;
        // A value other than zero shows that a refused number leaves the field alone, and does not
        // store zero, a wrapped value or the nearest limit.
        w.I = 7;
        w.U = 7;
        EXPECT_EQ(ReadString(&w, bad).Text(), kJSONFailedToDeserialize) << bad;
        EXPECT_EQ(w.I, 7);
        EXPECT_EQ(w.U, 7u);
    }
}

TEST(JSONHostile, NumbersOutsideAFloatAreRefused) {
    struct Floats {
        float F = 1.5f;
        double D = 2.5;
        float Q = 0;
        static auto Fields() {
            return std::tuple{Field(&Floats::F, "f"), Field(&Floats::D, "d"),
                              Field(&Floats::Q, "q", AsString)};
        }
    };
    Floats v;
    // 1e39 is above the largest float, about 3.4e38, yet well within a double. So "f" is refused
    // and keeps 1.5, while "d" from the same input is stored.
    Error err = ReadString(&v, R"({"f": 1e39, "d": 1e39})");
    EXPECT_EQ(err.Text(), kJSONFailedToDeserialize);
    EXPECT_NE(err.Unwrap().Text().find("float32"), std::string::npos) << err.Unwrap().Text();
    EXPECT_EQ(v.F, 1.5f);
    EXPECT_EQ(v.D, 1e39);
    EXPECT_EQ(ReadString(&v, R"({"f": -3.5e38})").Text(), kJSONFailedToDeserialize);
    ASSERT_FALSE(ReadString(&v, R"({"f": 3.4e38, "q": "0.25"})"));
    EXPECT_EQ(v.F, 3.4e38f);
    EXPECT_EQ(v.Q, 0.25f);
    // 1e400 exceeds a double as well, so even the widest field refuses it rather than storing
    // infinity.
    EXPECT_EQ(ReadString(&v, R"({"d": 1e400})").Text(), kJSONFailedToDeserialize);
    // A number written inside a string still has no form for NaN or infinities.
    v.Q = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(WriteByteStream(v).err.Text(), kErrJSONFailedToSerialize);
    v.Q = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(WriteByteStream(v).err.Text(), kErrJSONFailedToSerialize);
}

// Uses member functions as hooks, where Level uses free functions, and lets both directions fail
// by exception instead of by a returned error.
struct Throwing {
    bool onWrite = false;
    Error MarshalJSON(std::string& out) const {
        if (onWrite) throw std::runtime_error("marshal blew up");
        out = "1";
        return nullptr;
    }
    Error UnmarshalJSON(const Value& v) {
        (void)v.get<std::string>();  // throws for anything but a text
        return nullptr;
    }
};

TEST(JSONHostile, ExceptionsOfHooksAndStreamsBecomeErrorCodes) {
    struct Holder {
        Throwing T;
        static auto Fields() { return std::tuple{Field(&Holder::T, "t")}; }
    };
    Holder h;
    EXPECT_EQ(ReadString(&h, R"({"t": 5})").Text(), kJSONFailedToDeserialize);
    // The same failure through the stream path, which must translate exceptions into codes just as
    // reading from a text does.
    std::istringstream in(R"({"t": []})");
    EXPECT_EQ(Deserialize(&h, in).Text(), kJSONFailedToDeserialize);
    h.T.onWrite = true;
    EXPECT_EQ(WriteByteStream(h).err.Text(), kErrJSONFailedToSerialize);
    EXPECT_EQ(Marshal(h).err.Text(), kErrJSONFailedToSerialize);
    std::ostringstream sink;
    EXPECT_EQ(Serialize(sink, h).Text(), kErrJSONFailedToSerialize);
    // The hook throws while the text is still being built, so nothing may have reached the stream.
    EXPECT_TRUE(sink.str().empty());

    // A stream that throws when it refuses the text.
    struct RefusingBuf : std::streambuf {
        // The buffer sets up no space of its own, so the characters written end in overflow, which
        // throws.
        int_type overflow(int_type) override { throw std::runtime_error("disk gone"); }
    } refusing;
    std::ostream out(&refusing);
    // By default an ostream swallows an exception of its buffer and sets badbit; with this mask it
    // throws on to the caller, so Serialize has to catch it.
    out.exceptions(std::ios::badbit);
    EXPECT_EQ(Serialize(out, Defaults().Log).Text(), kErrJSONFailedToSerialize);

    // A stream whose buffer throws while it is read.
    struct FailingBuf : std::streambuf {
        int sent = 0;
        int_type underflow() override {
            if (sent > 3) throw std::runtime_error("device error");
            return '{';
        }
        int_type uflow() override {
            // Only uflow, which consumes a character, advances the counter; underflow merely
            // peeks. Four braces are delivered, and the next access of either kind throws.
            if (sent++ > 3) throw std::runtime_error("device error");
            return '{';
        }
    } failing;
    std::istream broken(&failing);
    Config cfg;
    Error err = Deserialize(&cfg, broken);
    EXPECT_EQ(err.Text(), kJSONFailedToDeserialize);

    // A value made in code with bytes that are not UTF-8.
    Value made = Value::object();
    made["raw"] = std::string("a\xff");
    AnyValues any;
    // Decoding starts from a value built in memory, so no parser has looked at the bytes. The
    // stray 0xff becomes the three UTF-8 bytes of the replacement character, which keeps the raw
    // text valid.
    EXPECT_FALSE(DecodeValue(made, any));
    EXPECT_EQ(any.Raw.text, "\"a\xef\xbf\xbd\"");
}

TEST(JSONRead, FileIsReadBeforeTheTargetIsChecked) {
    TempDir dir;
    Config* none = nullptr;
    // Both the path and the target are wrong here, and the file's error has to win. Only with a
    // readable file does the null target come to light.
    EXPECT_EQ(ReadFile(none, dir.File("missing.json")).Text(), kJSONFileNotFound);
    EXPECT_EQ(ReadFile(none, "").Text(), kJSONEmptyFilePath);
    WriteText(dir.File("ok.json"), "{}");
    EXPECT_EQ(ReadFile(none, dir.File("ok.json")).Text(), kJSONNotAPointerOrNil);
}

TEST(JSONWrite, NewFilesFollowTheFileCreationMask) {
    TempDir dir;
    struct Case {
        mode_t mask;
        mode_t requested;
        mode_t expected;
    };
    // The expected mode is the requested one with the mask bits cleared: 0666 without 022 is 0644
    // and without 077 is 0600. In the last row the mask has nothing left to clear.
    const Case cases[] = {
        {022, 0666, 0644},
        {077, 0666, 0600},
        {002, 0666, 0664},
        {022, 0600, 0600},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string path = dir.File("new" + std::to_string(i++) + ".json");
        // The mask belongs to the whole process. It is set back directly after the write and
        // before any ASSERT, which could leave the test early and pass the changed mask on to
        // later tests.
        mode_t old = ::umask(c.mask);
        Error err = c.requested == 0666 ? WriteFile(path, Defaults().Log)
                                        : WriteFile(path, Defaults().Log, c.requested);
        ::umask(old);
        ASSERT_FALSE(err) << err.Text();
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mask << " " << c.requested;
    }
    // A name as long as a folder entry may be still gets its temporary file.
    std::string longName = dir.File(std::string(250, 'n') + ".json");
    ASSERT_FALSE(WriteFile(longName, Defaults().Log));
    Logging back;
    ASSERT_FALSE(ReadFile(&back, longName));
    EXPECT_EQ(back.LogLevel, "INFO");
    // An existing file keeps its mode whatever the mask.
    std::string path = dir.File("new0.json");
    chmod(path.c_str(), 0640);
    mode_t old = ::umask(077);
    Error err = WriteFile(path, Defaults());
    ::umask(old);
    ASSERT_FALSE(err);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(JSONWrite, ConcurrentWritersOfOneFolderLeaveWholeFiles) {
    TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run; the folder is shared by reference and outlives them, as all are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                Config cfg = Defaults();
                cfg.URL = "writer-" + std::to_string(t);
                EXPECT_FALSE(WriteFile(dir.File("shared.json"), cfg));
                EXPECT_FALSE(WriteFile(dir.File("own" + std::to_string(t) + ".json"), cfg));
            }
        });
    }
    for (auto& th : threads) th.join();
    Config back;
    ASSERT_FALSE(ReadFile(&back, dir.File("shared.json")));
    // Which writer renames last is open, so only the common prefix is checked. That the file
    // parses at all shows that no two writes were mixed.
    EXPECT_EQ(back.URL.rfind("writer-", 0), 0u);
    // no temporary files are left behind
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 9);
}

// A child process: one that has ended (and was reaped) or one that waits.
pid_t Child(bool running) {
    // With `running` set, the child sleeps in pause and the caller has to kill and reap it;
    // otherwise the process is already gone on return.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (running) ::pause();
        ::_exit(0);
    }
    // An ended child keeps its process number until it is waited for and would still look alive to
    // a check by number, so it is reaped here.
    if (!running) ::waitpid(pid, nullptr, 0);
    return pid;
}

// Builds a temporary's name in the form the cleaner has to recognise, with the writer's process
// number in hexadecimal: for "core.json", process 4660 and n = 1 it starts with
// ".core.json.tmp-1234-1-". A different n gives the same writer a second file.
std::string TemporaryOf(const std::string& file, pid_t writer, int n = 1) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "%x-%x-3b9aca00", static_cast<unsigned>(writer),
                  static_cast<unsigned>(n));
    return "." + file + ".tmp-" + suffix;
}

TEST(JSONWrite, StaleTemporariesOfAFileAreRemoved) {
    TempDir dir;
    const pid_t gone = Child(false);
    const pid_t running = Child(true);
    // Two hours lie clearly beyond kStaleTemporaryAge, which is 60 minutes, so the outcome does
    // not hang on the time the test takes.
    const auto hoursAgo = std::chrono::system_clock::now() - std::chrono::hours(2);
    struct Case {
        std::string name;
        bool old, symlink, removed;
    };
    // Three rows are to be removed: the one of the ended process, the old one of the running
    // process and the old one whose suffix names no process. The remaining rows guard against
    // removing too much, for instance the file itself or temporaries of "core.json.bak", whose
    // name begins the same way.
    const Case cases[] = {
        {TemporaryOf("core.json", gone), false, false, true},
        {TemporaryOf("core.json", ::getpid()), false, false, false},  // a write of ours
        {TemporaryOf("core.json", running), false, false, false},     // another writer at work
        {TemporaryOf("core.json", running, 2), true, false, true},    // no write takes two hours
        {".core.json.tmp-Ab3xYz", false, false, false},               // unknown writer, fresh
        {".core.json.tmp-Ab3xY9", true, false, true},
        {".core.json.tmp-", true, false, false},
        {TemporaryOf("other.json", gone), true, false, false},  // another file's
        {TemporaryOf("core.json.bak", gone), true, false, false},
        {"core.json", true, false, false},
        {".core.json.tmp-ffff-1-1", true, true, false},  // a link is not ours to remove
    };
    for (const auto& c : cases) {
        const std::string path = dir.File(c.name);
        if (c.symlink) {
            ASSERT_EQ(::symlink(dir.File("core.json").c_str(), path.c_str()), 0);
        } else {
            std::ofstream(path) << "{\"PrivateKey\": \"cut";
        }
        if (c.old) {
            const std::time_t t = std::chrono::system_clock::to_time_t(hoursAgo);
            const struct timespec times[2] = {{t, 0}, {t, 0}};
            // Without AT_SYMLINK_NOFOLLOW the time would be set on the file the link points to,
            // and the link itself would stay fresh and be kept for the wrong reason.
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    }
    int expected = 0;
    for (const auto& c : cases) expected += c.removed ? 1 : 0;
    EXPECT_EQ(RemoveStaleTemporaries(dir.File("core.json")), expected);
    for (const auto& c : cases) {
        // symlink_status looks at the entry itself, so a link counts as present whatever has
        // become of its target.
        EXPECT_EQ(fs::exists(fs::symlink_status(dir.File(c.name))), !c.removed) << c.name;
    }
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
}

}  // namespace
}  // namespace keelkit::json
