// The HTTP client underneath every client service: libcurl, HTTP/1.1 only,
// http and https only, redirects followed by this code (not by the library).
//
//   auto c = keelkit::client::TLS(config);       // or Basic(config)
//   auto res = c->Do(std::move(request));        // Result<http::ResponsePtr>
//
// Connections are pooled per client: finished transfer handles are kept (at
// most MaxIdleConns of them, each holding at most MaxIdleConnsPerHost idle
// connections for IdleConnTimeoutMinute) and the next request to the same
// host takes the handle that already holds a connection there. DNS answers and
// (for the TLS client) TLS sessions are shared between the handles of a client.
//
// Transport failures come back as errors whose texts name what went wrong in
// stable words, so that callers can test them:
//   name not found        `Get "<url>": dial tcp: lookup <host>: no such host`
//   nothing listening     `Get "<url>": dial tcp <ip>:<port>: connect: connection refused`
//   connect time-out      `Get "<url>": dial tcp <ip>:<port>: i/o timeout`
//   TLS time-out          `Get "<url>": TLS handshake timeout`
//   whole-request limit   `Get "<url>": request deadline exceeded while awaiting headers
//                         (Timeout)`, or once the body has begun
//                         `Get "<url>": request deadline exceeded while reading body (Timeout)`
//                         (the server was reached: no lower-case "timeout", so callers
//                         do not take it for an unreachable network)
//   proxy failures        the same texts after "proxyconnect tcp: ", and
//                         `proxyconnect tcp: CONNECT tunnel failed, response 407`
//   certificate           `Get "<url>": tls: failed to verify certificate: ...`
//   closed without reply  `Get "<url>": EOF`
//   reset                 `Get "<url>": read tcp <ip>:<port>: connection reset by peer`
// The first word is the request's method with only its first letter in upper
// case, the address is shown without its password.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelkit/communication/http/client/config.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/exception/error.h"

namespace keelkit::client {

// The proxy of one request.
struct ProxyChoice {
    std::string URL;  // empty: connect directly
    bool HasCredentials = false;
    std::string UserName;
    std::string Password;
    Error Err;  // the proxy address is unusable
};

// How a client picks the proxy of each request; chosen once per client.
class ProxySelector {
  public:
    // Direct connections only.
    static ProxySelector Direct();
    // The proxy that the process environment names: HTTP_PROXY for http and
    // HTTPS_PROXY for https addresses (upper case first, then lower case), with
    // NO_PROXY listing hosts to reach directly ("*", host names matching also
    // their sub-domains, ".domain" for sub-domains only, IP addresses, CIDR
    // ranges, each optionally with ":port"). Read when called.
    static ProxySelector Environment();
    // Every request through this proxy, with these credentials (always sent,
    // empty ones included, to the proxy only).
    static ProxySelector Fixed(std::string url, std::string userName, std::string password);

    ProxyChoice For(const http::URLParts& target) const;
    bool IsFixed() const { return kind_ == Kind::Fixed; }
    bool IsEnvironment() const { return kind_ == Kind::Environment; }
    const std::string& FixedURL() const { return fixedURL_; }

  private:
    enum class Kind { Direct, Environment, Fixed };
    Kind kind_ = Kind::Direct;
    std::string httpProxy_;
    std::string httpsProxy_;
    std::string noProxy_;
    std::string fixedURL_;
    std::string user_;
    std::string password_;
};

// True when NO_PROXY text `noProxy` says `host`:`port` is reached directly.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, int port);

// The proxy of a client made from `config` (`proxy` of this package):
// UseIEProxy -> the environment's; else ProxySetting.IP set and
// "<Protocol>://<IP>:<Port>" a valid URL -> that proxy with the credentials;
// else the environment's.
ProxySelector ChooseProxy(const ClientConfig& config);

struct Options {
    std::chrono::milliseconds RequestTimeout{0};  // whole chain, 0: none
    // TCP connect (through a proxy: until its tunnel is open), 0: none.
    std::chrono::milliseconds DialTimeout{0};
    std::chrono::milliseconds KeepAlive{0};
    // TLS handshake, counted from the end of the dial, 0: none. Each of these
    // two limits ends a transfer within about a second after it runs out.
    std::chrono::milliseconds TLSHandshakeTimeout{0};
    std::chrono::milliseconds ExpectContinueTimeout{0};
    std::chrono::milliseconds IdleConnTimeout{0};
    long MaxIdleConns = 0;
    long MaxIdleConnsPerHost = 0;
    ProxySelector Proxy;
    bool VerifyTLS = true;
    bool ShareTLSSessions = false;
};

// The time limit of a whole request: TimeoutMillisecond when >= 1, else
// TimeoutMinute minutes (0: none).
std::chrono::milliseconds RequestTimeout(const ClientConfig& config);

// Settings of the basic client (certificates always verified) and of the TLS
// client (verification as ValidateSSLCertificate says, TLS sessions resumed).
Options BasicOptions(const ClientConfig& config);
Options TLSOptions(const ClientConfig& config);

// The CA bundle the transport verifies against: Path("/etc/ssl/cert.pem");
// "" (the library's default store) when the root prefix is empty and that file
// is missing.
std::string TrustStorePath();

class Client {
  public:
    explicit Client(Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and follows redirects as the policy allows. Any reply
    // status is a reply; transport failures are errors (texts above).
    Result<http::ResponsePtr> Do(http::Request request);

    // Replaces the redirect policy (for set-up, before the client is shared).
    void SetCheckRedirect(http::RedirectPolicy policy);

    const Options& GetOptions() const { return options_; }

    // Number of transfer handles currently kept for reuse (tests).
    std::size_t PooledHandles() const;

  private:
    struct Impl;
    Options options_;
    std::unique_ptr<Impl> impl_;
};

// `Basic` and `TLS` of this package.
std::shared_ptr<Client> Basic(const ClientConfig& config);
std::shared_ptr<Client> TLS(const ClientConfig& config);

// The default redirect policy: at most 10 requests in one chain.
Error DefaultRedirectPolicy(http::Request& next, const std::vector<http::Request>& via);

}  // namespace keelkit::client
