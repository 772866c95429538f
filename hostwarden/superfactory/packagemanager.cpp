// The package manager service. A stand-in in this build.
#include "hostwarden/model/packages.h"
#include "hostwarden/superfactory/root.h"
#include "hostwarden/superfactory/standins.h"

namespace hostwarden::superfactory {

namespace {

class StandInPackageManagerService : public model::PackageManagerService {
  public:
    keelkit::Result<model::AutoUpdateRecord> CreateAutoUpdateRecord(
        const std::string&, model::Transaction&,
        const std::vector<keelschema::autoupdate::Package>&,
        const std::vector<keelschema::autoupdate::ProfileInstallationStatuses>&,
        const keelschema::agent::AppMessage&) override {
        return {};
    }
    keelkit::Error InitializeDB() override {
        standin::Note("package manager service");
        return nullptr;
    }
    keelkit::Result<bool> IsInstallationManagerRunning() override { return {false, nullptr}; }
    keelkit::Result<bool> IsInstallationStatusInProgressSrv(const std::string&) override {
        return {false, nullptr};
    }
    keelkit::Error Process(const keelschema::agent::AppMessage&, model::Transaction&) override {
        return nullptr;
    }
    keelkit::Error ProcessInstallationStatus() override { return nullptr; }
    keelkit::Error UpdateInstallationMgrStatus(int) override { return nullptr; }
    keelkit::Error UpdateLocalManifest(model::Transaction&,
                                       const keelschema::autoupdate::InstallationStatus&) override {
        return nullptr;
    }
};

}  // namespace

keelkit::Error WirePackageManager() { return nullptr; }

std::shared_ptr<model::PackageManagerService> GetPackageManagerService() {
    return std::make_shared<StandInPackageManagerService>();
}

}  // namespace hostwarden::superfactory
