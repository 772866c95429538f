/*
 * Turns the build-time texts and the VersionInfo JSON into one process-wide metadata record, and
 * answers the common command line from it. Main stores VersionInfo and calls Create, which builds
 * the metadata and then prints help or version texts, writes the version record, or passes the
 * positional arguments to the program. The record flows from GetMetadata through CreateVersion and
 * VersionJSON to a writer; ParseVersion reads such a record back. The metadata is built once under
 * a mutex and kept, so VersionInfo has to be set before the first GetMetadata call.
 */
#include "keelkit/app/app.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "keelkit/json/binding.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/process.h"
#include "keelkit/strings/strings.h"
#include "velmora/buildinfo.h"

namespace keelkit::app {

// These texts are plain globals, and the mutex in GetMetadata does not cover whoever assigns them.
// Set them before other threads can ask for metadata.
std::string BuildCommitSHA = VELMORA_BUILD_COMMIT_SHA;
std::string CompiledOn = VELMORA_COMPILED_ON;
std::string VersionInfo;

namespace {

// The form of the build time: day name, day, month name, four-digit year, time
// and numeric zone.
constexpr std::string_view kCompiledOnExample = "Fri, 22 Mar 2024 18:51:35 +0000";

// ------------------------------------------------------------ build time

std::optional<utils::Time> ParseCompiledOn(std::string_view s) {
    // "Fri, 22 Mar 2024 18:51:35 +0000"
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The fixed length makes the indexing below valid. Day name is at 0, day at 5, month at 8,
    // year at 12, time at 17, and the zone sign at 26 with its four digits up to index 30.
    if (s.size() != 31) return std::nullopt;
    // Accepts plain digits only, so signs and blanks inside a number are refused. On failure `out`
    // may hold a partial value, which is why the results are used only after all the calls
    // succeed.
    auto digits = [&](std::size_t pos, std::size_t len, int& out) {
        out = 0;
        for (std::size_t i = 0; i < len; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    bool dayOk = false;
    // The name must be a known weekday; it is not compared with the date.
    for (const char* d : days) dayOk = dayOk || s.substr(0, 3) == d;
    int month = 0;
    for (int i = 0; i < 12; ++i) {
        if (s.substr(8, 3) == months[i]) month = i + 1;
    }
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, zh = 0, zm = 0;
    if (!dayOk || month == 0 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' ||
        s[16] != ' ' || s[19] != ':' || s[22] != ':' || s[25] != ' ' ||
        (s[26] != '+' && s[26] != '-') || !digits(5, 2, day) || !digits(12, 4, year) ||
        !digits(17, 2, hour) || !digits(20, 2, minute) || !digits(23, 2, second) ||
        !digits(27, 2, zh) || !digits(29, 2, zm)) {
        return std::nullopt;
    }
    // The digits alone would let values such as hour 24 through. A leap second written as 60 is
    // refused as well.
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 || zm > 59) {
        return std::nullopt;
    }
    // The sign applies to hours and minutes together: "+0530" gives 5*3600 + 30*60 = 19800
    // seconds, "-0530" gives -19800.
    int offset = (zh * 3600 + zm * 60) * (s[26] == '-' ? -1 : 1);
    return utils::Time::Date(year, month, day, hour, minute, second, 0, offset);
}

// Gives the zone offset in force at the moment `t`, daylight saving included, in seconds east of
// UTC. If the conversion fails, the result is 0, which means UTC.
int LocalOffsetSeconds(const utils::Time& t) {
    std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
    std::tm tm{};
    if (localtime_r(&secs, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

// ------------------------------------------------------------ VersionInfo decoding

// Object members are matched without regard to case; unknown keys are ignored;
// a value of the wrong type is skipped and reported (the first such error).
class Decoder {
  public:
    // Keeps only the first problem. Decoding goes on after it, so the remaining fields are still
    // filled; callers read this once they are done.
    keelkit::Error first;

    // Scans all members because the library's own lookup is case-sensitive. Iteration follows
    // sorted keys, not the order in the text: of "Major" and "major" the lower-case one wins
    // wherever it stands. `obj` must be an object, and the returned pointer lives only as long as
    // it does.
    const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
        const nlohmann::json* found = nullptr;
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            const std::string& k = it.key();
            if (strings::EqualFold(k, key)) found = &it.value();  // the last match wins
        }
        return found;
    }

    void Mismatch(std::string_view field, const nlohmann::json& v, std::string_view want) {
        if (!first) {
            first = Errorf("json: cannot unmarshal %s into field %s of type %s",
                           std::string(v.type_name()), field, want);
        }
    }

    // An absent, null or wrongly typed value leaves `into` as it was, so values set beforehand act
    // as defaults. Only the wrong type counts as an error.
    void Text(const nlohmann::json& obj, std::string_view key, std::string_view field,
              std::string& into) {
        const nlohmann::json* v = Member(obj, key);
        if (v == nullptr || v->is_null()) return;
        if (v->is_string()) {
            into = v->get<std::string>();
        } else {
            Mismatch(field, *v, "string");
        }
    }

    void Int(const nlohmann::json& obj, std::string_view key, std::string_view field, int& into) {
        const nlohmann::json* v = Member(obj, key);
        if (v == nullptr || v->is_null()) return;
        // The integer test comes before the conversion. A number written as 1.0 is a
        // floating-point value to the parser and becomes a mismatch, and 2147483648 is reported
        // instead of being cut down to an int.
        if (v->is_number_integer() && v->get<long long>() >= INT32_MIN &&
            v->get<long long>() <= INT32_MAX) {
            into = v->get<int>();
        } else {
            Mismatch(field, *v, "int");
        }
    }

    // The four parts are decoded independently: a text in "minor" leaves that part unchanged while
    // the other three are still read.
    void Semantic(const nlohmann::json& obj, std::string_view key, std::string_view field,
                  SymanticVersion& into) {
        const nlohmann::json* v = Member(obj, key);
        if (v == nullptr || v->is_null()) return;
        if (!v->is_object()) {
            Mismatch(field, *v, "app.SymanticVersion");
            return;
        }
        Int(*v, "major", "SymanticVersion.Major", into.Major);
        Int(*v, "minor", "SymanticVersion.Minor", into.Minor);
        Int(*v, "patch", "SymanticVersion.Patch", into.Patch);
        Int(*v, "build", "SymanticVersion.Build", into.Build);
    }

    // A null root leaves the record untouched without an error, as a null member does. Any other
    // root that is not an object is a mismatch. A bad section does not keep the following ones
    // from being decoded.
    void Decode(const nlohmann::json& root, Metadata& md) {
        if (!root.is_object()) {
            if (!root.is_null()) Mismatch("Metadata", root, "app.Metadata");
            return;
        }
        if (const nlohmann::json* f = Member(root, "FixedFileInfo");
            f != nullptr && !f->is_null()) {
            if (f->is_object()) {
                Semantic(*f, "FileVersion", "FixedFileInfo.FileVersion",
                         md.FixedFileInfo.FileVersion);
                Semantic(*f, "ProductVersion", "FixedFileInfo.ProductVersion",
                         md.FixedFileInfo.ProductVersion);
                Text(*f, "FileType", "FixedFileInfo.FileType", md.FixedFileInfo.FileType);
            } else {
                Mismatch("Metadata.FixedFileInfo", *f, "app.FixedFileInfo");
            }
        }
        if (const nlohmann::json* s = Member(root, "StringFileInfo");
            s != nullptr && !s->is_null()) {
            if (s->is_object()) {
                StringFileInfo& i = md.StringFileInfo;
                Text(*s, "FileDescription", "StringFileInfo.FileDescription", i.Description);
                Text(*s, "LegalCopyright", "StringFileInfo.LegalCopyright", i.Copyright);
                Text(*s, "OriginalFilename", "StringFileInfo.OriginalFilename", i.Filename);
                Text(*s, "ProductVersion", "StringFileInfo.ProductVersion", i.ProductVersion);
                Text(*s, "ProductName", "StringFileInfo.ProductName", i.ProductName);
            } else {
                Mismatch("Metadata.StringFileInfo", *s, "app.StringFileInfo");
            }
        }
        // The remaining metadata fields are decoded the same way when present.
        Time(root, "RunningSince", "Metadata.RunningSince", md.RunningSince);
        // Fields at the top level replace what GetMetadata filled in before decoding, so a
        // "CompiledOn" given in VersionInfo overrides the build's own time.
        Time(root, "CompiledOn", "Metadata.CompiledOn", md.CompiledOn);
        Text(root, "BuildSHA", "Metadata.BuildSHA", md.BuildSHA);
    }

    // A time as RFC 3339 text.
    void Time(const nlohmann::json& obj, std::string_view key, std::string_view field,
              utils::Time& into) {
        const nlohmann::json* v = Member(obj, key);
        if (v == nullptr || v->is_null()) return;
        if (!v->is_string()) {
            Mismatch(field, *v, "RFC 3339 time");
            return;
        }
        // A text that does not parse keeps the earlier value of `into`, and its error is recorded
        // only if no other came before it.
        auto parsed = utils::Time::ParseRFC3339(v->get<std::string>());
        if (parsed.err) {
            if (!first) first = parsed.err;
            return;
        }
        into = parsed.value;
    }
};

// ------------------------------------------------------------ JSON writing

// A JSON string the way the agent's peers expect it (<, > and & escaped too).
void AppendJSONString(std::string& out, std::string_view s) {
    json::Encoder::AppendQuoted(out, s, /*escapeHTML=*/true);
}

// The range is checked before anything is appended, so a failure leaves `out` unchanged. The
// formatted time contains no character that needs escaping, so it is quoted directly.
keelkit::Error AppendJSONTime(std::string& out, const utils::Time& t) {
    if (!t.IsRFC3339Writable()) {
        return exception::New("Time.MarshalJSON: year outside of range [0,9999]");
    }
    out += '"';
    out += t.FormatRFC3339Nano();
    out += '"';
    return {};
}

// ------------------------------------------------------------ command line

std::mutex metadataMutex;
// Empty until the first GetMetadata call and never cleared afterwards; access it only with
// metadataMutex held.
std::optional<Metadata> data;

// Sections whose value is empty or zero are left out, so help can still be printed from a record
// that was only partly filled.
std::string HelpText(const Metadata& md) {
    const std::string& name = md.StringFileInfo.Filename;
    std::string out;
    out += "NAME:\n   " + name;
    if (!md.StringFileInfo.Description.empty()) out += " - " + md.StringFileInfo.Description;
    out +=
        "\n\nUSAGE:\n   " + name + " [global options] command [command options] [arguments...]\n";
    if (!md.StringFileInfo.ProductVersion.empty()) {
        out += "\nVERSION:\n   " + md.StringFileInfo.ProductVersion + "\n";
    }
    out += "\nCOMMANDS:\n   help, h  Shows a list of commands or help for one command\n";
    if (!md.StringFileInfo.ProductName.empty())
        out += "   " + md.StringFileInfo.ProductName + ":\n";
    out += "     Version  Binary Version Information\n";
    out += "\nGLOBAL OPTIONS:\n   --help, -h     show help\n   --version, -v  print the version\n";
    if (!md.CompiledOn.IsZero()) out += "\nCOMPILED:\n   " + util::ToString(md.CompiledOn) + "\n";
    if (!md.StringFileInfo.Copyright.empty()) {
        out += "\nCOPYRIGHT:\n   " + md.StringFileInfo.Copyright + "\n";
    }
    return out;
}

keelkit::Error WriteFd(int fd, std::string_view text) {
    // The message is built from errno, so no other call may come between the failed write and this
    // use of it.
    if (!platform::WriteAll(fd, text))
        return Errorf("write /dev/stdout: %s", std::string(std::strerror(errno)));
    return {};
}

}  // namespace

// ------------------------------------------------------------ records

std::string SymanticVersion::String() const {
    return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch) + "." +
           std::to_string(Build);
}

// The verb 'T' asks for the type name, which is spelled out here as text, as in the other Format
// methods. A renamed type needs this text changed too, along with the one in the decoder's
// mismatch message.
void SymanticVersion::Format(std::string& out, const util::Verb& v) const {
    if (v.verb == 'T') return util::Pad(out, "app.SymanticVersion", v);
    util::FormatRecord(out, v, util::Field("Major", Major), util::Field("Minor", Minor),
                       util::Field("Patch", Patch), util::Field("Build", Build));
}

void FixedFileInfo::Format(std::string& out, const util::Verb& v) const {
    if (v.verb == 'T') return util::Pad(out, "app.FixedFileInfo", v);
    util::FormatRecord(out, v, util::Field("FileVersion", FileVersion),
                       util::Field("ProductVersion", ProductVersion),
                       util::Field("FileType", FileType));
}

void StringFileInfo::Format(std::string& out, const util::Verb& v) const {
    if (v.verb == 'T') return util::Pad(out, "app.StringFileInfo", v);
    util::FormatRecord(out, v, util::Field("Description", Description),
                       util::Field("Copyright", Copyright), util::Field("Filename", Filename),
                       util::Field("ProductVersion", ProductVersion),
                       util::Field("ProductName", ProductName));
}

void Metadata::Format(std::string& out, const util::Verb& v) const {
    if (v.verb == 'T') return util::Pad(out, "app.Metadata", v);
    util::FormatRecord(out, v, util::Field("FixedFileInfo", FixedFileInfo),
                       util::Field("StringFileInfo", StringFileInfo),
                       util::Field("RunningSince", RunningSince),
                       util::Field("CompiledOn", CompiledOn), util::Field("BuildSHA", BuildSHA));
}

void Version::Format(std::string& out, const util::Verb& v) const {
    if (v.verb == 'T') return util::Pad(out, "app.Version", v);
    util::FormatRecord(out, v, util::Field("Name", Name), util::Field("FileVersion", FileVersion),
                       util::Field("ProductVersion", ProductVersion),
                       util::Field("LastModifiedOn", LastModifiedOn),
                       util::Field("BuildSHA", BuildSHA), util::Field("CompiledOn", CompiledOn),
                       util::Field("RunningSince", RunningSince));
}

// ------------------------------------------------------------ operations

keelkit::Result<Metadata> GetMetadata() {
    // Held for the whole build, so two simultaneous first callers cannot produce different
    // RunningSince values or decode twice.
    std::lock_guard<std::mutex> lock(metadataMutex);
    // Later callers get the kept record with no error, even if decoding failed the first time.
    if (data) return {*data, {}};
    utils::Time now = utils::Time::Now();
    Metadata md;
    md.RunningSince = now.In(LocalOffsetSeconds(now));
    if (auto compiled = ParseCompiledOn(CompiledOn)) {
        md.CompiledOn = *compiled;
    } else {
        std::string line = util::Sprintf("cannot read the build time %q: not of the form %q\n",
                                         CompiledOn, kCompiledOnExample);
        (void)WriteFd(1, line);
        // With an unreadable build time, the start time takes its place, so the field still holds
        // a real time.
        md.CompiledOn = md.RunningSince;
    }
    md.BuildSHA = BuildCommitSHA;
    keelkit::Error err;
    nlohmann::json root;
    // Two kinds of failure end up in `err`: malformed JSON arrives as an exception, while values
    // of the wrong type are collected by the decoder without throwing.
    try {
        root = nlohmann::json::parse(VersionInfo);
        Decoder d;
        d.Decode(root, md);
        err = d.first;
    } catch (const nlohmann::json::exception& e) {
        err = Errorf("VersionInfo: %s", std::string(e.what()));
    }
    // Stored even when `err` is set. The failure is therefore not retried, and the fields filled
    // before it remain available.
    data = md;
    return {md, err};
}

// The file version is the four-part number from FixedFileInfo, but the product version is the free
// text from StringFileInfo, not the number beside it. A decoding error shows up here only if this
// makes the first GetMetadata call; after Create has made it, the partly filled record is used.
keelkit::Result<Version> CreateVersion() {
    auto [md, err] = GetMetadata();
    if (err) return {Version{}, err};
    Version v;
    v.Name = md.StringFileInfo.Filename;
    v.FileVersion = md.FixedFileInfo.FileVersion.String();
    v.ProductVersion = md.StringFileInfo.ProductVersion;
    v.LastModifiedOn = utils::Time{};
    v.BuildSHA = md.BuildSHA;
    v.CompiledOn = md.CompiledOn;
    v.RunningSince = md.RunningSince;
    return {v, {}};
}

// Assembled by hand to keep the keys in record order, since the JSON library's default object
// would sort them. If a time cannot be written, the partial text is dropped and an empty one is
// returned with the error.
keelkit::Result<std::string> VersionJSON(const Version& v) {
    std::string out = "{\"name\":";
    AppendJSONString(out, v.Name);
    out += ",\"file_version\":";
    AppendJSONString(out, v.FileVersion);
    out += ",\"product_version\":";
    AppendJSONString(out, v.ProductVersion);
    out += ",\"lastModifiedOn\":";
    if (auto err = AppendJSONTime(out, v.LastModifiedOn)) return {{}, err};
    out += ",\"build_sha\":";
    AppendJSONString(out, v.BuildSHA);
    out += ",\"compiled_on\":";
    if (auto err = AppendJSONTime(out, v.CompiledOn)) return {{}, err};
    out += ",\"running_since\":";
    if (auto err = AppendJSONTime(out, v.RunningSince)) return {{}, err};
    out += '}';
    return {out, {}};
}

// Malformed JSON or a root that is not an object gives a default record with an error. A bad
// single field gives the other fields plus the first error, so callers must check the error even
// when the record looks filled.
keelkit::Result<Version> ParseVersion(std::string_view json) {
    Version v;
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        return {v, Errorf("invalid version record: %s", std::string(e.what()))};
    }
    if (!root.is_object()) return {v, exception::New("invalid version record: not an object")};
    Decoder d;
    d.Text(root, "name", "Version.name", v.Name);
    d.Text(root, "file_version", "Version.file_version", v.FileVersion);
    d.Text(root, "product_version", "Version.product_version", v.ProductVersion);
    d.Text(root, "build_sha", "Version.build_sha", v.BuildSHA);
    // Goes through Text so that a missing, null or wrongly typed time is handled like other
    // fields. An empty text leaves the default time without an error, unlike in Decoder::Time; the
    // key doubles as the field name in messages.
    auto time = [&](std::string_view key, utils::Time& into) {
        std::string text;
        d.Text(root, key, key, text);
        if (text.empty()) return;
        auto parsed = utils::Time::ParseRFC3339(text);
        if (parsed.err) {
            if (!d.first) d.first = parsed.err;
            return;
        }
        into = parsed.value;
    };
    time("lastModifiedOn", v.LastModifiedOn);
    time("compiled_on", v.CompiledOn);
    time("running_since", v.RunningSince);
    return {v, d.first};
}

// The whole text is ready before `write` is called, so a failure on the way writes nothing. The
// writer's own error is passed on.
keelkit::Error WriteVersion(const std::function<keelkit::Error(std::string_view)>& write) {
    auto [version, err] = CreateVersion();
    if (err) return err;
    auto [text, jsonErr] = VersionJSON(version);
    if (jsonErr) return jsonErr;
    return write(text);
}

keelkit::Error WriteVersion(int fd) {
    return WriteVersion([fd](std::string_view text) { return WriteFd(fd, text); });
}

keelkit::Error Create(const Execute& execute, int argc, const char* const* argv) {
    // Without this, writing to a pipe whose reader has gone would kill the process; now the write
    // returns an error instead.
    platform::IgnoreSigpipe();
    // Making the metadata here also fixes RunningSince near the start of the program.
    auto [md, mdErr] = GetMetadata();  // a bad VersionInfo does not stop the shell
    (void)mdErr;
    std::vector<std::string> args;
    // A null entry becomes an empty text, because building a string from a null pointer is
    // undefined.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");

    // The shell's own flags come before the first positional argument.
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" and an empty argument count as positional and end the flags.
        if (a.size() < 2 || a[0] != '-') break;
        // The marker itself is skipped and everything after it is positional, even texts that
        // begin with a dash.
        if (a == "--") {
            ++i;
            break;
        }
        // One or two dashes mean the same, and a value is ignored: "--version=x" becomes
        // "version=x", then "version".
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        if (auto eq = name.find('='); eq != std::string::npos) name.resize(eq);
        if (name == "help" || name == "h") return WriteFd(1, HelpText(md));
        if (name == "version" || name == "v") {
            return WriteFd(1, md.StringFileInfo.Filename + " version " +
                                  md.StringFileInfo.ProductVersion + "\n");
        }
        // A program's own flags must follow a positional argument or "--". With "-x run" the shell
        // stops here, while "run -x" reaches `execute` as both arguments.
        std::string message = "flag provided but not defined: -" + name;
        (void)WriteFd(2, "Incorrect Usage. " + message + "\n\n" + HelpText(md));
        return exception::New(message);
    }
    std::vector<std::string> positional(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (!positional.empty()) {
        if (positional[0] == "Version") {
            // Standard output is closed after the record so that nothing can follow the JSON
            // there; the write's result is taken first and returned.
            auto err = WriteVersion(1);
            ::close(1);
            return err;
        }
        if (positional[0] == "help" || positional[0] == "h") return WriteFd(1, HelpText(md));
    }
    // Calling an empty std::function would throw, so a program without an entry function simply
    // succeeds.
    if (!execute) return {};
    return execute(positional);
}

keelkit::Error Main(const char* versionInfo, const Execute& execute, int argc,
                    const char* const* argv) {
    // Has to come before Create, whose GetMetadata call reads the text once and keeps the result.
    // A null pointer is turned into an empty text first.
    VersionInfo = versionInfo != nullptr ? versionInfo : "";
    auto err = Create(execute, argc, argv);
    if (err) std::fprintf(stderr, "%s\n", err.Text().c_str());
    return err;
}

}  // namespace keelkit::app
