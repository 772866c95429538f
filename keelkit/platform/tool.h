// One bounded run of a system tool: the way the agent asks macOS for a fact
// (`sw_vers`, `sysctl`, `ioreg`, `codesign`, `plutil`, the installer's tools).
//
//   auto out = keelkit::platform::RunTool("/usr/bin/sw_vers", {"-productVersion"});
//   if (out.err) return out.err;        // no start, a time-out, an exit status != 0
//   use(out.value);                     // its standard output (bounded)
//
// Contract:
//   - `tool` is an absolute path; it runs from under the root prefix
//     (`ToolPath`), so tests put a fake tool there.
//   - No shell: the arguments reach the tool as given.
//   - Standard input is /dev/null; standard output is returned, at most
//     `maxOutput` bytes of it (the rest is read and dropped, so a chatty tool
//     cannot fill the agent's memory); standard error is dropped, or joins
//     standard output with `withStderr` (`codesign -dv` writes there).
//   - A tool that runs past the time limit is killed and the run fails.
//   - An exit status other than 0 is an error (`ExitError`); the output
//     comes with it, as the tool's own account of the failure.
// Stateless and safe from any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "keelkit/exception/error.h"

namespace keelkit::platform {

// The bound of what a tool may print, and its time limit, unless told otherwise.
inline constexpr std::size_t kMaxToolOutput = 1u << 20;
inline constexpr std::chrono::seconds kToolTimeout{30};

struct ToolLimits {
    std::chrono::milliseconds timeout = kToolTimeout;
    std::size_t maxOutput = kMaxToolOutput;
    bool withStderr = false;  // standard error joins standard output
};

keelkit::Result<std::string> RunTool(const std::string& tool, std::vector<std::string> args,
                                     ToolLimits limits = {});

}  // namespace keelkit::platform
