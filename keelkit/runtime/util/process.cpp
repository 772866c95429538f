/*
 * Answers how the running process was started and on which host, as plain strings. Name and
 * directory come from argument zero and are computed on the first call; the host name is asked for
 * again until one is obtained.
 */
#include "keelkit/runtime/util/process.h"

#include <unistd.h>

#include <mutex>

#if defined(__APPLE__)
#include <crt_externs.h>
#endif

#if defined(__GLIBC__)
#include <errno.h>  // program_invocation_name
#endif

namespace keelkit::util {
namespace {

std::string ArgumentZero() {
#if defined(__APPLE__)
    char** argv = *_NSGetArgv();
    return (argv != nullptr && argv[0] != nullptr) ? std::string(argv[0]) : std::string();
#elif defined(__GLIBC__)
    return program_invocation_name != nullptr ? std::string(program_invocation_name)
                                              : std::string();
#else
    return std::string();
#endif
}

// Stops at one character, so the root path / survives.
std::string StripTrailingSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

// Each value below is made once and never destroyed: a task still running
// while the process exits (a logger's line) may read it after static objects
// were torn down.

const std::string& ProcessName() {
    static const std::string& name = *new std::string([] {
        std::string p = StripTrailingSlashes(ArgumentZero());
        if (p.empty()) return std::string(".");
        std::size_t slash = p.rfind('/');
        return slash == std::string::npos ? p : p.substr(slash + 1);
    }());
    return name;
}

const std::string& InvocationPath() {
    // /opt/bin/tool gives /opt/bin, a bare tool gives ., and /tool leaves an empty prefix that
    // becomes /.
    static const std::string& dir = *new std::string([] {
        std::string p = ArgumentZero();
        std::size_t slash = p.rfind('/');
        if (slash == std::string::npos) return std::string(".");
        std::string d = StripTrailingSlashes(p.substr(0, slash));
        return d.empty() ? std::string("/") : d;
    }());
    return dir;
}

std::string Hostname(std::string_view defaultText) {
    static std::mutex mutex;  // guards kept
    static std::string& kept = *new std::string;
    std::lock_guard<std::mutex> lock(mutex);
    if (!kept.empty()) return kept;
    // The zeroed last byte is not offered to gethostname, so a truncated name still ends in a
    // terminator.
    char buf[256] = {};
    // A failure is not kept: this caller gets its own default and the next call tries again.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string(defaultText);
    kept = buf;
    return kept;
}

}  // namespace keelkit::util
