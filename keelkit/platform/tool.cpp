/*
 * Maps a tool path, its arguments and its limits onto one ProcessSpec, runs it, and folds a failed
 * run and a bad exit status into a single Result.
 */
#include "keelkit/platform/tool.h"

#include "keelkit/platform/process.h"
#include "keelkit/platform/root.h"

namespace keelkit::platform {

keelkit::Result<std::string> RunTool(const std::string& tool, std::vector<std::string> args,
                                     ToolLimits limits) {
    ProcessSpec cmdSpec;
    cmdSpec.argv.push_back(ToolPath(tool));
    for (auto& a : args) cmdSpec.argv.push_back(std::move(a));
    cmdSpec.timeout = limits.timeout;
    cmdSpec.outputLimit = limits.maxOutput;
    cmdSpec.stdinMode = Stdio::Null;
    cmdSpec.mergeStderr = limits.withStderr;
    if (!limits.withStderr) cmdSpec.stderrMode = Stdio::Null;
    auto res = RunProcess(cmdSpec);
    // Output is dropped here; only an exit-status error carries it.
    if (res.err) return {{}, res.err};
    return {std::move(res.value.out), ExitError(res.value)};
}

}  // namespace keelkit::platform
