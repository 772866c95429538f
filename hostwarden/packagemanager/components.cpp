// The download loop of an update: passes with growing delays over the package
// rows, each outcome saved to its row, and the installer started once
// something has been downloaded.
#include <unistd.h>

#include <filesystem>

#include "hostwarden/model/installer.h"
#include "hostwarden/packagemanager/packagemanager.h"
#include "hostwarden/packagemanager/runstate.h"
#include "keelkit/checksum/checksum.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/paths.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/runtime/util/format.h"
#include "keelkit/utils/utils.h"
#include "keelschema/resourceModel/errorCodePair/errorCodePair.h"

namespace hostwarden::packagemanager {

namespace {

// Splits at each '|' and keeps empty parts: "a||b" gives "a", "" and "b", and an empty text gives
// one empty entry, so callers check for an empty list first. At the last part bar is npos, and
// substr cuts the oversized length at the end of the text.
std::vector<std::string> SplitURLs(const std::string& joined) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = joined.find('|', start);
        out.push_back(joined.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return out;
}

}  // namespace

// The wait before a pass: none for pass 0, then 300, 600, 1200 and 2400 seconds for passes 1 to 4,
// and kSequentialDelay from pass 5 on. The upper bound also keeps the shift small however large
// the pass number gets.
std::chrono::seconds expDelay(std::int64_t pass) {
    if (pass <= 0) return std::chrono::seconds(0);
    if (pass <= 4) return std::chrono::seconds((std::int64_t{1} << pass) * 150);
    return kSequentialDelay;
}

// The name comes from a package row and becomes a file name in the download folder. A slash or
// ".." could lead out of that folder, and a zero byte would cut the path short in system calls.
// The test is for ".." anywhere, so "a..b" is refused too.
bool SafeArchiveName(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos &&
           name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The folder "tmp" beside the working directory: /srv/agent/bin gives /srv/agent/tmp. Failure
// shows only as an empty string, without a reason.
std::string serviceImpl::downloadFolder() const {
    std::error_code ec;
    auto wd = std::filesystem::current_path(ec);
    if (ec) return {};
    return keelkit::platform::CleanPath(keelkit::platform::JoinPath(wd.string(), "../tmp"));
}

// Runs passes startPass to DownloadPackageRetryCount inclusive, so 0 and 3 make four passes, and a
// startPass beyond the count makes none. A failed download is not returned but recorded in its
// row; the returned error is a failed folder setup or the outcome of the latest installer start.
// The rows are changed in place, which is how a pass knows what earlier ones achieved.
keelkit::Error serviceImpl::downloadComponentsAndInvokeIM(
    const au::InstallationStatus& manifestRow, std::vector<au::PackageInstallationStatus>& rows,
    std::int64_t startPass, const std::string& transactionID, const RequestValues& request) {
    std::error_code ec;
    (void)std::filesystem::current_path(ec);
    // Checked here because downloadFolder would hide the reason behind an empty path.
    if (ec) {
        return keelkit::Errorf("GetWdErr : %s | %s | | %v", "FileSystem", "AccessDenied",
                               ec.message());
    }
    const std::string folder = downloadFolder();
    if (auto err = keelkit::platform::MakeDirs(folder, 0700)) {
        return keelkit::Errorf("TempDirCreationErr - downloadLocation: %s | %s | |%s, Error: %v",
                               folder, "FileSystem", "Diskfull", err);
    }
    // The claim is a local that lives until the return, so it spans all passes and the long waits
    // between them. A second caller for the same version gets no error and does nothing.
    detail::VersionClaim claim(detail::Work::Run, manifestRow.Version);
    if (!claim.Held()) {
        log.Info(transactionID,
                 "Downloads and installer runs of manifest version %s are already under way",
                 manifestRow.Version);
        return nullptr;
    }
    // With no rows there is nothing to wait for and the installer is due in the first pass. Once
    // true, the flag stays true for the passes that follow.
    bool invoke = rows.empty();
    keelkit::Error last;
    const std::int64_t passes = conf->CoreStaticConfig()->DownloadPackageRetryCount;
    for (std::int64_t pass = startPass; pass <= passes; ++pass) {
        const auto delay = expDelay(pass);
        if (delay.count() > 0) {
            log.Error(transactionID, "ErrFailedToProcess", "Retry download after %d Seconds",
                      static_cast<std::int64_t>(delay.count()));
        }
        log.Debug(transactionID, "retrycount: %d ,delay: %d", pass,
                  static_cast<std::int64_t>(delay.count()));
        if (!keelkit::platform::SleepScaled(delay)) return last;  // shutting down
        // The installer's results may have been reconciled meanwhile: then
        // this update is over and neither downloads nor installer runs are due.
        auto current = dal->GetManifestStatusByVersion(transactionID, manifestRow.Version);
        // A missing row or any status other than in progress ends the update. Another read error
        // does not: the state is then unknown, and the pass goes on.
        if (detail::NoRow(current.err) ||
            (!current.err && current.value.Status != model::kStatusInProgress)) {
            log.Info(transactionID,
                     "Manifest version %s is no longer in progress; its download passes end",
                     manifestRow.Version);
            return last;
        }
        // Downloaded rows are not fetched again, the others get a new try in each pass. One
        // downloaded package is enough to start the installer, even while others still fail.
        for (auto& row : rows) {
            if (row.Status == model::kStatusDownloadSuccess) {
                invoke = true;
                continue;
            }
            invoke = downloadComponentAndUpdateStatus(row, folder, transactionID, invoke);
        }
        // Reports begin with pass 3, after the first retries have had their chance; a failed
        // report is logged and does not hold up the installer.
        if (pass > 2) {
            if (auto err = sendIntermediateStatus(transactionID, manifestRow.Version)) {
                log.Error(transactionID, "ErrFailedToProcess",
                          "Failed to send intermediate status at retry %d, Error: %v", pass, err);
            }
        }
        if (!invoke) continue;
        log.Debug(transactionID, "Invoking IM, with version: %s", manifestRow.Version);
        // Overwrites the result of the previous pass, so a later successful start clears an
        // earlier error. After a failure the next pass follows with its own delay and without the
        // wait below.
        last = invokeIM(manifestRow.Version, transactionID, request);
        if (last) {
            log.Error(transactionID, "ErrInstallationManagerInvocation",
                      "Error invoking IM for Manifest Version: %s, Error: %v", manifestRow.Version,
                      last);
            continue;
        }
        // A successful start does not end the loop. After this wait the next pass checks the
        // manifest's status again, and that check ends the loop once the installer's results are
        // in.
        if (!keelkit::platform::SleepScaled(kWaitForIMInvocation)) return last;
    }
    return last;
}

// Saves the row twice: before the download as in progress with the raised count, and afterwards
// through hadleResponse with the outcome. An attempt cut off halfway is therefore still counted. A
// failed save is logged and the download goes ahead.
bool serviceImpl::downloadComponentAndUpdateStatus(au::PackageInstallationStatus& row,
                                                   const std::string& folder,
                                                   const std::string& transactionID, bool invoke) {
    row.DownloadRetryCount += 1;
    row.Status = model::kStatusDownloading;
    if (auto err = dal->UpdateComponentStatus(row)) {
        log.Error(transactionID, "ErrFailedToProcessManifest",
                  "Failed to Update Component Status %+v, Error: %v", model::RecordText(row), err);
    }
    keelkit::downloader::Config cfg;
    cfg.URL = row.SourceURL;
    cfg.FileName = row.Name + ".zip";
    cfg.DownloadLocation = folder;
    cfg.TransactionID = transactionID;
    cfg.CheckSumType = conf->CoreStaticConfig()->ChecksumType;
    // The row overrides the configured checksum type if it says "NONE" or gives both a type and a
    // value. A type without a value is ignored, and the configured type stays with no checksum
    // set.
    if (row.ChecksumType == "NONE" || (!row.ChecksumType.empty() && !row.ChecksumValue.empty())) {
        cfg.CheckSumType = keelkit::checksum::GetType(row.ChecksumType);
        cfg.CheckSum = row.ChecksumValue;
    }
    // Refused before any path is built or gateway asked, but after the count was saved, so a bad
    // name ends as an ordinary failed download in its row.
    if (!SafeArchiveName(row.Name)) {
        auto err = keelkit::Errorf("%s | %s |invalid archive name %q", "Internal", "Operational",
                                   row.Name);
        return hadleResponse(row, invoke, cfg.FileName, "", err, transactionID);
    }
    // The gateway source is optional. It gets the configuration before the download starts because
    // the attempts on AvailableURLs work on a copy taken later.
    if (gatewayDal) {
        model::Transaction tx{transactionID};
        gatewayDal->GetGatewayConfig(cfg, tx);
    }
    auto got = download(transactionID, cfg, row);
    return hadleResponse(row, invoke, cfg.FileName, got.value, got.err, transactionID);
}

// Writes the outcome of one download to its row and returns the installer flag: true on success,
// otherwise unchanged, so a failure cannot undo the success of another package.
bool serviceImpl::hadleResponse(au::PackageInstallationStatus& row, bool invoke,
                                const std::string& fileName, const std::string& folder,
                                const keelkit::Error& err, const std::string& transactionID) {
    if (!err) {
        row.Status = model::kStatusDownloadSuccess;
        row.InstallerPath = keelkit::platform::JoinPath(folder, fileName);
        log.Debug(transactionID,
                  "%s  with component version: %s downloaded successfully @ following location : "
                  "%s",
                  row.Name, row.Version, row.InstallerPath);
        invoke = true;
    } else {
        // One cleaned text feeds the log, the codes and StackTrace, so the three agree.
        const std::string text = model::SafeText(err.Text());
        log.Error(transactionID, "ErrFailedToProcess",
                  "Download failed for %s at Path %s, Error: %v", row.Name, folder, text);
        row.Status = model::kStatusDownloadFailure;
        auto words = keelkit::utils::DetermineErrorCodePair(text);
        auto pair = keelschema::errorCodePair::NewErrorCodePair(text);
        // The pair starts from the whole text; the codes determined from that same text must be
        // set before the two columns are read from it.
        pair.SetErrorCodes(words.type, words.code);
        row.ErrorCode = pair.MainCode.String();
        row.SubErrorCode = pair.SubCode.String();
        row.StackTrace = text;
    }
    row.TimestampUTC = keelkit::utils::Time::Now().UTC();
    if (auto saveErr = dal->UpdateComponentStatus(row)) {
        log.Error(transactionID, "ErrFailedToProcess",
                  "downloadComponentAndUpdateStatusError: Failed to Update Component Status %+v, "
                  "Error: %v",
                  model::RecordText(row), saveErr);
    }
    return invoke;
}

// Tries in order the zip already on disk, the entries of AvailableURLs and SourceURL. The value
// returned is the folder, not the file; the caller appends the file name.
keelkit::Result<std::string> serviceImpl::download(const std::string& transactionID,
                                                   keelkit::downloader::Config& config,
                                                   const au::PackageInstallationStatus& row) {
    if (!isDownloadRequired(transactionID, config, row)) {
        log.Info(transactionID,
                 "Required zip already exists . Not downloading the component again for %s and "
                 "for config %+v",
                 row.Name, model::DownloadText(config));
        return {config.DownloadLocation, nullptr};
    }
    log.Info(transactionID,
             "Required Zip not found in tmp folder . New Download process started for %s and for "
             "config %+v",
             row.Name, model::DownloadText(config));
    keelkit::Result<std::string> got;
    if (!row.AvailableURLs.empty()) got = downloadWithAvailableURLs(transactionID, config, row);
    // SourceURL is used if there is no list, or if the whole list failed and SourceURL is set. If
    // the list failed and SourceURL is empty, the error of the last list entry stands.
    if (row.AvailableURLs.empty() || (got.err && !row.SourceURL.empty())) {
        // Set again because the configuration has passed through the gateway step by reference
        // since the URL was first filled in.
        config.URL = row.SourceURL;
        got = dal->Download(config);
    }
    const std::string path = keelkit::platform::JoinPath(got.value, config.FileName);
    // Having no error is not enough: the downloader must name a folder and the file must be there,
    // otherwise the installer would be handed a path to nothing.
    if (!got.err && !got.value.empty() && keelkit::platform::Exists(path)) {
        log.Info(transactionID, "Downloaded @ following location : %s for config : %+v", got.value,
                 model::DownloadText(config));
        return got;
    }
    keelkit::Error err =
        got.err ? got.err
                : keelkit::Errorf("%s | %s |Unable to find %s at %s location", "FileSystem",
                                  "FileNotFound", config.FileName, config.DownloadLocation);
    log.Error(transactionID, "ErrFailedToProcess",
              "Error while downloading, Details- cfg : %+v and err is %+v ",
              model::DownloadText(config), model::SafeText(err.Text()));
    // The folder goes back along with the error so that the caller can log it.
    return {got.value, err};
}

// Stops at the first URL that works and otherwise returns the error of the last one. For "a|b|c",
// a is tried as configured, and b and c carry the forceDownload header because a failed.
keelkit::Result<std::string> serviceImpl::downloadWithAvailableURLs(
    const std::string& transactionID, keelkit::downloader::Config& config,
    const au::PackageInstallationStatus& row) {
    // A copy, so the URLs tried here do not replace the one in the caller's configuration.
    keelkit::downloader::Config attempt = config;
    // The gateways' headers travel with the configuration; once they are
    // there, the force flag reaches the last attempt on SourceURL as well.
    const bool sharedHeaders = !config.Header.empty();
    keelkit::Result<std::string> got;
    bool forced = false;
    for (const auto& url : SplitURLs(row.AvailableURLs)) {
        attempt.URL = url;
        got = dal->Download(attempt);
        if (!got.err) return got;
        log.Error(transactionID, "ErrFailedToProcess",
                  "Error while downloading, Details- cfg : %+v and err is %+v ",
                  model::DownloadText(attempt), model::SafeText(got.err.Text()));
        if (!forced) {
            forced = true;
            log.Info(transactionID, "Force download enabled for all next urls,Details- cfg : %+v",
                     model::DownloadText(attempt));
            attempt.Header["forceDownload"] = "true";
            if (sharedHeaders) config.Header["forceDownload"] = "true";
        }
    }
    return got;
}

// Answers true when a download is needed, and has a side effect: a zip whose checksum does not
// match is deleted on the way. Only a file whose MD5 equals the row's ChecksumValue is reused; any
// doubt leads to a download.
bool serviceImpl::isDownloadRequired(const std::string& transactionID,
                                     const keelkit::downloader::Config& config,
                                     const au::PackageInstallationStatus& row) {
    log.Info(transactionID,
             "Process for finding existing zip file started for %s and for config %+v", row.Name,
             model::DownloadText(config));
    const std::string path = keelkit::platform::JoinPath(config.DownloadLocation, config.FileName);
    if (!keelkit::platform::Exists(path)) return true;
    log.Info(transactionID, "File exists @ following location : %s for config : %+v", path,
             model::DownloadText(config));
    // Comes before the checksum, which has to read the file. A refused or unreadable file is left
    // in place, unlike a mismatched one.
    if (auto err = keelkit::platform::RefuseSpecialFile(path)) {
        log.Error(transactionID, "ErrFailedToProcess",
                  "Error while reading file content for config : %+v and for component %s",
                  model::DownloadText(config), row.Name);
        return true;
    }
    log.Info(transactionID, "Reading file content of zip from following location %s for file %s",
             config.DownloadLocation, config.FileName);
    auto sum = keelkit::checksum::CalculateFile(keelkit::checksum::MD5, path);
    if (sum.err) {
        log.Error(transactionID, "ErrFailedToProcess",
                  "Error while reading file content for config : %+v and for component %s",
                  model::DownloadText(config), row.Name);
        return true;
    }
    // An empty checksum must not count as a match, or a row without ChecksumValue could accept
    // whatever lies there.
    if (!sum.value.empty() && sum.value == row.ChecksumValue) {
        log.Info(transactionID, "MD5 Checksum matches for config : %+v and component %s",
                 model::DownloadText(config), row.Name);
        return false;
    }
    log.Info(transactionID,
             "Zip found but Checksum mismatch for config : %+v and component %s . Present zip "
             "checksum %s and component checksum %s . Deleting the existing zip",
             model::DownloadText(config), row.Name, sum.value, row.ChecksumValue);
    // A failed delete does not change the answer: the download is still asked for.
    if (::unlink(path.c_str()) != 0) {
        log.Error(transactionID, "ErrFailedToProcess",
                  "Failed to delete existing file with path : %s", path);
    }
    return true;
}

}  // namespace hostwarden::packagemanager
