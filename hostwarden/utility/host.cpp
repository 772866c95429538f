#include "hostwarden/utility/host.h"

#include <thread>

#include "keelkit/app/app.h"
#include "keelkit/platform/root.h"
#include "keelkit/productversion/productversion.h"

namespace hostwarden::utility {

namespace {

namespace platform = keelkit::platform;
namespace productversion = keelkit::productversion;

keelkit::Result<std::shared_ptr<StartedProcess>> StartWithSudo(
    bool newProcessGroup, const std::string& command, const std::vector<std::string>& args) {
    platform::ProcessSpec cmdSpec;
    cmdSpec.argv.reserve(args.size() + 2);
    cmdSpec.argv.push_back(platform::ToolPath("/usr/bin/sudo"));
    cmdSpec.argv.push_back(command);
    cmdSpec.argv.insert(cmdSpec.argv.end(), args.begin(), args.end());
    cmdSpec.stdinMode = platform::Stdio::Null;
    cmdSpec.stdoutMode = platform::Stdio::Null;
    cmdSpec.stderrMode = platform::Stdio::Null;
    cmdSpec.newProcessGroup = newProcessGroup;
    auto child = platform::Child::Start(cmdSpec);
    if (child.err) return {nullptr, child.err};
    return {std::make_shared<StartedProcess>(std::move(child.value)), {}};
}

// The receipt through plutil, run by sudo; waits for its end within the limit.
keelkit::Error UpdateReceiptByCommand(const std::string& version) {
    auto started = StartExecCommand(false, platform::ToolPath("/usr/bin/plutil"),
                                    {"-replace", "PackageVersion", "-string", version,
                                     platform::Path(productversion::kReceiptPath)});
    if (started.err) return started.err;
    if (!started.value) return keelkit::Errorf("receipt command did not start");
    auto done = started.value->WaitFor(std::chrono::milliseconds(kReceiptCommandLimit));
    if (!done) {
        (void)started.value->Kill();
        started.value->Wait();
        return keelkit::Errorf("receipt command did not end within %d seconds",
                               static_cast<int>(kReceiptCommandLimit.count()));
    }
    return platform::ExitError(*done);
}

keelkit::Result<std::string> UpdateVersion(const std::string&, const std::string& version) {
    if (!IsDottedVersion(version)) {
        return {{}, keelkit::exception::New(kErrInvalidVersion)};
    }
    auto written =
        productversion::WriteVersionFile(platform::Path(productversion::kVersionFilePath), version);
    if (written.err) return written;
    keelkit::Error err = UpdateReceiptByCommand(written.value);
    if (err) {
        err = productversion::UpdateReceiptByLibrary(written.value,
                                                     platform::Path(productversion::kReceiptPath));
    }
    return {written.value, err};
}

keelkit::Result<std::string> ReadVersion() {
    return productversion::ReadVersionFile(platform::Path(productversion::kVersionFilePath));
}

}  // namespace

StartedProcess::~StartedProcess() {
    if (!child_ || child_->Exited()) return;
    // Nobody waits for it: a reaper does, so it never stays a zombie.
    std::thread([c = std::move(child_)]() mutable { c->Wait(); }).detach();
}

bool IsDottedVersion(std::string_view version) {
    if (version.empty() || version.size() > kMaxVersionLength || version.front() == '.' ||
        version.back() == '.')
        return false;
    char previous = 0;
    for (char c : version) {
        if (c == '.') {
            if (previous == '.') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
        previous = c;
    }
    return true;
}

std::string GetHostwardenVersion() {
    auto meta = keelkit::app::GetMetadata();
    if (meta.err) return {};
    return meta.value.StringFileInfo.ProductVersion;
}

keelkit::Result<std::shared_ptr<StartedProcess>> StartExecCommand(
    bool newProcessGroup, const std::string& command, const std::vector<std::string>& args) {
    return StartWithSudo(newProcessGroup, command, args);
}
keelkit::Result<std::string> UpdateVelmoraVersion(const std::string& txn,
                                                  const std::string& version) {
    return UpdateVersion(txn, version);
}
keelkit::Result<std::string> GetVelmoraVersion() { return ReadVersion(); }

}  // namespace hostwarden::utility
