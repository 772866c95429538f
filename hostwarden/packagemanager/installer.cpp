// The installer start: the installer socket made ready, `sudo` with the
// installer and its seven arguments in a process group of its own, and the
// watch task that reconciles after the installer's exit.
#include "hostwarden/model/installer.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include "hostwarden/packagemanager/installservice.h"
#include "hostwarden/packagemanager/packagemanager.h"
#include "hostwarden/packagemanager/runstate.h"
#include "keelkit/platform/paths.h"
#include "keelkit/runtime/util/format.h"
#include "keelkit/strings/strings.h"

namespace hostwarden::packagemanager {

namespace {

// The installer socket service: made once per process, at the first start
// that can make it, and served until the process ends.
std::mutex pipeM;  // guards pipeService, pipeLoop
// Set only after Listen succeeded, so a non-null pointer means the socket was set up and can be
// reused. StopInstallerPipe clears it, after which the next start makes a new service.
std::shared_ptr<installservice::Service> pipeService;
// Runs Serve. Its callbacks hold their own references to the service, which therefore outlives the
// reset of pipeService while the loop is still ending.
std::unique_ptr<model::Loop> pipeLoop;

// Installers we started that have not ended yet: while one runs a new start
// is skipped, so two installer runs never overlap. startM makes the check
// and the start one step for tasks that start at the same moment.
std::atomic<int> installersRunning{0};
std::mutex startM;

// Joins with single spaces for the log line; nothing is quoted, so an argument containing spaces
// cannot be told apart from two arguments.
std::string Joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

}  // namespace

// Makes sure the installer socket listens; false when it cannot (logged).
static bool EnsureInstallerPipe(const UpdateHost& update, keelkit::logger::Log& log) {
    // Held from the check to the start of the loop, so two callers cannot both find no service and
    // create the socket twice.
    std::lock_guard lock(pipeM);
    const std::string txn = model::MainTransactionID.Get();
    if (pipeService) {
        log.Info(txn, "Using the existing named pipe for the installation manager");
        return true;
    }
    installservice::Service::Parts parts;
    parts.shared = update.shared;
    parts.resetter = update.ResetSchedules;
    parts.log = &log;
    auto service = std::make_shared<installservice::Service>(std::move(parts));
    // On failure the local service is dropped and pipeService stays null, so the next installer
    // start tries again from the beginning.
    if (auto err = service->Listen()) {
        log.Error(txn, "ErrInstallationManagerInvocation", "%v", err);
        return false;
    }
    pipeService = service;
    pipeLoop = std::make_unique<model::Loop>(
        "InstallerPipe", [service](model::Loop& loop) { service->Serve(loop); });
    // Registered before Start so that a stop arriving right after it already has the callback that
    // closes the listener. Serve leaves its loop once Accept fails.
    pipeLoop->OnStop([service] { service->Close(); });
    pipeLoop->Start();
    return true;
}

// Moves the loop out under the lock but stops it after releasing it, so a slow stop does not block
// others that need pipeM. Without a running loop it does nothing.
void StopInstallerPipe() {
    std::unique_ptr<model::Loop> loop;
    {
        std::lock_guard lock(pipeM);
        loop = std::move(pipeLoop);
        pipeService.reset();
    }
    if (loop) loop->Stop();
}

// Reads the count without startM, so the answer may be outdated as soon as it is returned; the
// check that decides about a start is the one in invokeIM.
bool InstallerRunning() { return installersRunning.load() > 0; }

// Reports the status, gathers the arguments, readies the socket and hands over to runCommand, all
// under startM. That lock has to last until runCommand has raised the count, or a second caller
// could still read 0 and start another installer.
keelkit::Error serviceImpl::invokeIM(const std::string& version, const std::string& transactionID,
                                     const RequestValues& request) {
    std::lock_guard start(startM);
    if (installersRunning.load() > 0) {
        log.Info(transactionID,
                 "The installation manager started before is still running; it is not started "
                 "again for version %s",
                 version);
        // A skipped start returns no error, so the caller cannot tell it from a real one. It also
        // leaves before the "Invoking IM" status is sent.
        return nullptr;
    }
    (void)sendManifestStatusWOPackageStatus(transactionID, request.MessageID, version,
                                            "Invoking IM", model::kStatusInvokingIM,
                                            request.Originator, request.ForceUpdate);
    const auto core = conf->CoreConfig();
    const std::string executable = core->OtherFileLocation.InstallationManager;
    model::InstallerArgs args;
    // The configuration is looked up beside the installer itself: for /opt/im/run the path is
    // /opt/im/installwright_cfg.json.
    args.ConfigPath =
        keelkit::platform::JoinPath(keelkit::platform::DirOf(executable), "installwright_cfg.json");
    args.LogPath = keelkit::platform::JoinPath("../log", "installwright.log");
    args.EndpointID = core->EndpointID;
    args.ServiceName = update.ServiceName ? update.ServiceName() : std::string();
    args.AgentServiceURL = core->AgentServiceURL;
    args.ProductVersion = model::ProductVersion.Get();
    args.PrivateKey = model::AgentKey.Get().PrivateKey;

    // Comes before the process start so that the socket already listens when the installer wants
    // to connect. A failure is logged but does not stop the installation.
    if (!EnsureInstallerPipe(update, log)) {
        log.Error(transactionID, "ErrInstallationManagerInvocation",
                  "Named pipe for the installation manager was not created; starting it anyway");
    }
    if (auto err = runCommand(transactionID, executable, args)) {
        auto wrapped = keelkit::Errorf("%s | %s | %v", "Internal", "Operational", err);
        log.Error(transactionID, "ErrInstallationManagerInvocation",
                  "InstallationManagerInvocationError: %+v", wrapped);
        return wrapped;
    }
    return nullptr;
}

// Returns as soon as the process is started; its exit is handled later by the watch task. An error
// therefore means that nothing was started and the count is unchanged.
keelkit::Error serviceImpl::runCommand(const std::string& transactionID,
                                       const std::string& executable,
                                       const model::InstallerArgs& args) {
    log.Info(transactionID, "Starting installation manager %s with arguments %s", executable,
             Joined(args.ForLog()));
    std::error_code ec;
    auto abs = std::filesystem::absolute(executable, ec);
    // An empty name is tested separately rather than left to absolute() to report; if ec is clear,
    // the message says "empty path" instead.
    if (ec || executable.empty()) {
        return keelkit::Errorf("ConvertFilepathToABSError- ABS:%s, dir:%s, error: %+v",
                               abs.string(), executable,
                               ec ? ec.message() : std::string("empty path"));
    }
    const std::string path = keelkit::platform::CleanPath(abs.string());
    if (!update.StartInstaller) {
        return keelkit::Errorf("RunCommandError: %+v", "no process starter");
    }
    auto started = update.StartInstaller(path, args.Argv());
    if (started.err) return keelkit::Errorf("RunCommandError: %+v", started.err);
    // Raised only after a successful start, and before the watch task exists, so its decrement
    // cannot come first: the count goes from 0 to 1 and back to 0.
    installersRunning.fetch_add(1);
    auto wait = started.value;
    auto newService = update.NewService;
    // The task copies the callbacks it needs and does not use this object for them. The logger is
    // captured by reference and has to outlive the task.
    detail::Go("WaitForInstallationManagerCommand", transactionID, update.common.WithRecover,
               [wait, newService, transactionID, &log = log] {
                   keelkit::Error exit = wait ? wait() : nullptr;
                   // Lowered before the reconciliation below, so a start requested from then on is
                   // not skipped because of an installer that has already ended.
                   installersRunning.fetch_sub(1);
                   if (exit) {
                       log.Error(transactionID, "ErrInstallationManagerInvocation",
                                 "Installation manager returned with an error: %v", exit);
                   }
                   // Reconciliation also follows an installer that ended with an error, since what
                   // it did install still has to be picked up. It is left out only when no service
                   // can be obtained.
                   if (!newService) return;
                   auto svc = newService();
                   if (!svc) return;
                   if (auto err = svc->ProcessInstallationStatus()) {
                       log.Error(model::MainTransactionID.Get(), "ErrFailedToProcess",
                                 "Failed to ProcessInstallationStatus Manifest Status %v", err);
                   }
               });
    return nullptr;
}

}  // namespace hostwarden::packagemanager
