// Package updates: the manifest, the download of changed components, the
// package status store shared with the installer and the download gateways.
//
// Implemented by the packages `packagemanager` (`PackageManagerService`),
// `packagemanager/internal/dal` (`PackageManagerDal`) and `gateway`
// (`GatewayDal`). The package status database is shared with the installer,
// so each operation opens and closes its own connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"
#include "keelkit/downloader/downloader.h"
#include "keelkit/exception/error.h"
#include "keelkit/json/json.h"
#include "keelschema/resourceModel/agent/agent.h"
#include "keelschema/resourceModel/agent/autoupdate/autoupdate.h"
#include "keelschema/resourceModel/agent/err/err.h"
#include "keelschema/resourceModel/serverMonitoring/qemba/qemba.h"

namespace hostwarden::model {

// A URL as logs and reports may show it: without user name, password, query
// and fragment ("https://u:p@h/x?t=1" -> "https://h/x").
std::string SafeURL(std::string_view url);

// A text (an error's, say) with every http or https URL in it shown as
// SafeURL shows it.
std::string SafeText(std::string_view text);

// A record for a log line: its compact JSON ("<unprintable>" when it does not
// encode).
template <class T>
std::string RecordText(const T& record) {
    auto text = keelkit::json::Marshal(record);
    return text.err ? std::string("<unprintable>") : std::move(text.value);
}

// A download request for logs and errors: address (SafeURL), folder, file
// name and checksum kind; never its headers, which may carry credentials.
std::string DownloadText(const keelkit::downloader::Config& config);

// The operating-system texts of manifest requests and status reports.
struct OSInfo {
    std::string Name;     // the product name ("macOS")
    std::string Type;     // "darwin"
    std::string Version;  // the product version
};

// What the package-update packages use of their siblings, handed over by the
// composition root (they link none of them). A test fills the members it
// needs; an empty member is a collaborator this build lacks.
struct PackagesHost {
    using Package = keelschema::autoupdate::Package;
    // Packages in installation order (utility).
    std::function<std::vector<Package>(const std::vector<Package>&)> ArrangePackages;
    // The status record of a profile about to be applied (utility).
    std::function<Result<keelschema::autoupdate::ProfileInstallationStatuses>(
        const std::string& operation, const std::string& manifestVersion,
        const keelschema::serverMonitoring::qemba::Profile& profile)>
        ProfileToProfileInstallationStatus;
    // The characters of a UTF-8 text in ascending order (utility).
    std::function<std::string(std::string_view)> SortRunes;
    // The operating-system texts (the data-access package's GetOSInfo).
    std::function<OSInfo()> GetOSInfo;
    // The processor architecture name of this build ("amd64") (utility).
    std::function<std::string()> ArchName;
    // Sends an agent error record (the agent-error service's HandleError):
    // record, persist, force-send, transaction.
    std::function<Error(const keelschema::err::Message& record, const std::string& persist,
                        const std::string& forceSend, Transaction& tx)>
        SendAgentError;
};

// What Compare of the package status store gives.
struct CompareResult {
    std::string Version;
    std::vector<keelschema::autoupdate::Package> Packages;
    std::vector<keelschema::autoupdate::ProfileInstallationStatuses> Profiles;
};

// The stored update record that CreateAutoUpdateRecord gives.
struct AutoUpdateRecord {
    std::shared_ptr<keelschema::autoupdate::InstallationStatus> Manifest;
    std::vector<keelschema::autoupdate::PackageInstallationStatus> Packages;
};

class PackageManagerService {
  public:
    virtual ~PackageManagerService() = default;
    virtual Result<AutoUpdateRecord> CreateAutoUpdateRecord(
        const std::string& version, Transaction& tx,
        const std::vector<keelschema::autoupdate::Package>& packages,
        const std::vector<keelschema::autoupdate::ProfileInstallationStatuses>& profiles,
        const keelschema::agent::AppMessage& request) = 0;
    virtual Error InitializeDB() = 0;
    virtual Result<bool> IsInstallationManagerRunning() = 0;
    virtual Result<bool> IsInstallationStatusInProgressSrv(const std::string& transactionID) = 0;
    virtual Error Process(const keelschema::agent::AppMessage& message, Transaction& tx) = 0;
    virtual Error ProcessInstallationStatus() = 0;
    virtual Error UpdateInstallationMgrStatus(int inProgress) = 0;
    virtual Error UpdateLocalManifest(Transaction& tx,
                                      const keelschema::autoupdate::InstallationStatus& row) = 0;
};

class PackageManagerDal {
  public:
    using InstallationStatus = keelschema::autoupdate::InstallationStatus;
    using PackageInstallationStatus = keelschema::autoupdate::PackageInstallationStatus;
    using ProfileInstallationStatuses = keelschema::autoupdate::ProfileInstallationStatuses;
    using InstalledProfiles = keelschema::autoupdate::InstalledProfiles;

    virtual ~PackageManagerDal() = default;
    virtual Result<CompareResult> Compare(Transaction& tx, const std::string& localManifestPath,
                                          const std::string& newManifestPath, bool force,
                                          bool version2) = 0;
    virtual keelschema::autoupdate::ManifestStatus ConstructStatus(
        const std::vector<PackageInstallationStatus>& packages, const InstallationStatus& manifest,
        bool inProgress) = 0;
    virtual Error Delete(Transaction& tx, const std::vector<PackageInstallationStatus>& rows) = 0;
    virtual Error DeleteInstalledProfile(Transaction& tx, const InstalledProfiles& row) = 0;
    virtual Error DeleteManifestRecord(Transaction& tx, const InstallationStatus& row) = 0;
    virtual Error DeleteProfileInstallationStatus(
        Transaction& tx, const std::vector<ProfileInstallationStatuses>& rows) = 0;
    virtual Result<std::string> Download(keelkit::downloader::Config& config) = 0;
    virtual Result<std::string> DownloadManifest(Transaction& tx, bool version2, bool force) = 0;
    virtual Result<std::vector<InstalledProfiles>> GetAllProfiles(
        const std::string& transactionID) = 0;
    virtual Result<std::vector<InstallationStatus>> GetManifestStatus(
        const std::string& transactionID, const std::vector<std::string>& statuses) = 0;
    virtual Result<InstallationStatus> GetManifestStatusByVersion(const std::string& transactionID,
                                                                  const std::string& version) = 0;
    virtual Result<std::vector<PackageInstallationStatus>> GetPackageStatuses(
        const std::string& manifestVersion) = 0;
    virtual Result<std::vector<ProfileInstallationStatuses>> GetProfileInstallStatus(
        const std::string& manifestVersion) = 0;
    virtual Error Initialize() = 0;
    virtual Result<bool> IsInstallationManagerRunning() = 0;
    virtual Result<bool> IsInstallationStatusInProgress(const std::string& transactionID) = 0;
    virtual Error Persist(Transaction& tx, const std::vector<PackageInstallationStatus>& rows) = 0;
    virtual Error PersistManifestStatus(Transaction& tx, const InstallationStatus& row) = 0;
    virtual Error PersistProfileInstallStatus(Transaction& tx,
                                              const ProfileInstallationStatuses& row) = 0;
    virtual Error ProcessVendorPackageOnSuccess(Transaction& tx,
                                                keelschema::autoupdate::GlobalManifest& manifest,
                                                const InstallationStatus& row) = 0;
    virtual Error UpdateComponentStatus(const PackageInstallationStatus& row) = 0;
    virtual Error UpdateInstallationMgrStatus(int inProgress) = 0;
    virtual Error UpdateLocalManifest(Transaction& tx, const InstallationStatus& row) = 0;
    virtual Error UpdateManifestStatus(const InstallationStatus& row,
                                       const std::string& transactionID) = 0;
    virtual Error UpsertInstalledProfile(Transaction& tx, const InstalledProfiles& row) = 0;
};

class GatewayDal {
  public:
    virtual ~GatewayDal() = default;
    virtual keelschema::autoupdate::Checksum DefaultHash(
        const std::vector<keelschema::autoupdate::Checksum>& checksums, Transaction& tx) = 0;
    virtual void GetGatewayConfig(keelkit::downloader::Config& config, Transaction& tx) = 0;
    virtual void HandleGatewayFailure(const keelkit::downloader::Config& config, Transaction& tx,
                                      const std::string& failure) = 0;
};

}  // namespace hostwarden::model
