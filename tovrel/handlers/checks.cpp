// checktoken, checkdiskspace, checkdiskspacebarebone, uninstall, deregister
// and the failure reports they send.
#include <unistd.h>

#include "tovrel/appManagers/appManagers.h"
#include "tovrel/clients/reporterror/reporterror.h"
#include "tovrel/clients/token/token.h"
#include "tovrel/handlers/handlers.h"
#include "tovrel/util/log.h"
#include "tovrel/util/util.h"

namespace tovrel::handlers {

namespace {

using keelkit::Error;

std::string HostName() {
    // Zero-filled and passed as one byte shorter, so the name stays terminated even when it is cut
    // off.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// Joins the parts without checking them: "12", "34" and "56" give "P12S34R56", and empty parts
// leave just the letters.
std::string LegacyID(std::string_view partner, std::string_view site, std::string_view reg) {
    return keelkit::util::Sprintf("P%sS%sR%s", partner, site, reg);
}

}  // namespace

// Builds the legacy id from three values of the ini file. An unreadable file is an error, whereas
// a file with none of the values gives an empty id and no error. Held in a std::function, so it
// can be replaced.
std::function<keelkit::Result<std::string>(const std::string& cwd)> getRMMData =
    [](const std::string& cwd) -> keelkit::Result<std::string> {
    appManagers::pavlinAgentManager manager;
    manager.Cwd = cwd;
    std::string folder = manager.GetDREVOODInstallationPath();
    std::string path;
    // The manager signals a missing folder by this text, not by an error.
    if (folder == "NOTFOUND") {
        util::LogLine(
            "ERROR: Reading the installation path of DREVOMOBILEINI NOT found, trying relative "
            "path");
        path = "../DREVOMobile.ini";
    } else {
        // Joined without a separator, so the folder has to end in a slash.
        path = folder + "DREVOMobile.ini";
    }
    auto values = manager.GetTarnelMobileiniMap(path);
    if (values.err) {
        util::Logf("Got error while reading %v : %v", path, values.err);
        return {{}, values.err};
    }
    // A missing key and a missing map both give an empty string and a log line; neither stops the
    // caller.
    auto lookup = [&](const char* key, const char* missing) {
        if (values.value) {
            auto it = values.value->find(key);
            if (it != values.value->end()) return it->second;
        }
        util::LogLine(missing);
        return std::string();
    };
    std::string member = lookup("MemberId", "Could not retrive memberID value.");
    std::string reg = lookup("DCRegId", "Could not retrive regID value.");
    std::string site = lookup("SiteId", "Could not retrive siteID value.");
    // Without this check three empty values would give "PSR". A single gap is let through: member
    // "12", no site and registration "56" give "P12SR56".
    if (member.empty() && reg.empty() && site.empty()) return {std::string(), nullptr};
    // The site goes before the registration id here, unlike the order of the lookups above.
    return {LegacyID(member, site, reg), nullptr};
};

// Reports a failure with the best id it can build. Problems with the proxy file or the partner
// details are logged and do not stop the report.
void reportErrorToServer(const model::Config& cfg, const std::string& proxyFile,
                         std::string_view env, std::string_view token,
                         std::string_view setupVersion, const Error& failure) {
    auto proxy = util::VelmoraConfig(proxyFile);
    if (proxy.err) {
        util::LogLine("System not able to send Error report to server due to Proxy config issue!!");
        // The report is still attempted, with an empty setting and so without a configured proxy.
        proxy.value = model::ProxySetting{};
    }
    model::PartnerDetails details;
    // With an empty token the details stay empty and the id carries only the host name: host
    // "mac1" gives "PSRmac1".
    if (!token.empty()) {
        auto got = clients::token::GetPartnerDetails(cfg, env, token, setupVersion, &proxy.value);
        if (got.err) {
            util::Logf(
                "Unable to send error report to server due issues while getting partner details "
                "with token: %s and installer version %s. Error: %+v",
                util::kMask, setupVersion, got.err);
        } else {
            details = got.value;
        }
    }
    // The host name stands in the third place, where getRMMData puts the registration id.
    std::string legacyID = LegacyID(details.PartnerID, details.SiteID, HostName());
    util::Logf("Sending Error report to server for installtion failed with LegacyId %s", legacyID);
    clients::reporterror::ReportToDataCenter(legacyID, cfg, &proxy.value, failure);
}

// Sends nothing when the id cannot be read. An empty id without an error is still sent.
void sendReportToKVARD(const std::string& cwd, const model::Config& cfg,
                       const model::ProxySetting& proxy, const Error& failure) {
    auto legacyID = getRMMData(cwd);
    if (legacyID.err) return;
    util::LogLine("Reporting to KVARD");
    clients::reporterror::ReportToDataCenter(legacyID.value, cfg, &proxy, failure);
}

// Returns 0 when the token is accepted and 1 otherwise, after reporting the failure.
int Checktoken(const std::string& cwd, const model::Config& cfg, std::string_view env,
               std::string_view setupType, std::string_view token, std::string_view setupVersion,
               const std::string& proxyFile) {
    util::Logf("Validating token %s and setup version %s", util::kMask, setupVersion);
    auto proxy = util::VelmoraConfig(proxyFile);
    if (proxy.err) {
        // The empty token keeps the report from asking for partner details. The same holds for the
        // report after a failed check below.
        reportErrorToServer(cfg, proxyFile, env, {}, setupVersion, proxy.err);
        return 1;
    }
    appManagers::pavlinAgentManager manager;
    if (auto err =
            manager.CheckToken(cwd, cfg, env, &proxy.value, setupType, token, setupVersion)) {
        util::Logf("Token validation failed : %v", err);
        reportErrorToServer(cfg, proxyFile, env, {}, setupVersion, err);
        return 1;
    }
    util::LogLine("Token validation successful");
    return 0;
}

// Returns 0 only when the check ran and found enough space; a failed check and too little space
// both give 1.
int CheckDiskSpace(const model::Config& cfg, const std::string& location) {
    appManagers::pavlinAgentManager manager;
    auto available = manager.DiskSpaceAvailable(cfg, location);
    if (available.err) {
        util::Logf("Error determining if disk space is available : %v", available.err);
        return 1;
    }
    if (available.value) {
        util::LogLine("Required Diskspace is available for installation");
        return 0;
    }
    util::LogLine("Required Diskspace is not available for installation");
    return 1;
}

// Same results as CheckDiskSpace, but both failures are also reported. The token is passed on, so
// the report can carry the partner and site ids.
int CheckDiskSpaceForBarebone(const model::Config& cfg, const std::string& location,
                              std::string_view env, std::string_view token,
                              std::string_view setupVersion) {
    appManagers::pavlinAgentManager manager;
    auto available = manager.DiskSpaceAvailable(cfg, location);
    if (available.err) {
        util::Logf("Error determining if disk space is available : %v", available.err);
        reportErrorToServer(cfg, {}, env, token, setupVersion, available.err);
        return 1;
    }
    if (available.value) {
        util::LogLine("Required Diskspace is available for installation!!");
        return 0;
    }
    util::LogLine("Required Diskspace is not available for installation");
    // Too little space is a plain false from the check, so an error has to be made for the report.
    reportErrorToServer(
        cfg, {}, env, token, setupVersion,
        keelkit::exception::New("Required Diskspace is not available for installation!!"));
    return 1;
}

int UnInstall(const std::string& cwd, const model::Config& cfg) {
    appManagers::pavlinAgentManager manager;
    Error err = manager.Uninstall(cfg);
    if (err) util::Logf("Error found while uninstalling package, error: %v \n", err);
    util::LogLine("Pavlin Agent uninstalled successfully");
    // Sent after a successful removal too, with an empty error. The empty setting means no
    // configured proxy is used.
    sendReportToKVARD(cwd, cfg, model::ProxySetting{}, err);
    return 0;
}

int Deregister(const model::Config& cfg) {
    appManagers::pavlinAgentManager manager;
    // A failure is only logged and does not change the result.
    if (auto err = manager.CallDeregisterKVARD(cfg)) {
        util::Logf("Error Occurred while Deregistration : Errors is (%v) :", err);
    }
    return 0;
}

}  // namespace tovrel::handlers
