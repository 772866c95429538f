#include "keelkit/downloader/http/http.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "keelkit/communication/http/http.h"
#include "keelkit/platform/fd.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/sleeper.h"

namespace keelkit::downloader::http {

namespace kh = keelkit::http;

const std::set<int> SuccessStatuses{200, 201, 204};
const std::set<int> ProxyErrorStatuses{305, 401, 403, 407, 504};

namespace {

constexpr std::size_t kChecksumFileLimit = 1 << 20;
constexpr std::size_t kReceiveBuffer = 512 * 1024;

std::string Md5Hex(std::string_view text) {
    auto d = checksum::GetService(checksum::MD5).value->NewDigest();
    d->Update(text.data(), text.size());
    return d->Final();
}

// The last element of a slash-separated text: trailing slashes dropped, ""
// gives "." and only slashes give "/".
std::string PathBase(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    auto slash = p.rfind('/');
    if (slash != std::string_view::npos) p = p.substr(slash + 1);
    return p.empty() ? std::string("/") : std::string(p);
}

// From the last "." after the last "/" (dot included); "" when none.
std::string PathExt(std::string_view p) {
    for (std::size_t i = p.size(); i-- > 0;) {
        if (p[i] == '/') break;
        if (p[i] == '.') return std::string(p.substr(i));
    }
    return {};
}

bool SafeFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string StripQuery(std::string_view url) {
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

std::string RandomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* chars = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 12; ++i) s += chars[rng() % 36];
    return s;
}

std::string ErrnoText(int err) { return std::strerror(err); }

constexpr std::string_view kPartialPrefix = ".dl-";
constexpr std::string_view kPartialSuffix = ".part";

bool IsPartialName(std::string_view name) {
    return name.size() > kPartialPrefix.size() + kPartialSuffix.size() &&
           name.substr(0, kPartialPrefix.size()) == kPartialPrefix &&
           name.substr(name.size() - kPartialSuffix.size()) == kPartialSuffix;
}

// The body's way to disk during one attempt.
struct Sink {
    std::string folder;
    Partial file;
    std::unique_ptr<checksum::Digest> digest;
    std::int64_t bytes = 0;
    bool opened = false;
    Error fileErr;  // creating or writing the file failed
};

}  // namespace

Partial::Partial(Partial&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

Partial& Partial::operator=(Partial&& other) noexcept {
    if (this != &other) {
        Drop();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

Partial::~Partial() { Drop(); }

Result<Partial> Partial::Create(const std::string& folder) {
    Result<Partial> r;
    for (int tries = 0; tries < 8; ++tries) {
        std::string path = folder + "/" + std::string(kPartialPrefix) + RandomSuffix() +
                           std::string(kPartialSuffix);
        platform::UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) {
            if (errno == EEXIST) continue;
            r.err = Errorf("open %s: %s", path, ErrnoText(errno));
            return r;
        }
        int locked;
        do {
            locked = ::flock(fd.Get(), LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        // A clean-up can take the file for stale between its creation and the
        // lock: it is gone then, and a new name is taken. (Where the file
        // system has no locks, no clean-up can take it either.)
        struct stat st {};
        if (locked != 0 || (::fstat(fd.Get(), &st) == 0 && st.st_nlink > 0)) {
            r.value.path_ = std::move(path);
            r.value.fd_ = std::move(fd);
            return r;
        }
    }
    r.err = Errorf("cannot create a partial file in %s", folder);
    return r;
}

Error Partial::RenameTo(const std::string& finalPath) {
    if (::rename(path_.c_str(), finalPath.c_str()) != 0)
        return Errorf("rename %s: %s", finalPath, ErrnoText(errno));
    path_.clear();
    fd_.Reset();
    return nullptr;
}

void Partial::Drop() {
    if (!fd_) return;
    // Removed while still locked, so no clean-up sees it unheld first.
    if (!path_.empty()) ::unlink(path_.c_str());
    fd_.Reset();
    path_.clear();
}

void RemoveStalePartials(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!IsPartialName(entry->d_name)) continue;
        platform::UniqueFd fd(
            ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        struct stat st {};
        if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

std::string ChooseFileName(std::string_view finalURL, std::string_view contentDisposition,
                           bool keepOriginalName) {
    std::string text = StripQuery(finalURL);
    if (!contentDisposition.empty()) {
        std::string mediaType;
        std::map<std::string, std::string> params;
        if (kh::ParseMediaType(contentDisposition, mediaType, params)) {
            auto it = params.find("filename");
            if (it != params.end()) text = it->second;
        }
    }
    std::string hashed = Md5Hex(finalURL);
    std::string ext = PathExt(text);
    if (ext.find('\0') != std::string::npos) ext.clear();
    std::string name = keepOriginalName ? PathBase(text) : hashed + ext;
    if (!SafeFileName(name)) name = hashed + ext;
    if (!SafeFileName(name)) name = hashed;
    return name;
}

struct serviceImpl::Attempt {
    Response resp;
    bool notCarriedOut = false;
    bool retryable = false;
    Partial file;        // the finished body (success only)
    std::string digest;  // its digest of the config's kind ("" when not hashed)
    std::int64_t size = 0;

    void DiscardFile() { file.Drop(); }
};

serviceImpl::Attempt serviceImpl::downloadFile(Config& config, bool hashBody) {
    Attempt a;
    auto& log = config.Logger();
    const std::string& txn = config.TransactionID;
    // The address as log lines show it: a password in it masked.
    const std::string shownURL = kh::RedactURL(config.URL);
    auto fail = [&](Error err, const char* code) {
        a.resp.Error = std::move(err);
        a.resp.ErrorCode = code;
        a.resp.Destination = config.Destination();
        return std::move(a);
    };

    auto buildRequest = [&](Sink& sink) -> Result<kh::Request> {
        auto req = kh::NewRequest("GET", config.URL);
        if (req.err) return req;
        for (const auto& [k, v] : config.Header) req.value.Header.Set(k, v);
        req.value.ReceiveBufferSize = kReceiveBuffer;
        auto headers = config.Header;
        // Bound to this attempt: the caller's headers travel on every redirect.
        req.value.CheckRedirect = [headers](kh::Request& next,
                                            const std::vector<kh::Request>& via) -> Error {
            if (via.size() >= 10) return exception::New("stopped after 10 redirects");
            for (const auto& [k, v] : headers) next.Header.Set(k, v);
            return nullptr;
        };
        req.value.Target = [&config, &sink, &log, &txn, &shownURL,
                            hashBody](const kh::Response& head) -> Result<kh::BodyWriter> {
            if (SuccessStatuses.count(head.StatusCode) == 0) {
                // Not kept: drained without memory growth.
                return {[](std::string_view) -> Error { return nullptr; }, nullptr};
            }
            Error mk = platform::MakeDirs(config.DownloadLocation, 0777);
            if (mk) {
                sink.fileErr = mk;
                return {nullptr, mk};
            }
            if (config.FileName.empty()) {
                config.FileName = ChooseFileName(head.URL, head.Header.Get("Content-Disposition"),
                                                 config.KeepOriginalName);
                config.KeepGeneratedName(config.FileName);
            }
            log.Trace(txn, "Received Response with status %s for url : %s", head.Status, shownURL);
            std::string finalPath = config.DownloadLocation + "/" + config.FileName;
            sink.folder = config.DownloadLocation;
            auto partial = Partial::Create(config.DownloadLocation);
            if (partial.err) {
                Error e = Errorf("open %s: %w", finalPath, partial.err);
                log.Trace(txn, "Failed to create File : %s with Error : %v", finalPath, e);
                sink.fileErr = e;
                return {nullptr, e};
            }
            sink.file = std::move(partial.value);
            sink.opened = true;
            if (hashBody) {
                auto svc = checksum::GetService(config.CheckSumType);
                if (!svc.err) sink.digest = svc.value->NewDigest();
            }
            return {[&sink, &log, &txn, finalPath](std::string_view chunk) -> Error {
                        if (!platform::WriteAll(sink.file.Fd(), chunk)) {
                            Error e = Errorf("write %s: %s", finalPath, ErrnoText(errno));
                            log.Trace(txn, "Failed to copy File : %s with Error %v", finalPath, e);
                            sink.fileErr = e;
                            return e;
                        }
                        if (sink.digest) sink.digest->Update(chunk.data(), chunk.size());
                        sink.bytes += static_cast<std::int64_t>(chunk.size());
                        return nullptr;
                    },
                    nullptr};
        };
        return req;
    };

    if (!SafeFileName(config.FileName) && !config.FileName.empty()) {
        return fail(Errorf("file name %q would leave the download folder", config.FileName),
                    "HandleResponseFailed");
    }

    auto sink = std::make_unique<Sink>();
    auto req = buildRequest(*sink);
    if (req.err) {
        log.Trace(txn, "Failed to create request for url : %s with Error : %v", shownURL, req.err);
        return fail(req.err, "RequestCreationFailed");
    }

    auto res = client->Do(std::move(req.value));
    auto isProxyProblem = [](const Result<kh::ResponsePtr>& r) {
        if (r.err) return r.err.Contains("proxyconnect");
        return r.value && ProxyErrorStatuses.count(r.value->StatusCode) > 0;
    };

    if (!sink->fileErr && isProxyProblem(res)) {
        Error why = res.err ? res.err
                            : Errorf("Failed to download. StatusCode %d",
                                     res.value ? res.value->StatusCode : 0);
        if (!clientConf.ProxySetting.IP.empty()) {
            log.Trace(txn,
                      "Failed to execute request with Proxy for url : %s with Error : %v retrying "
                      "without Proxy ",
                      shownURL, why);
            webClient::ClientConfig direct;
            direct.MaxIdleConns = clientConf.MaxIdleConns;
            direct.MaxIdleConnsPerHost = clientConf.MaxIdleConnsPerHost;
            direct.IdleConnTimeoutMinute = clientConf.IdleConnTimeoutMinute;
            direct.TimeoutMinute = clientConf.TimeoutMinute;
            direct.DialTimeoutSecond = clientConf.DialTimeoutSecond;
            direct.DialKeepAliveSecond = clientConf.DialKeepAliveSecond;
            direct.TLSHandshakeTimeoutSecond = clientConf.TLSHandshakeTimeoutSecond;
            direct.ExpectContinueTimeoutSecond = clientConf.ExpectContinueTimeoutSecond;
            direct.ValidateSSLCertificate = clientConf.ValidateSSLCertificate;
            auto directClient =
                webClient::ClientFactoryImpl{}.GetClientServiceByType(clientType, direct);
            sink = std::make_unique<Sink>();
            auto again = buildRequest(*sink);
            if (again.err) {
                log.Trace(txn, "Failed to create request for url : %s with Error : %v", shownURL,
                          again.err);
                return fail(again.err, "RequestCreationFailed");
            }
            res = directClient->Do(std::move(again.value));
            // A reply whose file could not be made is handled below, as on
            // the path without a proxy: the network did its part.
            if (res.err && !sink->opened && !sink->fileErr) {
                log.Trace(
                    txn,
                    "Failed to execute request without Proxy for url  : %s with Error : %v \n ",
                    shownURL, res.err);
                a.notCarriedOut = true;
                return fail(res.err, "WithoutProxyRequestExecutionFailed");
            }
        } else {
            log.Trace(txn, "Failed to execute request without Proxy for url : %s with Error : %v",
                      shownURL, why);
            a.notCarriedOut = true;
            return fail(why, "WithoutProxyRequestExecutionFailed");
        }
    } else if (res.err && !sink->opened && !sink->fileErr) {
        log.Trace(txn,
                  "Failed to execute request with or without proxy for url : %s with Error : %v",
                  shownURL, res.err);
        a.notCarriedOut = true;
        return fail(res.err, "RequestExecutionFailed");
    }

    // A reply came (or the body failed on its way to disk).
    if (sink->fileErr) return fail(sink->fileErr, "HandleResponseFailed");
    if (res.err) {
        // The body broke off after the file was opened.
        std::string path = config.DownloadLocation + "/" + config.FileName;
        log.Trace(txn, "Failed to copy File : %s with Error %v", path, res.err);
        return fail(res.err, "HandleResponseFailed");
    }
    if (!kh::HasBody(res.value)) {
        return fail(exception::New("Failed to download. Response and body does not exist"),
                    "HandleResponseFailed");
    }
    int status = res.value->StatusCode;
    if (config.GetRetryableStatuses().count(status) > 0) {
        a.retryable = true;
        return fail(Errorf("Failed to download. StatusCode %d", status), "HandleResponseFailed");
    }
    if (SuccessStatuses.count(status) == 0 || !sink->opened) {
        return fail(Errorf("Failed to download. StatusCode %d", status), "HandleResponseFailed");
    }
    std::string path = config.DownloadLocation + "/" + config.FileName;
    log.Trace(txn, "%d of bytes copied for File : %s", sink->bytes, path);
    if (sink->digest) a.digest = sink->digest->Final();
    a.size = sink->bytes;
    a.file = std::move(sink->file);
    a.resp.Destination = config.Destination();
    return a;
}

serviceImpl::Attempt serviceImpl::download(Config& config) {
    int attempts = 0;
    while (true) {
        Attempt a = downloadFile(config, true);
        ++attempts;
        if (!a.resp.Error || !a.retryable || attempts >= config.GetDownloadRetryCount()) return a;
        if (config.DownloadRetryDelay.count() > 0 && !platform::Sleep(config.DownloadRetryDelay))
            return a;
    }
}

Response serviceImpl::Download(Config& config) {
    RemoveStalePartials(config.DownloadLocation);
    Config work = config;
    Attempt last;
    bool haveMirrorResult = false;
    bool mirrorsEndedUnreachable = false;
    Error lastMirrorErr;
    if (!config.MirrorSites.empty()) {
        config.Header["url"] = config.URL;
        config.Header["checksumValue"] = config.CheckSum;
        config.Header["checksumType"] = config.CheckSumType.Name;
        work.Header = config.Header;
        for (const auto& mirror : config.MirrorSites) {
            last.DiscardFile();
            config.URL = mirror.MirrorURL;
            last = download(config);
            haveMirrorResult = true;
            if (!last.notCarriedOut) break;
        }
        mirrorsEndedUnreachable = last.notCarriedOut;
        lastMirrorErr = last.resp.Error;
    }
    bool usedOwnURL = false;
    if (!haveMirrorResult || last.resp.Error) {
        last.DiscardFile();
        Attempt own = downloadFile(work, true);
        config = work;
        usedOwnURL = true;
        if (own.resp.Error) return own.resp;
        last = std::move(own);
    }
    Response r = validate(config, last);
    last.DiscardFile();
    if (usedOwnURL && mirrorsEndedUnreachable) {
        r.MirrorFailure = true;
        r.MirrorFailureError = lastMirrorErr;
    }
    return r;
}

Response serviceImpl::validate(Config& config, Attempt& fetched) {
    Response r;
    r.Destination = config.Destination();
    auto svc = checksum::GetService(config.CheckSumType);
    if (svc.err) {
        r.Error = svc.err;
        r.ErrorCode = "ChecksumServiceCreationFailed";
        return r;
    }
    std::string expected = config.CheckSum;
    if (expected.empty() && !(config.CheckSumType == checksum::NONE)) {
        Config sumCfg;
        sumCfg.URL = config.URL + "." + config.CheckSumType.Name;
        sumCfg.DownloadLocation = config.DownloadLocation;
        sumCfg.KeepOriginalName = config.KeepOriginalName;
        sumCfg.TransactionID = config.TransactionID;
        sumCfg.LoggerFunc = config.LoggerFunc;
        sumCfg.CheckSumType = checksum::NONE;
        Attempt sum = downloadFile(sumCfg, false);
        if (sum.resp.Error) return sum.resp;
        std::string sumPath = config.DownloadLocation + "/" + sumCfg.FileName;
        if (Error moved = sum.file.RenameTo(sumPath)) {
            r.Error = moved;
            r.ErrorCode = "FileReadingFailed";
            return r;
        }
        auto content = platform::ReadFile(sumPath, kChecksumFileLimit);
        if (content.err) {
            r.Error = content.err;
            r.ErrorCode = "FileReadingFailed";
            return r;
        }
        expected = content.value;
    }

    // The digest was calculated while the body arrived; the file must still be
    // there to be handed over.
    platform::UniqueFd fd(::open(fetched.file.Path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        r.Error = Errorf("open %s: %s", r.Destination, ErrnoText(errno));
        r.ErrorCode = "FileReadingFailed";
        return r;
    }
    struct stat st {};
    std::int64_t size = ::fstat(fd.Get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    fd.Reset();
    std::string digest = fetched.digest;
    if (digest.empty() && svc.value->NewDigest()) {
        auto calc = checksum::CalculateFile(config.CheckSumType, fetched.file.Path());
        if (calc.err) {
            r.Error = Errorf("Checksum cannot be Calculated from downloaded component, Err : %s",
                             calc.err);
            r.ErrorCode = "ChecksumValidationFailed";
            r.Size = size;
            return r;
        }
        digest = calc.value;
    }
    auto match = svc.value->Matches(digest, expected);
    if (match.err || !match.value) {
        r.Error = match.err ? match.err : exception::New("Checksum validation failed");
        r.ErrorCode = "ChecksumValidationFailed";
        r.Size = size;
        return r;
    }
    std::string finalPath = config.DownloadLocation + "/" + config.FileName;
    if (Error moved = fetched.file.RenameTo(finalPath)) {
        r.Error = moved;
        r.ErrorCode = "HandleResponseFailed";
        return r;
    }
    return r;
}

std::shared_ptr<downloader::Service> GetDownloader(const webClient::ClientConfig& config,
                                                   webClient::ClientType type) {
    auto svc = webClient::ClientFactoryImpl{}.GetClientServiceByType(type, config);
    return std::make_shared<serviceImpl>(svc, config, type);
}

std::pair<std::string, std::string> DetermineDownloadErrors(std::string_view errorCode) {
    if (errorCode == "ErrClientOffline" || errorCode == "RequestCreationFailed" ||
        errorCode == "RequestExecutionFailed" ||
        errorCode == "WithoutProxyRequestExecutionFailed") {
        return {"Network", "Connection"};
    }
    if (errorCode == "FileReadingFailed") return {"FileSystem", "FileNotFound"};
    if (errorCode == "ChecksumValidationFailed") return {"Download", "ChecksumValidationFailed"};
    return {"Internal", "Operational"};
}

}  // namespace keelkit::downloader::http
