// Package updates: the package status store and the installation status
// reports (packagemanager, packagemanager/internal/dal), the download gateways
// (gateway) and the DOWNLOAD message handler (download). The update run itself
// (fetch, download passes, installer start, reconciliation) is still a
// stand-in: the service's Process, CreateAutoUpdateRecord and
// ProcessInstallationStatus do nothing.
#include "hostwarden/packagemanager/packagemanager.h"

#include "hostwarden/download/download.h"
#include "hostwarden/gateway/gateway.h"
#include "hostwarden/model/packages.h"
#include "hostwarden/packagemanager/internal/dal/dal.h"
#include "hostwarden/superfactory/root.h"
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
        auto errors = CommonHost().AgentErrors();
        if (!errors) return keelkit::exception::New("no agent error service");
        return errors->HandleError(record, persist, forceSend, tx);
    };
    return host;
}

}  // namespace

keelkit::Error WirePackageManager() { return nullptr; }

std::shared_ptr<model::PackageManagerService> GetPackageManagerService() {
    auto host = PackagesHost();
    auto config = conf::Get();
    auto store =
        dal::GetPackageManagerDal(config, gateway::GetGatewayDal(host.SendAgentError), host);
    return std::make_shared<packagemanager::serviceImpl>(
        config, std::move(store), Instance().GetCommunicatorService(Instance()), std::move(host));
}

std::shared_ptr<model::MessageHandlerFactory> GetDownloadHandlerFactory() {
    return std::make_shared<download::HandlerDownloadFactoryImpl>(
        Instance(), [] { return gateway::GetGatewayDal(PackagesHost().SendAgentError); });
}

}  // namespace hostwarden::superfactory
