// The process environment: the directory of the running program, file
// readers, command output, bash command lines and directory entry counts.
// Callers hold an `Env` so that tests can put another implementation in place.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"

namespace keelkit::env {

// A reader the caller owns; destroying it closes it.
using Reader = std::unique_ptr<std::istream>;

class Env {
  public:
    virtual ~Env() = default;
    // Runs "bash" "-c" commandLine. Standard output not empty: that output
    // trimmed of blanks and line breaks, no error, whatever the exit status.
    // Both outputs empty: "" and the run's error ("exit status N"; none for 0).
    // Only standard error: "" and an error whose text is the whole standard error.
    virtual keelkit::Result<std::string> ExecuteBash(const std::string& commandLine) = 0;
    // Runs a program (looked up in PATH without "/") to its end. The reader
    // holds the whole standard output, always. Error: with some standard
    // output none; with neither output the run's error; with only standard
    // error an error whose text is the whole standard error.
    virtual keelkit::Result<Reader> GetCommandReader(const std::string& name,
                                                     const std::vector<std::string>& args) = 0;
    // One line "<path> <count>\n" for the format taken as a path (no lists),
    // or one line "<path> <v1> <v2> ... <count>\n" per value of the first list,
    // the path being the format with its %s filled by the values of position i.
    // Lists shorter than the first are refused. A folder that cannot be listed
    // counts 0. Folders are counted below the root prefix (platform::Path); the
    // lines show the paths as formatted.
    virtual keelkit::Result<Reader> GetDirectoryFileCount(
        const std::string& pathFormat, const std::vector<std::vector<std::string>>& lists) = 0;
    // The absolute directory of the program's argument 0. Error code
    // "EnvUnableToGetExeDirectory" when it cannot be made absolute.
    virtual keelkit::Result<std::string> GetExeDir() = 0;
    // The file opened for reading, or the open's error.
    virtual keelkit::Result<Reader> GetFileReader(const std::string& path) = 0;
};

class envImpl : public Env {
  public:
    keelkit::Result<std::string> ExecuteBash(const std::string& commandLine) override;
    keelkit::Result<Reader> GetCommandReader(const std::string& name,
                                             const std::vector<std::string>& args) override;
    keelkit::Result<Reader> GetDirectoryFileCount(
        const std::string& pathFormat, const std::vector<std::vector<std::string>>& lists) override;
    keelkit::Result<std::string> GetExeDir() override;
    keelkit::Result<Reader> GetFileReader(const std::string& path) override;
};

// Stateless factory.
struct FactoryEnvImpl {
    std::shared_ptr<Env> GetEnv() const;
};

// The absolute directory part of `arg0`, resolved against `cwd` when relative
// (what GetExeDir computes from the process's argument 0 and current folder).
std::string ExeDirOf(std::string_view arg0, std::string_view cwd);

// The process's argument 0 ("" when it cannot be read).
std::string ProgramArg0();

}  // namespace keelkit::env
