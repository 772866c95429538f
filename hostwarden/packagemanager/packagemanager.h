// The package manager service: the update run and the package status
// database on behalf of the agent frame.
//
// The update run (an APP "update" message reaches Process):
//   Process         refuses while a manifest row is "INPROGRESS"; fetches the
//                   endpoint manifest and compares it with the local one
//                   ("Already up to date" and a downgrade end here, reported
//                   "SUCCESS" and "FAILURE"); records the update (one
//                   "INPROGRESS" manifest row, one "CREATED" row per changed
//                   package, the profile rows), starts the background task
//                   "PackageManagerdoUpdate" and reports "AGENT_UPDATE_STARTED".
//                   Whole calls are serialised by one process-wide lock.
//   download loop   passes 0..DownloadPackageRetryCount with growing delays
//                   (0, 300, 600, 1200, 2400, then 3600 s); every row not yet
//                   "DOWNLOAD_SUCCESS" is fetched (its AvailableURLs in order,
//                   then its SourceURL) into "<working folder>/../tmp/<Name>.zip",
//                   reusing an archive whose MD5 matches; each outcome is saved
//                   to its row. Once something is downloaded the installer is
//                   started after each pass. The loop ends early when the
//                   update is no longer in progress (the installer's results
//                   were reconciled).
//   installer start sudo <InstallationManager> with the seven arguments of
//                   model::InstallerArgs in a process group of its own, once
//                   the installer socket listens; a watch task waits for its
//                   exit and reconciles. The private key never reaches a log.
//   reconciliation  ProcessInstallationStatus, at every start and after each
//                   installer exit: finished manifest rows are reported and
//                   deleted; rows in progress are reported, resumed (missing
//                   downloads, or installer retries within
//                   MaxRetryOnInstallationFailure) and finalised: product
//                   version, local manifest and installed profiles updated,
//                   final report, rows deleted.
//   One run per version: the download loop and the installer retries of a
//   manifest version, and its finalising, each run at most once at a time in
//   the process; a pass that finds the version busy leaves it to the run that
//   holds it, so installer runs and downloads never overlap for one version
//   and a version is reported once.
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
// Archive names: a package name that is empty, holds "/" or "..", or is not
// a plain file name is refused (the row fails its download); nothing is
// written outside the download folder.
//
// Threads: a serviceImpl holds no state between calls; every operation may
// run on any task, the store opening its own connection each time. The
// package-level state (the Process lock, the installer socket service, the
// versions being worked on) lives in the .cpp files, each under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/host.h"
#include "hostwarden/model/installer.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/packages.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/model/transport.h"
#include "keelkit/downloader/downloader.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::packagemanager {

namespace au = keelschema::autoupdate;

inline constexpr const char* kErrPostingManifestStatus = "ErrPostingManifestStatus";
inline constexpr const char* kAutoUpdatePackagesHeader = "Agent-Auto-Update-Packages";

// The outgoing message of a report (through the one outbound builder).
model::IPCResponse BuildReportMessage(const std::string& endpointID,
                                      const std::string& transactionID, std::string body,
                                      const std::string& packageNames);

// Appends the profile rows to a report as entries of type "Profile".
void AppendProfileEntries(au::ManifestStatus& report,
                          const std::vector<au::ProfileInstallationStatuses>& profiles);

// The names of the entries that are not of type "Profile", joined by ",".
std::string GetPackageNames(const std::vector<au::PackageInstallationStatus>& entries);

// The waits of the update run, before VELMORA_TIME_SCALE divides them.
inline constexpr std::chrono::seconds kSequentialDelay{3600};
inline constexpr std::chrono::minutes kWaitForIMInvocation{10};
inline constexpr std::chrono::minutes kWaitForDBRetry{10};

// The delay before download pass `pass` (0 for pass 0, then 2^n * 150 s up
// to pass 4, then kSequentialDelay).
std::chrono::seconds expDelay(std::int64_t pass);

// "scheme://BaseURL+ResourcePath" for each URL entry and each of its schemes,
// joined by "|".
std::string constructAvailableURLs(const std::vector<au::URL>& urls);

// Whether `name` may become "<name>.zip" in the download folder: not empty,
// no "/", no "..", no NUL.
bool SafeArchiveName(std::string_view name);

// What the update run uses of its siblings, filled by the composition root.
// An empty member is a collaborator this build or test lacks.
struct UpdateHost {
    // WithRecover guards the background task and the installer watch task.
    model::CommonHost common;
    // The install record and the long-running plugin service.
    model::SharedValues* shared = nullptr;
    // Resets the cron schedules (after "/installcomplete").
    std::function<void(const std::string& transactionID)> ResetSchedules;
    // The agent's service name (the installer's fourth argument).
    std::function<std::string()> ServiceName;
    // Records the product version (version file and package receipt).
    std::function<keelkit::Result<std::string>(const std::string& transactionID,
                                               const std::string& version)>
        UpdateVelmoraVersion;
    // Starts `sudo command args...` in a new process group without waiting;
    // the result waits for its end and gives its exit error.
    using Wait = std::function<keelkit::Error()>;
    std::function<keelkit::Result<Wait>(const std::string& command,
                                        const std::vector<std::string>& args)>
        StartInstaller;
    // A fresh service (the watch task reconciles with it).
    std::function<std::shared_ptr<model::PackageManagerService>()> NewService;
};

// The installer socket of the process: stopped (tests; the agent serves it
// until it ends). The next installer start makes it again.
void StopInstallerPipe();
// True while an installer that this process started still runs.
bool InstallerRunning();

class serviceImpl : public model::PackageManagerService {
  public:
    serviceImpl(model::ConfigPtr conf, std::shared_ptr<model::PackageManagerDal> dal,
                std::shared_ptr<model::CommunicatorService> comm, model::PackagesHost host,
                keelkit::logger::Log& log = keelkit::logger::Get());
    serviceImpl(model::ConfigPtr conf, std::shared_ptr<model::PackageManagerDal> dal,
                std::shared_ptr<model::CommunicatorService> comm, model::PackagesHost host,
                UpdateHost update, std::shared_ptr<model::GatewayDal> gatewayDal,
                keelkit::logger::Log& log = keelkit::logger::Get());

    // ---- the agent frame's calls
    keelkit::Error InitializeDB() override;
    keelkit::Result<bool> IsInstallationManagerRunning() override;
    keelkit::Error UpdateInstallationMgrStatus(int inProgress) override;
    keelkit::Result<bool> IsInstallationStatusInProgressSrv(
        const std::string& transactionID) override;
    keelkit::Error UpdateLocalManifest(model::Transaction& tx,
                                       const au::InstallationStatus& row) override;

    // ---- the update run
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

    // ---- the background task and the download loop
    // What the installer start needs of the request.
    struct RequestValues {
        std::string Originator;
        bool ForceUpdate = false;
        std::string MessageID;
    };
    void doUpdate(au::InstallationStatus manifestRow,
                  std::vector<au::PackageInstallationStatus> packageRows, std::string transactionID,
                  RequestValues request);
    keelkit::Error downloadComponentsAndInvokeIM(const au::InstallationStatus& manifestRow,
                                                 std::vector<au::PackageInstallationStatus>& rows,
                                                 std::int64_t startPass,
                                                 const std::string& transactionID,
                                                 const RequestValues& request);
    bool downloadComponentAndUpdateStatus(au::PackageInstallationStatus& row,
                                          const std::string& folder,
                                          const std::string& transactionID, bool invoke);
    bool hadleResponse(au::PackageInstallationStatus& row, bool invoke, const std::string& fileName,
                       const std::string& folder, const keelkit::Error& err,
                       const std::string& transactionID);
    keelkit::Result<std::string> download(const std::string& transactionID,
                                          keelkit::downloader::Config& config,
                                          const au::PackageInstallationStatus& row);
    keelkit::Result<std::string> downloadWithAvailableURLs(
        const std::string& transactionID, keelkit::downloader::Config& config,
        const au::PackageInstallationStatus& row);
    bool isDownloadRequired(const std::string& transactionID,
                            const keelkit::downloader::Config& config,
                            const au::PackageInstallationStatus& row);

    // ---- the installer start
    keelkit::Error invokeIM(const std::string& version, const std::string& transactionID,
                            const RequestValues& request);
    keelkit::Error runCommand(const std::string& transactionID, const std::string& executable,
                              const model::InstallerArgs& args);

    // ---- the reconciliation
    keelkit::Error sendProcessedManifestStatuses(std::string& transactionID);
    keelkit::Error sendUnProcessedManifestStatuses(std::string& transactionID);
    // processPendingPackages, then the version finalised or left pending
    // (on a task of its own, see ProcessInstallationStatus).
    void resumeVersion(std::vector<au::PackageInstallationStatus>& packageRows,
                       const std::vector<au::ProfileInstallationStatuses>& profileRows,
                       const au::InstallationStatus& row, const std::string& transactionID,
                       int limit, bool empty, bool settled);
    void processPendingPackages(std::vector<au::PackageInstallationStatus>& packageRows,
                                const std::vector<au::ProfileInstallationStatuses>& profileRows,
                                const au::InstallationStatus& manifestRow,
                                const std::string& transactionID);
    keelkit::Error downloadPendingComponentsAndInvokeIM(
        std::vector<au::PackageInstallationStatus>& packageRows, const std::string& transactionID,
        const au::InstallationStatus& manifestRow);
    // `stored` false: the manifest row was deleted already (it had no rows).
    void processStatus(const std::vector<au::PackageInstallationStatus>& packageRows,
                       const std::string& transactionID, au::InstallationStatus manifestRow,
                       bool stored = true);
    void processAndSendStatus(const std::string& transactionID, const std::string& messageID,
                              const std::string& version, const std::string& statusMessage,
                              const std::string& status, const std::string& originator,
                              bool forceUpdate);
    void processInstallationStatusRecords(const std::string& transactionID,
                                          const au::InstallationStatus& manifestRow);
    void deleteProfileInstallStatusForCleanUp(const std::string& version,
                                              const std::string& transactionID);

    // ---- the local manifest and the product version after an installation
    void updateVelmoraVersionAndLocalManifest(
        const std::string& transactionID,
        const std::vector<au::ProfileInstallationStatuses>& profileRows,
        const au::ManifestStatus& report);
    keelkit::Error updateLocalManifest(
        model::Transaction& tx, const std::vector<au::ProfileInstallationStatuses>& profileRows,
        const au::InstallationStatus& manifestRow);
    keelkit::Result<au::GlobalManifest> getGlobalManifestBasedOnDownloadManifest(
        const std::string& manifestTypeVersion, const std::string& path);
    void updateProfileStatus(model::Transaction& tx,
                             const std::vector<au::ProfileInstallationStatuses>& profileRows);

  private:
    int maxInstallRetries() const;
    std::string downloadFolder() const;

    model::ConfigPtr conf;
    std::shared_ptr<model::PackageManagerDal> dal;
    std::shared_ptr<model::CommunicatorService> comm;
    model::PackagesHost host;
    UpdateHost update;
    std::shared_ptr<model::GatewayDal> gatewayDal;
    keelkit::logger::Log& log;
};

}  // namespace hostwarden::packagemanager
