/*
 * Builds HTTP client services and sends requests through them, marking errors that look like an
 * unreachable network. The basic and TLS services share one path: Do makes the client on first
 * use, sends, and passes the error through CheckOffline; they differ in the virtual Make.
 * clientServiceImpl instead gets a new service from its factory for each request.
 */
#include "keelkit/webClient/webClient.h"

#include "keelkit/runtime/logger/logger.h"

namespace keelkit::webClient {

Error CheckOffline(const Error& err) {
    if (!err) return err;
    // Four of the pieces begin with a space, so they match within a longer message but not at its
    // very start.
    static const char* const kPieces[] = {"timeout", " connection refused",
                                          " connection was aborted", " no such host",
                                          " connection was forcibly closed"};
    std::string text = err.Text();
    for (const char* piece : kPieces) {
        // %w keeps the first error as the cause, so its text and chain remain available to
        // callers.
        if (text.find(piece) != std::string::npos) return Errorf("ErrClientOffline : %w", err);
    }
    return err;
}

std::shared_ptr<HTTPClientService> HTTPClientFactoryImpl::GetHTTPClient(
    const ClientConfig& config) const {
    return std::make_shared<httpClientServiceImpl>(config);
}

std::shared_ptr<ClientService> ClientFactoryImpl::GetClientService(
    std::shared_ptr<HTTPClientFactory> factory, const ClientConfig& config) const {
    return std::make_shared<clientServiceImpl>(std::move(factory), config);
}

std::shared_ptr<HTTPClientService> ClientFactoryImpl::GetClientServiceByType(
    ClientType type, const ClientConfig& config) const {
    if (type == TLSClientType) return std::make_shared<tlsClientService>(config);
    return std::make_shared<httpClientServiceImpl>(config);
}

std::shared_ptr<client::Client> httpClientServiceImpl::Make() const {
    return client::Basic(config);
}

std::shared_ptr<client::Client> tlsClientService::Make() const {
    if (!config.ValidateSSLCertificate) {
        // Create calls Make once per service, so this warning appears once for each client made
        // and not for each request.
        logger::Get().Warn("NoTransactionID",
                           "TLS certificate validation is turned off by configuration; server "
                           "certificates are not verified");
    }
    return client::TLS(config);
}

void httpClientServiceImpl::Create() {
    // The lock is held while Make runs, so concurrent first calls end up with one client. An
    // override of Make must not call Create or Client, which would lock the same non-recursive
    // mutex again.
    std::lock_guard<std::mutex> lock(mu_);
    if (!httpClient_) httpClient_ = Make();
}

std::shared_ptr<client::Client> httpClientServiceImpl::Client() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a shared copy, so the caller can use the client after the lock is released and
    // requests do not wait on each other here.
    return httpClient_;
}

Result<ResponsePtr> httpClientServiceImpl::Do(Request request) {
    // Must precede Client(), which returns null until a client has been made.
    Create();
    auto c = Client();
    auto res = c->Do(std::move(request));
    // Also runs after a successful send, where the null error comes back unchanged.
    res.err = CheckOffline(res.err);
    return res;
}

void httpClientServiceImpl::SetCheckRedirect(RedirectPolicy policy) {
    // Makes the client if needed, so a policy may be set before the first request; it is then in
    // place for the later ones of this service.
    Create();
    Client()->SetCheckRedirect(std::move(policy));
}

Result<ResponsePtr> clientServiceImpl::Do(Request request) {
    auto svc = httpClientFact->GetHTTPClient(config);
    return svc->Do(std::move(request));
}

}  // namespace keelkit::webClient
