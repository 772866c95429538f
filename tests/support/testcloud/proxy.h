// A small forward proxy on 127.0.0.1 for tests: CONNECT tunnels and plain
// requests in absolute form, optionally guarded by Basic proxy credentials.
//
//   testcloud::Proxy proxy;                          // random port
//   proxy.RequireCredentials("user", "secret");      // 407 without them
//   std::string url = proxy.URL();                   // "http://127.0.0.1:<port>"
//   ... requests through the proxy ...
//   auto seen = proxy.Requests();                        // what each request looked like
//   EXPECT_TRUE(seen[0].Connect);                    // a CONNECT tunnel
//   EXPECT_EQ(seen[0].ProxyAuthorization, "Basic dXNlcjpzZWNyZXQ=");
//   proxy.RejectWith(502);                           // answer every request with 502
//   proxy.Refuse();                                  // stop listening: connections refused
//
// Plain requests are forwarded with the Proxy-Authorization and
// Proxy-Connection fields removed (as proxies do) and "Connection: close".
// Only loopback targets (127.0.0.0/8, ::1, localhost) are served; any other
// target gets 403.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testcloud {

class Proxy {
  public:
    struct Seen {
        std::string Method;  // "CONNECT", "GET", ...
        std::string Target;  // "127.0.0.1:443" or "http://127.0.0.1:8080/x"
        bool Connect = false;
        std::string ProxyAuthorization;  // "" when absent
        std::vector<std::pair<std::string, std::string>> Headers;
        int Status = 0;  // what the proxy answered itself (200 for an opened tunnel, 407, ...);
                         // 0 for a forwarded request
    };

    Proxy();
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    std::string URL() const;  // "http://127.0.0.1:<port>"
    int Port() const;

    void RequireCredentials(std::string user, std::string password);
    // Answer every request with this status (0: forward again).
    void RejectWith(int status);
    // Close the listening socket; later connections are refused.
    void Refuse();

    std::vector<Seen> Requests() const;
    std::size_t Count() const;
    bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testcloud
