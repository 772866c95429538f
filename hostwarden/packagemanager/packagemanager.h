// The package manager service: the package status database on behalf of the
// agent frame (tables and the installer's flag at start-up, the "installation
// in progress" answer the cleaner asks), the local manifest update, and the
// installation status reports posted to the cloud.
//
// Reports: one `ManifestStatus` JSON body, POSTed through the message service
// to "/endpoint/<EndpointID>/installStatus" of the agent service, marked
// persistent (kept in the offline store while the cloud cannot be reached),
// with "X-Request-Id" the caller's transaction id and
// "Agent-Auto-Update-Packages" the names of its package entries that are not
// "Profile" ones, joined by ",". A reply that is not 2xx is a failure
// ("ErrPostingManifestStatus"), so a caller keeps its rows for the next pass;
// no reply and no error count as delivered (the message was stored).
//   summary       six values in hand, no package entries; error codes read out
//                 of the status message for FAILURE, PARTIAL_SUCCESS and a
//                 SUCCESS whose message says "FalseAlarm"
//   full          from a manifest row and its package rows (ConstructStatus);
//                 a final report of a "v2" manifest also carries its profile
//                 rows as "Profile" entries (and no package entries but
//                 profiles turn FAILURE into SUCCESS)
//   intermediate  a full report with status INPROGRESS, no profile entries
//
// The update run itself (Process, CreateAutoUpdateRecord and the
// reconciliation) is not part of this build: those operations do nothing and
// report success, as the stand-in before them did.
//
// Threads: no state between calls; every operation may run on any task, the
// store opening its own connection each time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/packages.h"
#include "hostwarden/model/transport.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::packagemanager {

namespace au = keelschema::autoupdate;

inline constexpr const char* kErrPostingManifestStatus = "ErrPostingManifestStatus";
inline constexpr const char* kAutoUpdatePackagesHeader = "Agent-Auto-Update-Packages";

// The outgoing message of a report (through the one outbound builder).
model::IPCResponse BuildReportMessage(const std::string& endpointID,
                                      const std::string& transactionID, std::string body,
                                      const std::string& packageNames);

// The names of the entries that are not of type "Profile", joined by ",".
std::string GetPackageNames(const std::vector<au::PackageInstallationStatus>& entries);

class serviceImpl : public model::PackageManagerService {
  public:
    serviceImpl(model::ConfigPtr conf, std::shared_ptr<model::PackageManagerDal> dal,
                std::shared_ptr<model::CommunicatorService> comm, model::PackagesHost host,
                keelkit::logger::Log& log = keelkit::logger::Get());

    // ---- the agent frame's calls
    keelkit::Error InitializeDB() override;
    keelkit::Result<bool> IsInstallationManagerRunning() override;
    keelkit::Error UpdateInstallationMgrStatus(int inProgress) override;
    keelkit::Result<bool> IsInstallationStatusInProgressSrv(
        const std::string& transactionID) override;
    keelkit::Error UpdateLocalManifest(model::Transaction& tx,
                                       const au::InstallationStatus& row) override;

    // ---- the update run (not part of this build)
    keelkit::Result<model::AutoUpdateRecord> CreateAutoUpdateRecord(
        const std::string& version, model::Transaction& tx,
        const std::vector<au::Package>& packages,
        const std::vector<au::ProfileInstallationStatuses>& profiles,
        const keelschema::agent::AppMessage& request) override;
    keelkit::Error Process(const keelschema::agent::AppMessage& message,
                           model::Transaction& tx) override;
    keelkit::Error ProcessInstallationStatus() override;

    // ---- reports
    keelkit::Error doWebPostInstallationStatus(const std::string& transactionID,
                                               const au::ManifestStatus& report);
    au::ManifestStatus prepareManifestStatusRecord(const std::string& transactionID,
                                                   const std::string& messageID,
                                                   const std::string& version,
                                                   const std::string& statusMessage,
                                                   const std::string& status,
                                                   const std::string& originator, bool forceUpdate);
    keelkit::Error sendManifestStatusWOPackageStatus(
        const std::string& transactionID, const std::string& messageID, const std::string& version,
        const std::string& statusMessage, const std::string& status, const std::string& originator,
        bool forceUpdate);
    keelkit::Error constructAndSendInstallationStatus(
        const std::vector<au::PackageInstallationStatus>& packageRows, bool intermediate,
        const std::string& transactionID, const au::InstallationStatus& manifestRow);
    keelkit::Result<std::vector<au::ProfileInstallationStatuses>> getProfileInstallationStatusList(
        const std::string& version, au::ManifestStatus& report);
    keelkit::Error sendIntermediateStatus(const std::string& transactionID,
                                          const std::string& version);

  private:
    model::ConfigPtr conf;
    std::shared_ptr<model::PackageManagerDal> dal;
    std::shared_ptr<model::CommunicatorService> comm;
    model::PackagesHost host;
    keelkit::logger::Log& log;
};

}  // namespace hostwarden::packagemanager
