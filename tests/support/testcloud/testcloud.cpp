/*
 * Gives tests a scripted HTTP and HTTPS server on loopback, with helpers for certificates,
 * signatures and badly behaved TCP peers. Both servers pass requests to one Serve method, which
 * checks the signature if a key is set, records the request, asks the newest matching script for a
 * reply and writes it out. The scripts and the record sit behind one mutex, whose condition
 * variable also serves the waiting tests and delayed replies. Each script has its own mutex, so it
 * can be changed while requests run. The raw servers bypass HTTP handling and use a pipe to wake
 * their threads at shutdown.
 */
#include "tests/support/testcloud/testcloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace testcloud {

namespace {

// Used for header names and methods. The sizes must agree before std::equal runs, since it trusts
// b to be as long as a.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns -1 for a character that is not a hex digit; QueryDecode tests for that before combining
// two digits.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes '+' to a space and %XX to a byte: "%41+b" becomes "A b", as 4 * 16 + 1 is 65. An escape
// that is cut short or not hex, such as "%4" or "%zz", is kept as it stands.
std::string QueryDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
                   HexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A compiled path pattern.
struct Pattern {
    enum class Kind { Any, Exact, Prefix, Regex } kind = Kind::Any;
    std::string text;
    std::regex re;

    static Pattern Make(std::string_view p) {
        Pattern out;
        if (p.empty() || p == "*") {
            out.kind = Kind::Any;
        } else if (p.rfind("re:", 0) == 0) {
            out.kind = Kind::Regex;
            out.text = std::string(p.substr(3));
            out.re = std::regex(out.text, std::regex::ECMAScript);
        } else if (p.back() == '*') {
            out.kind = Kind::Prefix;
            out.text = std::string(p.substr(0, p.size() - 1));
        } else {
            out.kind = Kind::Exact;
            out.text = std::string(p);
        }
        return out;
    }

    // Only a regular expression fills groups; other kinds leave it untouched. The expression has
    // to cover the whole path: "re:/agents/(\d+)" on "/agents/42" gives {"/agents/42", "42"}, and
    // "/agents/42/x" does not match. A group that took no part yields an empty string.
    bool Match(const std::string& path, std::vector<std::string>* groups) const {
        switch (kind) {
            case Kind::Any:
                return true;
            case Kind::Exact:
                return path == text;
            case Kind::Prefix:
                return path.compare(0, text.size(), text) == 0;
            case Kind::Regex: {
                std::smatch m;
                if (!std::regex_match(path, m, re)) return false;
                if (groups != nullptr) {
                    groups->clear();
                    for (const auto& g : m) groups->push_back(g.str());
                }
                return true;
            }
        }
        return false;
    }
};

// Chooses scripts for incoming requests. A script for GET also answers HEAD, so tests need not
// script both.
bool MethodMatches(std::string_view scripted, std::string_view method) {
    if (scripted.empty() || scripted == "*") return true;
    if (EqualNoCase(scripted, method)) return true;
    return EqualNoCase(scripted, "GET") && EqualNoCase(method, "HEAD");
}

// Filters the record, and unlike MethodMatches keeps GET and HEAD apart: counting "GET" leaves out
// HEAD requests that a GET script answered.
bool RecordedMethodMatches(std::string_view wanted, std::string_view method) {
    return wanted.empty() || wanted == "*" || EqualNoCase(wanted, method);
}

// Frees an OpenSSL object at the end of its scope, which also covers the exceptions thrown by
// Check. Copying is disabled because two owners would free the same pointer twice.
template <class T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    explicit Owned(T* x = nullptr) : p(x) {}
    ~Owned() {
        if (p != nullptr) Free(p);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

std::string ToPEM(X509* cert) {
    Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    Check(PEM_write_bio_X509(bio.p, cert) == 1, "write certificate");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
    // copied with its length before the BIO is freed.
    long n = BIO_get_mem_data(bio.p, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string ToPEM(EVP_PKEY* key) {
    Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are passed, so the key is written unencrypted and can be read
    // back without a prompt.
    Check(PEM_write_bio_PrivateKey(bio.p, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write key");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.p, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The context names issuer and subject because some values are computed from them: "hash" uses the
// subject's public key and "keyid:always" the issuer's key identifier. The subject's key must
// therefore be set before this call.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the original still belongs to this function.
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller must free. Issuer, extensions and signature are
// left to MakeCertificates.
X509* NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
    X509* cert = X509_new();
    Check(cert != nullptr, "new certificate");
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting one hour in the past keeps a client whose clock is slightly behind from rejecting
    // the certificate. It ends 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Velmora Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

bool IsIPAddress(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// Creates a fresh CA and one server certificate signed by it. Within each certificate the order
// counts: names and extensions go in first and the signature last, because the signature covers
// them and any later change would invalidate it.
TestCertificates MakeCertificates(const std::vector<std::string>& names) {
    Owned<EVP_PKEY, EVP_PKEY_free> caKey(EVP_EC_gen("P-256"));
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    Check(caKey.p != nullptr && key.p != nullptr, "key generation");

    // Shared by all calls in the process, so each certificate gets its own number: with a start
    // value of 1000, the first call uses 1001 and 1002, the second 1003 and 1004. Clients may
    // reject two certificates with the same issuer and serial.
    static std::atomic<long> serial{static_cast<long>(::time(nullptr)) & 0xffffff};
    Owned<X509, X509_free> ca(NewCert(caKey.p, "Velmora Test CA", ++serial));
    // Issuer equals subject: the CA is self-signed.
    X509_set_issuer_name(ca.p, X509_get_subject_name(ca.p));
    AddExt(ca.p, ca.p, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(ca.p, ca.p, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be in place before the server certificate is built, whose authority key identifier is
    // taken from this value.
    AddExt(ca.p, ca.p, NID_subject_key_identifier, "hash");
    Check(X509_sign(ca.p, caKey.p, EVP_sha256()) > 0, "sign CA");

    Owned<X509, X509_free> cert(
        NewCert(key.p, names.empty() ? "localhost" : names.front(), ++serial));
    X509_set_issuer_name(cert.p, X509_get_subject_name(ca.p));
    std::string san;
    for (const auto& n : names) {
        if (!san.empty()) san += ",";
        san += (IsIPAddress(n) ? "IP:" : "DNS:") + n;
    }
    AddExt(cert.p, ca.p, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.p, ca.p, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.p, ca.p, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) AddExt(cert.p, ca.p, NID_subject_alt_name, san);
    AddExt(cert.p, ca.p, NID_authority_key_identifier, "keyid:always");
    Check(X509_sign(cert.p, caKey.p, EVP_sha256()) > 0, "sign server certificate");

    TestCertificates out;
    out.CACertPEM = ToPEM(ca.p);
    out.CAKeyPEM = ToPEM(caKey.p);
    out.CertPEM = ToPEM(cert.p);
    out.KeyPEM = ToPEM(key.p);
    return out;
}

// Finds a port nobody listens on by binding to one the kernel picks, noting its number and closing
// the socket. Nothing reserves the port afterwards, so another process could take it. If any step
// fails the result is 1.
int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// Provides a port where connection attempts neither succeed nor fail quickly, for testing connect
// timeouts. It listens without ever accepting and takes up the queue with a connection of its own.
UnansweredPort::UnansweredPort() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A backlog of 0 keeps one finished connection waiting; after that the
    // kernel drops new connection requests.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 0) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // A destructor does not run for an object whose constructor throws, so each failure path
        // closes what was opened so far.
        if (listenFd_ >= 0) ::close(listenFd_);
        throw std::runtime_error("unanswered port: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    fillerFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // addr now holds the port filled in by getsockname. The kernel completes this connection
    // without an accept, and it keeps its place in the queue for as long as the object lives.
    if (fillerFd_ < 0 ||
        ::connect(fillerFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fillerFd_ >= 0) ::close(fillerFd_);
        ::close(listenFd_);
        throw std::runtime_error("unanswered port: cannot fill the queue");
    }
}

UnansweredPort::~UnansweredPort() {
    ::close(fillerFd_);
    ::close(listenFd_);
}

// State behind a TCP server that has no HTTP library under it. Each accepted connection gets a
// thread that runs either Serve, which keeps the connection open, or HangUp, which ends it after
// one request.
struct RawServer::Impl {
    std::string greeting;
    Hangup hangup = Hangup::Never;
    std::atomic<int> requests{0};

    // Reads one whole request, then ends the connection as asked.
    void HangUp(int fd) {
        std::string in;
        char buf[16384];
        // npos stands for a length not known yet. It also keeps the loop going, as any buffer is
        // shorter, until the end of the head has been seen.
        std::size_t want = std::string::npos;
        while (in.size() < want) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            auto end = in.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                std::string head = in.substr(0, end);
                // Lower-cased so that one search finds the field in any spelling. The search
                // starts at the line break, so a longer name that merely ends in "content-length"
                // does not match.
                for (char& c : head)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto at = head.find("\r\ncontent-length:");
                if (at != std::string::npos)
                    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
                // "POST / HTTP/1.1", "Content-Length: 5" and the body "hello" give end = 34, so
                // want = 34 + 4 + 5 = 43 bytes. The 17 skipped above is the length of the search
                // text, line break and colon included.
                want = end + 4 + length;
            }
        }
        // Only a complete request counts, not one cut short by the peer or by shutdown. Counting
        // before the close lets a client that sees the hang-up find the new number at once.
        if (in.size() >= want && want != std::string::npos) ++requests;
        if (hangup == Hangup::Reset) {
            // Lingering with a time of zero makes close send a reset instead of the normal end of
            // stream.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
    }

    int listenFd = -1;
    int wakeFds[2] = {-1, -1};  // written once at shut-down; every poll watches it
    int port = 0;
    std::thread acceptThread;
    mutable std::mutex mu;
    std::vector<std::thread> conns;
    std::atomic<int> accepted{0};

    // Reads and discards whatever arrives and sends the greeting once, after the first bytes have
    // come in. The connection is closed only at shutdown, so a client waiting for more runs into
    // its own timeout.
    void Serve(int fd) {
        bool greeted = false;
        char buf[16384];
        while (true) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) break;
            if (fds[0].revents == 0) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                // The peer went away: wait for the shut-down without spinning.
                pollfd wake{wakeFds[0], POLLIN, 0};
                // Watches only the wake pipe. A socket whose peer has closed is permanently
                // readable, and polling it again would return immediately each time.
                while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
                }
                break;
            }
            if (!greeted && !greeting.empty()) {
                greeted = true;
                const char* p = greeting.data();
                std::size_t left = greeting.size();
                while (left > 0) {
                    ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
                    if (w < 0 && errno == EINTR) continue;
                    // Leaves only the sending loop. The outer loop then notices a lost peer
                    // through recv.
                    if (w <= 0) break;
                    p += w;
                    left -= static_cast<std::size_t>(w);
                }
            }
        }
        ::close(fd);
    }

    void AcceptLoop() {
        while (true) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before accepting, so shutdown wins over connections still waiting in the
            // queue.
            if (fds[1].revents != 0) return;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted;
            std::lock_guard<std::mutex> lock(mu);
            conns.emplace_back([this, fd] {
                if (hangup == Hangup::Never) {
                    Serve(fd);
                } else {
                    HangUp(fd);
                }
            });
        }
    }
};

// The pipe, the listening socket and the settings are all in place before the thread starts,
// because the threads read them without a lock.
RawServer::RawServer(std::string greeting, Hangup hangup) : impl_(std::make_unique<Impl>()) {
    impl_->greeting = std::move(greeting);
    impl_->hangup = hangup;
    if (::pipe2(impl_->wakeFds, O_CLOEXEC) != 0) throw std::runtime_error("raw server: pipe");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        ::close(impl_->wakeFds[0]);
        ::close(impl_->wakeFds[1]);
        throw std::runtime_error("raw server: cannot listen");
    }
    impl_->listenFd = fd;
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
}

// The byte is never read, so the pipe stays readable and this single write wakes the accept thread
// and all connection threads. The accept thread is joined first, after which no new connection
// thread can appear, and the descriptors are closed last because the threads poll them.
RawServer::~RawServer() {
    char one = 1;
    while (::write(impl_->wakeFds[1], &one, 1) < 0 && errno == EINTR) {
    }
    impl_->acceptThread.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        conns.swap(impl_->conns);
    }
    for (auto& t : conns) t.join();
    ::close(impl_->listenFd);
    ::close(impl_->wakeFds[0]);
    ::close(impl_->wakeFds[1]);
}

int RawServer::Port() const { return impl_->port; }
int RawServer::Requests() const { return impl_->requests.load(); }
std::string RawServer::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int RawServer::Accepted() const { return impl_->accepted.load(); }

// Returns the first field with that name, ignoring case. A missing field and an empty one both
// give an empty string; HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
        if (EqualNoCase(k, name)) return v;
    }
    return {};
}

bool Request::HasHeader(std::string_view name) const {
    return std::any_of(Headers.begin(), Headers.end(),
                       [&](const auto& kv) { return EqualNoCase(kv.first, name); });
}

// Splits the raw query first and decodes afterwards, so an escaped "%26" inside a value is not
// taken for a separator. In "a=1&b=x%20y" the name "b" gives "x y". The first match wins, and a
// name without '=' gives an empty string.
std::string Request::Param(std::string_view name) const {
    std::string_view q = Query;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        auto eq = pair.find('=');
        if (QueryDecode(pair.substr(0, eq)) == name) {
            return eq == std::string_view::npos ? std::string() : QueryDecode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return {};
}

// Shared between the Script handle in the test and the cloud's list. The method and pattern are
// set before the state enters the list and not changed later, so they are read without a lock; mu
// guards the three kinds of answers.
struct Script::State {
    std::string method;
    Pattern pattern;
    std::mutex mu;
    std::deque<testcloud::Reply> once;
    std::optional<testcloud::Reply> standing;
    Handler handler;
};

// The standing reply and the handler exclude each other: whichever was set last is used. Replies
// queued with ReplyOnce stay in the queue and still go first.
Script& Script::Reply(testcloud::Reply reply) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->standing = std::move(reply);
    state_->handler = nullptr;
    return *this;
}

Script& Script::Handle(Handler handler) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->handler = std::move(handler);
    state_->standing.reset();
    return *this;
}

// Queued replies go out in the order they were added, one per request. When none are left the
// script falls back to its standing reply or handler.
Script& Script::ReplyOnce(testcloud::Reply reply) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->once.push_back(std::move(reply));
    return *this;
}

struct Cloud::Impl {
    Options options;
    TestCertificates certs;
    std::string caDir;
    std::string caFile;

    std::unique_ptr<httplib::Server> http;
    std::unique_ptr<httplib::SSLServer> https;
    std::thread httpThread;
    std::thread httpsThread;
    int httpPort = 0;
    int httpsPort = 0;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    // Kept in the order of creation; Dispatch walks it backwards.
    std::vector<std::shared_ptr<Script::State>> scripts;
    std::vector<Request> requests;
    bool stopping = false;
    std::string signatureKey;  // PEM; empty: signatures are not checked
    std::size_t badSignatures = 0;

    void Record(const Request& r) {
        {
            std::lock_guard<std::mutex> lock(mu);
            requests.push_back(r);
        }
        cv.notify_all();
    }

    // Tries the matching scripts from newest to oldest. With a standing reply A for "*" and later
    // a single ReplyOnce B for "/x", the first request to /x gets B; the second finds that script
    // empty and falls through to A. If nothing answers, the 404 text names the method and path.
    testcloud::Reply Dispatch(Request& r) {
        std::vector<std::shared_ptr<Script::State>> snapshot;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Copying the shared pointers keeps each state alive if ClearScripts runs meanwhile,
            // and lets go of mu before any handler runs, so a handler may call the cloud's own
            // methods.
            snapshot = scripts;
        }
        for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
            auto& s = **it;
            if (!MethodMatches(s.method, r.Method)) continue;
            std::vector<std::string> groups;
            if (!s.pattern.Match(r.Path, &groups)) continue;
            r.Matches = groups;
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(s.mu);
                if (!s.once.empty()) {
                    testcloud::Reply reply = std::move(s.once.front());
                    s.once.pop_front();
                    return reply;
                }
                if (s.standing) return *s.standing;
                // Copied out and called after the lock is released, so that a handler can change
                // its own script and several requests can run it in parallel.
                handler = s.handler;
            }
            if (handler) return handler(r);
            continue;  // a script with nothing to say yet
        }
        return testcloud::Reply(404, "no script for " + r.Method + " " + r.Path);
    }

    // Waits for `d` unless the cloud stops first.
    void Delay(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mu);
        // Record notifies the same condition variable, so the predicate is what keeps other
        // requests from cutting the delay short. Stop sets the flag and ends it early.
        cv.wait_for(lock, d, [&] { return stopping; });
    }

    // Runs on a server pool thread for both plain and TLS requests. The request is recorded before
    // a script sees it, so the stored copy has no Matches, and a client that has its reply can
    // rely on the entry being there.
    void Serve(const httplib::Request& hreq, httplib::Response& hres, bool tls) {
        Request r;
        r.Method = hreq.method;
        r.Path = hreq.path;
        // The query is taken from the raw target and stays encoded; Request::Param does the
        // decoding.
        auto q = hreq.target.find('?');
        if (q != std::string::npos) r.Query = hreq.target.substr(q + 1);
        for (const auto& [k, v] : hreq.headers) {
            // These entries are added by the HTTP library to describe the connection. They were
            // not sent by the client and would confuse tests that inspect the headers.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
                continue;
            r.Headers.emplace_back(k, v);
        }
        r.Body = hreq.body;
        r.TLS = tls;
        r.RemoteAddr = hreq.remote_addr;
        r.RemotePort = hreq.remote_port;
        std::string key;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Copied so that the costly verification runs without holding the lock.
            key = signatureKey;
        }
        if (!key.empty()) {
            // SignatureValid stays without a value when no key is set, which tells "not checked"
            // apart from "false". A missing header arrives as an empty string and fails the check.
            r.SignatureValid = VerifySignature(key, r.Body, r.Header("Halvern-Agent-Payload-Sign"));
            if (!*r.SignatureValid) {
                std::lock_guard<std::mutex> lock(mu);
                // Raised before Record wakes any waiter, so a test returning from WaitForRequests
                // reads a count that includes this request.
                ++badSignatures;
            }
        }
        Record(r);

        testcloud::Reply reply;
        try {
            if (r.SignatureValid.has_value() && !*r.SignatureValid) {
                reply = testcloud::Reply(401, "ErrAgentAuthentication\n");
            } else {
                reply = Dispatch(r);
            }
        } catch (const std::exception& e) {
            // An exception from a handler becomes a 500 carrying its message, so the cause shows
            // up in the client's output.
            reply = testcloud::Reply(500, std::string("handler failed: ") + e.what());
        }
        if (reply.Delay.count() > 0) Delay(reply.Delay);

        hres.status = reply.Status;
        for (const auto& [k, v] : reply.Headers) {
            if (EqualNoCase(k, "Content-Type")) {
                // Kept aside because the body calls below set this header themselves; adding it
                // here too would send it twice.
                reply.ContentType = v;
                continue;
            }
            hres.headers.emplace(k, v);
        }
        // A file takes precedence over Body and is streamed in pieces, so large downloads are not
        // held in memory.
        if (!reply.FilePath.empty()) {
            int fd = ::open(reply.FilePath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                hres.status = 500;
                hres.set_content("cannot open " + reply.FilePath, "text/plain");
                return;
            }
            struct stat st {};
            ::fstat(fd, &st);
            // The descriptor has to outlive this function, because the library calls the provider
            // after Serve returns. The last lambda closes it when the library is done with the
            // response.
            auto shared = std::make_shared<int>(fd);
            hres.set_content_provider(
                static_cast<std::size_t>(st.st_size), reply.ContentType,
                [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                    // One buffer of 1 MiB per pool thread, reused between calls. The provider is
                    // called again with a higher offset until all is sent: a file of 2.5 MiB takes
                    // pieces of 1, 1 and 0.5 MiB.
                    static thread_local std::vector<char> buf(1 << 20);
                    size_t want = std::min(length, buf.size());
                    ssize_t n = ::pread(*shared, buf.data(), want, static_cast<off_t>(offset));
                    // Returning false aborts the transfer, for instance when the file has become
                    // shorter than the length already announced.
                    if (n <= 0) return false;
                    return sink.write(buf.data(), static_cast<size_t>(n));
                },
                [shared](bool) { ::close(*shared); });
            return;
        }
        if (!reply.Body.empty()) {
            // An empty body still announces its content type, except with 204 and 304, which carry
            // no content.
            hres.set_content(reply.Body, reply.ContentType);
        } else if (!reply.ContentType.empty() && reply.Status != 204 && reply.Status != 304) {
            hres.set_header("Content-Type", reply.ContentType);
        }
    }

    void Setup(httplib::Server& s, bool tls) {
        int threads = std::max(1, options.Threads);
        s.new_task_queue = [threads] {
            return new httplib::ThreadPool(static_cast<size_t>(threads));
        };
        s.set_keep_alive_max_count(100000);
        // An idle kept-alive connection occupies a pool thread. One second frees it soon for other
        // clients and keeps Stop from waiting long.
        s.set_keep_alive_timeout(1);
        // A reply leaves in two writes (head, body): without this the body
        // waits for the client's delayed acknowledgement (about 40 ms).
        s.set_tcp_nodelay(true);
        // 512 shifted left by 20 is 536870912 bytes, so request bodies of up to 512 MiB are
        // accepted.
        s.set_payload_max_length(512u << 20);
        auto h = [this, tls](const httplib::Request& req, httplib::Response& res) {
            Serve(req, res, tls);
        };
        const char* all = R"(.*)";
        // The pattern accepts any path, leaving the choice to the scripts. The library also sends
        // HEAD requests to the Get handler, which is why none is registered for HEAD.
        s.Get(all, h);
        s.Post(all, h);
        s.Put(all, h);
        s.Patch(all, h);
        s.Delete(all, h);
        s.Options(all, h);
    }
};

Cloud::Cloud() : Cloud(Options{}) {}

// Once this returns, the servers that were asked for are accepting connections. Each is bound
// before its thread starts, so its port is known and a bind failure can be thrown from here.
Cloud::Cloud(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->certs = MakeCertificates(options.CertificateNames);
    // A writable array, because mkdtemp replaces the six X characters in place with the name it
    // created.
    char dirTemplate[] = "/tmp/vcloud-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("test cloud: mkdtemp failed");
    impl_->caDir = dirTemplate;
    impl_->caFile = impl_->caDir + "/ca.pem";
    std::ofstream(impl_->caFile) << impl_->certs.CACertPEM;

    if (options.Http) {
        impl_->http = std::make_unique<httplib::Server>();
        impl_->Setup(*impl_->http, false);
        // A fixed port is used when one is given, otherwise the library picks a free one. Failure
        // in either case ends up as a value of 0 or less and is caught by one test.
        impl_->httpPort =
            options.HttpPort > 0
                ? (impl_->http->bind_to_port("127.0.0.1", options.HttpPort) ? options.HttpPort : -1)
                : impl_->http->bind_to_any_port("127.0.0.1");
        if (impl_->httpPort <= 0)
            throw std::runtime_error("test cloud: cannot bind the HTTP server");
        impl_->httpThread = std::thread([s = impl_->http.get()] { s->listen_after_bind(); });
    }
    if (options.Https) {
        Owned<BIO, BIO_free_all> certBio(BIO_new_mem_buf(
            impl_->certs.CertPEM.data(), static_cast<int>(impl_->certs.CertPEM.size())));
        Owned<BIO, BIO_free_all> keyBio(BIO_new_mem_buf(
            impl_->certs.KeyPEM.data(), static_cast<int>(impl_->certs.KeyPEM.size())));
        Owned<X509, X509_free> cert(PEM_read_bio_X509(certBio.p, nullptr, nullptr, nullptr));
        Owned<EVP_PKEY, EVP_PKEY_free> key(
            PEM_read_bio_PrivateKey(keyBio.p, nullptr, nullptr, nullptr));
        impl_->https = std::make_unique<httplib::SSLServer>(cert.p, key.p);
        if (!impl_->https->is_valid())
            throw std::runtime_error("test cloud: TLS server set-up failed");
        impl_->Setup(*impl_->https, true);
        impl_->httpsPort =
            options.HttpsPort > 0
                ? (impl_->https->bind_to_port("127.0.0.1", options.HttpsPort) ? options.HttpsPort
                                                                              : -1)
                : impl_->https->bind_to_any_port("127.0.0.1");
        if (impl_->httpsPort <= 0)
            throw std::runtime_error("test cloud: cannot bind the HTTPS server");
        impl_->httpsThread = std::thread([s = impl_->https.get()] { s->listen_after_bind(); });
    }
    // stop() of a server that has not entered its accept loop yet does nothing,
    // so wait for both loops before handing the cloud out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto running = [&] {
        // A server that was not requested counts as running, so the wait covers only those that
        // exist.
        return (!impl_->http || impl_->http->is_running()) &&
               (!impl_->https || impl_->https->is_running());
    };
    while (!running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!running()) throw std::runtime_error("test cloud: servers did not start");
}

// The servers stop before the directory goes. The error_code overload keeps a failed removal from
// throwing out of the destructor.
Cloud::~Cloud() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(impl_->caDir, ec);
}

// The flag and the notification come first because the server threads are joined below, and a
// reply still in its delay would hold that up. Calling this twice is harmless: joinable is false
// the second time.
void Cloud::Stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    if (impl_->http) impl_->http->stop();
    if (impl_->https) impl_->https->stop();
    if (impl_->httpThread.joinable()) impl_->httpThread.join();
    if (impl_->httpsThread.joinable()) impl_->httpsThread.join();
}

std::string Cloud::HttpURL() const { return "http://127.0.0.1:" + std::to_string(impl_->httpPort); }
std::string Cloud::HttpsURL() const {
    return "https://127.0.0.1:" + std::to_string(impl_->httpsPort);
}
int Cloud::HttpPort() const { return impl_->httpPort; }
int Cloud::HttpsPort() const { return impl_->httpsPort; }
const std::string& Cloud::CACertPEM() const { return impl_->certs.CACertPEM; }
const std::string& Cloud::CAFile() const { return impl_->caFile; }

// Creates missing parent directories and replaces an existing file. If the file cannot be opened
// the stream is in a failed state, which the final test turns into an exception.
void Cloud::InstallCA(const std::string& path) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::trunc);
    out << impl_->certs.CACertPEM;
    if (!out) throw std::runtime_error("test cloud: cannot write " + path);
}

// The state is filled in before it is added to the list, as requests may read it from that moment
// on. Until the returned handle is given a reply or handler, matching requests pass on to older
// scripts.
Script Cloud::On(std::string method, std::string pathPattern) {
    auto state = std::make_shared<Script::State>();
    state->method = std::move(method);
    state->pattern = Pattern::Make(pathPattern);
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->scripts.push_back(state);
    }
    return Script(state);
}

// Requests being dispatched keep their own snapshot. A Script handle the test still holds stays
// valid, but setting replies through it no longer affects new requests.
void Cloud::ClearScripts() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->scripts.clear();
}

std::vector<Request> Cloud::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->requests;
}

// Returns copies, so the result stays usable while further requests arrive. An empty or "*" method
// accepts all methods, and the path follows the same pattern rules as On.
std::vector<Request> Cloud::RequestsTo(std::string_view method, std::string_view path) const {
    Pattern p = Pattern::Make(path);
    std::vector<Request> out;
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto& r : impl_->requests) {
        if (RecordedMethodMatches(method, r.Method) && p.Match(r.Path, nullptr)) out.push_back(r);
    }
    return out;
}

std::size_t Cloud::Count(std::string_view method, std::string_view pathPattern) const {
    return RequestsTo(method, pathPattern).size();
}

bool Cloud::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout,
                            std::string_view method, std::string_view pathPattern) const {
    Pattern p = Pattern::Make(pathPattern);
    // Runs only as part of the wait predicate, where mu is held. It recounts the whole record on
    // each wake-up, so requests that arrived before the call count too, back to the last
    // ClearRequests.
    auto count = [&] {
        std::size_t c = 0;
        for (const auto& r : impl_->requests) {
            if (RecordedMethodMatches(method, r.Method) && p.Match(r.Path, nullptr)) ++c;
        }
        return c;
    };
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return count() >= n; });
}

// Clears only the record; the number of bad signatures is kept.
void Cloud::ClearRequests() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->requests.clear();
}

}  // namespace testcloud

namespace testcloud {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Accepts the two PEM forms of a public key: "RSA PUBLIC KEY", which holds the bare RSA numbers,
// and "PUBLIC KEY", which also names the algorithm. Text that is not PEM, another label or broken
// content gives a null pointer.
PkeyPtr ParsePublicKey(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return nullptr;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) return nullptr;
    // Copied because name is released before the label is compared.
    std::string kind = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The d2i functions move the pointer they are given, so they get a copy and der still points
    // to the start of the block when it is freed.
    const unsigned char* p = der;
    EVP_PKEY* key = nullptr;
    if (kind == "RSA PUBLIC KEY") {
        key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len);
    } else if (kind == "PUBLIC KEY") {
        key = d2i_PUBKEY(nullptr, &p, len);
    }
    OPENSSL_free(der);
    return PkeyPtr(key);
}

// Returns an empty string for anything that does not decode, which VerifySignature treats as an
// invalid signature. The length must be a multiple of 4, so unpadded text is refused.
std::string DecodeBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return {};
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as zero bytes: "TQ==" yields 3 although only 1 byte is real.
    // The two '=' are subtracted here, as stray zeros would change the length of the signature.
    std::size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace

// Checks an RSA signature with PKCS #1 v1.5 padding over the SHA-256 digest of data. An unreadable
// key, a malformed signature and a mismatch all return false. A key that is not RSA fails when the
// padding is set.
bool VerifySignature(const std::string& publicKeyPem, const std::string& data,
                     const std::string& signatureBase64) {
    PkeyPtr key = ParsePublicKey(publicKeyPem);
    std::string sig = DecodeBase64(signatureBase64);
    if (!key || sig.empty()) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Belongs to the digest context and is released with it, so it must not be freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
        return false;
    }
    return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

void Cloud::RequireSignature(const std::string& publicKeyPem) {
    // The key is parsed here only to test it, so that a wrong one fails while the test is being
    // set up and not as a 401 on each later request. Serve works from the stored text and parses
    // it again per request.
    if (!ParsePublicKey(publicKeyPem))
        throw std::runtime_error("test cloud: public key does not parse");
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->signatureKey = publicKeyPem;
}

std::size_t Cloud::BadSignatures() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->badSignatures;
}

}  // namespace testcloud
