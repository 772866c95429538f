// HTTP client services and their factories. Every HTTP client of the agent is
// made here from one `ClientConfig`.
//
//   keelkit::webClient::ClientFactoryImpl factory;
//   auto svc = factory.GetClientServiceByType(keelkit::webClient::TLSClientType, config);
//   auto res = svc->Do(std::move(request));   // Result<http::ResponsePtr>
//   if (res.err && res.err.Contains("ErrClientOffline")) ...   // network unreachable
//
// Type 20 gives the TLS client: certificate checks as ValidateSSLCertificate
// says (off is logged at WARN when the client is made), TLS sessions resumed.
// Every other type gives the basic client, which always verifies
// certificates. A service makes its client on first use and keeps it (and its
// connection pool) for its life. Any reply status is a reply; transport
// failures are errors, classified by CheckOffline.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "keelkit/communication/http/client/client.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/exception/error.h"
#include "keelkit/webClient/config.h"

namespace keelkit::webClient {

using http::RedirectPolicy;
using http::Request;
using http::ResponsePtr;

class ClientService {
  public:
    virtual ~ClientService() = default;
    virtual Result<ResponsePtr> Do(Request request) = 0;
};

class HTTPClientService {
  public:
    virtual ~HTTPClientService() = default;
    // Makes the client if there is none yet; a second call does nothing.
    virtual void Create() = 0;
    // Create, send, and return the reply whatever its status.
    virtual Result<ResponsePtr> Do(Request request) = 0;
    // Replaces the client's redirect policy; Create (or a first Do) comes
    // first. A request's own CheckRedirect wins over it.
    virtual void SetCheckRedirect(RedirectPolicy policy) = 0;
};

class HTTPClientFactory {
  public:
    virtual ~HTTPClientFactory() = default;
    virtual std::shared_ptr<HTTPClientService> GetHTTPClient(const ClientConfig& config) const = 0;
};

class ClientFactory {
  public:
    virtual ~ClientFactory() = default;
    virtual std::shared_ptr<ClientService> GetClientService(
        std::shared_ptr<HTTPClientFactory> factory, const ClientConfig& config) const = 0;
    virtual std::shared_ptr<HTTPClientService> GetClientServiceByType(
        ClientType type, const ClientConfig& config) const = 0;
};

struct HTTPClientFactoryImpl : HTTPClientFactory {
    // A basic client service with a copy of the settings.
    std::shared_ptr<HTTPClientService> GetHTTPClient(const ClientConfig& config) const override;
};

struct ClientFactoryImpl : ClientFactory {
    // A service that asks `factory` for a new client service for every request
    // (no connection reuse between its requests).
    std::shared_ptr<ClientService> GetClientService(std::shared_ptr<HTTPClientFactory> factory,
                                                    const ClientConfig& config) const override;
    // Type 20: the TLS client service; any other: the basic one.
    std::shared_ptr<HTTPClientService> GetClientServiceByType(
        ClientType type, const ClientConfig& config) const override;
};

// The basic client service.
class httpClientServiceImpl : public HTTPClientService {
  public:
    explicit httpClientServiceImpl(ClientConfig config) : config(std::move(config)) {}
    void Create() override;
    Result<ResponsePtr> Do(Request request) override;
    void SetCheckRedirect(RedirectPolicy policy) override;

    // The client made by Create (null before).
    std::shared_ptr<client::Client> Client() const;

  protected:
    virtual std::shared_ptr<client::Client> Make() const;

    ClientConfig config;

  private:
    mutable std::mutex mu_;
    std::shared_ptr<client::Client> httpClient_;
};

// The TLS client service.
class tlsClientService : public httpClientServiceImpl {
  public:
    explicit tlsClientService(ClientConfig config) : httpClientServiceImpl(std::move(config)) {}

  protected:
    std::shared_ptr<client::Client> Make() const override;
};

class clientServiceImpl : public ClientService {
  public:
    clientServiceImpl(std::shared_ptr<HTTPClientFactory> factory, ClientConfig config)
        : httpClientFact(std::move(factory)), config(std::move(config)) {}
    Result<ResponsePtr> Do(Request request) override;

  private:
    std::shared_ptr<HTTPClientFactory> httpClientFact;
    ClientConfig config;
};

// The offline classification of a failed send (`checkOffline`): when the text
// holds "timeout", " connection refused", " connection was aborted",
// " no such host" or " connection was forcibly closed" (case counts), a new
// error "ErrClientOffline : <the text>" wrapping the first; else the error as
// it is.
Error CheckOffline(const Error& err);

}  // namespace keelkit::webClient
