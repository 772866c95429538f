#include "keelkit/exec/exec.h"

#include "keelkit/platform/process.h"

namespace keelkit::exec {

keelkit::Error CommandImpl::Run(const std::string& name, const std::vector<std::string>& args) {
    platform::ProcessSpec spec;
    spec.argv.reserve(args.size() + 1);
    spec.argv.push_back(name);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdinMode = platform::Stdio::Null;
    spec.stdoutMode = platform::Stdio::Null;
    spec.stderrMode = platform::Stdio::Null;
    auto r = platform::RunProcess(spec);
    if (r.err) return r.err;
    return platform::ExitError(r.value);
}

}  // namespace keelkit::exec
