/*
 * Builds a process description, runs it and folds a runner failure and the exit status into one
 * error.
 */
#include "keelkit/exec/exec.h"

#include "keelkit/platform/process.h"

namespace keelkit::exec {

keelkit::Error CommandImpl::Run(const std::string& name, const std::vector<std::string>& args) {
    platform::ProcessSpec cmdSpec;
    cmdSpec.argv.reserve(args.size() + 1);
    cmdSpec.argv.push_back(name);
    cmdSpec.argv.insert(cmdSpec.argv.end(), args.begin(), args.end());
    cmdSpec.stdinMode = platform::Stdio::Null;
    cmdSpec.stdoutMode = platform::Stdio::Null;
    cmdSpec.stderrMode = platform::Stdio::Null;
    auto r = platform::RunProcess(cmdSpec);
    // The runner's own error comes first; r.value is read only without one.
    if (r.err) return r.err;
    return platform::ExitError(r.value);
}

}  // namespace keelkit::exec
