/*
 * Handles a mailbox message that asks for downloads and answers the cloud once for each item.
 * HandleMessage parses the request and Download works through its items in order: expiry test,
 * folder check, address check, fetch, then sendResponse with the outcome. A failed item does not
 * stop the ones after it, and its error travels in the response instead of the return value.
 * HandlerDownloadFactoryImpl builds the handler from the current configuration.
 */
#include "hostwarden/download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "hostwarden/model/message.h"
#include "keelkit/downloader/http/http.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/fd.h"
#include "keelkit/platform/paths.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/webClient/webClient.h"

namespace hostwarden::download {
namespace {

std::string WorkingFolder() {
    std::error_code ec;
    // With an error_code a failure gives an empty path instead of an exception.
    return std::filesystem::current_path(ec).string();
}

bool Fetchable(std::string_view url) {
    auto starts = [&](std::string_view p) {
        if (url.size() < p.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
        }
        return true;
    };
    return starts("http://") || starts("https://");
}

}  // namespace

// Resolves folder to an absolute path, refuses it when it lies outside productRoot, and creates
// the missing parts below the root. A relative folder starts at the process's working folder. The
// root itself must already exist.
keelkit::Result<std::string> ConfinedFolder(const std::string& productRoot,
                                            const std::string& folder) {
    namespace pl = keelkit::platform;
    const std::string root = pl::CleanPath(productRoot);
    const std::string abs = pl::CleanPath(
        !folder.empty() && folder.front() == '/' ? folder : pl::JoinPath(WorkingFolder(), folder));
    // The slash is part of the comparison so that a sibling with the same beginning is refused:
    // with root "/srv/p", "/srv/p/a" matches in its first 7 characters and "/srv/p2" does not.
    if (abs != root && abs.compare(0, root.size() + 1, root + "/") != 0) {
        return {{}, keelkit::Errorf("download folder %s lies outside %s", folder, root)};
    }
    keelkit::platform::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {{}, keelkit::Errorf("open %s: %s", root, std::strerror(errno))};
    // When abs is the root itself, substr would start past the end and throw, so rest stays empty
    // and the loop is skipped.
    std::string rest = abs.size() > root.size() ? abs.substr(root.size() + 1) : std::string();
    // Takes one part per round, relative to the folder opened in the round before: "a/b" makes and
    // opens "a", then "b" inside it.
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string part = rest.substr(0, slash);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        // An existing entry is accepted here, whatever its kind; the openat below decides whether
        // it is a folder.
        if (::mkdirat(dir.Get(), part.c_str(), 0700) != 0 && errno != EEXIST)
            return {{}, keelkit::Errorf("make %s below %s: %s", part, root, std::strerror(errno))};
        // O_NOFOLLOW refuses a symbolic link and O_DIRECTORY a plain file, so no part can lead the
        // walk out of the root.
        keelkit::platform::UniqueFd next(
            ::openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return {{},
                    keelkit::Errorf("download folder %s: %s is no plain folder (%s)", folder, part,
                                    std::strerror(errno))};
        }
        dir = std::move(next);
    }
    return {abs, nullptr};
}

downloadHandlerImpl::downloadHandlerImpl(HandlerParts parts, keelkit::logger::Log& log)
    : parts(std::move(parts)), log(log) {
    // The parameter hides the member of the same name and has been moved from, so this-> is
    // required. An unset root is derived once, here, from the working folder.
    if (this->parts.productRoot.empty())
        this->parts.productRoot = keelkit::platform::DirOf(WorkingFolder());
}

bool downloadHandlerImpl::CheckDownloadExpiration(
    const keelschema::agent::DownloadMessageItem& item) {
    // A zero time means the item does not expire. At the exact moment of ExpiredAt it still counts
    // as valid.
    return !item.ExpiredAt.IsZero() && keelkit::utils::Time::Now().UTC().After(item.ExpiredAt);
}

keelkit::Error downloadHandlerImpl::HandleMessage(const keelschema::agent::MailboxMessage& message,
                                                  model::Transaction& tx) {
    keelschema::agent::DownloadMessage request;
    // Parsing is the one failure returned to the caller, and no response is sent for it. Failures
    // of single items go out through sendResponse.
    if (auto err = keelkit::json::Unmarshal(message.Message, &request)) {
        log.Error(message.TransactionID, "ErrFailedToParsing",
                  "Conversion from mailbox msg to app message failed: %v", err);
        return err;
    }
    std::vector<keelschema::agent::DownloadMessageItem> items;
    // An absent list is treated as an empty one: nothing is fetched, nothing is answered, and the
    // call succeeds.
    if (request.Items) items = *request.Items;
    Download(request.ExecutionID, request.DownloadFolderPath, items, tx,
             parts.config->CoreStaticConfig()->DownloadBrokerPath);
    return nullptr;
}

void downloadHandlerImpl::Download(const std::string& executionID, const std::string& folder,
                                   const std::vector<keelschema::agent::DownloadMessageItem>& items,
                                   model::Transaction& tx, const std::string& brokerPath) {
    // The responses report this name as given; only the downloader receives the absolute path.
    const std::string named = folder.empty() ? std::string("download") : folder;
    for (const auto& item : items) {
        keelkit::downloader::Config cfg;
        cfg.URL = item.URL;
        cfg.DownloadLocation = named;
        cfg.TransactionID = tx.TransactionID;
        if (item.Header) cfg.Header = *item.Header;
        cfg.CheckSumType = keelkit::checksum::GetType(item.ChecksumType);
        cfg.CheckSum = item.Checksum;
        auto third = parts.config->ThirdPartyConfig();
        log.Debug(tx.TransactionID, "GatewayIPList : %v",
                  third ? third->GatewayIPList : std::vector<std::string>{});
        log.Debug(tx.TransactionID, "CheckSumType : %v", cfg.CheckSumType.Name);
        log.Debug(tx.TransactionID, "CheckSum : %v", cfg.CheckSum);
        if (parts.gatewayDal) parts.gatewayDal->GetGatewayConfig(cfg, tx);

        std::string error;
        std::string fileName;
        if (CheckDownloadExpiration(item)) {
            // Nothing was fetched, so the folder alone is reported as the path. The continue skips
            // the response at the end of the loop, which would be a second one for this item.
            if (auto err =
                    sendResponse(executionID, named, kExpired, item.Metadata, tx, brokerPath))
                log.Error(tx.TransactionID, "ErrNoPackageToDownload",
                          "Failed to send DownloadResultExpirationError: %v", err);
            continue;
        }
        // Comes before the address check, so a refused address can still leave a new folder
        // behind, and a bad folder is the error reported when both fail.
        auto place = ConfinedFolder(parts.productRoot, named);
        if (place.err) {
            error = place.err.Text();
        } else if (!Fetchable(item.URL)) {
            error = "only http and https addresses are fetched";
        } else {
            cfg.DownloadLocation = place.value;
            auto res = parts.downloader->Download(cfg);
            // Read after the call. Items that never reach the downloader keep an empty name.
            fileName = cfg.FileName;
            if (res.Error) {
                error = model::SafeText(res.Error.Text());
                log.Error(tx.TransactionID, "ErrNoPackageToDownload", "Failed to download: %s",
                          error);
            }
            log.Debug(tx.TransactionID, "Download Complted for package : %s", fileName);
            // Tested apart from Error, so a mirror failure is passed on even when the download
            // itself reports none.
            if (res.MirrorFailure && parts.gatewayDal) {
                parts.gatewayDal->HandleGatewayFailure(
                    cfg, tx, model::SafeText(res.MirrorFailureError.Text()));
            }
        }
        // With folder "download" and name "a.zip" this is "download/a.zip"; without a name it is
        // the folder.
        std::string filePath =
            fileName.empty() ? named : keelkit::platform::JoinPath(named, fileName);
        if (auto err = sendResponse(executionID, keelkit::platform::CleanPath(filePath), error,
                                    item.Metadata, tx, brokerPath))
            log.Error(tx.TransactionID, "ErrFailedToProcess", "Failed to send error response: %v",
                      err);
    }
}

keelkit::Error downloadHandlerImpl::sendResponse(
    const std::string& executionID, const std::string& filePath, const std::string& error,
    const std::string& metadata, model::Transaction& tx, const std::string& brokerPath) {
    keelschema::agent::DownloadResultResponseMessage result;
    result.ExecutionID = executionID;
    // The status follows from the error text alone, so a failure passed with empty text would be
    // reported as "Success".
    result.Status = error.empty() ? "Success" : "Failed";
    result.Error = error;
    result.FilePath = filePath;
    result.TimestampUTC = keelkit::utils::Time::Now().UTC();
    result.Metadata = metadata;
    auto body = keelkit::json::Marshal(result);
    if (body.err) return body.err;
    body.value += '\n';
    // Must stay above BuildOutbound, which moves the body away.
    log.Debug(tx.TransactionID, "%s", body.value);
    model::IPCResponse msg = model::BuildOutbound({.TransactionID = tx.TransactionID,
                                                   .BrokerPath = brokerPath,
                                                   .Body = std::move(body.value),
                                                   .ContentType = ""});
    // Only a failed send is an error; the content of the reply is not looked at.
    auto reply = parts.comm->SendMessage(msg);
    return reply.err;
}

HandlerDownloadFactoryImpl::HandlerDownloadFactoryImpl(
    model::Factory& dependencies, std::function<std::shared_ptr<model::GatewayDal>()> gateways)
    : dependencies(dependencies), gateways(std::move(gateways)) {}

keelkit::Result<std::shared_ptr<model::MessageHandler>> HandlerDownloadFactoryImpl::GetHandler() {
    HandlerParts p;
    p.config = conf::Get();
    keelkit::webClient::ClientConfig settings =
        p.config->CoreStaticConfig()->DownloadConfig.ToClientConfig();
    // These assignments replace what DownloadConfig holds, so they must follow the conversion.
    // Certificate validation is on whatever the configuration says.
    settings.TimeoutMillisecond = 0;
    settings.UseIEProxy = false;
    settings.ValidateSSLCertificate = true;
    settings.ProxySetting = p.config->CoreConfig()->ProxySetting.ToClientProxy();
    p.downloader =
        keelkit::downloader::http::GetDownloader(settings, keelkit::webClient::TLSClientType);
    p.comm = dependencies.GetCommunicatorService(dependencies);
    // Without a gateway source the pointer stays null, and Download then skips both gateway steps.
    if (gateways) p.gatewayDal = gateways();
    // productRoot is left empty, so the constructor derives it from the working folder.
    return {std::make_shared<downloadHandlerImpl>(std::move(p)), nullptr};
}

}  // namespace hostwarden::download
