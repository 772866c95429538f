// The update request: refusal while another update is in progress, manifest
// fetch and comparison, the update record and the background task.
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "hostwarden/model/installer.h"
#include "hostwarden/packagemanager/packagemanager.h"
#include "hostwarden/packagemanager/runstate.h"
#include "keelkit/platform/paths.h"
#include "keelkit/runtime/util/format.h"
#include "keelkit/utils/utils.h"

namespace hostwarden::packagemanager {

namespace detail {
namespace {

std::mutex claimsM;  // guards claims
// An entry is present exactly while the VersionClaim that inserted it lives. Work is part of the
// key, so a Run claim and a Finalise claim on the same version can be held side by side.
std::set<std::pair<Work, std::string>> claims;

}  // namespace

// Claiming never waits for a holder: emplace reports false in `second` when the pair is already
// there, and the object then lives on with held_ false, so the caller must test Held() before it
// starts work. The key is built from version_ because the parameter has been moved from by then.
VersionClaim::VersionClaim(Work work, std::string version)
    : work_(work), version_(std::move(version)) {
    std::lock_guard lock(claimsM);
    held_ = claims.emplace(work_, version_).second;
}

VersionClaim::~VersionClaim() {
    // An object that lost the claim must not erase, or it would free the version while the winner
    // is still working on it.
    if (!held_) return;
    std::lock_guard lock(claimsM);
    claims.erase({work_, version_});
}

// The answer is a snapshot that may be out of date as soon as the lock is released. Code that
// wants to do the work has to construct a VersionClaim and look at Held(), not rely on a false
// from here.
bool Busy(Work work, const std::string& version) {
    std::lock_guard lock(claimsM);
    return claims.count({work, version}) != 0;
}

std::mutex& RecordLock() {
    // Serialises whole Process calls: the in-progress query, the manifest
    // download, the comparison, the record and the start of the background
    // task.
    static std::mutex m;
    // The mutex is not recursive, so a thread that already holds it must not call Process, which
    // locks it for its whole length.
    return m;
}

namespace {
std::mutex tasksM;  // guards running
std::condition_variable tasksCv;
// Counts tasks from the moment Go is called, not from the moment their thread first runs.
int running = 0;
}  // namespace

// The thread is detached and may outlive the caller, so it keeps its own copies of the name, the
// transaction id, the wrapper and the work.
void Go(const std::string& name, const std::string& transactionID,
        const model::RecoverFunc& withRecover, std::function<void()> work) {
    {
        // Counting before the thread exists means that a WaitIdle right after Go cannot see zero
        // and return while the task has yet to begin.
        std::lock_guard lock(tasksM);
        ++running;
    }
    std::thread([name, transactionID, withRecover, work = std::move(work)] {
        model::Transaction tx{transactionID};
        // An exception that leaves a thread's function terminates the whole process, so nothing
        // may pass this block. Swallowing it also lets control reach the decrement below.
        try {
            if (withRecover) {
                withRecover(name, &tx, work, nullptr);
            } else {
                work();
            }
        } catch (...) {  // the wrapper reported it, or there is none: the task ends
        }
        // The count changes under the mutex that WaitIdle tests it with, so a waiter cannot miss
        // the change between its test and its sleep.
        std::lock_guard lock(tasksM);
        --running;
        tasksCv.notify_all();
    }).detach();
}

bool WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(tasksM);
    // The predicate is tested before the first sleep, so an idle process gets true at once.
    // Waiting releases tasksM, which the tasks need in order to count themselves out.
    return tasksCv.wait_for(lock, limit, [] { return running == 0; });
}

}  // namespace detail

namespace {

// Process looks for this text inside Compare's error to tell "nothing to do" from a real failure,
// so the wording here and in that error must stay in step.
constexpr const char* kAlreadyUpToDate = "Already up to date";

bool Contains(const keelkit::Error& err, std::string_view word) {
    return err && err.Contains(word);
}

}  // namespace

std::string constructAvailableURLs(const std::vector<au::URL>& urls) {
    std::string out;
    for (const auto& u : urls) {
        for (const auto& scheme : u.Schemes) {
            out += scheme + "://" + u.BaseURL + u.ResourcePath + "|";
        }
    }
    std::size_t b = out.find_first_not_of('|');
    // No URL was added, so there is nothing to trim and the result is empty.
    if (b == std::string::npos) return {};
    std::size_t e = out.find_last_not_of('|');
    return out.substr(b, e - b + 1);
}

// Works through refusal, download, comparison and record in that order, and leaves the
// installation itself to doUpdate on a background task. A null result for a started update
// therefore means only that the start was reported, not that anything is installed yet.
keelkit::Error serviceImpl::Process(const keelschema::agent::AppMessage& message,
                                    model::Transaction& tx) {
    const auto& am = message.AppManagement;
    // The version named in the AppManagement part goes before the one on the message itself.
    const std::string requested = am.ManifestVersion.empty() ? message.Version : am.ManifestVersion;
    const bool version2 = !am.AutoUpdateVersion.empty();
    const bool force = am.ForceUpdate;
    const std::string& txn = tx.TransactionID;
    log.Info(txn,
             "Processing manifest version %s with mailbox message id %s, originator: %v, "
             "isAutoUpdateType2: %v",
             requested, message.MessageID, message.Originator, version2);
    std::lock_guard lock(detail::RecordLock());

    auto report = [&](const std::string& version, const std::string& text,
                      const std::string& status) {
        return sendManifestStatusWOPackageStatus(txn, message.MessageID, version, text, status,
                                                 message.Originator, force);
    };
    // The failures of the query: logged, reported, returned as they are.
    auto refuse = [&](const std::string& text) -> keelkit::Error {
        log.Error(txn, "ErrFailedToProcessManifest",
                  "Failed to update to manifest version %s with mailbox message id %s, "
                  "originator: %v. Error %s",
                  requested, message.MessageID, message.Originator, text);
        (void)report(requested, text, model::kStatusFailure);
        return keelkit::exception::New(text);
    };
    // The later failures: reported, returned with the report's outcome.
    auto fail = [&](const std::string& text, const std::string& version) -> keelkit::Error {
        auto sent = report(version, text, model::kStatusFailure);
        return keelkit::Errorf("%s. Version - %s. Failed to send manifest status to KVARD: %v",
                               text, version, sent);
    };

    auto inProgress = dal->GetManifestStatus(txn, {model::kStatusInProgress});
    // "No such row" is the normal answer when no update is running, so only other errors refuse
    // the request.
    if (inProgress.err && !detail::NoRow(inProgress.err)) {
        return refuse(keelkit::util::Sprintf("SQLiteAccessError: %v", inProgress.err));
    }
    // A manifest in progress for whatever version blocks this request, even one for the same
    // version. The text names the first row found.
    if (!inProgress.err && !inProgress.value.empty()) {
        return refuse(
            keelkit::util::Sprintf("%s | %s |AutoUpdateAlreadyInProgressError: Version:%s",
                                   "Internal", "Operational", inProgress.value.front().Version));
    }

    auto folder = dal->DownloadManifest(tx, version2, force);
    if (folder.err) {
        return fail(keelkit::util::Sprintf("DownloadManifestError: %v", folder.err), requested);
    }
    log.Info(txn, "Manifest: %s got downloaded successfully @path  : %s", requested, folder.value);

    auto cmp = dal->Compare(tx, conf->CoreConfig()->OtherFileLocation.GlobalManifest,
                            keelkit::platform::JoinPath(folder.value, "agent_packages.json"), force,
                            version2);
    // Taken before cmp.err is examined, because the up-to-date branch below reports this version
    // too. Without a version from Compare the requested one stands in.
    const std::string target = cmp.value.Version.empty() ? requested : cmp.value.Version;
    // Has to come before the general error test, which would report the same error as a failure.
    // The status sent is success, yet the caller still receives an error value carrying the text.
    if (Contains(cmp.err, kAlreadyUpToDate)) {
        log.Info(txn, "ManifestVersion: %s, statusMessage: %v", target, cmp.err);
        const std::string text = keelkit::util::Sprintf("AlreadyUptoDateErr : %v", cmp.err);
        (void)report(target, text, model::kStatusSuccess);
        return keelkit::exception::New(text);
    }
    if (cmp.err) {
        return fail(keelkit::util::Sprintf("CompareManifestError: %v", cmp.err), requested);
    }
    log.Info(txn, "Processing auto-update with manifest version : %s, originator: %v", target,
             message.Originator);

    // Nothing differs, so the update ends here without database rows or a background task. Trouble
    // with recording the version or the local manifest is only logged; the outcome is that of the
    // success report.
    if (cmp.value.Packages.empty() && cmp.value.Profiles.empty()) {
        if (update.UpdateVelmoraVersion) {
            auto recorded = update.UpdateVelmoraVersion(txn, target);
            if (recorded.err) {
                log.Error(txn, "ErrFailedToProcessManifest",
                          "%s | %s |UpdateStrellVersionError- version:%s, err: %v", "Internal",
                          "FalseAlarm", target, recorded.err);
            }
        }
        log.Info(txn, "%s updated successfully to %s", model::ProductType.Get(), target);
        au::InstallationStatus row;
        row.Version = target;
        row.Status = model::kStatusSuccess;
        row.ManifestTypeVersion = version2 ? "v2" : "";
        if (auto err = updateLocalManifest(tx, {}, row)) {
            log.Error(txn, "ErrFailedToProcessManifest",
                      "UpdateLocalManifestError- version:%s, err: %v", target, err);
        }
        const std::string text = "Agent already up-to-date with version: " + target;
        log.Info(txn, "%s", text);
        return report(target, text, model::kStatusSuccess);
    }

    auto record =
        CreateAutoUpdateRecord(target, tx, cmp.value.Packages, cmp.value.Profiles, message);
    if (record.err) {
        return fail(keelkit::util::Sprintf("PersistManifestComponentError: %v", record.err),
                    target);
    }

    RequestValues request{message.Originator, force, message.MessageID};
    // The task gets copies of the service, the rows and the request, since this call and its
    // arguments are gone long before a long installation ends. The lambda is mutable because
    // doUpdate is not const.
    detail::Go("PackageManagerdoUpdate", txn, update.common.WithRecover,
               [self = *this, row = *record.value.Manifest, rows = record.value.Packages, txn,
                request]() mutable { self.doUpdate(row, rows, txn, request); });

    // If this report fails, its error goes back to the caller but the task already started carries
    // on.
    return report(target, "AgentUpdateStarted", model::kStatusAgentUpdateStarted);
}

// Writes the manifest row, then the package rows, then the profile rows, and stops at the first
// failure with an empty record. Process calls it with RecordLock held, which hides the
// half-written state between those steps from a reconciliation pass.
keelkit::Result<model::AutoUpdateRecord> serviceImpl::CreateAutoUpdateRecord(
    const std::string& version, model::Transaction& tx, const std::vector<au::Package>& packages,
    const std::vector<au::ProfileInstallationStatuses>& profiles,
    const keelschema::agent::AppMessage& request) {
    if (auto err = dal->Initialize()) {
        return {{}, keelkit::Errorf("%s | %s | %v", "FileSystem", "Database", err)};
    }
    auto manifest = std::make_shared<au::InstallationStatus>();
    manifest->Version = version;
    manifest->Status = model::kStatusInProgress;
    manifest->MessageID = request.MessageID;
    manifest->Originator = request.Originator;
    manifest->AgentTimestampUTC = keelkit::utils::Time::Now().UTC();
    manifest->InstallRetryCount = 0;
    manifest->TransactionID = tx.TransactionID;
    manifest->ForceUpdate = request.AppManagement.ForceUpdate;
    manifest->ManifestTypeVersion = request.AppManagement.AutoUpdateVersion.empty() ? "v1" : "v2";
    // This in-progress row is what the query at the top of a later Process call finds and refuses
    // on.
    if (auto err = dal->PersistManifestStatus(tx, *manifest)) return {{}, err};

    std::vector<au::PackageInstallationStatus> rows;
    for (const auto& p : packages) {
        au::Checksum sum;
        // Without a gatewayDal the checksum type and value keep their defaults.
        if (gatewayDal) sum = gatewayDal->DefaultHash(p.Checksum, tx);
        au::PackageInstallationStatus r;
        r.ManifestVersion = version;
        r.Name = p.Name;
        r.Type = p.Type;
        r.Version = p.Version;
        r.SourceURL = p.SourceURL;
        r.Operation = p.Operation;
        r.SkipRestart = p.SkipRestart;
        // Package rows begin as created while their manifest row is already in progress.
        r.Status = model::kStatusCreated;
        r.TimestampUTC = keelkit::utils::Time::Now().UTC();
        r.AvailableURLs = constructAvailableURLs(p.URLs);
        r.DownloadRetryCount = 0;
        r.ChecksumType = sum.Type;
        r.ChecksumValue = sum.Value;
        rows.push_back(std::move(r));
    }
    if (auto err = dal->Persist(tx, rows)) return {{}, err};
    for (const auto& profile : profiles) {
        if (auto err = dal->PersistProfileInstallStatus(tx, profile)) return {{}, err};
    }
    return {model::AutoUpdateRecord{std::move(manifest), std::move(rows)}, nullptr};
}

// Body of the background task. It reports only the error that comes back from the download and
// installer step; when there is none, it sends nothing itself.
void serviceImpl::doUpdate(au::InstallationStatus manifestRow,
                           std::vector<au::PackageInstallationStatus> packageRows,
                           std::string transactionID, RequestValues request) {
    if (auto err =
            downloadComponentsAndInvokeIM(manifestRow, packageRows, 0, transactionID, request)) {
        processAndSendStatus(
            transactionID, manifestRow.MessageID, manifestRow.Version,
            keelkit::util::Sprintf("DownloadComponentsAndInvokeIMError : %+v", err),
            model::kStatusFailure, request.Originator, request.ForceUpdate);
    }
}

}  // namespace hostwarden::packagemanager
