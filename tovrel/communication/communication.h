// The cloud request executor: every request tovrel sends (installation
// token, error reports, reachability probes) goes through
// CreateAndExecuteRequest, which tries up to three clients in a fixed order:
//
//   1. through the configured proxy (only when proxyConfig has an IP); an
//      answer with 305, 401, 403, 407 or 504, or no answer, is dropped;
//   2. directly (any answer is handed back, 4xx and 5xx included);
//   3. through the proxy the process environment names, only when the
//      direct attempt got no answer at all; its outcome is final.
//
// Proxy credentials are handed to the client as the proxy's credentials, so
// they go to the proxy only (in the CONNECT of a tunnel, or to the proxy of
// a plain request, which drops them), never to the origin server. They are
// used when both the user name and the password are set.
//
// Every request carries "Halvern-Agent-OS: darwin". Log lines name the URL;
// texts given to MaskInLogs (an installation token in the path) are shown as
// "******" in every log line and error text of the executor.
//
// One call at a time per executor (tovrel is single-threaded).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/communication/http/http.h"
#include "keelkit/exception/error.h"
#include "keelkit/webClient/webClient.h"
#include "tovrel/model/model.h"

namespace tovrel::communication {

using Headers = std::map<std::string, std::vector<std::string>>;

// Fixed settings of all three clients.
inline constexpr std::int64_t MaxIdleConns = 20;
inline constexpr std::int64_t MaxIdleConnsPerHost = 20;
inline constexpr std::int64_t IdleConnTimeoutMinute = 3;
inline constexpr std::int64_t TimeoutMinute = 30;
inline constexpr std::int64_t DialTimeoutSecond = 100;
inline constexpr std::int64_t DialKeepAliveSecond = 30;
inline constexpr std::int64_t TLSHandshakeTimeoutSecond = 30;
inline constexpr std::int64_t ExpectContinueTimeoutSecond = 1;
// Most bytes of an answer body kept in memory.
inline constexpr std::size_t kMaxAnswerBytes = 4u << 20;

// Answers through the configured proxy that are not accepted.
bool IsProxyErrorStatus(int status);

class communication {
  public:
    // `proxyConfig` holds the user name and password in plain text (an empty
    // record when there are no proxy settings).
    communication(model::ProxySetting proxyConfig,
                  std::shared_ptr<const keelkit::webClient::ClientFactory> clientFactory);

    // A text that must not reach a log line or an error text.
    void MaskInLogs(std::string secret);

    // Sends one request (see the header comment). `headers` may be null. The
    // answer's body is in memory (at most kMaxAnswerBytes).
    keelkit::Result<keelkit::http::ResponsePtr> CreateAndExecuteRequest(
        std::string_view method, std::string_view url, std::string_view transactionID,
        const Headers* headers, std::string_view body);

    // The text with every masked secret replaced by "******".
    std::string Masked(std::string text) const;
    // The error itself, or a plain error of its masked text when it holds a
    // masked secret.
    keelkit::Error MaskedError(const keelkit::Error& err) const;

  private:
    keelkit::Result<keelkit::http::Request> createRequest(std::string_view method,
                                                          std::string_view url,
                                                          std::string_view body,
                                                          const Headers* headers) const;

    model::ProxySetting proxyConfig;
    std::shared_ptr<const keelkit::webClient::ClientFactory> clientFactory;
    std::vector<std::string> masked_;
};

// The client settings shared by the three clients.
keelkit::webClient::ClientConfig BaseClientConfig();

// The current local time as RFC 3339 with seconds and the zone offset, the
// transaction id of the requests.
std::string TransactionID();

}  // namespace tovrel::communication
