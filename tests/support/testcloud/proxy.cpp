/*
 * Runs a small HTTP proxy on a loopback port inside the test process, recording what each parsed
 * request looked like. One thread accepts connections and starts a worker per client; the worker
 * reads a request head, applies the scripted rejection, then the credential check, then the
 * loopback check, and only then connects to the target. CONNECT turns into a byte relay, while
 * other methods are rewritten and forwarded. Settings, the record and the set of open sockets
 * share one mutex. Shutdown relies on that set: the destructor shuts the sockets down to wake
 * blocked workers before joining them.
 */
#include "tests/support/testcloud/proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace testcloud {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

bool EqualNoCase(std::string_view a, std::string_view b) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 can have. Comparing sizes first keeps std::equal from reading past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// send may accept only part of the data, so this loops until all n bytes are handed over.
// MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would kill the
// test process.
bool SendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// Each 3 input bytes form a 24-bit number that is cut into four 6-bit table indexes. A tail of 1
// or 2 bytes is padded with '=': "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string Base64(std::string_view in) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would
    // wrap for inputs shorter than 2 bytes.
    while (i + 2 < in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
        i += 3;
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Decides from the text alone, without a name lookup: a literal address or the exact lower-case
// word "localhost". Any other name is refused even if it would resolve to a loopback address.
bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

// "host:port" / "[v6]:port"
bool SplitHostPort(const std::string& hp, std::string& host, int& port, int defaultPort) {
    port = defaultPort;
    if (!hp.empty() && hp.front() == '[') {
        auto close = hp.find(']');
        if (close == std::string::npos) return false;
        // For "[::1]:8443" the bracket closes at index 4, so the host is the 3 characters "::1"
        // and the port is read from index 6.
        host = hp.substr(1, close - 1);
        if (close + 1 < hp.size()) {
            if (hp[close + 1] != ':') return false;
            port = std::atoi(hp.c_str() + close + 2);
        }
        return true;
    }
    // Without a colon the whole text is the host and the default port stands. With one, the port
    // must parse to more than 0, so "localhost:" and "localhost:x" are rejected, as atoi gives 0
    // for both.
    auto colon = hp.rfind(':');
    if (colon == std::string::npos) {
        host = hp;
        return !host.empty();
    }
    host = hp.substr(0, colon);
    port = std::atoi(hp.c_str() + colon + 1);
    return !host.empty() && port > 0;
}

int ConnectTo(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        ::close(fd);
        // Reset so that a failure on the last address returns -1 and not the number of a socket
        // that is already closed.
        fd = -1;
    }
    ::freeaddrinfo(res);
    return fd;
}

// Copies both ways until one side closes.
void Relay(int a, int b) {
    std::vector<char> buf(256 * 1024);
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (true) {
        // A tunnel with no traffic in either direction for 30 seconds ends here, since poll then
        // returns 0.
        int r = ::poll(fds, 2, 30000);
        if (r <= 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error are handled through recv as well: data still buffered is passed on
            // first, and once there is none recv returns 0 or less and the relay ends. The index 1
            // - i picks the opposite socket.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                if (!SendAll(fds[1 - i].fd, buf.data(), static_cast<std::size_t>(n))) return;
            }
        }
    }
}

}  // namespace

// State shared by the accept thread, the workers and the test's own thread. The mutex mu guards
// listenFd, requiredAuth, rejectStatus, seen, openFds and workers; port is set before the accept
// thread starts and then only read.
struct Proxy::Impl {
    int listenFd = -1;
    int port = 0;
    std::thread acceptThread;
    // Atomic because the loops read it without the lock. It is still set under mu, so that Track
    // sees either the flag or gets its socket into openFds before the destructor sweeps the set.
    std::atomic<bool> stopping{false};

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string requiredAuth;  // full header value, "" when none
    int rejectStatus = 0;
    std::vector<Proxy::Seen> seen;
    // Client and upstream sockets in use by workers. The destructor shuts these down, which makes
    // a blocked recv or poll return.
    std::set<int> openFds;
    std::list<std::thread> workers;

    // False once the proxy is shutting down: the caller closes `fd` itself
    // (a socket made after the shut-down sweep would otherwise keep its
    // worker, and the destructor, waiting).
    bool Track(int fd) {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return false;
        openFds.insert(fd);
        return true;
    }
    void Untrack(int fd) {
        std::lock_guard<std::mutex> lock(mu);
        openFds.erase(fd);
    }
    // Untracks before closing. After close the kernel may hand the same number to a new socket,
    // and a stale entry would let the destructor shut down the wrong one.
    void Close(int fd) {
        Untrack(fd);
        ::close(fd);
    }

    void Record(Proxy::Seen s) {
        {
            std::lock_guard<std::mutex> lock(mu);
            seen.push_back(std::move(s));
        }
        // Notified after the lock is released, so a thread woken in WaitForCount does not at once
        // block on the mutex.
        cv.notify_all();
    }

    // Takes the descriptor as an argument because Refuse overwrites listenFd with -1 while this
    // loop may be running. When Refuse shuts the socket down, the blocked accept4 fails with
    // something other than EINTR and the loop ends.
    void AcceptLoop(int lfd) {
        while (!stopping) {
            int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stopping) {
                ::close(fd);
                return;
            }
            if (!Track(fd)) {
                ::close(fd);
                return;
            }
            // Track has released mu by now; it is a non-recursive mutex, so holding it across that
            // call would deadlock. Finished threads stay in the list until the destructor joins
            // them.
            std::lock_guard<std::mutex> lock(mu);
            workers.emplace_back([this, fd] { HandleConnection(fd); });
        }
    }

    // Builds a complete reply whose body repeats the status: 403 gives "403 Forbidden\n", so
    // Content-Length is 14. Text passed in extra must be whole header lines, each ending in CRLF,
    // because it goes straight in front of Content-Length.
    static void ReplyStatus(int fd, int status, const std::string& extra = {}) {
        const char* reason = status == 200   ? "OK"
                             : status == 403 ? "Forbidden"
                             : status == 407 ? "Proxy Authentication Required"
                             : status == 502 ? "Bad Gateway"
                                             : "Error";
        std::string body = std::to_string(status) + " " + reason + "\n";
        std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
                          "Content-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
        SendAll(fd, msg);
    }

    // Worker body, and owner of the client socket: each way out closes it through Close. Requests
    // that get past the request line are recorded before their reply is sent, so a test holding a
    // reply already finds its entry in Requests().
    void HandleConnection(int client) {
        // Requests on one client connection, one after another.
        std::string pending;
        while (!stopping) {
            std::string head;
            std::string rest;
            {
                std::string buf = std::move(pending);
                pending.clear();
                char tmp[16384];
                while (buf.find("\r\n\r\n") == std::string::npos) {
                    // Bounds the memory a client can use without ever finishing its head. The size
                    // is tested before each read, so the buffer can pass the limit by at most one
                    // read of 16384 bytes.
                    if (buf.size() > kMaxHead) {
                        Close(client);
                        return;
                    }
                    ssize_t n = ::recv(client, tmp, sizeof tmp, 0);
                    if (n <= 0) {
                        Close(client);
                        return;
                    }
                    buf.append(tmp, static_cast<std::size_t>(n));
                }
                auto end = buf.find("\r\n\r\n");
                // The head keeps its closing blank line, where the line splitter below stops.
                // Whatever was read beyond it is the start of a body or of tunnel data and must
                // not be dropped.
                head = buf.substr(0, end + 4);
                rest = buf.substr(end + 4);
            }
            Proxy::Seen s;
            std::vector<std::string> lines;
            std::size_t pos = 0;
            while (pos < head.size()) {
                auto eol = head.find("\r\n", pos);
                if (eol == std::string::npos || eol == pos) break;
                lines.push_back(head.substr(pos, eol - pos));
                pos = eol + 2;
            }
            if (lines.empty()) {
                Close(client);
                return;
            }
            {
                auto sp1 = lines[0].find(' ');
                auto sp2 = lines[0].find(' ', sp1 + 1);
                if (sp1 == std::string::npos || sp2 == std::string::npos) {
                    ReplyStatus(client, 400);
                    Close(client);
                    return;
                }
                s.Method = lines[0].substr(0, sp1);
                s.Target = lines[0].substr(sp1 + 1, sp2 - sp1 - 1);
            }
            s.Connect = s.Method == "CONNECT";
            std::size_t contentLength = 0;
            for (std::size_t i = 1; i < lines.size(); ++i) {
                auto colon = lines[i].find(':');
                if (colon == std::string::npos) continue;
                std::string k = lines[i].substr(0, colon);
                std::string v = lines[i].substr(colon + 1);
                while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
                // When a field is repeated the last value is the one used here, while Headers
                // keeps each occurrence in order.
                if (EqualNoCase(k, "Proxy-Authorization")) s.ProxyAuthorization = v;
                if (EqualNoCase(k, "Content-Length"))
                    contentLength = std::strtoull(v.c_str(), nullptr, 10);
                s.Headers.emplace_back(k, v);
            }

            std::string required;
            int reject = 0;
            {
                // Both settings are copied in one locked step, so a test changing them meanwhile
                // cannot block on this worker's network calls.
                std::lock_guard<std::mutex> lock(mu);
                required = requiredAuth;
                reject = rejectStatus;
            }
            if (reject != 0) {
                s.Status = reject;
                Record(s);
                ReplyStatus(client, reject);
                Close(client);
                return;
            }
            // Compares the entire header value, scheme included, so "basic ..." in lower case does
            // not match the stored "Basic ..." value.
            if (!required.empty() && s.ProxyAuthorization != required) {
                s.Status = 407;
                Record(s);
                ReplyStatus(client, 407, "Proxy-Authenticate: Basic realm=\"testproxy\"\r\n");
                Close(client);
                return;
            }

            std::string host;
            int port = 0;
            std::string originForm;
            if (s.Connect) {
                if (!SplitHostPort(s.Target, host, port, 443)) {
                    s.Status = 400;
                    Record(s);
                    ReplyStatus(client, 400);
                    Close(client);
                    return;
                }
            } else {
                // absolute form: scheme://host[:port]/path
                auto schemeEnd = s.Target.find("://");
                if (schemeEnd == std::string::npos) {
                    s.Status = 400;
                    Record(s);
                    ReplyStatus(client, 400);
                    Close(client);
                    return;
                }
                auto pathStart = s.Target.find('/', schemeEnd + 3);
                std::string authority = s.Target.substr(
                    schemeEnd + 3,
                    pathStart == std::string::npos ? std::string::npos : pathStart - schemeEnd - 3);
                originForm = pathStart == std::string::npos ? "/" : s.Target.substr(pathStart);
                auto at = authority.rfind('@');
                if (at != std::string::npos) authority = authority.substr(at + 1);
                if (!SplitHostPort(authority, host, port, 80)) {
                    s.Status = 400;
                    Record(s);
                    ReplyStatus(client, 400);
                    Close(client);
                    return;
                }
            }
            if (!IsLoopbackHost(host)) {
                s.Status = 403;
                Record(s);
                ReplyStatus(client, 403);
                Close(client);
                return;
            }
            int upstream = ConnectTo(host, port);
            if (upstream < 0) {
                s.Status = 502;
                Record(s);
                ReplyStatus(client, 502);
                Close(client);
                return;
            }
            // Shutdown began while connecting. The sweep over openFds may already be past, so this
            // socket is closed here instead of being relayed.
            if (!Track(upstream)) {
                ::close(upstream);
                Close(client);
                return;
            }
            if (s.Connect) {
                s.Status = 200;
                Record(s);
                SendAll(client, std::string("HTTP/1.1 200 Connection established\r\n\r\n"));
                // A client may send tunnel bytes right behind its CONNECT head. They are already
                // out of the socket, so Relay would never see them; they have to go upstream first
                // to keep the order.
                if (!rest.empty()) SendAll(upstream, rest);
                Relay(client, upstream);
                Close(upstream);
                Close(client);
                return;
            }
            Record(s);
            std::string out =
                lines[0].substr(0, lines[0].find(' ')) + " " + originForm + " HTTP/1.1\r\n";
            for (const auto& [k, v] : s.Headers) {
                // The client's Connection field is replaced by "close" below. The reply loop
                // depends on it: it does not parse the reply and knows its end only by the origin
                // closing.
                if (EqualNoCase(k, "Proxy-Authorization") || EqualNoCase(k, "Proxy-Connection") ||
                    EqualNoCase(k, "Connection")) {
                    continue;
                }
                out += k + ": " + v + "\r\n";
            }
            out += "Connection: close\r\n\r\n";
            // The body: what came with the head, then the rest of Content-Length.
            std::string body = rest.substr(0, std::min(rest.size(), contentLength));
            pending = rest.substr(body.size());
            SendAll(upstream, out);
            SendAll(upstream, body);
            std::size_t left = contentLength - body.size();
            char tmp[16384];
            while (left > 0) {
                ssize_t n = ::recv(client, tmp, std::min(left, sizeof tmp), 0);
                if (n <= 0) break;
                SendAll(upstream, tmp, static_cast<std::size_t>(n));
                left -= static_cast<std::size_t>(n);
            }
            // The reply: copy until the origin closes, then close the client too.
            std::vector<char> buf(256 * 1024);
            while (true) {
                ssize_t n = ::recv(upstream, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                if (!SendAll(client, buf.data(), static_cast<std::size_t>(n))) break;
            }
            Close(upstream);
            Close(client);
            return;
        }
        Close(client);
    }
};

// The address has port 0, so the kernel picks a free one, which getsockname then reports. The
// socket is listening before the thread starts, so connections made right after construction wait
// in the backlog.
Proxy::Proxy() : impl_(std::make_unique<Impl>()) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("test proxy: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
        ::close(fd);
        throw std::runtime_error("test proxy: bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->listenFd = fd;
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptThread = std::thread([this, fd] { impl_->AcceptLoop(fd); });
}

// The order matters: set the flag, wake and join the accept thread so that no more workers appear,
// shut down the tracked sockets to wake the workers, then join those.
Proxy::~Proxy() {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->stopping = true;
    }
    Refuse();
    if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined outside the lock, because a finishing worker needs mu to untrack its sockets and
    // would deadlock with a holder waiting for it.
    std::list<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        workers.swap(impl_->workers);
    }
    for (auto& t : workers) {
        if (t.joinable()) t.join();
    }
}

std::string Proxy::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int Proxy::Port() const { return impl_->port; }

void Proxy::RequireCredentials(std::string user, std::string password) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->requiredAuth = "Basic " + Base64(user + ":" + password);
}

void Proxy::RejectWith(int status) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->rejectStatus = status;
}

// Takes the descriptor out under the lock, so a second call, including the destructor's, finds -1
// and does nothing. shutdown comes before close because closing alone does not wake a thread
// blocked in accept4. Connections already accepted carry on.
void Proxy::Refuse() {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        fd = impl_->listenFd;
        impl_->listenFd = -1;
    }
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

std::vector<Proxy::Seen> Proxy::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->seen;
}

std::size_t Proxy::Count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->seen.size();
}

// Counts everything recorded since construction, so it returns true at once if n was reached
// earlier. False means the timeout passed first.
bool Proxy::WaitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

}  // namespace testcloud
