/*
 * Sends one request by up to three routes and returns the first answer it accepts.
 * CreateAndExecuteRequest has createRequest build the request, gets a client for each route from
 * the factory, and moves to the next route only when the current one fails. BaseClientConfig
 * supplies settings that each route then adjusts. The secrets held in masked_ are state shared by
 * the methods: they are replaced in the URL shown in log lines and in the errors handed back, so
 * they must be registered before the request is sent.
 */
#include "tovrel/communication/communication.h"

#include <ctime>

#include "keelkit/utils/time.h"
#include "tovrel/util/log.h"

namespace tovrel::communication {

namespace {

using keelkit::Error;
using keelkit::Result;
using keelkit::http::Request;
using keelkit::http::ResponsePtr;

// The search resumes behind the inserted text, so a replacement that itself contains `what` is not
// scanned again. Replacing "*" by "******" therefore ends after one pass.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
    // An empty `what` is found at every position, and the loop would keep inserting without end.
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

// Applied to answers of the proxied attempt only. A 403 that arrives through the proxy leads to a
// direct attempt, while a 403 on the direct attempt is returned to the caller.
bool IsProxyErrorStatus(int status) {
    return status == 305 || status == 401 || status == 403 || status == 407 || status == 504;
}

// Returns a new record on each call, so proxy settings added for one client do not show up in
// another.
keelkit::webClient::ClientConfig BaseClientConfig() {
    keelkit::webClient::ClientConfig c;
    c.MaxIdleConns = MaxIdleConns;
    c.MaxIdleConnsPerHost = MaxIdleConnsPerHost;
    c.IdleConnTimeoutMinute = IdleConnTimeoutMinute;
    c.TimeoutMinute = TimeoutMinute;
    c.DialTimeoutSecond = DialTimeoutSecond;
    c.DialKeepAliveSecond = DialKeepAliveSecond;
    c.TLSHandshakeTimeoutSecond = TLSHandshakeTimeoutSecond;
    c.ExpectContinueTimeoutSecond = ExpectContinueTimeoutSecond;
    c.ValidateSSLCertificate = true;
    return c;
}

std::string TransactionID() {
    std::time_t now = std::time(nullptr);
    // Zeroed first, so the offset is 0 if the conversion to local time fails.
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // tm_gmtoff is the offset in seconds east of UTC at that moment, daylight saving included: two
    // hours ahead gives 7200.
    return keelkit::utils::Time::Unix(now).In(static_cast<int>(tm.tm_gmtoff)).FormatRFC3339();
}

communication::communication(model::ProxySetting proxyConfig,
                             std::shared_ptr<const keelkit::webClient::ClientFactory> clientFactory)
    : proxyConfig(std::move(proxyConfig)), clientFactory(std::move(clientFactory)) {}

void communication::MaskInLogs(std::string secret) {
    if (!secret.empty()) masked_.push_back(std::move(secret));
}

std::string communication::Masked(std::string text) const {
    for (const auto& secret : masked_) ReplaceAll(text, secret, util::kMask);
    return text;
}

Error communication::MaskedError(const Error& err) const {
    if (!err || masked_.empty()) return err;
    std::string text = err.Text();
    std::string masked = Masked(text);
    // The original error is kept when masking changed nothing; only a changed text costs the
    // caller the original object.
    if (masked == text) return err;
    return keelkit::exception::New(std::move(masked));
}

Result<Request> communication::createRequest(std::string_view method, std::string_view url,
                                             std::string_view body, const Headers* headers) const {
    Request req;
    // This branch skips NewRequest and its checks.
    if (!url.empty() && url.front() == '/') {
        // An absolute path parses as a request target; it has no host, so
        // sending it fails later with the client's own error.
        req.Method = std::string(method);
        req.URL = std::string(url);
        req.Body = std::string(body);
    } else {
        auto made = keelkit::http::NewRequest(method, url, std::string(body));
        if (made.err) return {{}, made.err};
        req = std::move(made.value);
    }
    if (headers != nullptr) {
        for (const auto& [name, values] : *headers) {
            // A name without values sends no field; of several values only the first is sent.
            if (values.empty()) continue;
            // The canonical spelling also makes the deletion below find a field the caller wrote
            // as "proxy-authorization".
            req.Header.Set(keelkit::http::CanonicalHeaderKey(name), values.front());
        }
    }
    // The executor adds proxy credentials only through the client's proxy
    // settings; a caller's field must not carry them to the origin server.
    req.Header.Del("Proxy-Authorization");
    // Set after the caller's headers, so it replaces a value the caller gave under this name.
    req.Header.Set("Halvern-Agent-OS", "darwin");
    req.MaxBodyBytes = kMaxAnswerBytes;
    return {std::move(req), nullptr};
}

Result<ResponsePtr> communication::CreateAndExecuteRequest(std::string_view method,
                                                           std::string_view url,
                                                           std::string_view transactionID,
                                                           const Headers* headers,
                                                           std::string_view body) {
    const std::string shownURL = Masked(std::string(url));
    auto req = createRequest(method, url, body, headers);
    if (req.err) return {nullptr, MaskedError(keelkit::Errorf("CreateRequest Failed %v", req.err))};

    auto directConfig = BaseClientConfig();
    auto client =
        clientFactory->GetClientServiceByType(keelkit::webClient::TLSClientType, directConfig);
    util::Logf("%s Without Proxy => Initialize HTTP client. Config: %+v", transactionID,
               directConfig);

    // createProxyClientService
    std::shared_ptr<keelkit::webClient::HTTPClientService> proxyclient;
    // Without an IP proxyclient stays null, and the first attempt is skipped.
    if (!proxyConfig.IP.empty()) {
        auto proxied = BaseClientConfig();
        proxied.ProxySetting.IP = proxyConfig.IP;
        proxied.ProxySetting.Port = static_cast<int>(proxyConfig.Port);
        proxied.ProxySetting.Protocol = proxyConfig.Protocol;
        // A user with an empty password is still a user: the proxy gets "user:".
        // The client hands the credentials to the proxy only.
        proxied.ProxySetting.UserName = proxyConfig.UserName;
        proxied.ProxySetting.Password = proxyConfig.Password;
        proxyclient =
            clientFactory->GetClientServiceByType(keelkit::webClient::TLSClientType, proxied);
        // Logs the IP alone, because the `proxied` record holds the proxy password.
        util::Logf("%s With Proxy => Initialize HTTP client. Config: %+v", transactionID,
                   proxyConfig.IP);
    }

    auto ieConfig = BaseClientConfig();
    ieConfig.UseIEProxy = true;
    auto ieProxyclient =
        clientFactory->GetClientServiceByType(keelkit::webClient::TLSClientType, ieConfig);
    util::Logf("%s With IE Proxy => Initialize HTTP client. Config: %+v", transactionID, ieConfig);

    if (proxyclient) {
        util::Logf("%s Request With-Proxy: %s", transactionID, shownURL);
        auto res = proxyclient->Do(req.value);
        // Other statuses, such as 404 or 500, are accepted as the final answer.
        if (!res.err && res.value && !IsProxyErrorStatus(res.value->StatusCode)) return res;
        // Answers are read whole by the client: nothing is left to drain.
        req = createRequest(method, url, body, headers);
        if (req.err) {
            return {nullptr, MaskedError(keelkit::Errorf("CreateRequest-2 Failed %v", req.err))};
        }
    }

    util::Logf("%s Request Without-Proxy: %s", transactionID, shownURL);
    auto direct = client->Do(req.value);
    // The direct error is dropped here. If the last attempt fails too, the caller sees only that
    // later error.
    if (!direct.err) return direct;

    util::Logf("%s Request with IE-Proxy: %s", transactionID, shownURL);
    // Each attempt starts from a newly built request, so nothing is carried over from the one
    // before.
    req = createRequest(method, url, body, headers);
    if (req.err)
        return {nullptr, MaskedError(keelkit::Errorf("CreateRequest-3 Failed %v", req.err))};
    auto viaEnvironment = ieProxyclient->Do(std::move(req.value));
    viaEnvironment.err = MaskedError(viaEnvironment.err);
    return viaEnvironment;
}

}  // namespace tovrel::communication
