// What the agent fixes about the installer "installwright", in one place.
// The installer is a separate program; whatever stands in its place (the
// tests' fake installer too) meets every point below, and the agent's
// packages read these names instead of spelling them again.
//
// Start: `sudo`, the absolute installer path (`InstallationManager` of the
// core configuration), then the seven arguments of `InstallerArgs` in that
// order. The installer leads a process group of its own; the agent does not
// wait for it in the starting task: a watch task waits for its exit and then
// reconciles. The argument that carries the private key never reaches a log
// (`InstallerArgs::ForLog` leaves it out).
//
// Socket: while it works, the installer connects to `kInstallerSocket` once
// per message and sends one HTTP/1.1 request: POST `kRouteInstallPackage`
// with the JSON body {"Name": ..., "Type": ...} before each package, and
// `kRouteInstallComplete` after the last. The agent answers 200 (404 for any
// other path). The agent stops a long-running plugin on "/installpackage" of
// its package and restarts it (and resets the cron schedules) only on
// "/installcomplete".
//
// Database: the shared file `kPackageStatusDB` (relative to the agent's
// working folder), tables and columns as the records of
// keelschema/resourceModel/agent/autoupdate name them. The installer takes
// the package rows of the manifest version it was started for (archive path,
// operation, checksum, variables), writes each package's outcome into its row
// (`kStatusInstallSuccess` or `kStatusUninstallSuccess`, or a failure word of
// its own, with error codes, stack trace and installer logs), and holds the
// flag row `kInstallerFlagRow` of installation_manager_statuses at a value
// other than `kInstallerIdle` while it works. SQLite's locking of the file is
// the only coordination: a connection waits up to 5 seconds for a lock the
// other program holds, then fails with "database is locked".
//
// Results: after the installer's exit, and at every start of the agent, the
// agent reads these rows and decides on success, retry or failure by them
// alone; the installer's exit status is logged, not judged.
#pragma once

#include <string>
#include <vector>

namespace hostwarden::model {

// ---- socket
inline constexpr const char* kInstallerSocket = "/tmp/installerpipe";
inline constexpr const char* kRouteInstallPackage = "/installpackage";
inline constexpr const char* kRouteInstallComplete = "/installcomplete";

// ---- database
inline constexpr const char* kPackageStatusDB = "../db/agent_packages_status.db";
inline constexpr const char* kInstallerFlagRow = "InstallationManager";
// The flag value that means "idle"; every other value means "running".
inline constexpr int kInstallerIdle = 1;
// The words of SQLite's error while the other program holds the lock.
inline constexpr const char* kDatabaseLocked = "database is locked";

// ---- status words (manifest rows)
inline constexpr const char* kStatusInProgress = "INPROGRESS";
inline constexpr const char* kStatusSuccess = "SUCCESS";
inline constexpr const char* kStatusFailure = "FAILURE";
inline constexpr const char* kStatusPartialSuccess = "PARTIAL_SUCCESS";
// Summary reports only.
inline constexpr const char* kStatusAgentUpdateStarted = "AGENT_UPDATE_STARTED";
inline constexpr const char* kStatusInvokingIM = "INVOKING_IM";

// ---- status words (package and profile rows)
inline constexpr const char* kStatusCreated = "CREATED";
inline constexpr const char* kStatusDownloading = "DOWNLOADING";
inline constexpr const char* kStatusDownloadSuccess = "DOWNLOAD_SUCCESS";
inline constexpr const char* kStatusDownloadFailure = "DOWNLOAD_FAILURE";
inline constexpr const char* kStatusInstallSuccess = "INSTALL_SUCCESS";
inline constexpr const char* kStatusUninstallSuccess = "UNINSTALL_SUCCESS";

// ---- operations and package types
inline constexpr const char* kOperationInstall = "install";
inline constexpr const char* kOperationReinstall = "reinstall";
inline constexpr const char* kOperationUninstall = "uninstall";
// A component that is only downloaded (a profile needs its files); never
// counted in a status report.
inline constexpr const char* kOperationDownload = "Download";
inline constexpr const char* kPackageTypeVendor = "package-vendor";
inline constexpr const char* kPackageTypeThirdParty = "thirdparty";
inline constexpr const char* kPackageTypeProfile = "Profile";

// The installer's command line after `sudo` and its own path, in order.
struct InstallerArgs {
    std::string ConfigPath;
    std::string LogPath;
    std::string EndpointID;
    std::string ServiceName;
    std::string AgentServiceURL;
    std::string ProductVersion;
    std::string PrivateKey;  // never logged

    std::vector<std::string> Argv() const {
        return {ConfigPath,      LogPath,        EndpointID, ServiceName,
                AgentServiceURL, ProductVersion, PrivateKey};
    }
    // The arguments for a log line: the private key left out.
    std::vector<std::string> ForLog() const {
        return {ConfigPath, LogPath, EndpointID, ServiceName, AgentServiceURL, ProductVersion};
    }
};

}  // namespace hostwarden::model
