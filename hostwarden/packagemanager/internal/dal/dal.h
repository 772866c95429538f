// The package manager's data-access object: the one place where the update
// logic touches the outside (the manifest endpoint, component downloads, the
// local manifest file and the package status database shared with the
// installer).
//
// Manifest (manifest.cpp):
//   DownloadManifest  GET <AgentServiceURL>/endpoint/<EndpointID><ManifestPath>
//                     (version 2: the first "v1" of the base URL becomes "v2")
//                     with "Velmora-OS-Name", "Velmora-OS-Type",
//                     "Velmora-OS-Version" and, version 2 only,
//                     "Velmora-ForceUpdate" "true"/"false"; written to
//                     "agent_packages.json" in the temporary folder (0700).
//   Download          the configured-proxy downloader (which itself retries
//                     directly on a proxy failure), then the system-proxy one;
//                     a mirror failure of the first attempt is reported to the
//                     gateway service. Only http and https addresses are fetched.
//   Compare           new manifest against the local one: downgrade guard
//                     (SimplifyVersion order), component delta, and for
//                     version 2 the profile delta (profiles.cpp) and the
//                     installation order.
// Store (store.cpp): each operation opens its own connection to the database
//   file, works and closes it; another process (the installer) holding the
//   lock makes an operation wait up to 5 seconds and then fail with an error
//   that contains "database is locked" (not retried here).
// Local manifest (localmanifest.cpp): rewritten atomically, never half-written.
//
// Errors on this road are texts "<category> | <code> | <cause>", from which
// the status reports take their error codes.
//
// Threads: the object holds no mutable state; several tasks may use one at
// the same time. GetOSInfo computes its texts once per process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/packages.h"
#include "keelkit/db/sqlite/sqlite.h"
#include "keelkit/downloader/downloader.h"
#include "keelkit/json/json.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/autoupdate/autoupdate.h"
#include "keelschema/resourceModel/qemba/qemba.h"

namespace hostwarden::dal {

using keelschema::autoupdate::GlobalManifest;
using keelschema::autoupdate::Package;
using keelschema::qemba::Profile;

inline constexpr const char* kManifestFileName = "agent_packages.json";
inline constexpr const char* kAlreadyUpToDate = "Already up to date";
inline constexpr const char* kErrNoStatusRecordFound = "ErrNoStatusRecordFound";

// ---- operating-system information of manifest requests and reports
// Name: sw_vers -productName, trailing newlines removed; Type "darwin";
// Version: sw_vers -productVersion, else the kernel release.
using OSInfo = model::OSInfo;
// Computed once per process (under a once-guard). The object itself asks
// its host's GetOSInfo when that is set (tests fix the texts there).
OSInfo GetOSInfo();

// ---- version order
// Every run of digits becomes its significant digits preceded by their count
// (one byte), so longer numbers order later; a text with a letter, or a run of
// more than 255 digits, gives "".
std::string SimplifyVersion(std::string_view version);
// SimplifyVersion(local) <= SimplifyVersion(new), byte by byte.
bool IsAutoUpdateable(std::string_view localVersion, std::string_view newVersion);

// ---- component delta
// The packages of `fresh` to act on, in its order (empty operations become
// "install"): see the rules in delta.cpp.
std::vector<Package> FindDeltaComponents(const std::vector<Package>& local,
                                         const std::vector<Package>& fresh, bool force);

// ---- manifests
struct ManifestContent {
    std::string Version;
    std::vector<Package> Packages;                        // file order (v1); map order (v2)
    std::map<std::string, Package> PackagesByName;        // v2 only
    std::map<keelschema::qemba::UUID, Profile> Profiles;  // v2 only
};
// Reads a manifest file (version 1 or 2); the reader's error is returned
// unchanged (the reader bounds what it reads).
keelkit::Result<ManifestContent> GetManifestVersionAndPkgs(
    const keelkit::json::DeserializerJSON& reader, const std::string& path, bool version2);
// The same for a manifest text (the fuzz target's entry).
keelkit::Result<ManifestContent> ParseManifest(std::string_view text, bool version2);

// ---- profile delta helpers
// A delta aimed at hostwarden's own configuration: its file name, leading "/"
// removed, begins with "config".
bool IsHostwardenConfig(std::string_view fileName);
// Whether the configurations of two profiles differ, compared as the cloud
// does: sorted characters of each JSON text, equal under case folding.
bool IsProfileConfigChange(const Profile& applied, const Profile& fresh,
                           const std::function<std::string(std::string_view)>& sortRunes,
                           keelkit::logger::Log& log, const std::string& transactionID);

// ---- paths
// `path` made absolute against the working folder and cleaned.
std::string AbsolutePath(const std::string& path);
// Removes the file at `path` only when it lies strictly inside `folder`, no
// component below `folder` being a link (the file itself may be one: the link
// is removed, not its target). Errors say why.
keelkit::Error RemoveInside(const std::string& folder, const std::string& path);
// Makes `folder` (and missing parents) and sets it to 0700; refuses a link.
keelkit::Error MakePrivateFolder(const std::string& folder);
// Only http and https addresses are fetched.
bool FetchableURL(std::string_view url);

struct Collaborators {
    keelkit::logger::Log* log = nullptr;  // default: the process logger
    model::ConfigPtr conf;
    std::shared_ptr<keelkit::downloader::Service> downloader;         // configured proxy
    std::shared_ptr<keelkit::downloader::Service> ieProxyDownloader;  // system proxy
    const keelkit::json::DeserializerJSON* deserializer = nullptr;
    const keelkit::json::SerializerJSON* serializer = nullptr;
    std::string dbPath;  // the package status database
    // How long each statement waits for a lock another process holds.
    std::chrono::milliseconds busyTimeout = keelkit::sqlite::kDefaultBusyTimeout;
    std::shared_ptr<model::GatewayDal> gatewayDal;
    model::PackagesHost host;
};

class packageManagerDalImpl : public model::PackageManagerDal {
  public:
    explicit packageManagerDalImpl(Collaborators c);

    keelkit::Result<model::CompareResult> Compare(model::Transaction& tx,
                                                  const std::string& localManifestPath,
                                                  const std::string& newManifestPath, bool force,
                                                  bool version2) override;
    keelschema::autoupdate::ManifestStatus ConstructStatus(
        const std::vector<PackageInstallationStatus>& packages, const InstallationStatus& manifest,
        bool inProgress) override;
    keelkit::Error Delete(model::Transaction& tx,
                          const std::vector<PackageInstallationStatus>& rows) override;
    keelkit::Error DeleteInstalledProfile(model::Transaction& tx,
                                          const InstalledProfiles& row) override;
    keelkit::Error DeleteManifestRecord(model::Transaction& tx,
                                        const InstallationStatus& row) override;
    keelkit::Error DeleteProfileInstallationStatus(
        model::Transaction& tx, const std::vector<ProfileInstallationStatuses>& rows) override;
    keelkit::Result<std::string> Download(keelkit::downloader::Config& config) override;
    keelkit::Result<std::string> DownloadManifest(model::Transaction& tx, bool version2,
                                                  bool force) override;
    keelkit::Result<std::vector<InstalledProfiles>> GetAllProfiles(
        const std::string& transactionID) override;
    keelkit::Result<std::vector<InstallationStatus>> GetManifestStatus(
        const std::string& transactionID, const std::vector<std::string>& statuses) override;
    keelkit::Result<InstallationStatus> GetManifestStatusByVersion(
        const std::string& transactionID, const std::string& version) override;
    keelkit::Result<std::vector<PackageInstallationStatus>> GetPackageStatuses(
        const std::string& manifestVersion) override;
    keelkit::Result<std::vector<ProfileInstallationStatuses>> GetProfileInstallStatus(
        const std::string& manifestVersion) override;
    keelkit::Error Initialize() override;
    keelkit::Result<bool> IsInstallationManagerRunning() override;
    keelkit::Result<bool> IsInstallationStatusInProgress(const std::string& transactionID) override;
    keelkit::Error Persist(model::Transaction& tx,
                           const std::vector<PackageInstallationStatus>& rows) override;
    keelkit::Error PersistManifestStatus(model::Transaction& tx,
                                         const InstallationStatus& row) override;
    keelkit::Error PersistProfileInstallStatus(model::Transaction& tx,
                                               const ProfileInstallationStatuses& row) override;
    keelkit::Error ProcessVendorPackageOnSuccess(model::Transaction& tx, GlobalManifest& manifest,
                                                 const InstallationStatus& row) override;
    keelkit::Error UpdateComponentStatus(const PackageInstallationStatus& row) override;
    keelkit::Error UpdateInstallationMgrStatus(int inProgress) override;
    keelkit::Error UpdateLocalManifest(model::Transaction& tx,
                                       const InstallationStatus& row) override;
    keelkit::Error UpdateManifestStatus(const InstallationStatus& row,
                                        const std::string& transactionID) override;
    keelkit::Error UpsertInstalledProfile(model::Transaction& tx,
                                          const InstalledProfiles& row) override;

    // The records whose operation is not "Download", in order.
    static std::vector<PackageInstallationStatus> ReomvedDownloadPackageStatus(
        const std::vector<PackageInstallationStatus>& rows);

    struct ProfileDelta {
        std::vector<ProfileInstallationStatuses> Statuses;
        std::vector<std::string> Downloads;
    };
    keelkit::Result<ProfileDelta> findDeltaProfiles(
        model::Transaction& tx, const std::string& version,
        const std::map<keelschema::qemba::UUID, Profile>& profiles,
        const std::vector<Package>& delta);
    void addDeltaProfilePkgToDeltaPkg(model::Transaction& tx,
                                      const std::map<std::string, Package>& packages,
                                      std::vector<Package>& delta,
                                      const std::vector<std::string>& downloads);

  private:
    // Runs `op` on a fresh connection to the database, closed on every way out.
    keelkit::Error withDB(const std::string& closeTx,
                          const std::function<keelkit::Error(keelkit::sqlite::Service&)>& op,
                          bool initializing = false);
    std::string tempFolder() const;
    keelkit::Result<GlobalManifest> readV1(const std::string& path);
    OSInfo osInfo() const { return host.GetOSInfo ? host.GetOSInfo() : GetOSInfo(); }

    keelkit::logger::Log& log;
    model::ConfigPtr conf;
    std::shared_ptr<keelkit::downloader::Service> downloader;
    std::shared_ptr<keelkit::downloader::Service> ieProxyDownloader;
    const keelkit::json::DeserializerJSON& deserializer;
    const keelkit::json::SerializerJSON& serializer;
    std::string dbPath;
    std::chrono::milliseconds busyTimeout;
    std::shared_ptr<model::GatewayDal> gatewayDal;
    model::PackagesHost host;
};

// The collaborators GetPackageManagerDal uses (tests change dbPath).
Collaborators DefaultCollaborators(model::ConfigPtr conf,
                                   std::shared_ptr<model::GatewayDal> gatewayDal,
                                   model::PackagesHost host);

// A new object over the configuration in force: TLS downloaders with the
// DownloadConfig settings (one through ProxySetting, one through the system's
// proxy settings), the database "../db/agent_packages_status.db", the given
// gateway service and host.
std::shared_ptr<model::PackageManagerDal> GetPackageManagerDal(
    model::ConfigPtr conf, std::shared_ptr<model::GatewayDal> gatewayDal, model::PackagesHost host);

}  // namespace hostwarden::dal
