/*
 * Implements Env on top of the process runner, the file system and the process's own argument
 * list. Both command calls go through RunToEnd, which keeps the two outputs and the run error
 * apart so that the callers can rank them: standard output first, then standard error, then the
 * run error. Text made in memory is handed out as a string stream, so callers read it like an
 * opened file. GetExeDir takes its path from ProgramArg0 and leaves the path arithmetic to
 * ExeDirOf, which reads no process state itself.
 */
#include "keelkit/env/env.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "keelkit/exception/exception.h"
#include "keelkit/platform/paths.h"
#include "keelkit/platform/process.h"
#include "keelkit/platform/root.h"
#include "keelkit/runtime/util/format.h"
#include "keelkit/strings/strings.h"

namespace keelkit::env {
namespace {

Reader TextReader(std::string text) {
    return std::make_unique<std::istringstream>(std::move(text));
}

struct Run {
    std::string out;
    std::string err;
    keelkit::Error runError;  // could not start, or a failing exit
};

// When the runner itself fails, both outputs are empty, so callers fall through to runError
// without a case of their own.
Run RunToEnd(std::vector<std::string> argv) {
    platform::ProcessSpec cmdSpec;
    cmdSpec.argv = std::move(argv);
    auto r = platform::RunProcess(cmdSpec);
    if (r.err) return {"", "", r.err};
    return {std::move(r.value.out), std::move(r.value.err), platform::ExitError(r.value)};
}

// Entries of a folder, "." and ".." not counted; 0 when it cannot be listed.
long long CountEntries(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return 0;
    long long n = 0;
    while (auto* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace

keelkit::Result<std::string> envImpl::ExecuteBash(const std::string& commandLine) {
    Run run = RunToEnd({"bash", "-c", commandLine});
    // The test is on the untrimmed output: a command that prints just a line break and exits with
    // 3 gives "" and no error.
    if (!run.out.empty()) return {std::string(strings::TrimSpace(run.out)), nullptr};
    if (!run.err.empty()) return {"", keelkit::exception::New(run.err)};
    return {"", run.runError};
}

keelkit::Result<Reader> envImpl::GetCommandReader(const std::string& name,
                                                  const std::vector<std::string>& args) {
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    Run run = RunToEnd(std::move(argv));
    keelkit::Error err;
    // Must come before run.out is moved into the reader below, since the choice depends on whether
    // that output is empty.
    if (run.out.empty()) err = run.err.empty() ? run.runError : keelkit::exception::New(run.err);
    return {TextReader(std::move(run.out)), err};
}

keelkit::Result<Reader> envImpl::GetDirectoryFileCount(
    const std::string& pathFormat, const std::vector<std::vector<std::string>>& lists) {
    std::string text;
    if (lists.empty()) {
        text = pathFormat + " " + std::to_string(CountEntries(platform::Path(pathFormat))) + "\n";
        return {TextReader(std::move(text)), nullptr};
    }
    // The first list sets the number of lines: extra values in longer lists are ignored, and an
    // empty first list gives an empty text.
    const std::size_t rows = lists[0].size();
    for (std::size_t j = 1; j < lists.size(); ++j) {
        if (lists[j].size() < rows) {
            return {TextReader(""),
                    keelkit::Errorf("list %d holds %d values, fewer than the %d of the first list",
                                    j + 1, lists[j].size(), rows)};
        }
    }
    for (std::size_t i = 0; i < rows; ++i) {
        std::vector<util::Arg> args;
        args.reserve(lists.size());
        for (const auto& list : lists) args.emplace_back(list[i]);
        std::string path = util::VSprintf(pathFormat, args);
        text += path;
        text += ' ';
        for (const auto& list : lists) {
            text += list[i];
            text += ' ';
        }
        text += std::to_string(CountEntries(platform::Path(path)));
        text += '\n';
    }
    return {TextReader(std::move(text)), nullptr};
}

keelkit::Result<std::string> envImpl::GetExeDir() {
    std::string arg0 = ProgramArg0();
    // An absolute argument 0 needs no current folder, so a deleted one does no harm here.
    if (!arg0.empty() && arg0.front() == '/') return {ExeDirOf(arg0, "/"), nullptr};
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
        auto inner = keelkit::Errorf("getwd: %s", std::strerror(errno));
        return {"", keelkit::exception::New("EnvUnableToGetExeDirectory", inner)};
    }
    return {ExeDirOf(arg0, buf), nullptr};
}

keelkit::Result<Reader> envImpl::GetFileReader(const std::string& path) {
    auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!file->is_open()) {
        // Copied at once, as later library calls may change errno; a 0 is reported with the text
        // of ENOENT.
        int e = errno;
        return {nullptr, keelkit::Errorf("open %s: %s", path, std::strerror(e != 0 ? e : ENOENT))};
    }
    return {std::move(file), nullptr};
}

std::shared_ptr<Env> FactoryEnvImpl::GetEnv() const { return std::make_shared<envImpl>(); }

std::string ExeDirOf(std::string_view arg0, std::string_view cwd) {
    std::string dir = platform::DirOf(arg0);
    if (!dir.empty() && dir.front() == '/') return dir;
    return platform::JoinPath(cwd, dir);
}

std::string ProgramArg0() {
#if defined(__APPLE__)
    extern char*** _NSGetArgv();
    char** argv = *_NSGetArgv();
    return argv != nullptr && argv[0] != nullptr ? argv[0] : "";
#else
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg0;
    // Arguments in this file are separated by NUL, so this reads just the first; if the open
    // failed, arg0 stays empty.
    std::getline(cmdline, arg0, '\0');
    return arg0;
#endif
}

}  // namespace keelkit::env
