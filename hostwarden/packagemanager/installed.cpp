// What is installed after a manifest version was applied: the product
// version, the local manifest and (for "v2" manifests) the installed
// configuration profiles.
#include "hostwarden/model/installer.h"
#include "hostwarden/packagemanager/packagemanager.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/paths.h"
#include "keelkit/strings/strings.h"
#include "keelkit/utils/utils.h"
#include "keelschema/resourceModel/qemba/qemba.h"

namespace hostwarden::packagemanager {

namespace {

// A finished uninstall counts as much as a finished install. updateLocalManifest uses this to pick
// the rows whose version and source it copies on a partial success.
bool Succeeded(const au::PackageInstallationStatus& r) {
    return r.Status == model::kStatusInstallSuccess || r.Status == model::kStatusUninstallSuccess;
}

}  // namespace

// Runs two independent steps for a finished manifest: recording the product version, then
// rewriting the local manifest. Errors from both end in the log, so the caller gets no sign of
// failure.
void serviceImpl::updateVelmoraVersionAndLocalManifest(
    const std::string& txn, const std::vector<au::ProfileInstallationStatuses>& profileRows,
    const au::ManifestStatus& report) {
    const auto& status = report.InstallationStatus;
    // The version is recorded for a full success alone, and just when the host supplied the hook.
    // A partial success leaves the recorded version as it was.
    if (status.Status == model::kStatusSuccess && update.UpdateVelmoraVersion) {
        auto recorded = update.UpdateVelmoraVersion(txn, status.Version);
        if (recorded.err) {
            log.Error(txn, "ErrFailedToProcessManifest",
                      "%s | %s | UpdateVelmoraVersionError- version:%s, err: %v", "Internal",
                      "FalseAlarm", status.Version, recorded.err);
        } else {
            log.Info(txn, "%s updated successfully to %s", model::ProductType.Get(),
                     recorded.value);
        }
    }
    // This step does not depend on the one above: a partial success, or a version that could not
    // be recorded, still has to reach the local manifest.
    model::Transaction tx{txn};
    if (auto err = updateLocalManifest(tx, profileRows, status)) {
        log.Error(txn, "ErrFailedToProcessManifest",
                  "UpdateLocalManifestError- version:%s, err: %v", status.Version, err);
    }
}

// Picks the base manifest by status, brings it up to date, then stores profiles and file. A full
// success takes over the downloaded manifest; a partial success patches the existing local one.
// For other statuses it logs and returns no error, leaving profiles and file untouched.
keelkit::Error serviceImpl::updateLocalManifest(
    model::Transaction& tx, const std::vector<au::ProfileInstallationStatuses>& profileRows,
    const au::InstallationStatus& manifestRow) {
    log.Debug(tx.TransactionID, "Updating the local manifest for manifest : %+v",
              model::RecordText(manifestRow));
    // Works on a copy without the download rows, since the caller's report is const and
    // downloading alone changes nothing installed. A package with one download row and one install
    // row keeps just the install row.
    au::InstallationStatus row = manifestRow;
    row.PackageStatus.clear();
    for (const auto& r : manifestRow.PackageStatus) {
        if (r.Operation != model::kOperationDownload) row.PackageStatus.push_back(r);
    }
    const auto core = conf->CoreConfig();
    // The manifest at `path` in the form the row's type selects; a failure is logged.
    auto read = [&](const std::string& path) {
        auto m = getGlobalManifestBasedOnDownloadManifest(row.ManifestTypeVersion, path);
        if (m.err) {
            log.Error(tx.TransactionID, "ErrFailedToProcess",
                      "Error at get global manifest based on download manifest, filePath: %s, "
                      "Error: (%+v)",
                      path, m.err);
        }
        return m;
    };
    keelkit::Result<au::GlobalManifest> manifest;
    if (row.Status == model::kStatusSuccess) {
        manifest = read(
            keelkit::platform::JoinPath(core->OtherFileLocation.TempFolder, "agent_packages.json"));
        if (!manifest.err) {
            // The result goes into manifest.err so that a failure here takes the same exit as a
            // failed read, before profiles or the file are changed.
            manifest.err = dal->ProcessVendorPackageOnSuccess(tx, manifest.value, row);
        }
    } else if (row.Status == model::kStatusPartialSuccess) {
        // Starts from the installed manifest because some packages of the new one were not
        // applied. With A and B both at 1.0, and rows saying A 2.0 succeeded and B 2.0 failed, the
        // result lists A at 2.0 and B still at 1.0.
        manifest = read(core->OtherFileLocation.GlobalManifest);
        if (manifest.err) {
            auto pair = keelkit::json::DetermineJsonDeserializeErrors(manifest.err);
            manifest.err =
                keelkit::Errorf("%v %s | %s |", keelkit::exception::New("ErrOldManifestNotRead"),
                                pair.type, pair.code);
        } else {
            for (const auto& r : row.PackageStatus) {
                if (!Succeeded(r)) continue;
                for (auto& p : manifest.value.Packages) {
                    // Names must match exactly, case included. The inner loop has no early exit,
                    // so every entry with this name is updated, and a name without an entry
                    // changes nothing.
                    if (p.Name != r.Name) continue;
                    p.Version = r.Version;
                    p.SourceURL = r.SourceURL;
                }
            }
        }
    } else {
        log.Error(tx.TransactionID, "ErrFailedToProcessManifest",
                  "Manifest on local cannot be updated for version %s as manifest status is %s",
                  row.Version, row.Status);
        return nullptr;
    }
    // Shared exit for both branches: the old local manifest stays in place and no profile row is
    // touched.
    if (manifest.err) {
        log.Debug(tx.TransactionID,
                  "Manifest on local cannot be updated for version %s as manifest status is %s and "
                  "error is %v",
                  row.Version, row.Status, manifest.err);
        return manifest.err;
    }
    // Profiles are stored before the file is written, and their failures are logged inside, so
    // they do not hold back the manifest. If writing then fails, the profile changes already made
    // remain.
    updateProfileStatus(tx, profileRows);
    auto text = keelkit::json::WriteByteStream(manifest.value);
    if (text.err) return text.err;
    return keelkit::platform::WriteFileAtomic(core->OtherFileLocation.GlobalManifest, text.value,
                                              0644);
}

// Reads either manifest form into one GlobalManifest, so callers handle a single type. Whatever
// goes wrong, the caller receives the same ErrNewManifestNotRead; the actual cause is kept in the
// log alone.
keelkit::Result<au::GlobalManifest> serviceImpl::getGlobalManifestBasedOnDownloadManifest(
    const std::string& manifestTypeVersion, const std::string& path) {
    // The match is exact: an empty type or "V2" is read directly as a GlobalManifest.
    const bool version2 = manifestTypeVersion == "v2";
    log.Debug("", "Processing for endpoint manifest file with is auto update type:%v", version2);
    au::GlobalManifest out;
    // Checked before opening the path. A refusal leaves err set, which skips both read branches
    // and falls through to the common error exit.
    keelkit::Error err = keelkit::platform::RefuseSpecialFile(path);
    if (!err && version2) {
        keelschema::qemba::EndpointManifest m;
        err = keelkit::json::ReadFile(&m, path);
        if (!err) {
            out.Version = m.Version;
            // The packages arrive keyed in this form; the keys are dropped and the values moved
            // into the flat list. m is local, so emptying its entries harms nobody.
            for (auto& [key, p] : m.Packages) out.Packages.push_back(std::move(p));
        }
    } else if (!err) {
        err = keelkit::json::ReadFile(&out, path);
    }
    if (err) {
        log.Error("", "ErrFailedToProcess",
                  "Error at Deserializing Json, filePath: %s, Error: (%+v)", path, err);
        return {{}, keelkit::exception::New("ErrNewManifestNotRead")};
    }
    log.Debug("", "Endpoint manifest process completed with package length:%d",
              static_cast<std::int64_t>(out.Packages.size()));
    return {std::move(out), nullptr};
}

// Mirrors the profile rows of a report into the store, one row at a time. A failing row is logged
// and the loop goes on, so one bad profile does not block the others.
void serviceImpl::updateProfileStatus(
    model::Transaction& tx, const std::vector<au::ProfileInstallationStatuses>& profileRows) {
    for (const auto& p : profileRows) {
        if (!keelkit::strings::EqualFold(p.Status, model::kStatusSuccess)) continue;
        au::InstalledProfiles record;
        record.ProfileID = p.ProfileID;
        record.ProfileDetails = p.ProfileDetails;
        // The creation time is the one reported with the row, while the update time is the clock
        // at this moment, so the two can differ for a fresh record.
        record.CreateTimestampUTC = p.TimestampUTC;
        record.UpdateTimestampUTC = keelkit::utils::Time::Now().UTC();
        keelkit::Error err;
        if (keelkit::strings::EqualFold(p.Operation, model::kOperationInstall) ||
            keelkit::strings::EqualFold(p.Operation, model::kOperationReinstall)) {
            err = dal->UpsertInstalledProfile(tx, record);
        } else if (keelkit::strings::EqualFold(p.Operation, model::kOperationUninstall)) {
            err = dal->DeleteInstalledProfile(tx, record);
        } else {
            // Other operations have no effect on what is installed, so the row is passed over
            // without touching the store.
            continue;
        }
        if (err) {
            log.Error(tx.TransactionID, "ErrUpdateProfile",
                      "Could not insert/delete profile err : %v, profile : %+v", err,
                      model::RecordText(p));
        }
    }
}

}  // namespace hostwarden::packagemanager
