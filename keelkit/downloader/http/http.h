// The HTTP downloader: plain GET requests with the caller's headers, mirrors
// with retries, a direct attempt after a proxy problem, and checksum
// validation.
//
// Error codes of a failed Response:
//   "RequestCreationFailed"               the address is not a valid URL
//   "RequestExecutionFailed"              the send failed, no sign of a proxy problem
//   "WithoutProxyRequestExecutionFailed"  a proxy problem ("proxyconnect" in the send error,
//                                         or status 305/401/403/407/504) and the direct
//                                         attempt failed too, or no proxy is configured
//   "HandleResponseFailed"                a reply that cannot be used: a status that is not a
//                                         success, no body, a folder or file that cannot be
//                                         made or written
//   "ChecksumServiceCreationFailed"       CheckSumType is none of the four kinds
//   "FileReadingFailed"                   the file or the fetched checksum file cannot be read
//   "ChecksumValidationFailed"            the digest does not match; Size holds the file's size
//
// File names chosen by the downloader (FileName empty) come from the last
// address of the redirect chain or the reply's Content-Disposition file name:
// the MD5 of the address plus the name's extension, or with KeepOriginalName
// the name's last path element. A name that could leave the download folder
// ("", ".", "..", "/", anything holding a "/" or a NUL) falls back to the
// hashed name. A FileName given by the caller must be a plain name.
//
// The body goes to a temporary file (".dl-<random>.part") in DownloadLocation,
// hashed while it arrives; it is renamed to its final name only after the
// checksum matched. A fetched checksum file is kept under its own name. A
// download holds a lock on its temporary file; one that nobody holds was left
// by a download that never finished (a process killed mid-way) and is removed
// when the next download into the folder starts.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "keelkit/downloader/downloader.h"
#include "keelkit/platform/fd.h"
#include "keelkit/webClient/webClient.h"

namespace keelkit::downloader::http {

extern const std::set<int> SuccessStatuses;     // 200, 201, 204
extern const std::set<int> ProxyErrorStatuses;  // 305, 401, 403, 407, 504

class serviceImpl : public downloader::Service {
  public:
    serviceImpl(std::shared_ptr<webClient::HTTPClientService> client,
                webClient::ClientConfig clientConf, webClient::ClientType clientType)
        : client(std::move(client)), clientConf(std::move(clientConf)), clientType(clientType) {}

    Response Download(Config& config) override;

    struct Attempt;

  private:
    Attempt downloadFile(Config& config, bool hashBody);
    Attempt download(Config& config);
    Response validate(Config& config, Attempt& fetched);

    std::shared_ptr<webClient::HTTPClientService> client;
    webClient::ClientConfig clientConf;
    webClient::ClientType clientType;
};

// A temporary file that receives a body: created in a folder, locked and
// removed again unless it is renamed into place. Move-only.
class Partial {
  public:
    Partial() = default;
    Partial(Partial&& other) noexcept;
    Partial& operator=(Partial&& other) noexcept;
    Partial(const Partial&) = delete;
    Partial& operator=(const Partial&) = delete;
    ~Partial();

    // A new ".dl-<random>.part" file in `folder`, locked while this object holds it.
    static Result<Partial> Create(const std::string& folder);

    int Fd() const { return fd_.Get(); }
    const std::string& Path() const { return path_; }
    // Moves the file to `finalPath`; it is then no longer removed here.
    [[nodiscard]] Error RenameTo(const std::string& finalPath);
    // Removes the file now.
    void Drop();

  private:
    std::string path_;
    platform::UniqueFd fd_;
};

// Removes the temporary files in `folder` that no download holds.
void RemoveStalePartials(const std::string& folder);

// A downloader on a client service of `type` made for `config`.
std::shared_ptr<downloader::Service> GetDownloader(const webClient::ClientConfig& config,
                                                   webClient::ClientType type);

// (error type, error code) for the error reports of package updates.
std::pair<std::string, std::string> DetermineDownloadErrors(std::string_view errorCode);

// The name a reply's file gets (exposed for tests): `finalURL` is the address
// of the request that produced the reply, `contentDisposition` its header.
std::string ChooseFileName(std::string_view finalURL, std::string_view contentDisposition,
                           bool keepOriginalName);

}  // namespace keelkit::downloader::http
