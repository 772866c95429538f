// Download requests and results, and the downloader service interface.
//
//   keelkit::downloader::Config cfg;
//   cfg.URL = "https://cdn.example/agent/pkg.zip";
//   cfg.DownloadLocation = "/opt/Velmora/tmp/pkg";
//   cfg.CheckSumType = keelkit::checksum::SHA256;     // CheckSum empty: <URL>.SHA256 is fetched
//   auto dl = keelkit::downloader::http::GetDownloader(clientConfig,
//   keelkit::webClient::TLSClientType); auto res = dl->Download(cfg); if (res.Error) ...
//   res.ErrorCode ...              // see downloader/http else use(res.Destination); //
//   DownloadLocation + "/" + FileName
//
// The body is streamed to a temporary file in DownloadLocation and renamed to
// its final name only after the checksum matched, so a failed download never
// leaves a partial file under the final name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "keelkit/checksum/checksum.h"
#include "keelkit/exception/error.h"
#include "keelkit/runtime/logger/logger.h"

namespace keelkit::downloader {

struct MirrorSites {
    std::string MirrorURL;
};

using LoggerFunc = std::function<logger::Log*()>;

// One download request. `Download` changes it: FileName (when it was empty),
// URL (each mirror in turn, then back to the caller's own), Header (the mirror
// entries).
struct Config {
    std::string URL;
    // Name of the file in DownloadLocation; empty: chosen by the downloader and
    // stored here.
    std::string FileName;
    // Target folder; made when missing.
    std::string DownloadLocation;
    std::string TransactionID;
    // Expected checksum in hexadecimal; empty: fetched from "<URL>.<kind>"
    // unless the kind is NONE.
    std::string CheckSum;
    // When the downloader chooses the name: the server's name instead of a
    // hashed one.
    bool KeepOriginalName = false;
    checksum::Type CheckSumType;
    std::string UserAgent;  // offered by UsrAgent (not sent)
    int BufferSize = 0;     // offered by BuffSize
    // Request headers, one value each (names sent in canonical form).
    std::map<std::string, std::string> Header;
    downloader::LoggerFunc LoggerFunc;
    // Attempts per mirror (0 counts as 1) and the pause between them.
    int DownloadRetryCount = 0;
    std::chrono::milliseconds DownloadRetryDelay{0};
    // Addresses tried before URL, in order.
    std::vector<downloader::MirrorSites> MirrorSites;
    // Statuses that allow another attempt on a mirror; empty: {404, 429}.
    std::set<int> RetryableStatuses;

    int GetDownloadRetryCount() const { return DownloadRetryCount == 0 ? 1 : DownloadRetryCount; }
    std::set<int> GetRetryableStatuses() const;
    // LoggerFunc's logger, else the logger "downloader-service" (created to
    // discard its lines when missing).
    logger::Log& Logger() const;
    std::string UsrAgent() const { return UserAgent.empty() ? "downloader" : UserAgent; }
    int BuffSize() const { return BufferSize == 0 ? 32768 : BufferSize; }
    // The kept name: FileName when set; else "platform<nanoseconds>" (or "."
    // with KeepOriginalName), kept once made.
    std::string GenerateFileName();
    // DownloadLocation + "/" + GenerateFileName().
    std::string Destination();

    // Keeps `name` as the generated name (the downloader calls this once it
    // has chosen FileName, so that Destination names the real file).
    void KeepGeneratedName(std::string name) { generatedFileName = std::move(name); }

  private:
    std::string generatedFileName;
};

struct Response {
    keelkit::Error Error;  // none: success
    std::string ErrorCode;
    std::string Destination;
    std::int64_t Size = 0;  // set on a checksum failure: the file's size
    int StatusCode = 0;
    std::shared_ptr<downloader::Config> Config;
    bool MirrorFailure = false;
    keelkit::Error MirrorFailureError;
};

class Service {
  public:
    virtual ~Service() = default;
    virtual Response Download(Config& config) = 0;
};

}  // namespace keelkit::downloader
