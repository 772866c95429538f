// Construction, paths, operating-system information, downloads and the
// manifest comparison.
#include "hostwarden/packagemanager/internal/dal/dal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "hostwarden/model/installer.h"
#include "keelkit/downloader/http/http.h"
#include "keelkit/platform/fd.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/paths.h"
#include "keelkit/platform/tool.h"
#include "keelkit/webClient/webClient.h"

namespace hostwarden::dal {
namespace {

// A tool that fails or cannot run gives an empty text, the same as a tool that prints nothing;
// callers treat empty as unknown.
std::string ToolOutput(const std::string& tool, const std::string& arg) {
    auto out = keelkit::platform::RunTool(tool, {arg}, {std::chrono::seconds(10), 4096});
    if (out.err) return {};
    std::string text = out.value;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

OSInfo ComputeOSInfo() {
    OSInfo info;
    info.Name = ToolOutput("/usr/bin/sw_vers", "-productName");
    info.Type = "darwin";
    info.Version = ToolOutput("/usr/bin/sw_vers", "-productVersion");
    // The kernel release is numbered differently from the product version, so it merely stands in
    // when sw_vers gives nothing. Name has no such substitute and may stay empty.
    if (info.Version.empty()) {
        struct utsname u {};
        if (::uname(&u) == 0) info.Version = u.release;
    }
    return info;
}

}  // namespace

// Concurrent first callers wait until the one computation is done, then each gets a copy. An empty
// result is kept as well: the tools are not run again in this process.
OSInfo GetOSInfo() {
    static std::once_flag once;
    static OSInfo info;
    std::call_once(once, [] { info = ComputeOSInfo(); });
    return info;
}

namespace {

// Later occurrences stay: "a/v1/b/v1" with "v1" to "v2" gives "a/v2/b/v1". A text without a match
// comes back unchanged.
std::string ReplaceFirst(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Turns the downloader's error code into the category and code that open the error text; a code
// not listed here becomes Internal and Operational.
std::pair<std::string, std::string> DownloadErrorPair(std::string_view code) {
    if (code == "RequestCreationFailed" || code == "RequestExecutionFailed")
        return {"Network", "Connection"};
    if (code == "FileReadingFailed") return {"FileSystem", "FileNotFound"};
    if (code == "ChecksumValidationFailed") return {"Download", "ChecksumValidationFailed"};
    return {"Internal", "Operational"};
}

// The data-access object keeps references to its reader and writer, so these defaults need to live
// as long as the process.
const keelkit::json::deserializerJSONImpl kReader;
const keelkit::json::serializerJSONImpl kWriter;

}  // namespace

// ---- paths

std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return keelkit::platform::CleanPath(path);
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    return keelkit::platform::CleanPath(keelkit::platform::JoinPath(cwd, path));
}

bool FetchableURL(std::string_view url) {
    auto lower = [](std::string_view s, std::string_view prefix) {
        if (s.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
        }
        return true;
    };
    return lower(url, "http://") || lower(url, "https://");
}

// Checks the path as text first, then walks down from the folder one component at a time through
// open descriptors. A component swapped for a link after the text check therefore makes the walk
// fail instead of leading the removal elsewhere.
keelkit::Error RemoveInside(const std::string& folder, const std::string& path) {
    const std::string base = AbsolutePath(folder);
    const std::string target = AbsolutePath(path);
    // The slash is part of the comparison: with base "/a/b", "/a/bc/x" differs at the fifth
    // character and is refused, while "/a/b" itself is too short. An empty path is refused
    // explicitly, as it would otherwise stand for the working folder.
    if (path.empty() || target.size() <= base.size() + 1 ||
        target.compare(0, base.size() + 1, base + "/") != 0) {
        return keelkit::Errorf("%s lies outside %s; not removed", path, base);
    }
    // The base folder is opened without O_NOFOLLOW, so it may itself be reached through a link;
    // the ban on links starts below it.
    keelkit::platform::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return keelkit::Errorf("open %s: %s", base, std::strerror(errno));
    std::string rest = target.substr(base.size() + 1);
    // For a rest of "x/y/f" the loop opens x, then y inside x, and leaves "f" as the name to
    // remove.
    for (std::size_t slash; (slash = rest.find('/')) != std::string::npos;) {
        std::string part = rest.substr(0, slash);
        rest.erase(0, slash + 1);
        keelkit::platform::UniqueFd next(
            ::openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return keelkit::Errorf("open %s below %s: %s", part, base, std::strerror(errno));
        // The parent has to stay open until the child is opened relative to it; the assignment
        // then lets go of the parent.
        dir = std::move(next);
    }
    // Without AT_REMOVEDIR the call refuses a directory, and a link in last place is removed
    // itself.
    if (::unlinkat(dir.Get(), rest.c_str(), 0) != 0)
        return keelkit::Errorf("remove %s: %s", target, std::strerror(errno));
    return nullptr;
}

// The mode passed to MakeDirs does not tighten a folder that already exists, so it is set again
// afterwards. That is done on the opened descriptor, so the change lands on the very folder that
// passed the O_NOFOLLOW check, not on whatever the name points to later.
keelkit::Error MakePrivateFolder(const std::string& folder) {
    if (auto err = keelkit::platform::MakeDirs(folder, 0700)) return err;
    keelkit::platform::UniqueFd fd(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return keelkit::Errorf("open %s: %s", folder, std::strerror(errno));
    // A folder an earlier version made open to everyone is closed again.
    if (::fchmod(fd.Get(), 0700) != 0)
        return keelkit::Errorf("chmod %s: %s", folder, std::strerror(errno));
    return nullptr;
}

// ---- construction

packageManagerDalImpl::packageManagerDalImpl(Collaborators c)
    : log(c.log ? *c.log : keelkit::logger::Get()),
      conf(std::move(c.conf)),
      downloader(std::move(c.downloader)),
      ieProxyDownloader(std::move(c.ieProxyDownloader)),
      deserializer(c.deserializer ? *c.deserializer : kReader),
      serializer(c.serializer ? *c.serializer : kWriter),
      dbPath(std::move(c.dbPath)),
      busyTimeout(c.busyTimeout),
      gatewayDal(std::move(c.gatewayDal)),
      host(std::move(c.host)) {}

// Reads the configuration at each call, so a changed TempFolder takes effect without a new object.
std::string packageManagerDalImpl::tempFolder() const {
    return AbsolutePath(conf->CoreConfig()->OtherFileLocation.TempFolder);
}

// Builds two downloaders that differ in their proxy alone. Their settings are read here, so a
// later configuration change does not reach an object already made.
Collaborators DefaultCollaborators(model::ConfigPtr conf,
                                   std::shared_ptr<model::GatewayDal> gatewayDal,
                                   model::PackagesHost host) {
    keelkit::webClient::ClientConfig settings =
        conf->CoreStaticConfig()->DownloadConfig.ToClientConfig();
    settings.TimeoutMillisecond = 0;
    // Set after the configured values are loaded, so certificates are checked whatever
    // DownloadConfig says; both copies below are taken afterwards and inherit it.
    settings.ValidateSSLCertificate = true;
    keelkit::webClient::ClientConfig viaProxy = settings;
    viaProxy.UseIEProxy = false;
    viaProxy.ProxySetting = conf->CoreConfig()->ProxySetting.ToClientProxy();
    keelkit::webClient::ClientConfig viaSystem = settings;
    viaSystem.UseIEProxy = true;
    viaSystem.ProxySetting = {};
    Collaborators c;
    c.conf = conf;
    c.downloader =
        keelkit::downloader::http::GetDownloader(viaProxy, keelkit::webClient::TLSClientType);
    c.ieProxyDownloader =
        keelkit::downloader::http::GetDownloader(viaSystem, keelkit::webClient::TLSClientType);
    c.dbPath = model::kPackageStatusDB;
    c.gatewayDal = std::move(gatewayDal);
    c.host = std::move(host);
    return c;
}

std::shared_ptr<model::PackageManagerDal> GetPackageManagerDal(
    model::ConfigPtr conf, std::shared_ptr<model::GatewayDal> gatewayDal,
    model::PackagesHost host) {
    return std::make_shared<packageManagerDalImpl>(
        DefaultCollaborators(std::move(conf), std::move(gatewayDal), std::move(host)));
}

// ---- downloads

keelkit::Result<std::string> packageManagerDalImpl::Download(keelkit::downloader::Config& config) {
    // Checked ahead of both downloaders, so another scheme never reaches the network. The error
    // has the same shape as the others, "Network | Connection | cause".
    if (!FetchableURL(config.URL)) {
        return {{},
                keelkit::Errorf("%s | %s | %v", "Network", "Connection",
                                keelkit::Errorf("Unable to Download file with config: %s, "
                                                "error: only http and https addresses are "
                                                "fetched",
                                                model::DownloadText(config)))};
    }
    auto first = downloader->Download(config);
    // Success yields the download folder, not the file; a caller has to add the file name itself.
    if (!first.Error) return {config.DownloadLocation, nullptr};
    // A mirror failure is reported before the second attempt, and even if that attempt then
    // succeeds.
    if (first.MirrorFailure && gatewayDal) {
        model::Transaction tx{config.TransactionID};
        gatewayDal->HandleGatewayFailure(config, tx,
                                         model::SafeText(first.MirrorFailureError.Text()));
    }
    auto second = ieProxyDownloader->Download(config);
    if (!second.Error) return {config.DownloadLocation, nullptr};
    // The error returned describes the second attempt; the first one's cause is not included. A
    // code of "FileReadingFailed", for example, gives "FileSystem | FileNotFound | ...".
    auto [category, code] = DownloadErrorPair(second.ErrorCode);
    return {{},
            keelkit::Errorf("%s | %s | %v", category, code,
                            keelkit::Errorf("Unable to Download file with config: %s, error: %s",
                                            model::DownloadText(config),
                                            model::SafeText(second.Error.Text())))};
}

// Prepares the private folder, builds the address and headers, and leaves the transfer with its
// proxy fallback to Download. As there, the result is the folder; the file in it is
// kManifestFileName.
keelkit::Result<std::string> packageManagerDalImpl::DownloadManifest(model::Transaction& tx,
                                                                     bool version2, bool force) {
    log.Info(tx.TransactionID, "Processing Download Manifest");
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    // AbsolutePath ignores a failure to read the working folder, so it is caught here, before a
    // relative TempFolder is resolved against it.
    if (ec) {
        log.Error(tx.TransactionID, "ErrFailedToProcess",
                  "Unable to find Present working directory with error : %v", ec.message());
        return {{}, keelkit::Errorf("%s | %s | %v", "FileSystem", "AccessDenied", ec.message())};
    }
    // Held for the whole call, so that the service address and the endpoint ID come from the same
    // configuration.
    auto core = conf->CoreConfig();
    std::string folder = tempFolder();
    log.Debug(tx.TransactionID, "Manifest file path for download Location:= %v", folder);
    if (auto err = MakePrivateFolder(folder)) {
        log.Error(tx.TransactionID, "ErrFailedToProcess",
                  "Unable to Create Directory %s with error : %v", folder, err);
        return {{}, keelkit::Errorf("%s | %s | %v", "FileSystem", "Diskfull", err)};
    }
    OSInfo os = osInfo();
    log.Info(tx.TransactionID, "is auto update process with manifest v2 : %v", version2);
    std::string base = core->AgentServiceURL;
    if (version2) {
        base = ReplaceFirst(base, "v1", "v2");
        log.Info(tx.TransactionID, "Manifest API version agentServiceURL :%v",
                 model::SafeURL(base));
    }
    keelkit::downloader::Config cfg;
    cfg.URL = base + "/endpoint/" + core->EndpointID + conf->CoreStaticConfig()->ManifestPath;
    cfg.FileName = kManifestFileName;
    cfg.DownloadLocation = folder;
    cfg.TransactionID = tx.TransactionID;
    cfg.CheckSumType = keelkit::checksum::NONE;
    cfg.Header["Velmora-OS-Name"] = os.Name;
    cfg.Header["Velmora-OS-Type"] = os.Type;
    cfg.Header["Velmora-OS-Version"] = os.Version;
    // Declared outside the branch for the log line below: for version 1 it stays empty and no
    // force header is sent.
    std::string forceHeader;
    if (version2) {
        forceHeader = force ? "true" : "false";
        cfg.Header["Velmora-ForceUpdate"] = forceHeader;
    }
    log.Debug(tx.TransactionID, "ForceUpdate header value in get Manifest Api : %v", forceHeader);
    return Download(cfg);
}

// ---- comparison

keelkit::Result<model::CompareResult> packageManagerDalImpl::Compare(
    model::Transaction& tx, const std::string& localManifestPath,
    const std::string& newManifestPath, bool force, bool version2) {
    // An unreadable new manifest ends the comparison, whereas an unreadable local one, further
    // down, does not.
    auto fresh = GetManifestVersionAndPkgs(deserializer, newManifestPath, version2);
    if (fresh.err) {
        auto pair = keelkit::json::DetermineJsonDeserializeErrors(fresh.err);
        return {{},
                keelkit::Errorf("%s | %s | %v", pair.type, pair.code,
                                keelkit::Errorf("Deserialization failed for %s, Error : %v",
                                                newManifestPath, fresh.err))};
    }
    model::CompareResult out;
    out.Version = fresh.value.Version;
    // The local manifest is read as version 1 whatever version2 says; that flag describes the new
    // manifest.
    auto local = GetManifestVersionAndPkgs(deserializer, localManifestPath, false);
    if (local.err) {
        log.Error(tx.TransactionID, "ErrManifestDeserialization",
                  "Deserialization Failed, filePath: %s, error: %v. Assuming the new manifest as "
                  "a Delta to download : %+v",
                  localManifestPath, local.err, model::RecordText(fresh.value.Packages));
        // With nothing to compare against, the whole new package list becomes the delta, and the
        // version guard is not applied.
        out.Packages = fresh.value.Packages;
        return {std::move(out), nullptr};
    }
    // Equal versions pass, so changed packages under an unchanged version are still found. Numbers
    // compare by value: 1.9 to 1.10 passes because the digit count 2 orders after 1. A new version
    // containing a letter simplifies to "" and is refused unless the local one does too. A refusal
    // still carries the new version, with no packages.
    if (!force && !IsAutoUpdateable(local.value.Version, fresh.value.Version)) {
        return {std::move(out),
                keelkit::Errorf("%s. Downgrade not supported from version : %s to Version : %s",
                                kAlreadyUpToDate, local.value.Version, fresh.value.Version)};
    }
    out.Packages = FindDeltaComponents(local.value.Packages, fresh.value.Packages, force);
    if (!version2) return {std::move(out), nullptr};
    // Works from the component delta as it stands before the profiles' own packages are added to
    // it.
    auto profiles = findDeltaProfiles(tx, fresh.value.Version, fresh.value.Profiles, out.Packages);
    if (profiles.err) {
        log.Error(tx.TransactionID, "ErrDeltaProfile",
                  "Unable to fetch delta profiles, error : %v, manifestVersion: %s, profiles : %+v",
                  profiles.err, fresh.value.Version, model::RecordText(fresh.value.Profiles));
        // A profile failure discards the component delta as well, so the caller gets no partial
        // result.
        return {{}, profiles.err};
    }
    addDeltaProfilePkgToDeltaPkg(tx, fresh.value.PackagesByName, out.Packages,
                                 profiles.value.Downloads);
    // Arranged after the profile packages have joined, so that they get their place in the
    // installation order too; without a host function the order stays as built.
    if (host.ArrangePackages) out.Packages = host.ArrangePackages(out.Packages);
    out.Profiles = std::move(profiles.value.Statuses);
    return {std::move(out), nullptr};
}

}  // namespace hostwarden::dal
