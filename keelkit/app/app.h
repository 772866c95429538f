// The application shell every program is built on: its build information, the
// version record made from it, and the command line that answers "Version".
//
//   int main(int argc, char** argv) {
//       keelkit::app::VersionInfo = R"({"FixedFileInfo": {...}, "StringFileInfo": {...}})";
//       auto err = keelkit::app::Create(execute, argc, argv);
//       ...
//   }
//
// or, the same with the error printed on standard error:
//
//   int main(int argc, char** argv) {
//       return keelkit::app::Main(kVersionInfo, execute, argc, argv) ? 1 : 0;
//   }
//
// "Version" as the first argument prints the version record as compact JSON on
// standard output and nothing else; "help", "h", "--help", "-h", "--version" and
// "-v" are answered by the shell; anything else goes to `execute` with the
// positional arguments.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/utils/time.h"

namespace keelkit::app {

// Build-time texts. BuildCommitSHA and CompiledOn are filled by the build; each
// program sets VersionInfo (JSON) before calling Create or GetMetadata.
extern std::string BuildCommitSHA;  // 40 hexadecimal digits
extern std::string CompiledOn;      // "Fri, 22 Mar 2024 18:51:35 +0000"
extern std::string VersionInfo;     // fills FixedFileInfo and StringFileInfo

struct SymanticVersion {
    int Major = 0;
    int Minor = 0;
    int Patch = 0;
    int Build = 0;
    // "1.0.3707.0"
    std::string String() const;
    void Format(std::string& out, const util::Verb& v) const;
    bool operator==(const SymanticVersion&) const = default;
};

struct FixedFileInfo {
    SymanticVersion FileVersion;
    SymanticVersion ProductVersion;
    std::string FileType;
    void Format(std::string& out, const util::Verb& v) const;
};

struct StringFileInfo {
    std::string Description;     // "FileDescription"
    std::string Copyright;       // "LegalCopyright"
    std::string Filename;        // "OriginalFilename"
    std::string ProductVersion;  // "ProductVersion"
    std::string ProductName;     // "ProductName"
    void Format(std::string& out, const util::Verb& v) const;
};

struct Metadata {
    app::FixedFileInfo FixedFileInfo;
    app::StringFileInfo StringFileInfo;
    utils::Time RunningSince;
    utils::Time CompiledOn;
    std::string BuildSHA;
    void Format(std::string& out, const util::Verb& v) const;
};

// The version record; its JSON form is read by other programs.
struct Version {
    std::string Name;            // "name"
    std::string FileVersion;     // "file_version"
    std::string ProductVersion;  // "product_version"
    utils::Time LastModifiedOn;  // "lastModifiedOn"
    std::string BuildSHA;        // "build_sha"
    utils::Time CompiledOn;      // "compiled_on"
    utils::Time RunningSince;    // "running_since"
    void Format(std::string& out, const util::Verb& v) const;
};

// The program's entry function: the arguments without the program path.
using Execute = std::function<keelkit::Error(const std::vector<std::string>& args)>;

// The process-wide metadata, made on the first call (RunningSince is the time of
// that call). A VersionInfo that cannot be decoded is reported by the first call
// only; the partly filled record is kept.
keelkit::Result<Metadata> GetMetadata();

// The version record from the metadata.
keelkit::Result<Version> CreateVersion();

// The version record as compact JSON (keys in record order, no line feed). Fails
// only for a time outside the years 0 to 9999.
keelkit::Result<std::string> VersionJSON(const Version& version);

// Reads a version record written by VersionJSON (another program's answer to
// "Version"); unknown keys are ignored.
keelkit::Result<Version> ParseVersion(std::string_view json);

// Writes the version record to `write` (called once with the whole text).
keelkit::Error WriteVersion(const std::function<keelkit::Error(std::string_view)>& write);
// Writes the version record to a file descriptor.
keelkit::Error WriteVersion(int fd);

// Runs the program's command line (argv[0] is the program path). Ignores SIGPIPE.
keelkit::Error Create(const Execute& execute, int argc, const char* const* argv);

// What every program's main does: sets VersionInfo to `versionInfo`, runs Create
// and prints its error, if any, as one line on standard error. The error is
// returned so that the program chooses its own exit status.
keelkit::Error Main(const char* versionInfo, const Execute& execute, int argc,
                    const char* const* argv);

}  // namespace keelkit::app
