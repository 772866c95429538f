// The package status store: the database half of the data-access object.
// Every operation opens its own connection, works and closes it, so the
// installer (another process) and our other tasks never share one.
#include "hostwarden/model/installer.h"
#include "hostwarden/packagemanager/internal/dal/dal.h"
#include "keelkit/platform/paths.h"

namespace hostwarden::dal {
namespace {

namespace au = keelschema::autoupdate;

keelkit::Error DBError(const keelkit::Error& cause) {
    return keelkit::Errorf("%s | %s | %v", "FileSystem", "Database", cause);
}

keelkit::Error NoRecord() { return DBError(keelkit::exception::New(kErrNoStatusRecordFound)); }

}  // namespace

keelkit::Error packageManagerDalImpl::withDB(
    const std::string& closeTx, const std::function<keelkit::Error(keelkit::sqlite::Service&)>& op,
    bool initializing) {
    keelkit::sqlite::Service db(keelkit::sqlite::Config{dbPath}, busyTimeout);
    if (auto err = db.Init()) return DBError(err);
    keelkit::Error result = op(db);
    if (auto err = db.Close()) {
        if (initializing) {
            log.Debug(closeTx, "Error Closing SqliteDB connection, Error: %v", err);
        } else {
            log.Error(closeTx, "DBConnectionClosed", "Failed to close connection; %+v", err);
        }
    }
    return result;
}

keelkit::Error packageManagerDalImpl::Initialize() {
    return withDB(
        "Init",
        [&](keelkit::sqlite::Service& db) -> keelkit::Error {
            struct Step {
                const char* table;
                keelkit::Error (*create)(keelkit::sqlite::Service&);
            } steps[] = {
                {"InstallationStatus",
                 [](auto& d) { return d.template CreateTable<au::InstallationStatus>(); }},
                {"PackageInstallationStatus",
                 [](auto& d) { return d.template CreateTable<au::PackageInstallationStatus>(); }},
                {"InstallationManagerStatus",
                 [](auto& d) { return d.template CreateTable<au::InstallationManagerStatus>(); }},
                {"InstalledProfiles",
                 [](auto& d) { return d.template CreateTable<au::InstalledProfiles>(); }},
                {"ProfileInstallationStatuses",
                 [](auto& d) { return d.template CreateTable<au::ProfileInstallationStatuses>(); }},
            };
            for (const auto& s : steps) {
                if (auto err = s.create(db)) {
                    return keelkit::Errorf("%s | %s |Failed to Created Table %s, Error: %v",
                                           "FileSystem", "Database", s.table, err);
                }
            }
            std::vector<au::InstallationManagerStatus> rows;
            if (auto err = db.GetWhere(0, "application_name = ?",
                                       std::string(model::kInstallerFlagRow), rows)) {
                return keelkit::Errorf(
                    "%s | %s |Failed to Fetch Records in Table InstallationManagerStatus, Error: "
                    "%v",
                    "FileSystem", "Database", err);
            }
            if (!rows.empty()) return nullptr;
            au::InstallationManagerStatus flag{model::kInstallerFlagRow, model::kInstallerIdle};
            return db.Add(flag);
        },
        /*initializing=*/true);
}

keelkit::Error packageManagerDalImpl::Persist(model::Transaction& tx,
                                              const std::vector<PackageInstallationStatus>& rows) {
    return withDB(tx.TransactionID, [&](keelkit::sqlite::Service& db) {
        std::vector<PackageInstallationStatus> copy = rows;
        return db.AddAll(copy);
    });
}

keelkit::Error packageManagerDalImpl::PersistManifestStatus(model::Transaction& tx,
                                                            const InstallationStatus& row) {
    return withDB(tx.TransactionID, [&](keelkit::sqlite::Service& db) {
        InstallationStatus copy = row;
        return db.Add(copy);
    });
}

keelkit::Error packageManagerDalImpl::PersistProfileInstallStatus(
    model::Transaction& tx, const ProfileInstallationStatuses& row) {
    return withDB(tx.TransactionID, [&](keelkit::sqlite::Service& db) {
        ProfileInstallationStatuses copy = row;
        return db.Add(copy);
    });
}

keelkit::Error packageManagerDalImpl::UpdateComponentStatus(const PackageInstallationStatus& row) {
    return withDB("Model_updatecomponent", [&](keelkit::sqlite::Service& db) {
        PackageInstallationStatus copy = row;
        return db.Update(copy);
    });
}

keelkit::Error packageManagerDalImpl::UpdateManifestStatus(const InstallationStatus& row,
                                                           const std::string& transactionID) {
    return withDB(transactionID, [&](keelkit::sqlite::Service& db) {
        InstallationStatus copy = row;
        return db.Update(copy);
    });
}

keelkit::Error packageManagerDalImpl::UpdateInstallationMgrStatus(int inProgress) {
    return withDB("", [&](keelkit::sqlite::Service& db) {
        au::InstallationManagerStatus flag{model::kInstallerFlagRow, inProgress};
        return db.Update(flag);
    });
}

keelkit::Result<bool> packageManagerDalImpl::IsInstallationManagerRunning() {
    bool running = false;
    keelkit::Error err = withDB("", [&](keelkit::sqlite::Service& db) -> keelkit::Error {
        std::vector<au::InstallationManagerStatus> rows;
        if (auto e = db.Get(1, rows)) return e;
        if (rows.empty()) return keelkit::sqlite::ErrRecordNotFound();
        running = rows[0].InProgress != model::kInstallerIdle;
        return nullptr;
    });
    if (err) return {false, err};
    return {running, nullptr};
}

keelkit::Result<std::vector<packageManagerDalImpl::InstallationStatus>>
packageManagerDalImpl::GetManifestStatus(const std::string& transactionID,
                                         const std::vector<std::string>& statuses) {
    std::vector<InstallationStatus> rows;
    keelkit::Error err = withDB(transactionID, [&](keelkit::sqlite::Service& db) -> keelkit::Error {
        if (auto e = db.GetWhere(0, "status IN (?)", statuses, rows)) return DBError(e);
        if (rows.empty()) return NoRecord();
        return nullptr;
    });
    if (err) return {{}, err};
    return {std::move(rows), nullptr};
}

keelkit::Result<bool> packageManagerDalImpl::IsInstallationStatusInProgress(
    const std::string& transactionID) {
    auto rows = GetManifestStatus(transactionID, {model::kStatusInProgress});
    if (rows.err) return {false, rows.err};
    std::vector<std::string> versions;
    for (const auto& r : rows.value) versions.push_back(r.Version);
    log.Info(transactionID, "get records with status INPROGRESS from DB: manifestRecords: %v",
             versions);
    return {true, nullptr};
}

keelkit::Result<packageManagerDalImpl::InstallationStatus>
packageManagerDalImpl::GetManifestStatusByVersion(const std::string& transactionID,
                                                  const std::string& version) {
    InstallationStatus row;
    keelkit::Error err = withDB(transactionID, [&](keelkit::sqlite::Service& db) -> keelkit::Error {
        if (auto e = db.GetWhere(1, "version = ?", version, row)) return DBError(e);
        return nullptr;
    });
    if (err) return {{}, err};
    return {std::move(row), nullptr};
}

keelkit::Result<std::vector<packageManagerDalImpl::PackageInstallationStatus>>
packageManagerDalImpl::GetPackageStatuses(const std::string& manifestVersion) {
    std::vector<PackageInstallationStatus> rows;
    keelkit::Error err =
        withDB("transactionID", [&](keelkit::sqlite::Service& db) -> keelkit::Error {
            if (auto e = db.GetWhere(0, "manifest_version = ?", manifestVersion, rows))
                return DBError(e);
            if (rows.empty()) return NoRecord();
            return nullptr;
        });
    if (err) return {{}, err};
    return {std::move(rows), nullptr};
}

keelkit::Result<std::vector<packageManagerDalImpl::ProfileInstallationStatuses>>
packageManagerDalImpl::GetProfileInstallStatus(const std::string& manifestVersion) {
    std::vector<ProfileInstallationStatuses> rows;
    keelkit::Error err =
        withDB("transactionID", [&](keelkit::sqlite::Service& db) -> keelkit::Error {
            if (auto e = db.GetWhere(0, "manifest_version = ?", manifestVersion, rows))
                return DBError(e);
            return nullptr;
        });
    if (err) return {{}, err};
    return {std::move(rows), nullptr};
}

keelkit::Result<std::vector<packageManagerDalImpl::InstalledProfiles>>
packageManagerDalImpl::GetAllProfiles(const std::string& transactionID) {
    std::vector<InstalledProfiles> rows;
    keelkit::Error err = withDB(transactionID, [&](keelkit::sqlite::Service& db) -> keelkit::Error {
        if (auto e = db.Get(0, rows)) return DBError(e);
        return nullptr;
    });
    if (err) return {{}, err};
    return {std::move(rows), nullptr};
}

keelkit::Error packageManagerDalImpl::UpsertInstalledProfile(model::Transaction& tx,
                                                             const InstalledProfiles& row) {
    return withDB(tx.TransactionID, [&](keelkit::sqlite::Service& db) -> keelkit::Error {
        InstalledProfiles record = row;
        record.UpdateTimestampUTC = keelkit::utils::Time::Now().UTC();
        InstalledProfiles existing;
        keelkit::Error lookup = db.GetWhere(1, "profile_id = ?", record.ProfileID, existing);
        if (lookup && !lookup.Contains("not found")) return DBError(lookup);
        keelkit::Error err = lookup ? db.Add(record) : db.Update(record);
        return err ? DBError(err) : nullptr;
    });
}

keelkit::Error packageManagerDalImpl::Delete(model::Transaction& tx,
                                             const std::vector<PackageInstallationStatus>& rows) {
    return withDB(tx.TransactionID, [&](keelkit::sqlite::Service& db) -> keelkit::Error {
        for (const auto& row : rows) {
            log.Info(tx.TransactionID,
                     "Skipping deleting of zip from tmp folder for component except audit-diff "
                     "package %+v",
                     row.Name);
            if (row.Name.find("audit-diff-package") != std::string::npos) {
                // The path comes from the installer's row: removed only inside
                // our temporary folder, never through a link.
                if (auto err = RemoveInside(tempFolder(), row.InstallerPath)) {
                    log.Error(tx.TransactionID, "ErrFailedToProcess",
                              "Failed to delete file with path : %v", err);
                }
            }
            if (auto err = db.Delete(row)) {
                log.Error(tx.TransactionID, "ErrFailedToProcess",
                          "Failed to delete package installation status record for : %v", row.Name);
            }
        }
        return nullptr;
    });
}

keelkit::Error packageManagerDalImpl::DeleteManifestRecord(model::Transaction& tx,
                                                           const InstallationStatus& row) {
    return withDB(tx.TransactionID, [&](keelkit::sqlite::Service& db) -> keelkit::Error {
        if (auto err = db.Delete(row)) {
            return keelkit::Errorf(
                "%s: Failed to delete installation status record for manifest version:%s. "
                "Error: %+v",
                "ErrFailedToProcess", row.Version, err);
        }
        return nullptr;
    });
}

keelkit::Error packageManagerDalImpl::DeleteProfileInstallationStatus(
    model::Transaction& tx, const std::vector<ProfileInstallationStatuses>& rows) {
    return withDB(tx.TransactionID, [&](keelkit::sqlite::Service& db) -> keelkit::Error {
        for (const auto& row : rows) {
            if (db.Delete(row)) {
                log.Error(tx.TransactionID, "ErrFailedToProcess",
                          "Failed to delete profile installation status record for profileID : %v",
                          row.ProfileID);
            }
        }
        return nullptr;
    });
}

keelkit::Error packageManagerDalImpl::DeleteInstalledProfile(model::Transaction& tx,
                                                             const InstalledProfiles& row) {
    return withDB(tx.TransactionID, [&](keelkit::sqlite::Service& db) -> keelkit::Error {
        if (db.Delete(row)) {
            log.Error(tx.TransactionID, "ErrFailedToProcess",
                      "Failed to delete installed profile record for profileID : %v",
                      row.ProfileID);
        }
        return nullptr;
    });
}

std::vector<packageManagerDalImpl::PackageInstallationStatus>
packageManagerDalImpl::ReomvedDownloadPackageStatus(
    const std::vector<PackageInstallationStatus>& rows) {
    std::vector<PackageInstallationStatus> out;
    for (const auto& r : rows) {
        if (r.Operation != model::kOperationDownload) out.push_back(r);
    }
    return out;
}

keelschema::autoupdate::ManifestStatus packageManagerDalImpl::ConstructStatus(
    const std::vector<PackageInstallationStatus>& packages, const InstallationStatus& manifest,
    bool inProgress) {
    std::vector<PackageInstallationStatus> kept = ReomvedDownloadPackageStatus(packages);
    std::string status = model::kStatusInProgress;
    if (!inProgress) {
        std::size_t settled = 0;
        for (const auto& r : kept) {
            if (r.Status == model::kStatusInstallSuccess ||
                r.Status == model::kStatusUninstallSuccess || r.Type == model::kPackageTypeVendor)
                ++settled;
        }
        status = settled == 0             ? model::kStatusFailure
                 : settled == kept.size() ? model::kStatusSuccess
                                          : model::kStatusPartialSuccess;
    }
    OSInfo os = osInfo();
    au::ManifestStatus out;
    out.EndpointID = conf->CoreConfig()->EndpointID;
    out.OSName = os.Name;
    out.OSType = os.Type;
    out.OSVersion = os.Version;
    out.OSArch = host.ArchName ? host.ArchName() : std::string();
    auto& s = out.InstallationStatus;
    s.Version = manifest.Version;
    s.StatusMessage = manifest.StatusMessage;
    s.MessageID = manifest.MessageID;
    s.Originator = manifest.Originator;
    s.InstallRetryCount = manifest.InstallRetryCount;
    s.ForceUpdate = manifest.ForceUpdate;
    s.ManifestTypeVersion = manifest.ManifestTypeVersion;
    s.Status = status;
    s.PackageStatus = std::move(kept);
    s.AgentTimestampUTC = keelkit::utils::Time::Now().UTC();
    return out;
}

}  // namespace hostwarden::dal
