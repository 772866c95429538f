// Fakes for tests of the frame's services.
//
//   auto pm = std::make_shared<framefakes::PackageManager>();
//   pm->inProgress = true;                       // the status store says "installing"
//   pm->Processed();                             // APP messages handed to Process
//   deregister::Collaborators{shutdown, nullptr, framefakes::StartWithSudo};
//
// Safe to read from any thread while the code under test runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostwarden/model/frame.h"
#include "hostwarden/model/packages.h"
#include "keelkit/platform/process.h"
#include "keelkit/platform/root.h"

namespace framefakes {

namespace model = hostwarden::model;

// A package manager whose status store answers what the test set, and that
// records the APP messages it is asked to process.
class PackageManager : public model::PackageManagerService {
  public:
    std::atomic<bool> inProgress{false};
    std::atomic<int> inProgressQuestions{0};
    keelkit::Error inProgressError;  // set before use
    keelkit::Error processError;     // what Process returns

    std::vector<keelschema::agent::AppMessage> Processed() const {
        std::lock_guard<std::mutex> lock(m_);
        return processed_;
    }

    keelkit::Result<model::AutoUpdateRecord> CreateAutoUpdateRecord(
        const std::string&, model::Transaction&,
        const std::vector<keelschema::autoupdate::Package>&,
        const std::vector<keelschema::autoupdate::ProfileInstallationStatuses>&,
        const keelschema::agent::AppMessage&) override {
        return {};
    }
    keelkit::Error InitializeDB() override { return nullptr; }
    keelkit::Result<bool> IsInstallationManagerRunning() override { return {false, nullptr}; }
    keelkit::Result<bool> IsInstallationStatusInProgressSrv(const std::string&) override {
        ++inProgressQuestions;
        return {inProgress.load(), inProgressError};
    }
    keelkit::Error Process(const keelschema::agent::AppMessage& message,
                           model::Transaction&) override {
        std::lock_guard<std::mutex> lock(m_);
        processed_.push_back(message);
        return processError;
    }
    keelkit::Error ProcessInstallationStatus() override { return nullptr; }
    keelkit::Error UpdateInstallationMgrStatus(int) override { return nullptr; }
    keelkit::Error UpdateLocalManifest(model::Transaction&,
                                       const keelschema::autoupdate::InstallationStatus&) override {
        return nullptr;
    }

  private:
    mutable std::mutex m_;
    std::vector<keelschema::agent::AppMessage> processed_;
};

// The host utilities' privileged starter in its plain form: "sudo <command>
// <args...>" from the tool path under the root prefix, standard streams on
// the null device, optionally in a new process group; gives the wait for its
// end.
inline keelkit::Result<std::function<keelkit::Error()>> StartWithSudo(
    bool group, const std::string& command, const std::vector<std::string>& args) {
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {keelkit::platform::ToolPath("/usr/bin/sudo"), command};
    cmdSpec.argv.insert(cmdSpec.argv.end(), args.begin(), args.end());
    cmdSpec.newProcessGroup = group;
    cmdSpec.stdinMode = cmdSpec.stdoutMode = cmdSpec.stderrMode = keelkit::platform::Stdio::Null;
    auto child = keelkit::platform::Child::Start(cmdSpec);
    if (child.err) return {nullptr, child.err};
    std::shared_ptr<keelkit::platform::Child> owned(std::move(child.value));
    return {[owned]() { return keelkit::platform::ExitError(owned->Wait()); }, nullptr};
}

}  // namespace framefakes
