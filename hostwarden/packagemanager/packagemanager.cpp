/*
 * Turns stored update progress into status reports and posts them through the message service, and
 * passes the agent frame's database calls on to the store. A full report starts from a manifest
 * row and its package rows, is computed by the store's ConstructStatus, may gain profile entries,
 * and ends in doWebPostInstallationStatus; a summary is built from plain values and takes the same
 * last step. Errors travel back to the caller, and nothing here deletes or changes stored rows
 * after a report.
 */
#include "hostwarden/packagemanager/packagemanager.h"

#include "hostwarden/model/installer.h"
#include "hostwarden/model/message.h"
#include "keelkit/json/json.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/utils/utils.h"
#include "keelschema/resourceModel/errorCodePair/errorCodePair.h"

namespace hostwarden::packagemanager {
namespace {

// The upper bound is exclusive: 299 passes, 300 does not.
bool Is2xx(int status) { return status >= 200 && status < 300; }

}  // namespace

// Endpoint "EP-7" gives the path "/endpoint/EP-7/installStatus". The body is taken by value and
// moved into the message, so a caller that is done with its text can move it in and avoid a copy.
model::IPCResponse BuildReportMessage(const std::string& endpointID,
                                      const std::string& transactionID, std::string body,
                                      const std::string& packageNames) {
    namespace h = model::header;
    model::IPCResponse msg = model::BuildOutbound({.TransactionID = transactionID,
                                                   .Body = std::move(body),
                                                   .Persist = "true",
                                                   .ContentType = ""});
    msg.Headers.SetKeyValue("User-Agent", "Hostwarden");
    msg.Headers.SetKeyValue(h::kPluginPath, "/autoupdate");
    msg.Headers.SetKeyValue(h::kPluginCommunicationPath,
                            "/endpoint/" + endpointID + "/installStatus");
    msg.Headers.SetKeyValue(h::kPlatformMessage, "true");
    msg.Headers.SetKeyValue(kAutoUpdatePackagesHeader, packageNames);
    return msg;
}

std::string GetPackageNames(const std::vector<au::PackageInstallationStatus>& entries) {
    std::string out;
    for (const auto& e : entries) {
        if (e.Type == model::kPackageTypeProfile) continue;
        // The comma depends on what has been written, not on the index, so skipped profiles leave
        // no gap: a, a profile, b gives "a,b". A report with nothing but profiles, or with no
        // entries, gives an empty string.
        if (!out.empty()) out += ',';
        out += e.Name;
    }
    return out;
}

// A profile has no package name, so its id takes that place. The type set here is what makes
// GetPackageNames leave these entries out of the header. The overall status is not recomputed.
void AppendProfileEntries(au::ManifestStatus& report,
                          const std::vector<au::ProfileInstallationStatuses>& profiles) {
    for (const auto& p : profiles) {
        au::PackageInstallationStatus e;
        e.ManifestVersion = p.ManifestVersion;
        e.Name = p.ProfileID;
        e.Status = p.Status;
        e.ErrorCode = p.ErrorCode;
        e.SubErrorCode = p.SubErrorCode;
        e.StackTrace = p.StackTrace;
        e.TimestampUTC = p.TimestampUTC;
        e.Operation = p.Operation;
        e.Type = model::kPackageTypeProfile;
        report.InstallationStatus.PackageStatus.push_back(std::move(e));
    }
}

// For callers that need store access and reports: the update collaborators stay empty and the
// gateway store null, neither of which the report code uses.
serviceImpl::serviceImpl(model::ConfigPtr conf, std::shared_ptr<model::PackageManagerDal> dal,
                         std::shared_ptr<model::CommunicatorService> comm, model::PackagesHost host,
                         keelkit::logger::Log& log)
    : serviceImpl(std::move(conf), std::move(dal), std::move(comm), std::move(host), UpdateHost{},
                  nullptr, log) {}

// The log is kept as a reference, so it must outlive the service.
serviceImpl::serviceImpl(model::ConfigPtr conf, std::shared_ptr<model::PackageManagerDal> dal,
                         std::shared_ptr<model::CommunicatorService> comm, model::PackagesHost host,
                         UpdateHost update, std::shared_ptr<model::GatewayDal> gatewayDal,
                         keelkit::logger::Log& log)
    : conf(std::move(conf)),
      dal(std::move(dal)),
      comm(std::move(comm)),
      host(std::move(host)),
      update(std::move(update)),
      gatewayDal(std::move(gatewayDal)),
      log(log) {}

// ---- the agent frame's calls

keelkit::Error serviceImpl::InitializeDB() { return dal->Initialize(); }

// A missing flag row comes back as false together with an error, so check the error before taking
// false to mean idle.
keelkit::Result<bool> serviceImpl::IsInstallationManagerRunning() {
    return dal->IsInstallationManagerRunning();
}

// The value goes to the store unchanged, where 1 stands for idle and 0 for running, the reverse of
// what the parameter name suggests.
keelkit::Error serviceImpl::UpdateInstallationMgrStatus(int inProgress) {
    return dal->UpdateInstallationMgrStatus(inProgress);
}

keelkit::Result<bool> serviceImpl::IsInstallationStatusInProgressSrv(
    const std::string& transactionID) {
    return dal->IsInstallationStatusInProgress(transactionID);
}

keelkit::Error serviceImpl::UpdateLocalManifest(model::Transaction& tx,
                                                const au::InstallationStatus& row) {
    return dal->UpdateLocalManifest(tx, row);
}

// ---- reports

keelkit::Error serviceImpl::doWebPostInstallationStatus(const std::string& transactionID,
                                                        const au::ManifestStatus& report) {
    // Marshalled first, so a report that cannot be written as JSON is given up before a message is
    // built or sent.
    auto body = keelkit::json::Marshal(report);
    if (body.err) return body.err;
    std::string names = GetPackageNames(report.InstallationStatus.PackageStatus);
    log.Debug(transactionID,
              "setting auto update package names in install status request header, manifest "
              "status: %s, packageNames: %q",
              report.InstallationStatus.Status, names);
    auto msg = BuildReportMessage(conf->CoreConfig()->EndpointID, transactionID,
                                  std::move(body.value), names);
    auto reply = comm->WebPostMailboxMessageData(msg, "POST");
    // The order of these checks matters: an error first, then a missing reply, which counts as
    // success, and then the status, which can be read once a reply is known to exist. A 503
    // becomes "ErrPostingManifestStatus: status 503".
    if (reply.err) return reply.err;
    if (!reply.value) return nullptr;  // stored for later: delivered as far as we can tell
    if (!Is2xx(reply.value->StatusCode)) {
        return keelkit::Errorf("%s: status %d", kErrPostingManifestStatus, reply.value->StatusCode);
    }
    return nullptr;
}

au::ManifestStatus serviceImpl::prepareManifestStatusRecord(
    const std::string& transactionID, const std::string& messageID, const std::string& version,
    const std::string& statusMessage, const std::string& status, const std::string& originator,
    bool forceUpdate) {
    au::ManifestStatus out;
    auto& s = out.InstallationStatus;
    // Error codes are worked out for failures and partial successes, and for a SUCCESS whose
    // message contains "FalseAlarm" in exactly this spelling. With another status, such as
    // INPROGRESS, both code fields stay empty.
    const bool withCodes =
        status == model::kStatusFailure || status == model::kStatusPartialSuccess ||
        (status == model::kStatusSuccess && statusMessage.find("FalseAlarm") != std::string::npos);
    if (withCodes) {
        auto words = keelkit::utils::DetermineErrorCodePair(statusMessage);
        auto pair = keelschema::errorCodePair::NewErrorCodePair(statusMessage);
        pair.SetErrorCodes(words.type, words.code);
        s.ErrorCode = pair.MainCode.String();
        s.SubErrorCode = pair.SubCode.String();
    }
    // GetOSInfo may be unset, and calling an empty std::function throws, so the report then
    // carries empty OS fields instead.
    model::OSInfo os = host.GetOSInfo ? host.GetOSInfo() : model::OSInfo{};
    s.AgentTimestampUTC = keelkit::utils::Time::Now().UTC();
    s.Version = version;
    s.Status = status;
    s.StatusMessage = statusMessage;
    s.MessageID = messageID;
    s.Originator = originator;
    s.ForceUpdate = forceUpdate;
    s.InstallRetryCount = 0;
    s.TransactionID = transactionID;
    out.DCTimestampUTC = keelkit::utils::Time::Now().UTC();
    out.EndpointID = conf->CoreConfig()->EndpointID;
    out.OSName = os.Name;
    out.OSType = os.Type;
    out.OSVersion = os.Version;
    return out;
}

// The summary has no package entries, so the package names header goes out empty.
keelkit::Error serviceImpl::sendManifestStatusWOPackageStatus(
    const std::string& transactionID, const std::string& messageID, const std::string& version,
    const std::string& statusMessage, const std::string& status, const std::string& originator,
    bool forceUpdate) {
    return doWebPostInstallationStatus(
        transactionID, prepareManifestStatusRecord(transactionID, messageID, version, statusMessage,
                                                   status, originator, forceUpdate));
}

// Returns the profile rows and may also change the report. FAILURE becomes SUCCESS if the report
// has no package entries and at least one profile row exists, as when a manifest changed profiles
// alone. Call it before AppendProfileEntries, which fills the entry list and would make the
// emptiness test fail.
keelkit::Result<std::vector<au::ProfileInstallationStatuses>>
serviceImpl::getProfileInstallationStatusList(const std::string& version,
                                              au::ManifestStatus& report) {
    auto rows = dal->GetProfileInstallStatus(version);
    if (rows.err) return {{}, rows.err};
    auto& s = report.InstallationStatus;
    if (s.PackageStatus.empty() && s.Status == model::kStatusFailure && !rows.value.empty())
        s.Status = model::kStatusSuccess;
    return rows;
}

keelkit::Error serviceImpl::constructAndSendInstallationStatus(
    const std::vector<au::PackageInstallationStatus>& packageRows, bool intermediate,
    const std::string& transactionID, const au::InstallationStatus& manifestRow) {
    au::ManifestStatus report = dal->ConstructStatus(packageRows, manifestRow, intermediate);
    if (manifestRow.ManifestTypeVersion == "v2" && !intermediate) {
        auto profiles = getProfileInstallationStatusList(manifestRow.Version, report);
        // A failed read does not hold the report back: it is logged, the returned list is empty,
        // and so the append below adds nothing.
        if (profiles.err) {
            log.Error(transactionID, "ErrFailedToProcess",
                      "Failed to fetching the profile_Installation_Status list error:  %v and "
                      "manifiest version:%s",
                      profiles.err, manifestRow.Version);
        }
        AppendProfileEntries(report, profiles.value);
    }
    if (auto err = doWebPostInstallationStatus(transactionID, report)) {
        log.Error(transactionID, "ErrFailedToProcessManifest",
                  "Failed Sending Manifest Status for Manifest Version: %s Error: %v",
                  manifestRow.Version, err);
        return err;
    }
    return nullptr;
}

// Both reads must succeed before anything is posted. The store answers a version without package
// rows with an error, so such a manifest sends no intermediate report from here.
keelkit::Error serviceImpl::sendIntermediateStatus(const std::string& transactionID,
                                                   const std::string& version) {
    auto row = dal->GetManifestStatusByVersion(transactionID, version);
    if (row.err) {
        log.Error(transactionID, "ErrFailedToProcessManifest",
                  "Failed to get manifest status for version %s, err: %v", version, row.err);
        return row.err;
    }
    auto packages = dal->GetPackageStatuses(row.value.Version);
    if (packages.err) {
        log.Error(transactionID, "ErrFailedToProcessManifest",
                  "Failed Fetching PackageInstallation Status for Manifest Version: %s, Error: %v",
                  row.value.Version, packages.err);
        return packages.err;
    }
    // Passing true marks the report INPROGRESS whatever the rows say, and keeps profile rows out
    // even for a v2 manifest.
    return constructAndSendInstallationStatus(packages.value, true, transactionID, row.value);
}

}  // namespace hostwarden::packagemanager
