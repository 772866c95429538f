/*
 * Sends HTTP requests over libcurl and follows redirects itself. Client::Do loops over the hops of
 * a chain: Impl::Perform carries out one transfer on a pooled handle, with a Hop on its stack
 * collecting head and body through callbacks, and Do then builds the next request and asks the
 * redirect policy. One deadline, set when Do starts, covers the whole chain. A handle obtained
 * from Acquire has to go back through Release on each path out of Perform. The pool, the redirect
 * policy and libcurl's shared data have separate locks, so that concurrent requests can use one
 * client.
 */
#include "keelkit/communication/http/client/client.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "keelkit/platform/root.h"
#include "keelkit/strings/strings.h"

namespace keelkit::client {

namespace {

// 256 MiB (256 times 2^20 bytes), the limit for a body held in memory when the request sets none;
// bytes passed to a writer are not counted.
constexpr std::size_t kDefaultMaxBody = 256u << 20;
constexpr std::size_t kDefaultPoolSize = 32;
// Most bytes of status line and header fields of one reply.
constexpr std::size_t kMaxHeaderBytes = 1u << 20;

// Texts of the whole-request time limit (TimeoutMinute / TimeoutMillisecond).
// The server was reached, so these carry no lower-case "timeout": they are not
// an unreachable network.
constexpr const char* kLimitAwaitingHeaders =
    "request deadline exceeded while awaiting headers (Timeout)";
constexpr const char* kLimitReadingBody = "request deadline exceeded while reading body (Timeout)";

struct GlobalInit {
    GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static makes the global set-up run once, whichever caller comes first.
void EnsureGlobalInit() { static GlobalInit once; }

// libcurl's global set-up runs while the program starts, before any thread of
// ours exists; EnsureGlobalInit covers clients made during static set-up.
[[maybe_unused]] const bool kCurlReady = (EnsureGlobalInit(), true);

// Builds the word that starts the error texts: GET and get give Get, PATCH gives Patch, and an
// empty method counts as Get.
std::string MethodWord(std::string_view method) {
    std::string out;
    for (std::size_t i = 0; i < method.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(method[i]);
        out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return out.empty() ? "Get" : out;
}

bool IsRedirectStatus(int code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Fixed words for common connection errors, so that these do not depend on the platform's wording;
// other codes use strerror with its first letter lowered.
std::string ErrnoText(long err) {
    switch (err) {
        case ECONNREFUSED:
            return "connection refused";
        case ECONNRESET:
            return "connection reset by peer";
        case ECONNABORTED:
            return "software caused connection abort";
        case ENETUNREACH:
            return "network is unreachable";
        case EHOSTUNREACH:
            return "no route to host";
        case ETIMEDOUT:
            return "i/o timeout";
        case EPIPE:
            return "broken pipe";
        case EADDRNOTAVAIL:
            return "cannot assign requested address";
        default: {
            std::string s = std::strerror(static_cast<int>(err));
            if (!s.empty())
                s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
            return s;
        }
    }
}

std::string HostPort(const std::string& host, long port) {
    // A colon in the host marks an IPv6 literal, which needs brackets to keep its own colons apart
    // from the port's.
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

bool SameOrSubdomain(const std::string& parent, const std::string& sub) {
    if (parent == sub) return true;
    return sub.size() > parent.size() + 1 &&
           sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
           sub[sub.size() - parent.size() - 1] == '.';
}

// A colon in a name would move the start of the value and a line break would start another line;
// blanks, other controls and bytes from 0x7f up are refused too.
bool HeaderNameValid(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    }
    return true;
}

// A line break inside a value would begin a new header field, and a NUL would cut short the C
// string handed to libcurl; other bytes pass.
bool HeaderValueValid(std::string_view value) {
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The state of one request of a chain (one transfer).
struct Hop {
    // Borrowed, not owned: the request has to outlive the transfer.
    const http::Request* request = nullptr;
    http::URLParts target;
    ProxyChoice proxy;
    bool askedGzip = false;
    std::size_t maxBody = kDefaultMaxBody;

    http::ResponsePtr response = std::make_shared<http::Response>();
    bool sawStatus = false;
    bool headersComplete = false;
    // Lets both StartBody and Perform call FinishHead while its work is done once.
    bool headFinished = false;
    bool bodyStarted = false;
    bool targetCalled = false;
    // Set for a redirect with a Location; its body bytes are read and dropped.
    bool discard = false;
    std::string lastHeader;
    // Restarts at each status line, so an interim reply does not use up the final reply's
    // allowance.
    std::size_t headerBytes = 0;
    http::BodyWriter writer;
    // The reason a callback had for stopping the transfer; Perform reports it in place of
    // libcurl's generic write error.
    Error sinkErr;

    bool Followable() const {
        return IsRedirectStatus(response->StatusCode) && !response->Header.Get("Location").empty();
    }

    void FinishHead() {
        if (headFinished) return;
        headFinished = true;
        auto& h = response->Header;
        std::string enc = h.Get("Content-Encoding");
        std::string lowerEnc = strings::ToLower(enc);
        // libcurl unpacks the body in this case, so the encoding and length fields describe bytes
        // the caller does not see. They are removed and the length becomes -1, unknown.
        if (askedGzip && !lowerEnc.empty() && lowerEnc != "identity") {
            response->Uncompressed = true;
            h.Del("Content-Encoding");
            h.Del("Content-Length");
            response->ContentLength = -1;
        } else {
            std::string len = h.Get("Content-Length");
            if (!len.empty() && std::all_of(len.begin(), len.end(), ::isdigit)) {
                response->ContentLength = std::strtoll(len.c_str(), nullptr, 10);
            }
        }
    }

    // First body byte of this transfer (or its end, when there is no body).
    bool StartBody() {
        bodyStarted = true;
        FinishHead();
        // The body of a redirect goes to nobody, but it is still accepted so that the transfer
        // ends normally and the connection stays usable. A redirect later refused by the policy
        // therefore comes back with an empty Body.
        if (Followable()) {
            discard = true;
            return true;
        }
        targetCalled = true;
        // The target sees status and headers before the first body byte. It may return a writer,
        // an error, or an empty writer, in which case the body is collected in memory. An
        // exception becomes an error here, since this code can run beneath libcurl's C frames.
        if (request->Target) {
            Result<http::BodyWriter> r;
            try {
                r = request->Target(*response);
            } catch (const std::exception& e) {
                r.err = Errorf("http: body target failed: %s", e.what());
            } catch (...) {
                r.err = exception::New("http: body target failed");
            }
            if (r.err) {
                sinkErr = r.err;
                return false;
            }
            writer = std::move(r.value);
            response->BodyStreamed = static_cast<bool>(writer);
        }
        return true;
    }

    // Called from inside libcurl: nothing may throw out of the callbacks.
    void Fail(const char* what) noexcept {
        try {
            // Keeps the first error. Building the text may itself throw; sinkErr then stays empty
            // and Perform reports libcurl's own failure.
            if (!sinkErr) sinkErr = Errorf("http: %s", what);
        } catch (...) {
        }
    }

    static size_t OnHeader(char* buf, size_t size, size_t n, void* ud) noexcept {
        auto* hop = static_cast<Hop*>(ud);
        try {
            return hop->Header(buf, size * n);
        } catch (const std::exception& e) {
            hop->Fail(e.what());
        } catch (...) {
            hop->Fail("reading the reply head failed");
        }
        // Taking fewer bytes than offered makes libcurl abort the transfer with a write error.
        return 0;
    }

    static size_t OnWrite(char* p, size_t size, size_t n, void* ud) noexcept {
        auto* hop = static_cast<Hop*>(ud);
        try {
            return hop->Write(p, size * n);
        } catch (const std::exception& e) {
            hop->Fail(e.what());
        } catch (...) {
            hop->Fail("writing the reply body failed");
        }
        return 0;
    }

    size_t Header(char* buf, size_t len) {
        Hop* hop = this;
        hop->headerBytes += len;
        if (hop->headerBytes > kMaxHeaderBytes) {
            hop->sinkErr = Errorf("server response headers exceeded %d bytes", kMaxHeaderBytes);
            return 0;
        }
        std::string_view line(buf, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        auto& resp = *hop->response;
        if (line.rfind("HTTP/", 0) == 0) {
            // A status line starts a new reply (an interim 1xx reply came before).
            resp.Header.Clear();
            hop->sawStatus = true;
            hop->headersComplete = false;
            hop->headerBytes = len;
            auto sp = line.find(' ');
            resp.Proto = std::string(line.substr(0, sp));
            // For "HTTP/1.1 200 OK" the space is at index 8, giving Proto HTTP/1.1, StatusCode 200
            // and Status "200 OK". Without a space, rest is empty and the code is 0.
            std::string_view rest =
                sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
            resp.StatusCode = std::atoi(std::string(rest.substr(0, 3)).c_str());
            resp.Status = std::string(rest);
            hop->lastHeader.clear();
            return len;
        }
        if (line.empty()) {
            // An interim reply below 200 completes its head here too but gets no body target; the
            // next status line clears the flag again.
            if (hop->sawStatus && !hop->headersComplete) {
                hop->headersComplete = true;
                // The final reply's head is complete: its body target is chosen
                // now, before any body byte, so that a body that never comes is
                // a failure of the body and not of the request.
                if (resp.StatusCode >= 200 && !hop->bodyStarted && !hop->StartBody()) return 0;
            }
            return len;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            // Continuation of the previous field (obsolete line folding).
            auto& fields = resp.Header.Fields();
            auto it = fields.find(hop->lastHeader);
            if (it != fields.end() && !it->second.empty()) {
                while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                    line.remove_prefix(1);
                // A value "a" continued by a line holding "  b" becomes "a b": the leading blanks
                // shrink to one space.
                it->second.back().append(" ").append(line);
            }
            return len;
        }
        auto colon = line.find(':');
        // A line without a colon is skipped and not treated as an error; returning len tells
        // libcurl to go on.
        if (colon == std::string_view::npos) return len;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        hop->lastHeader = http::CanonicalHeaderKey(name);
        resp.Header.Add(name, std::string(value));
        return len;
    }

    size_t Write(char* p, size_t len) {
        Hop* hop = this;
        if (!hop->bodyStarted && !hop->StartBody()) return 0;
        if (hop->discard) return len;
        if (hop->writer) {
            Error e = hop->writer(std::string_view(p, len));
            if (e) {
                hop->sinkErr = e;
                return 0;
            }
            return len;
        }
        auto& body = hop->response->Body;
        // Checked before appending, so the stored body stays within maxBody; exactly maxBody bytes
        // are accepted. libcurl hands over unpacked data, so after gzip it is the unpacked size
        // that counts.
        if (body.size() + len > hop->maxBody) {
            hop->sinkErr = Errorf("http: reply body larger than %d bytes", hop->maxBody);
            return 0;
        }
        body.append(p, len);
        return len;
    }
};

// The dial and TLS handshake limits of an https transfer. libcurl has a single
// connect limit that runs until its TLS handshake is done, so the sum of both
// would bound a stalled handshake, and a dial limit of 0 none at all; here each
// phase has its own limit, checked from the progress callback. libcurl calls
// that at least once a second while a transfer waits, so a limit ends the
// transfer within about a second after it runs out.
struct ConnectWatch {
    enum class Expired { None, Dial, Handshake };

    CURL* easy = nullptr;
    bool proxied = false;
    std::chrono::milliseconds dialLimit{0};       // 0: none
    std::chrono::milliseconds handshakeLimit{0};  // 0: none
    // Runs from construction, so the watch has to be made shortly before the transfer starts.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Time of the first check that found the dial finished, which can be about a second late; the
    // handshake limit counts from here. With limits of 5 and 10 seconds and a dial seen finished
    // at second 2, the handshake expires at second 12.
    std::optional<std::chrono::steady_clock::time_point> connectedAt;
    bool done = false;
    Expired expired = Expired::None;

    static int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
        // A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK; expired then tells
        // TransportErrorText which limit ended the transfer.
        return static_cast<ConnectWatch*>(ud)->Check() ? 0 : 1;
    }

    // False when a limit has run out (libcurl then ends the transfer).
    bool Check() noexcept {
        if (done) return true;
        // The request is sent only once the connection is ready: on a reused
        // connection no handshake happens and this is the only sign of it.
        curl_off_t appConnect = 0;
        curl_off_t preTransfer = 0;
        curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appConnect);
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &preTransfer);
        // Once either time is set the watch is finished for good, so a long upload or download is
        // not cut off by a connect limit.
        if (appConnect > 0 || preTransfer > 0) {
            done = true;
            return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (!connectedAt && DialDone()) connectedAt = now;
        if (!connectedAt) {
            if (dialLimit.count() > 0 && now - start >= dialLimit) {
                expired = Expired::Dial;
                return false;
            }
            return true;
        }
        if (handshakeLimit.count() > 0 && now - *connectedAt >= handshakeLimit) {
            expired = Expired::Handshake;
            return false;
        }
        return true;
    }

    // The handshake with the target can begin: TCP is connected (libcurl names
    // the peer's address only then) and, through a proxy, the tunnel is open.
    bool DialDone() const noexcept {
        // The peer address would name the proxy here, so the CONNECT status is used instead; the
        // dial limit thus covers both reaching the proxy and its answer.
        if (proxied) {
            long connectCode = 0;
            curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            return connectCode >= 200 && connectCode < 300;
        }
        char* ip = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
        return ip != nullptr && *ip != '\0';
    }
};

// Owns a libcurl list and frees it at the end of its scope, so it has to outlive the transfer that
// uses the list.
struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    bool Append(const std::string& s) {
        curl_slist* n = curl_slist_append(list, s.c_str());
        if (n == nullptr) return false;
        list = n;
        return true;
    }
};

}  // namespace

// Milliseconds win over minutes: 500 ms together with 2 minutes gives 500 ms. If neither setting
// is positive the result is 0, which Do takes as no deadline.
std::chrono::milliseconds RequestTimeout(const ClientConfig& config) {
    if (config.TimeoutMillisecond >= 1) return std::chrono::milliseconds(config.TimeoutMillisecond);
    if (config.TimeoutMinute > 0) return std::chrono::minutes(config.TimeoutMinute);
    return std::chrono::milliseconds(0);
}

Options BasicOptions(const ClientConfig& config) {
    Options o;
    o.RequestTimeout = RequestTimeout(config);
    o.DialTimeout = std::chrono::seconds(std::max<std::int64_t>(0, config.DialTimeoutSecond));
    o.KeepAlive = std::chrono::seconds(std::max<std::int64_t>(0, config.DialKeepAliveSecond));
    o.TLSHandshakeTimeout =
        std::chrono::seconds(std::max<std::int64_t>(0, config.TLSHandshakeTimeoutSecond));
    o.ExpectContinueTimeout =
        std::chrono::seconds(std::max<std::int64_t>(0, config.ExpectContinueTimeoutSecond));
    o.IdleConnTimeout =
        std::chrono::minutes(std::max<std::int64_t>(0, config.IdleConnTimeoutMinute));
    o.MaxIdleConns = static_cast<long>(std::max<std::int64_t>(0, config.MaxIdleConns));
    o.MaxIdleConnsPerHost =
        static_cast<long>(std::max<std::int64_t>(0, config.MaxIdleConnsPerHost));
    o.Proxy = ChooseProxy(config);
    o.VerifyTLS = true;
    return o;
}

Options TLSOptions(const ClientConfig& config) {
    Options o = BasicOptions(config);
    // Certificate checks follow the configuration here, where BasicOptions has them on. Sharing
    // sessions lets one pooled handle resume a TLS session that another one set up.
    o.VerifyTLS = config.ValidateSSLCertificate;
    o.ShareTLSSessions = true;
    return o;
}

std::string TrustStorePath() {
    std::string path = platform::Path("/etc/ssl/cert.pem");
    // Without a root, a missing bundle gives an empty path and Perform leaves libcurl's built-in
    // locations in force. With a root, the path is returned even if the file is absent, so a
    // verifying transfer fails instead of falling back to files outside the root.
    if (platform::Root().empty() && !FileExists(path)) return {};
    return path;
}

Error DefaultRedirectPolicy(http::Request&, const std::vector<http::Request>& via) {
    // via holds the requests already sent: the first redirect sees 1, and the tenth sees 10 and is
    // refused, so at most ten requests go out.
    if (via.size() >= 10) return exception::New("stopped after 10 redirects");
    return nullptr;
}

struct Client::Impl {
    struct Pooled {
        CURL* easy = nullptr;
        std::string hostKey;  // scheme://host:port of its last request
        std::chrono::steady_clock::time_point idleSince;
    };

    Options options;
    std::mutex policyMu;
    http::RedirectPolicy policy;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
    mutable std::mutex poolMu;
    // Idle handles in order of release, newest last, guarded by poolMu. A handle in use is not in
    // here.
    std::vector<Pooled> pool;
    std::size_t poolLimit = kDefaultPoolSize;

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
        static_cast<Impl*>(ud)
            ->shareLocks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST]
            .lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* ud) {
        static_cast<Impl*>(ud)
            ->shareLocks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST]
            .unlock();
    }

    explicit Impl(Options o) : options(std::move(o)) {
        EnsureGlobalInit();
        share = curl_share_init();
        if (share != nullptr) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
            // The lock callbacks receive this pointer, so an Impl must stay at one address; Client
            // holds it by unique_ptr.
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            if (options.ShareTLSSessions) {
                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            }
        }
        if (options.MaxIdleConns > 0) poolLimit = static_cast<std::size_t>(options.MaxIdleConns);
    }

    ~Impl() {
        // Handles go first: curl_share_cleanup refuses to free a share that a handle still uses.
        for (auto& p : pool) curl_easy_cleanup(p.easy);
        pool.clear();
        if (share != nullptr) curl_share_cleanup(share);
    }

    // Handles idle longer than the idle time-out: their connections would only
    // be dropped at the next use, so they are closed (with their sockets) now.
    // Called with poolMu held; the handles go to `out`.
    void TakeExpired(std::vector<CURL*>& out) {
        if (options.IdleConnTimeout.count() <= 0) return;
        auto limit = std::chrono::steady_clock::now() - options.IdleConnTimeout;
        auto keep = std::remove_if(pool.begin(), pool.end(), [&](const Pooled& p) {
            // With a limit of 2 minutes, a handle released 3 minutes ago moves to out, while one
            // released 1 minute ago stays in its old order.
            if (p.idleSince > limit) return false;
            out.push_back(p.easy);
            return true;
        });
        pool.erase(keep, pool.end());
    }

    static void CleanUp(const std::vector<CURL*>& handles) {
        for (CURL* e : handles) curl_easy_cleanup(e);
    }

    CURL* Acquire(const std::string& hostKey) {
        std::vector<CURL*> expired;
        struct Later {
            std::vector<CURL*>& v;
            // Closing connections can take time on the network, so it waits until the inner block
            // has dropped poolMu; as a destructor it also runs on the early returns.
            ~Later() { CleanUp(v); }
        } later{expired};
        {
            std::lock_guard<std::mutex> lock(poolMu);
            TakeExpired(expired);
            // Searches from the newest, since the most recently released handle for the same
            // scheme, host and port is the likeliest to have a live connection.
            for (auto it = pool.rbegin(); it != pool.rend(); ++it) {
                if (it->hostKey == hostKey) {
                    CURL* e = it->easy;
                    // The base of a reverse iterator lies one past its element, so the base of the
                    // next one is the element itself.
                    pool.erase(std::next(it).base());
                    return e;
                }
            }
            // Another host's handle will do as well: Perform resets its options, and libcurl
            // matches connections by host, so a connection to the other host is not picked for
            // this request.
            if (!pool.empty()) {
                CURL* e = pool.back().easy;
                pool.pop_back();
                return e;
            }
        }
        return curl_easy_init();
    }

    void Release(CURL* easy, const std::string& hostKey, bool reusable) {
        if (easy == nullptr) return;
        // The error buffer, the header list and the connect watch of the
        // finished transfer live on its caller's stack: a kept handle (which may
        // report while its connections are closed) must not point at them.
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
        if (reusable) {
            std::vector<CURL*> expired;
            {
                std::lock_guard<std::mutex> lock(poolMu);
                TakeExpired(expired);
                // A full pool, or a transfer that is not reusable, ends in curl_easy_cleanup
                // below; setting easy to null marks that the pool has taken ownership.
                if (pool.size() < poolLimit) {
                    pool.push_back(Pooled{easy, hostKey, std::chrono::steady_clock::now()});
                    easy = nullptr;
                }
            }
            CleanUp(expired);
            if (easy == nullptr) return;
        }
        curl_easy_cleanup(easy);
    }

    // One transfer. Returns the libcurl result; `hop` holds the reply.
    Result<http::ResponsePtr> Perform(const http::Request& req, const std::string& opWord,
                                      std::chrono::steady_clock::time_point deadline,
                                      bool hasDeadline);
};

// Members are initialised in declaration order, so options_ has to be declared ahead of impl_, or
// it would copy a value that has already been moved from.
Client::Client(Options options)
    : options_(options), impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

// Affects requests started later: Do copies the policy at its start, so a chain under way keeps
// the one it has.
void Client::SetCheckRedirect(http::RedirectPolicy policy) {
    std::lock_guard<std::mutex> lock(impl_->policyMu);
    impl_->policy = std::move(policy);
}

std::size_t Client::PooledHandles() const {
    std::lock_guard<std::mutex> lock(impl_->poolMu);
    return impl_->pool.size();
}

namespace {

// The connect limits of one transfer. A plain http transfer's connect ends
// with TCP, so libcurl's connect limit is the dial limit; an https transfer is
// watched phase by phase, with libcurl's limit only as a backstop that never
// runs out before the watch's.
void SetConnectLimits(CURL* easy, const Options& options, const Hop& hop, ConnectWatch& watch) {
    long dialMs = static_cast<long>(options.DialTimeout.count());
    long handshakeMs = static_cast<long>(options.TLSHandshakeTimeout.count());
    if (hop.target.Scheme != "https") {
        if (dialMs > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, dialMs);
        return;
    }
    // With a dial limit of 5 seconds and a handshake limit of 10, libcurl gets 15 as the backstop,
    // while the watch enforces each part by itself.
    if (dialMs > 0 && handshakeMs > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, dialMs + handshakeMs);
    if (dialMs <= 0 && handshakeMs <= 0) return;
    watch.easy = easy;
    watch.proxied = !hop.proxy.URL.empty();
    watch.dialLimit = options.DialTimeout;
    watch.handshakeLimit = options.TLSHandshakeTimeout;
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &ConnectWatch::OnProgress);
    // The watch is passed by address and read during the transfer, so it has to live until
    // curl_easy_perform returns; Release clears the pointer afterwards.
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

// The error text of a failed transfer.
// `limitReached`: the whole-request time limit has run out; `expired`: the
// connect limit of the transfer's watch that ended it.
std::string TransportErrorText(CURL* easy, CURLcode rc, const Hop& hop, const char* errbuf,
                               bool limitReached, ConnectWatch::Expired expired) {
    long osErrno = 0;
    // These values come from the handle's last transfer, so this function must run before Release,
    // which may close the handle or let another request take it.
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    long connectCode = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    curl_off_t appConnectTime = 0;
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appConnectTime);
    char* ipText = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ipText);
    long primaryPort = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &primaryPort);

    bool proxied = !hop.proxy.URL.empty();
    http::URLParts proxyParts;
    if (proxied) {
        auto p = http::ParseURL(hop.proxy.URL);
        if (!p.err) proxyParts = p.value;
    }
    // The peer of the TCP connection: the proxy when there is one.
    std::string peerHost = proxied ? proxyParts.Host : hop.target.Host;
    long peerPort = proxied ? proxyParts.Port : hop.target.Port;
    std::string peerIP = (ipText != nullptr && *ipText != '\0') ? std::string(ipText) : peerHost;
    if (primaryPort != 0) peerPort = primaryPort;
    std::string peer = HostPort(peerIP, peerPort);
    std::string detail =
        errbuf != nullptr && *errbuf != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);

    bool tunnelFailed = proxied && connectCode != 0 && connectCode != 200;
    std::string prefix = proxied ? "proxyconnect tcp: " : "";

    // Tested before the result code, because the proxy's own status says more about a refused
    // CONNECT than libcurl's code does.
    if (tunnelFailed) {
        return "proxyconnect tcp: CONNECT tunnel failed, response " + std::to_string(connectCode);
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && expired == ConnectWatch::Expired::Dial)
        return prefix + "dial tcp " + peer + ": i/o timeout";
    if (rc == CURLE_ABORTED_BY_CALLBACK && expired == ConnectWatch::Expired::Handshake)
        return "TLS handshake timeout";
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "proxyconnect tcp: dial tcp: lookup " + proxyParts.Host + ": no such host";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "dial tcp: lookup " + hop.target.Host + ": no such host";
        case CURLE_COULDNT_CONNECT:
            return prefix + "dial tcp " + peer + ": connect: " +
                   (osErrno != 0 ? ErrnoText(osErrno) : std::string("connection refused"));
        case CURLE_OPERATION_TIMEDOUT: {
            // No TCP connection (libcurl names the peer's address only once it
            // is connected): the network did not answer, whichever limit ran out.
            bool tcpConnected = ipText != nullptr && *ipText != '\0';
            if (!tcpConnected) return prefix + "dial tcp " + peer + ": i/o timeout";
            bool tlsTarget = hop.target.Scheme == "https";
            // An https target behind a proxy without a CONNECT status yet: the proxy accepted TCP
            // but has not answered, which is reported as a dial that timed out.
            if (proxied && tlsTarget && connectCode == 0)
                return prefix + "dial tcp " + peer + ": i/o timeout";
            // Connected: only the TLS handshake has a limit of its own; the rest
            // is the whole-request limit.
            if (tlsTarget && appConnectTime == 0 && !limitReached) return "TLS handshake timeout";
            if (!hop.headersComplete) return kLimitAwaitingHeaders;
            return kLimitReadingBody;
        }
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return "tls: failed to verify certificate: " + detail;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
            // A reset during the handshake is reported as a connection error and not as a TLS one.
            if (osErrno == ECONNRESET)
                return prefix + "read tcp " + peer + ": connection reset by peer";
            return "tls: handshake failure: " + detail;
        case CURLE_GOT_NOTHING:
            return "EOF";
        case CURLE_PARTIAL_FILE:
            return "unexpected EOF";
        case CURLE_SEND_ERROR:
            return "write tcp " + peer + ": " + (osErrno != 0 ? ErrnoText(osErrno) : detail);
        case CURLE_RECV_ERROR:
            if (osErrno != 0) return "read tcp " + peer + ": " + ErrnoText(osErrno);
            return "read tcp " + peer + ": " + detail;
        case CURLE_PROXY:
            return "proxyconnect tcp: " + detail;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "unsupported protocol scheme \"" + hop.target.Scheme + "\"";
        case CURLE_BAD_CONTENT_ENCODING:
            return "gzip: invalid reply body: " + detail;
        case CURLE_WEIRD_SERVER_REPLY:
            return "malformed HTTP response: " + detail;
        default:
            return std::string(curl_easy_strerror(rc)) +
                   (errbuf != nullptr && *errbuf ? ": " + detail : "");
    }
}

}  // namespace

Result<http::ResponsePtr> Client::Impl::Perform(const http::Request& req, const std::string& opWord,
                                                std::chrono::steady_clock::time_point deadline,
                                                bool hasDeadline) {
    Result<http::ResponsePtr> result;
    std::string shownURL = http::RedactURL(req.URL);
    auto fail = [&](std::string text) {
        result.err = Errorf("%s %q: %s", opWord, shownURL, text);
        return result;
    };

    Hop hop;
    hop.request = &req;
    hop.maxBody = req.MaxBodyBytes > 0 ? req.MaxBodyBytes : kDefaultMaxBody;
    auto parts = http::ParseURL(req.URL);
    hop.target = parts.value;
    // Checked before parts.err, so a scheme such as ftp gets the specific message even when
    // parsing reported an error.
    if (!hop.target.Scheme.empty() && hop.target.Scheme != "http" && hop.target.Scheme != "https") {
        return fail("unsupported protocol scheme \"" + hop.target.Scheme + "\"");
    }
    if (parts.err) {
        result.err = Errorf("%s %q: %w", opWord, shownURL, parts.err);
        return result;
    }
    hop.proxy = options.Proxy.For(hop.target);
    if (hop.proxy.Err) {
        result.err = Errorf("%s %q: %w", opWord, shownURL, hop.proxy.Err);
        return result;
    }

    long remainingMs = 0;
    if (hasDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so 0.4 ms left counts as 0 and fails here. Passing 0 on would
        // lift the limit, since libcurl reads a timeout of 0 as none.
        if (left.count() <= 0) return fail(kLimitAwaitingHeaders);
        remainingMs = static_cast<long>(left.count());
    }

    SList headers;
    bool hasContentType = false;
    bool hasExpect = false;
    bool hasAcceptEncoding = false;
    bool hasAccept = false;
    for (const auto& [name, values] : req.Header.Fields()) {
        if (!HeaderNameValid(name)) return fail("invalid header field name \"" + name + "\"");
        std::string lower = strings::ToLower(name);
        // libcurl derives these from the body and the connection, so a caller's values could
        // contradict what is really sent.
        if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
            continue;
        // Proxy credentials come from the client's settings only: a caller's
        // field would reach an origin server (directly or inside a tunnel) or
        // replace the configured credentials.
        if (lower == "proxy-authorization") continue;
        if (lower == "content-type") hasContentType = true;
        if (lower == "expect") hasExpect = true;
        if (lower == "accept-encoding") hasAcceptEncoding = true;
        if (lower == "accept") hasAccept = true;
        for (const auto& v : values) {
            if (!HeaderValueValid(v)) {
                return fail("invalid header field value for \"" + name + "\"");
            }
            // This is libcurl's list syntax: "Name;" sends a field with an empty value, whereas
            // "Name:" removes one of its own fields, as done for Expect and Accept below.
            if (!headers.Append(v.empty() ? name + ";" : name + ": " + v))
                return fail("out of memory");
        }
    }
    // The library's own defaults are not ours to send: no "Expect: 100-continue"
    // wait before a body, no "Accept: */*".
    if (!hasExpect) headers.Append("Expect:");
    if (!hasAccept) headers.Append("Accept:");

    std::string hostKey = hop.target.Scheme + "://" + HostPort(hop.target.Host, hop.target.Port);
    // The checks on the request come before this line, so their early returns have no handle to
    // give back. After the null test, each return has to pass easy to Release first.
    CURL* easy = Acquire(hostKey);
    if (easy == nullptr) return fail("cannot create transfer handle");
    // Clears the options of the previous request but keeps live connections, which is what makes
    // pooling useful.
    curl_easy_reset(easy);

    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Do follows redirects itself, to apply the policy and choose which fields go along.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this, libcurl may use signals for time-outs, which is unsuitable with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    // Keeps the proxy's CONNECT reply out of OnHeader, where its status line would be taken for
    // the server's.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (req.ReceiveBufferSize > 0) {
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(req.ReceiveBufferSize));
    }

    // Time limits.
    if (hasDeadline) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, remainingMs);
    ConnectWatch watch;
    SetConnectLimits(easy, options, hop, watch);
    if (options.KeepAlive.count() > 0) {
        // At least one second: 400 ms would otherwise divide down to 0.
        long secs = static_cast<long>(std::max<long long>(1, options.KeepAlive.count() / 1000));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, secs);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, secs);
    }
    if (options.ExpectContinueTimeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS,
                         static_cast<long>(options.ExpectContinueTimeout.count()));
    }
    if (options.IdleConnTimeout.count() > 0) {
        curl_easy_setopt(
            easy, CURLOPT_MAXAGE_CONN,
            static_cast<long>(std::max<long long>(1, options.IdleConnTimeout.count() / 1000)));
    }
    if (options.MaxIdleConnsPerHost > 0)
        curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, options.MaxIdleConnsPerHost);

    // Method and body.
    const std::string& m = req.Method.empty() ? std::string("GET") : req.Method;
    if (m == "GET" && req.Body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
        // Tells libcurl to expect no body; with the method word alone it would wait for the bytes
        // that Content-Length announces.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        bool sendsBody = !req.Body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
        if (sendsBody) {
            // The size is given explicitly, so a body with NUL bytes goes out whole. POSTFIELDS
            // does not copy, so req.Body must stay unchanged until the transfer ends. An empty
            // POST still announces a length of 0.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(req.Body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.Body.data());
            // An entry without a value removes the form content type that libcurl adds to a POST
            // by default.
            if (!hasContentType) headers.Append("Content-Type:");
        }
        // POSTFIELDS turns the transfer into a POST and this changes just the word, so a PUT keeps
        // the body handling. A DELETE without a body runs as a GET transfer under its own name.
        if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

    // Compression: ask for gzip and unpack, unless the caller asked itself.
    if (hasAcceptEncoding) {
        // The caller then receives the body as sent, still encoded, and FinishHead leaves its
        // Content-Encoding and Content-Length fields in place.
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    } else {
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
        hop.askedGzip = true;
    }

    // Proxy: always explicit, so the library never reads the environment itself
    // (it would otherwise apply no_proxy / NO_PROXY even to a configured proxy).
    curl_easy_setopt(easy, CURLOPT_PROXY, hop.proxy.URL.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (!hop.proxy.URL.empty()) {
        if (hop.proxy.HasCredentials) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, hop.proxy.UserName.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, hop.proxy.Password.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }

    // TLS.
    std::string caPath = TrustStorePath();
    long verify = options.VerifyTLS ? 1L : 0L;
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify);
    // 2 requires the certificate to name the host and 0 skips that test; the same settings are
    // repeated for an https proxy.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options.VerifyTLS ? 2L : 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, options.VerifyTLS ? 2L : 0L);
    if (!caPath.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, caPath.c_str());
        // Clears the default certificate directory, so that the bundle alone decides which issuers
        // count.
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, caPath.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    }

    // Set ahead of the transfer because the body target gets this response while the transfer is
    // still running.
    hop.response->Method = m;
    hop.response->URL = req.URL;
    CURLcode rc = curl_easy_perform(easy);

    if (rc == CURLE_OK) {
        hop.FinishHead();
        // Covers a reply whose body no callback has started, so that the target still gets its
        // call. If the target fails here, the transfer itself was complete and the handle can be
        // kept.
        if (!hop.bodyStarted && !hop.StartBody()) {
            Release(easy, hostKey, true);
            result.value = hop.response;
            result.err = Errorf("%s %q: %w", opWord, shownURL, hop.sinkErr);
            return result;
        }
        Release(easy, hostKey, true);
        result.value = hop.response;
        return result;
    }

    if (hop.sinkErr) {
        // The transfer was cut off midway, so the handle is closed and not pooled. The partial
        // reply goes back with the error.
        Release(easy, hostKey, false);
        result.value = hop.response;
        result.err = Errorf("%s %q: %w", opWord, shownURL, hop.sinkErr);
        return result;
    }
    // libcurl ends a transfer at its limit, not before (a little slack for
    // the millisecond rounding of the remaining time).
    bool limitReached =
        hasDeadline && std::chrono::steady_clock::now() + std::chrono::milliseconds(5) >= deadline;
    std::string text = TransportErrorText(easy, rc, hop, errbuf, limitReached, watch.expired);
    Release(easy, hostKey, false);
    // With a complete head the caller gets the reply as well as the error; otherwise the value
    // stays null.
    if (hop.headersComplete) result.value = hop.response;
    result.err = Errorf("%s %q: %s", opWord, shownURL, text);
    return result;
}

Result<http::ResponsePtr> Client::Do(http::Request request) {
    Result<http::ResponsePtr> result;
    if (request.Method.empty()) request.Method = "GET";
    const std::string opWord = MethodWord(request.Method);
    bool hasDeadline = options_.RequestTimeout.count() > 0;
    // Fixed once for the chain: with a limit of 10 seconds and a first hop that took 4, the next
    // hop has 6 left.
    auto deadline = std::chrono::steady_clock::now() + options_.RequestTimeout;

    // The request's own policy comes first, then the client's, then the default. The client's is
    // copied so that the lock is not held while it runs.
    http::RedirectPolicy policy = request.CheckRedirect;
    if (!policy) {
        std::lock_guard<std::mutex> lock(impl_->policyMu);
        policy = impl_->policy;
    }
    if (!policy) policy = DefaultRedirectPolicy;

    std::vector<http::Request> via;
    http::Request current = std::move(request);
    while (true) {
        auto hop = impl_->Perform(current, opWord, deadline, hasDeadline);
        if (hop.err) return hop;
        http::ResponsePtr resp = hop.value;
        int code = resp->StatusCode;
        std::string location = resp->Header.Get("Location");
        if (!IsRedirectStatus(code) || location.empty()) return hop;

        auto resolved = http::ResolveReference(current.URL, location);
        if (resolved.err) {
            result.value = resp;
            result.err = Errorf("%s %q: failed to parse Location header %q", opWord,
                                http::RedactURL(current.URL), http::RedactURL(location));
            return result;
        }
        http::Request next;
        next.URL = resolved.value;
        next.Method = current.Method;
        next.Target = current.Target;
        next.MaxBodyBytes = current.MaxBodyBytes;
        next.ReceiveBufferSize = current.ReceiveBufferSize;
        next.CheckRedirect = current.CheckRedirect;
        bool includeBody = code == 307 || code == 308;
        // After 301, 302 or 303 a POST becomes a GET without body or Content-Type; after 307 or
        // 308 method and body are repeated. HEAD stays HEAD in either case.
        if (!includeBody && next.Method != "GET" && next.Method != "HEAD") next.Method = "GET";
        if (includeBody) next.Body = current.Body;
        next.Header = current.Header;
        if (!includeBody) {
            next.Header.Del("Content-Type");
            next.Header.Del("Content-Length");
        }
        // Credentials stay with the host they were meant for.
        auto prevParts = http::ParseURL(current.URL);
        auto nextParts = http::ParseURL(next.URL);
        // Compares neighbouring hops. A field dropped once stays dropped, since the following hop
        // copies these headers. A URL that cannot be parsed counts as a different host.
        if (prevParts.err || nextParts.err ||
            !SameOrSubdomain(prevParts.value.Host, nextParts.value.Host)) {
            for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"})
                next.Header.Del(h);
        }
        http::Request done = current;
        // The history needs no callbacks, and without them the copies in via do not keep captured
        // state alive.
        done.Target = nullptr;
        done.CheckRedirect = nullptr;
        via.push_back(std::move(done));
        Error stop;
        try {
            // next is passed by reference, so a policy can still change what will be sent.
            stop = policy(next, via);
        } catch (const std::exception& e) {
            stop = Errorf("redirect policy failed: %s", e.what());
        } catch (...) {
            stop = exception::New("redirect policy failed");
        }
        if (stop) {
            result.value = resp;
            result.err = Errorf("%s %q: %w", opWord, http::RedactURL(next.URL), stop);
            return result;
        }
        current = std::move(next);
    }
}

std::shared_ptr<Client> Basic(const ClientConfig& config) {
    return std::make_shared<Client>(BasicOptions(config));
}

std::shared_ptr<Client> TLS(const ClientConfig& config) {
    return std::make_shared<Client>(TLSOptions(config));
}

}  // namespace keelkit::client
