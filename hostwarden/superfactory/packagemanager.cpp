// Package updates: the update run, the installer socket, the reconciliation
// and the installation status reports (packagemanager), the package status
// store (packagemanager/internal/dal), the download gateways (gateway) and the
// DOWNLOAD message handler (download).
#include "hostwarden/packagemanager/packagemanager.h"

#include "hostwarden/download/download.h"
#include "hostwarden/gateway/gateway.h"
#include "hostwarden/model/factory.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/packages.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/packagemanager/internal/dal/dal.h"
#include "hostwarden/superfactory/root.h"
#include "hostwarden/utility/host.h"
#include "hostwarden/utility/update.h"

namespace hostwarden::superfactory {

namespace {

// What the package-update packages use of their siblings.
model::PackagesHost PackagesHost() {
    model::PackagesHost host;
    host.ArrangePackages = utility::ArrangePackages;
    host.ProfileToProfileInstallationStatus =
        [](const std::string& op, const std::string& version,
           const keelschema::serverMonitoring::qemba::Profile& p) {
            return utility::ProfileToProfileInstallationStatus(op, version, p);
        };
    host.SortRunes = utility::SortRunes;
    host.GetOSInfo = dal::GetOSInfo;
    host.ArchName = [] { return utility::GetArchName(); };
    host.SendAgentError = [](const keelschema::err::Message& record, const std::string& persist,
                             const std::string& forceSend, model::Transaction& tx) {
        // Looked up at each call, so building this host does not create the error service. A
        // missing service becomes an error for the caller instead of a null dereference.
        auto errors = CommonHost().AgentErrors();
        if (!errors) return keelkit::exception::New("no agent error service");
        return errors->HandleError(record, persist, forceSend, tx);
    };
    return host;
}

// What the update run uses of its siblings.
packagemanager::UpdateHost UpdateHost() {
    packagemanager::UpdateHost host;
    host.common = CommonHost();
    // A pointer and not a copy: the update run works on the factory's own shared values, which
    // must outlive this host.
    host.shared = &Instance().GetSharedValues();
    host.ResetSchedules = [](const std::string& transactionID) {
        auto& f = Instance();
        // Read when the hook runs, so the lookup and the reset both use the configuration current
        // at that time.
        auto config = conf::Get();
        // Without a cron service nothing is reset, and the caller is not told.
        if (auto cron = f.GetService(f, config, "cron"))
            cron->ResetSchedules(transactionID, config);
    };
    host.ServiceName = [] {
        auto init = Instance().GetServiceInit();
        // An empty name stands for a missing init service, so the caller must be ready for one.
        return init ? init->GetServiceName() : std::string();
    };
    host.UpdateVelmoraVersion = utility::UpdateVelmoraVersion;
    host.StartInstaller = [](const std::string& command, const std::vector<std::string>& args)
        -> keelkit::Result<packagemanager::UpdateHost::Wait> {
        auto started = utility::StartExecCommand(true, command, args);
        // On a failed start the returned Wait is empty and must not be called; check the error
        // first.
        if (started.err) return {{}, started.err};
        auto process = started.value;
        // Starting and waiting are separate steps: the caller gets a function that blocks until
        // the installer ends and turns its exit into an error. Its capture keeps the process
        // object alive until then.
        return {[process] { return keelkit::platform::ExitError(process->Wait()); }, nullptr};
    };
    // Has to stay a deferred call: GetPackageManagerService itself calls UpdateHost, so making the
    // service here would recurse without end.
    host.NewService = [] { return GetPackageManagerService(); };
    return host;
}

}  // namespace

keelkit::Error WirePackageManager() { return nullptr; }

// Builds a new service on each call, from the bottom up: the gateways need the host's error hook,
// and the store needs both. Host and gateways are therefore moved only in the last statement,
// after the store has been made from them.
std::shared_ptr<model::PackageManagerService> GetPackageManagerService() {
    auto host = PackagesHost();
    auto config = conf::Get();
    auto gateways = gateway::GetGatewayDal(host.SendAgentError);
    auto store = dal::GetPackageManagerDal(config, gateways, host);
    return std::make_shared<packagemanager::serviceImpl>(
        config, std::move(store), Instance().GetCommunicatorService(Instance()), std::move(host),
        UpdateHost(), std::move(gateways));
}

std::shared_ptr<model::MessageHandlerFactory> GetDownloadHandlerFactory() {
    // The gateway is passed as a maker, so it is built from the current hooks when the download
    // handler asks for it, not when the factory is registered.
    return std::make_shared<download::HandlerDownloadFactoryImpl>(
        Instance(), [] { return gateway::GetGatewayDal(PackagesHost().SendAgentError); });
}

}  // namespace hostwarden::superfactory
