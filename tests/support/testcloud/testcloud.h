// The test cloud: an HTTP and an HTTPS server on 127.0.0.1 that tests script
// per method and path, and that records every request it gets.
//
//   testcloud::Cloud cloud;                                  // both servers up, random ports
//   cloud.On("POST", "/batch").Reply(200, R"({"ok":true})");
//   cloud.On("GET", "/files/*").Reply(testcloud::Reply::File("/tmp/x.bin"));
//   cloud.On("GET", "re:/endpoint/([^/]+)/heartbeat").Handle(
//       [](const testcloud::Request& r) {
//           return testcloud::Reply(200, "hello " + r.Matches.at(1));
//       });
//   cloud.On("GET", "/slow").Reply(testcloud::Reply(200, "late").WithDelay(2s));
//   cloud.On("GET", "/flaky").ReplyOnce(testcloud::Reply(500)).ReplyOnce(...);  // queued first
//
//   std::string url = cloud.HttpURL() + "/batch";           // http://127.0.0.1:<port>/batch
//   std::string tls = cloud.HttpsURL() + "/batch";          // https://127.0.0.1:<port>/batch
//   cloud.InstallCA(root.Abs("/etc/ssl/cert.pem"));          // trust the test CA there
//
//   ASSERT_TRUE(cloud.WaitForRequests(3, 5s));               // any path
//   ASSERT_TRUE(cloud.WaitForRequests(1, 5s, "POST", "/batch"));
//   auto reqs = cloud.RequestsTo("POST", "/batch");          // recorded, oldest first
//   EXPECT_EQ(reqs[0].Header("X-Request-Id"), txn);          // case-insensitive lookup
//
// Paths:
//   "/exact"      the path exactly
//   "/prefix/*"   every path that begins with "/prefix/" (a lone "*" matches all)
//   "re:<regex>"  an ECMAScript regular expression matched against the whole
//                 path; Request::Matches holds the groups (0 = whole path)
// Methods: "GET", "POST", ... or "*" for any. HEAD requests are served by the
// GET script (without a body).
// The most recently added script that matches wins, so a test can override an
// earlier one. A script's queued one-shot replies (ReplyOnce) are used up
// first, in order; then its standing reply or handler answers. A request that
// matches no script gets 404 with the body "no script for <METHOD> <path>".
//
// Every request is recorded before it is answered (also unmatched ones), with
// its method, path, query, headers and body, and whether it came over TLS.
// Everything is safe to use from any thread while the servers run.
//
// Body signatures: after RequireSignature(publicKeyPem) every request must
// carry "Halvern-Agent-Payload-Sign", the standard Base64 of an RSA PKCS#1
// v1.5 SHA-256 signature of the body exactly as received, made with the
// private half of that key. A request without a valid one is recorded (with
// Request::SignatureValid false) and answered 401 "ErrAgentAuthentication\n"
// without running any script; BadSignatures() counts them.
//
// The certificate of the HTTPS server is made when the cloud starts: a fresh
// test CA (CA file at CAFile(), PEM at CACertPEM()) signs a server certificate
// for "127.0.0.1", "::1" and "localhost".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testcloud {

struct Request {
    std::string Method;
    std::string Path;                                          // without the query
    std::string Query;                                         // raw, without "?"
    std::vector<std::pair<std::string, std::string>> Headers;  // as received, in order
    std::string Body;
    bool TLS = false;
    std::string RemoteAddr;
    int RemotePort = 0;                // the client's port: equal ports mean a reused connection
    std::vector<std::string> Matches;  // regex groups of a "re:" script
    // Set when the cloud checks signatures: whether this request's was valid.
    std::optional<bool> SignatureValid;

    // First value of a header (names compared without case); "" when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // A decoded query parameter ("" when absent).
    std::string Param(std::string_view name) const;
};

struct Reply {
    int Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    std::string ContentType = "text/plain";
    // Serve this file as the body (streamed; Body is ignored).
    std::string FilePath;
    // Wait this long before answering.
    std::chrono::milliseconds Delay{0};

    Reply() = default;
    Reply(int status, std::string body = {}) : Status(status), Body(std::move(body)) {}  // NOLINT

    Reply& WithHeader(std::string name, std::string value) {
        Headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Reply& WithContentType(std::string type) {
        ContentType = std::move(type);
        return *this;
    }
    Reply& WithDelay(std::chrono::milliseconds d) {
        Delay = d;
        return *this;
    }
    // A redirect to `location` (relative or absolute).
    static Reply Redirect(std::string location, int status = 302) {
        Reply r(status);
        r.WithHeader("Location", std::move(location));
        return r;
    }
    // A file body, sent as application/octet-stream.
    static Reply File(std::string path, int status = 200) {
        Reply r(status);
        r.FilePath = std::move(path);
        r.ContentType = "application/octet-stream";
        return r;
    }
};

using Handler = std::function<Reply(const Request&)>;

class Cloud;

// One script: what a method and path pattern answer.
class Script {
  public:
    // The standing reply.
    Script& Reply(testcloud::Reply reply);
    Script& Reply(int status, std::string body = {}) {
        return Reply(testcloud::Reply(status, std::move(body)));
    }
    // The standing handler (called on a server thread).
    Script& Handle(Handler handler);
    // A one-shot reply, used before the standing one (queued in call order).
    Script& ReplyOnce(testcloud::Reply reply);

  private:
    friend class Cloud;
    struct State;
    explicit Script(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class Cloud {
  public:
    struct Options {
        bool Http = true;
        bool Https = true;
        // Ports to serve on (0: any free port). A cloud that comes back on
        // the ports of a stopped one plays a cloud that went away and returned.
        int HttpPort = 0;
        int HttpsPort = 0;
        // Server threads per server (requests served at once).
        int Threads = 16;
        // Names in the server certificate.
        std::vector<std::string> CertificateNames{"127.0.0.1", "::1", "localhost"};
    };

    Cloud();
    explicit Cloud(Options options);
    ~Cloud();  // stops both servers
    Cloud(const Cloud&) = delete;
    Cloud& operator=(const Cloud&) = delete;

    // "http://127.0.0.1:<port>" and "https://127.0.0.1:<port>" (no trailing slash).
    std::string HttpURL() const;
    std::string HttpsURL() const;
    int HttpPort() const;
    int HttpsPort() const;

    // The test CA (PEM) and a file holding it.
    const std::string& CACertPEM() const;
    const std::string& CAFile() const;
    // Writes the CA certificate to `path` (parents made), e.g. the agent's
    // trust store Path("/etc/ssl/cert.pem") under a test root.
    void InstallCA(const std::string& path) const;

    // Adds a script (see the header comment for patterns).
    Script On(std::string method, std::string pathPattern);
    // Removes every script.
    void ClearScripts();

    // Recorded requests, oldest first.
    std::vector<Request> Requests() const;
    std::vector<Request> RequestsTo(std::string_view method, std::string_view path) const;
    // Number of recorded requests; with a method ("" or "*": any) and a path
    // pattern ("" : any) only those that match.
    std::size_t Count(std::string_view method = {}, std::string_view pathPattern = {}) const;
    // Waits until at least `n` matching requests were recorded.
    bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout,
                         std::string_view method = {}, std::string_view pathPattern = {}) const;
    void ClearRequests();

    // From now on, checks every request's body signature against this public
    // key (PEM: "RSA PUBLIC KEY" or "PUBLIC KEY"); throws when it does not
    // parse.
    void RequireSignature(const std::string& publicKeyPem);
    // Requests refused for a missing or wrong signature so far.
    std::size_t BadSignatures() const;

    // Stops both servers now (ports refuse connections afterwards).
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Test PKI made with OpenSSL.
struct TestCertificates {
    std::string CACertPEM;
    std::string CAKeyPEM;
    std::string CertPEM;  // server certificate signed by the CA
    std::string KeyPEM;
};
// A fresh CA and a server certificate for the given names ("127.0.0.1",
// "localhost"; IP addresses become IP entries).
TestCertificates MakeCertificates(const std::vector<std::string>& names = {"127.0.0.1", "::1",
                                                                           "localhost"});

// True when `signatureBase64` is a valid RSA PKCS#1 v1.5 SHA-256 signature of
// `data` for the public key (PEM as RequireSignature takes it).
bool VerifySignature(const std::string& publicKeyPem, const std::string& data,
                     const std::string& signatureBase64);

// A TCP port on 127.0.0.1 where nothing listens (bound, then closed).
int ClosedPort();

// A TCP port on 127.0.0.1 whose connections are never answered, like a host
// behind a firewall that drops packets: its listening socket's queue is full
// (one connection made and never accepted), so further connection attempts
// hang until the caller's own time limit.
class UnansweredPort {
  public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    int Port() const { return port_; }

  private:
    int listenFd_ = -1;
    int fillerFd_ = -1;
    int port_ = 0;
};

// A bare TCP server on 127.0.0.1 for transport failures that a real server
// does not make on purpose: it accepts every connection, reads what comes,
// writes `Greeting` once (nothing at all when empty: a server that never
// speaks, also no TLS handshake) and then keeps the connection open, silent,
// until it is stopped.
//
//   testcloud::RawServer stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
//   ... GET stall.URL() + "/x" gets the head and 3 bytes, then nothing ...
//
// With a hang-up other than Never, the server instead reads each request whole
// (head and Content-Length body), answers nothing and then ends the
// connection: Close with an orderly end (the client reads EOF), Reset with a
// TCP reset. Requests() counts the whole requests it read.
class RawServer {
  public:
    enum class Hangup { Never, Close, Reset };
    explicit RawServer(std::string greeting = {}, Hangup hangup = Hangup::Never);
    ~RawServer();  // closes every connection and joins its threads
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int Port() const;
    std::string URL() const;  // "http://127.0.0.1:<port>"
    // Connections accepted so far.
    int Accepted() const;
    // Whole requests read so far (hang-up modes only).
    int Requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testcloud
