// The reconciliation of installation statuses: finished manifest rows are
// reported and deleted; rows in progress are reported, resumed and
// finalised. Runs at every start of the agent and after each installer exit.
#include "hostwarden/model/installer.h"
#include "hostwarden/packagemanager/packagemanager.h"
#include "hostwarden/packagemanager/runstate.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/runtime/util/format.h"

namespace hostwarden::packagemanager {

namespace {

using Rows = std::vector<au::PackageInstallationStatus>;
using Profiles = std::vector<au::ProfileInstallationStatuses>;

// Failure states and in-progress states both give false here, so callers treat either as work
// still open.
bool Installed(const au::PackageInstallationStatus& r) {
    return r.Status == model::kStatusInstallSuccess || r.Status == model::kStatusUninstallSuccess;
}

// This is tighter than Settled: a vendor row that is not installed yet fails this test and
// Installed, yet it passes Settled.
bool DownloadedOnly(const au::PackageInstallationStatus& r) {
    return r.Operation == model::kOperationDownload && r.Status == model::kStatusDownloadSuccess;
}

// The operation decides first. A download row counts as settled once its download succeeded, even
// for a vendor package. For other operations a vendor package is settled whatever its status, so a
// vendor row in a failed state does not hold the version open, while a non-vendor row in the same
// state does.
bool Settled(const au::PackageInstallationStatus& r) {
    if (r.Operation == model::kOperationDownload) return r.Status == model::kStatusDownloadSuccess;
    return Installed(r) || r.Type == model::kPackageTypeVendor;
}

// Two empty lists give true, and sendUnProcessedManifestStatuses relies on that to finalise a
// version without rows. A profile holds the version open in the Created state and in no other.
bool VersionSettled(const Rows& rows, const Profiles& profiles) {
    for (const auto& r : rows) {
        if (!Settled(r)) return false;
    }
    for (const auto& p : profiles) {
        if (p.Status == model::kStatusCreated) return false;
    }
    return true;
}

// Only vendor packages are left to install.
bool OnlyVendorPending(const Rows& rows) {
    // Stays false when the list is empty or every row is installed, so "nothing pending" is not
    // mistaken for "only vendor pending". The operation is not looked at: a non-vendor row that
    // was merely downloaded makes the answer false.
    bool vendor = false;
    for (const auto& r : rows) {
        if (Installed(r)) continue;
        if (r.Type != model::kPackageTypeVendor) return false;
        vendor = true;
    }
    return vendor;
}

// Selects rows whose download has to be started or repeated. Downloading is included, so a
// download that was cut off in that state is picked up again.
bool PendingDownload(const au::PackageInstallationStatus& r) {
    return r.Status == model::kStatusDownloadFailure || r.Status == model::kStatusDownloading ||
           r.Status == model::kStatusCreated;
}

// A cut-down package row, built in processPendingPackages for a log line and not stored. Fields
// gives the JSON names that the text form uses.
struct InProgressPackages {
    std::string Name;
    std::string Status;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&InProgressPackages::Name, "Name"),
                          Field(&InProgressPackages::Status, "Status")};
    }
};

}  // namespace

// A configured value of 0 or less does not switch retries off; it selects 10. A value of 1 is
// taken as it stands.
int serviceImpl::maxInstallRetries() const {
    int n = conf->CoreStaticConfig()->MaxRetryOnInstallationFailure;
    return n < 1 ? 10 : n;
}

// Runs the finished rows first, then those in progress. A failure in the first pass is logged and
// does not stop the second; the second pass's error is what the caller gets. Both passes take txn
// by reference, so the second starts with the ID that the first one left there.
keelkit::Error serviceImpl::ProcessInstallationStatus() {
    auto id = model::NewTransactionID();
    if (id.err) return id.err;
    std::string txn = id.value;
    if (auto err = sendProcessedManifestStatuses(txn); err && !detail::NoRow(err)) {
        log.Debug(txn, "Error Occurred while Posting Processed Manifest Statuses, Error: %v", err);
    }
    return sendUnProcessedManifestStatuses(txn);
}

// A row is deleted after its report has gone out. Whatever stops a row earlier leaves it stored
// for a later run, and the loop goes on with the next one.
keelkit::Error serviceImpl::sendProcessedManifestStatuses(std::string& txn) {
    auto rows = dal->GetManifestStatus(
        txn, {model::kStatusSuccess, model::kStatusFailure, model::kStatusPartialSuccess});
    if (rows.err) return rows.err;
    for (const auto& row : rows.value) {
        // The row's own ID replaces txn for good, so a following row without an ID is handled
        // under the ID of the row before it.
        if (!row.TransactionID.empty()) txn = row.TransactionID;
        auto packages = dal->GetPackageStatuses(row.Version);
        // A version may consist of profiles alone, so finding no package rows is accepted here and
        // leaves packages.value to be checked below.
        if (packages.err && !detail::NoRow(packages.err)) {
            log.Error(txn, "ErrFailedToProcessManifest",
                      "Failed Fetching PackageInstallation Status for Manifest Version: %s, "
                      "Error: %v",
                      row.Version, packages.err);
            continue;
        }
        auto profiles = dal->GetProfileInstallStatus(row.Version);
        if (profiles.err) {
            log.Error(
                txn, "ErrFailedToProcessManifest",
                "Error Fetching ProfileInstallation Status for Manifest Version: %s, Error: %v",
                row.Version, profiles.err);
            continue;
        }
        log.Info(txn, "Printing OutPut %+v, %+v, %+v", model::RecordText(packages.value),
                 model::RecordText(profiles.value), model::RecordText(row));
        if (packages.value.empty() && profiles.value.empty()) continue;
        bool vendorWaits = false;
        for (const auto& r : packages.value) {
            if (!Installed(r) && r.Type == model::kPackageTypeVendor) vendorWaits = true;
        }
        // A finished manifest is held back while a vendor package is still not installed and
        // retries remain. With a limit of 10, a row at count 3 waits; at count 10 it is reported
        // with the vendor package as it is.
        if (vendorWaits && row.InstallRetryCount < maxInstallRetries()) continue;

        // The claim lives until the end of this iteration and so spans the report and the deletes.
        // The row has to be read again after the claim is taken: a pass that held it before may
        // have reported and deleted the version since rows was loaded.
        detail::VersionClaim claim(detail::Work::Finalise, row.Version);
        if (!claim.Held()) continue;  // another task reports it right now
        // Reported meanwhile by another pass: nothing left to send.
        if (detail::NoRow(dal->GetManifestStatusByVersion(txn, row.Version).err)) continue;
        // A true value is an error from sending. The deletes below are skipped then, because the
        // stored rows are what the next attempt is built from.
        if (constructAndSendInstallationStatus(packages.value, false, txn, row)) continue;
        model::Transaction tx{txn};
        if (!packages.value.empty()) {
            if (auto err = dal->Delete(tx, packages.value)) {
                log.Error(txn, "ErrFailedToProcess",
                          "Failed Deleting Sqlite Entries for Manifest Version: %s Error: %v",
                          row.Version, err);
            }
        }
        if (auto err = dal->DeleteManifestRecord(tx, row)) {
            log.Error(txn, "ErrFailedToProcess",
                      "Failed Deleting Sqlite Entries for Manifest Version: %s Error: %v",
                      row.Version, err);
        }
        if (row.ManifestTypeVersion == "v2") deleteProfileInstallStatusForCleanUp(row.Version, txn);
    }
    return nullptr;
}

// Works in two steps: a snapshot of the rows with their packages and profiles is taken under the
// record lock, then each version is handled with the lock released, since finalising posts to the
// web service and would block writers meanwhile. The error returned concerns the first query;
// trouble with a single version is logged.
keelkit::Error serviceImpl::sendUnProcessedManifestStatuses(std::string& txn) {
    struct Pending {
        au::InstallationStatus row;
        Rows packages;
        Profiles profiles;
    };
    std::vector<Pending> pending;
    {
        // Not while Process writes an update record (its package rows follow
        // its manifest row).
        std::lock_guard lock(detail::RecordLock());
        auto rows = dal->GetManifestStatus(txn, {model::kStatusInProgress});
        if (rows.err) return rows.err;
        for (auto& row : rows.value) {
            // A local copy, so that loading a row does not change the caller's txn; the second
            // loop does that when it reaches the row.
            const std::string rowTxn = row.TransactionID.empty() ? txn : row.TransactionID;
            auto packages = dal->GetPackageStatuses(row.Version);
            if (packages.err && !detail::NoRow(packages.err)) {
                log.Error(rowTxn, "ErrFailedToProcessManifest",
                          "Error Fetching PackageInstallation Status for Manifest Version: %s, "
                          "Error: %v",
                          row.Version, packages.err);
                pending.push_back({row, {}, {}});
                // The empty status exists in this in-memory copy alone; the stored row stays in
                // progress and is found again by the next run. The second loop tests it before
                // looking at the lists, whose emptiness would otherwise read as "no packages" and
                // get the manifest record deleted.
                pending.back().row.Status = "";  // marks a row that is skipped
                continue;
            }
            auto profiles = dal->GetProfileInstallStatus(row.Version);
            if (profiles.err) {
                log.Error(rowTxn, "ErrFailedToProcessManifest",
                          "Error Fetching ProfileInstallation Status for Manifest Version: %s, "
                          "Error: %v",
                          row.Version, profiles.err);
                pending.push_back({row, {}, {}});
                pending.back().row.Status = "";
                continue;
            }
            pending.push_back({row, std::move(packages.value), std::move(profiles.value)});
        }
    }
    const int limit = maxInstallRetries();
    for (auto& p : pending) {
        auto& row = p.row;
        if (!row.TransactionID.empty()) txn = row.TransactionID;
        if (row.Status.empty()) continue;
        const bool empty = p.packages.empty() && p.profiles.empty();
        // Deletes the manifest record at once. With both lists empty, settled is true and
        // vendorOnly false, so resume is false and processStatus runs below with stored set to
        // false, which reports the version without touching the deleted record.
        if (empty) processInstallationStatusRecords(txn, row);
        const bool settled = VersionSettled(p.packages, p.profiles);
        const bool vendorOnly = OnlyVendorPending(p.packages);
        // Vendor packages count as settled, so vendorOnly is needed to keep trying them. Example
        // with a limit of 10: one vendor row not installed, the others installed, gives settled
        // true and vendorOnly true; at count 4 the version is resumed, at count 10 it is
        // finalised.
        const bool resume = (!settled || vendorOnly) && row.InstallRetryCount < limit;
        if (resume && detail::Busy(detail::Work::Run, row.Version)) {
            // Another task downloads or starts the installer for this
            // version and goes on doing so. A settled version is still
            // finalised here.
            log.Info(txn, "Manifest version %s is being worked on by another task", row.Version);
            // Settled together with resume means that just vendor packages are left, so the report
            // need not wait for the task that is working on them.
            if (settled) processStatus(p.packages, txn, row, !empty);
            continue;
        }
        if (!resume) {
            // Without resume, either the retries are used up or the version is settled with no
            // vendor package waiting; both cases end in the final report.
            if (row.InstallRetryCount >= limit || settled)
                processStatus(p.packages, txn, row, !empty);
            continue;
        }
        // Resuming can take hours (download passes, installer retries): it
        // runs in a task of its own, so that the agent's stop never waits for
        // a download, and the next version is not held up either.
        detail::Go("ProcessInstallationStatus", txn, update.common.WithRecover,
                   [self = *this, p, txn, limit, empty, settled]() mutable {
                       self.resumeVersion(p.packages, p.profiles, p.row, txn, limit, empty,
                                          settled);
                   });
    }
    return nullptr;
}

// Body of the background task: resume the version, then finalise it if it was settled at the
// start, or else check whether it got finished meanwhile and, if not, report partial success.
// settled and row date from the snapshot; the retry loop counts in its own copy of the stored row,
// so row.InstallRetryCount does not show the attempts made during this call.
void serviceImpl::resumeVersion(Rows& packageRows, const Profiles& profileRows,
                                const au::InstallationStatus& row, const std::string& txn,
                                int limit, bool empty, bool settled) {
    processPendingPackages(packageRows, profileRows, row, txn);
    if (row.InstallRetryCount >= limit || settled) {
        processStatus(packageRows, txn, row, !empty);
        return;
    }
    // Finalised meanwhile (by the pass after an installer exit): the
    // finished-rows pass owns it now, and it is reported once.
    auto current = dal->GetManifestStatusByVersion(txn, row.Version);
    // A read error other than a missing row does not prove that the version was finalised, so the
    // partial report is still sent in that case.
    if (detail::NoRow(current.err) ||
        (!current.err && current.value.Status != model::kStatusInProgress)) {
        return;
    }
    const std::string text = keelkit::util::Sprintf(
        "sendUnProcessedManifestStatuses pending,will proceed on next restart. Retries %d. "
        "proceed %v ",
        row.InstallRetryCount, false);
    log.Error(txn, "ErrFailedToProcessManifest", "%s", text);
    // This reads the stored row again, gives it the partial status and passes it to processStatus,
    // whose claim and row check guard against a second report.
    processAndSendStatus(txn, row.MessageID, row.Version, text, model::kStatusPartialSuccess,
                         row.Originator, row.ForceUpdate);
}

// Sends an interim report before the long work starts, then continues with downloads or the
// installer. Failures of either are logged and not returned, so resumeVersion goes on to its
// closing step regardless.
void serviceImpl::processPendingPackages(Rows& packageRows, const Profiles& profileRows,
                                         const au::InstallationStatus& manifestRow,
                                         const std::string& txn) {
    const bool settled = VersionSettled(packageRows, profileRows);
    if (auto err = constructAndSendInstallationStatus(packageRows, !settled, txn, manifestRow)) {
        log.Error(txn, "ErrFailedToProcessManifest",
                  "Error Sending unprocessed Manifest Status for Manifest Version: %s, Error: %v",
                  manifestRow.Version, err);
    }
    std::vector<InProgressPackages> waiting;
    for (const auto& r : packageRows) {
        // A vendor package that is not installed appears in this list even when the version counts
        // as settled.
        if (!DownloadedOnly(r) && !Installed(r)) waiting.push_back({r.Name, r.Status});
    }
    log.Info(txn,
             "One or more packages for manifest version: %s are yet to be updated. Details %+v",
             manifestRow.Version, model::RecordText(waiting));
    // When this is reached from a resumed version, a settled state means that just vendor packages
    // remain. The local manifest is brought up to date now instead of after the vendor retries,
    // which may take long.
    if (settled) {
        auto report = dal->ConstructStatus(packageRows, manifestRow, false);
        updateVelmoraVersionAndLocalManifest(txn, {}, report);
    }
    if (auto err = downloadPendingComponentsAndInvokeIM(packageRows, txn, manifestRow)) {
        log.Error(txn, "ErrFailedToUpdateComponent",
                  "Error downloading pending components and invoking IM, Error: %v", err);
    }
}

// If any row needs a download, the whole job goes to downloadComponentsAndInvokeIM. Otherwise the
// installer is started repeatedly under the Run claim until the stored row is gone or no longer in
// progress, the retry limit is reached, or a wait is cut short.
keelkit::Error serviceImpl::downloadPendingComponentsAndInvokeIM(
    Rows& packageRows, const std::string& txn, const au::InstallationStatus& manifestRow) {
    Rows pending;
    std::int64_t maxRetry = 0;
    for (const auto& r : packageRows) {
        if (PendingDownload(r)) pending.push_back(r);
        // The maximum is taken over all rows, not just the pending ones: a pending row at 1 beside
        // a downloaded row at 3 gives 3.
        maxRetry = std::max(maxRetry, r.DownloadRetryCount);
    }
    const RequestValues request{manifestRow.Originator, manifestRow.ForceUpdate,
                                manifestRow.MessageID};
    if (!pending.empty()) {
        return downloadComponentsAndInvokeIM(manifestRow, pending, maxRetry, txn, request);
    }
    // Held for the whole loop, which is what the Busy check in sendUnProcessedManifestStatuses
    // looks for. If another task has it, that task is doing this work and there is no error to
    // return.
    detail::VersionClaim claim(detail::Work::Run, manifestRow.Version);
    if (!claim.Held()) return nullptr;
    const int limit = maxInstallRetries();
    for (;;) {
        // The stored row is the working copy: the installer may have given it
        // its final status, which a save of an older copy would undo.
        auto current = dal->GetManifestStatusByVersion(txn, manifestRow.Version);
        if (detail::NoRow(current.err) ||
            (!current.err && current.value.Status != model::kStatusInProgress)) {
            return nullptr;
        }
        au::InstallationStatus work = current.err ? manifestRow : current.value;
        if (work.InstallRetryCount >= limit) return nullptr;
        // The attempt is counted and saved before the installer starts, so it still counts if the
        // agent is stopped during the installation. With a limit of 10 and a stored count of 8,
        // the installer is started twice, at 9 and 10, and the next round returns.
        work.InstallRetryCount += 1;
        if (auto err = dal->UpdateManifestStatus(work, txn)) {
            log.Error(txn, "ErrFailedToProcessManifest",
                      "Error Updating Manifest Status for Manifest Version: %s, Error: %v",
                      work.Version, err);
            // The installer is not started for an attempt that could not be saved; the loop waits,
            // reads the row again and retries the save.
            if (!keelkit::platform::SleepScaled(kWaitForDBRetry)) return nullptr;
            continue;
        }
        // A failed start has used up its attempt as well, and the loop waits as after a successful
        // one.
        if (auto err = invokeIM(work.Version, txn, request)) {
            log.Error(txn, "ErrFailedToProcessManifest",
                      "Error invoking IM for Manifest Version: %s, Error: %v", work.Version, err);
        }
        if (!keelkit::platform::SleepScaled(kWaitForIMInvocation)) return nullptr;
    }
}

// Final step for a version: save the status, update the local manifest, post the report, then
// delete the rows. stored is false when the manifest record has already been deleted; the row
// check, the save and the manifest delete are then left out.
void serviceImpl::processStatus(const Rows& packageRows, const std::string& txn,
                                au::InstallationStatus manifestRow, bool stored) {
    detail::VersionClaim claim(detail::Work::Finalise, manifestRow.Version);
    // The claim comes before the row check, so that no other finaliser can delete the row between
    // the check and the report.
    if (!claim.Held()) return;  // another task finalises it right now
    // Finalised meanwhile by another pass: it was reported then.
    if (stored && detail::NoRow(dal->GetManifestStatusByVersion(txn, manifestRow.Version).err))
        return;
    au::ManifestStatus report = dal->ConstructStatus(packageRows, manifestRow, false);
    Profiles profiles;
    if (manifestRow.ManifestTypeVersion == "v2") {
        report.InstallationStatus.ManifestTypeVersion = "v2";
        auto got = getProfileInstallationStatusList(manifestRow.Version, report);
        // The report still goes out without profile data. profiles stays empty, so the stored
        // profile rows are not deleted at the end.
        if (got.err) {
            log.Error(txn, "ErrFailedToProcessManifest",
                      "Error at fetching profile installation status list, Manifest Version: %s, "
                      "Error: %v",
                      manifestRow.Version, got.err);
        } else {
            profiles = std::move(got.value);
        }
    }
    // (A deleted row is not saved again.)
    if (auto err = stored ? dal->UpdateManifestStatus(report.InstallationStatus, txn) : nullptr) {
        log.Error(txn, "ErrFailedToProcessManifest",
                  "%s | %s | UpdateManifestStatusError- version:%s, err: %v", "Internal",
                  "FalseAlarm", manifestRow.Version, err);
    }
    // The profiles are handed over separately here, before AppendProfileEntries adds them to the
    // report that is posted.
    updateVelmoraVersionAndLocalManifest(txn, profiles, report);
    AppendProfileEntries(report, profiles);
    // If posting fails, all rows are kept so that a later run can report the version again. Moving
    // the deletes ahead of this would lose the report.
    if (auto err = doWebPostInstallationStatus(txn, report)) {
        log.Error(txn, "ErrFailedToProcessManifest",
                  "Error Sending Manifest Status, Manifest Version: %s, Error: %v",
                  manifestRow.Version, err);
        return;
    }
    model::Transaction tx{txn};
    if (!packageRows.empty()) {
        if (auto err = dal->Delete(tx, packageRows)) {
            log.Error(txn, "ErrFailedToProcessManifest",
                      "Error Deleting Sqlite Entries, Manifest Version: %s, Error: %v",
                      manifestRow.Version, err);
            // Leaving here keeps the manifest record, and through it a later run can find the
            // version and its remaining packages.
            return;
        }
    }
    if (!stored) return;
    if (auto err = dal->DeleteManifestRecord(tx, manifestRow)) {
        log.Error(txn, "ErrFailedToProcessManifest",
                  "Error Deleting Sqlite Entries, Manifest Version: %s, Error: %v",
                  manifestRow.Version, err);
        return;
    }
    if (manifestRow.ManifestTypeVersion == "v2" && !profiles.empty()) {
        if (auto err = dal->DeleteProfileInstallationStatus(tx, profiles)) {
            log.Error(txn, "ErrFailedToProcessManifest",
                      "Error Deleting Sqlite profile entries, Manifest Version: %s, Error: %v",
                      manifestRow.Version, err);
        }
    }
}

// Finalises a version with a status and message chosen by the caller. messageID, originator and
// forceUpdate matter just for the fallback, where the stored row cannot be read; otherwise the row
// supplies its own values.
void serviceImpl::processAndSendStatus(const std::string& txn, const std::string& messageID,
                                       const std::string& version, const std::string& statusMessage,
                                       const std::string& status, const std::string& originator,
                                       bool forceUpdate) {
    log.Info(txn, "%s", statusMessage);
    auto row = dal->GetManifestStatusByVersion(txn, version);
    if (row.err) {
        const std::string text = keelkit::util::Sprintf(
            "GetManifestError while processStatus- version: %s, statusMessage: %s, error: %+v",
            version, statusMessage, row.err);
        log.Error(txn, "ErrFailedToProcessManifest", "%s", text);
        // With no row to build a full report from, one without package data is sent from the
        // arguments. Its text carries the read error as well as the original message, and nothing
        // is deleted.
        if (auto err = sendManifestStatusWOPackageStatus(txn, messageID, version, text, status,
                                                         originator, forceUpdate)) {
            log.Error(txn, "ErrFailedToProcessManifest",
                      "Failed to send manifest status to KVARD- version: %s, error: %+v", version,
                      err);
        }
        return;
    }
    row.value.Status = status;
    row.value.StatusMessage = statusMessage;
    auto packages = dal->GetPackageStatuses(version);
    if (packages.err) {
        log.Error(txn, "ErrFailedToProcessManifest",
                  "FetchPackageInstallationStatusError- version: %s, Error: %+v", version,
                  packages.err);
    }
    processStatus(packages.value, txn, row.value);
}

// Removes a manifest record that has neither package rows nor profiles. The caller still sends the
// final report afterwards, also when this delete fails.
void serviceImpl::processInstallationStatusRecords(const std::string& txn,
                                                   const au::InstallationStatus& manifestRow) {
    model::Transaction tx{txn};
    if (auto err = dal->DeleteManifestRecord(tx, manifestRow)) {
        log.Error(txn, "ErrFailedToProcess",
                  "Failed Deleting Sqlite Entries for Manifest Version: %s Error: %v",
                  manifestRow.Version, err);
        return;
    }
    log.Info(txn,
             "Manifest record for version:%s deleted as no record was found in "
             "package_installation_status table for this manifest version.",
             manifestRow.Version);
}

// Runs after the finished-rows pass has reported a v2 version. It loads the profile rows afresh
// and does nothing if there are none; errors are logged, as the report is already out.
void serviceImpl::deleteProfileInstallStatusForCleanUp(const std::string& version,
                                                       const std::string& txn) {
    auto rows = dal->GetProfileInstallStatus(version);
    if (rows.err) {
        log.Error(txn, "ErrFailedToProcessManifest",
                  "Error at fetching profile installation status list, Manifest Version: %s, "
                  "Error: %v",
                  version, rows.err);
    }
    if (rows.value.empty()) return;
    model::Transaction tx{txn};
    if (auto err = dal->DeleteProfileInstallationStatus(tx, rows.value)) {
        log.Error(txn, "ErrFailedToProcessManifest",
                  "Error Deleting Sqlite profile entries, Manifest Version: %s, Error: %v", version,
                  err);
    }
}

}  // namespace hostwarden::packagemanager
