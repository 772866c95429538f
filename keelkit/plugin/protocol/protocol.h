// The message model that the agent, its local services and its plugins share:
// a `Request` goes to a handler, a `Response` comes back. The framing package
// (keelkit/plugin/protocol/http) puts them on byte streams as HTTP/1.1
// messages.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/stream.h"

namespace keelkit::protocol {

using HeaderKey = std::string;
using ResponseStatus = int;

// Header fields of a message: key to the list of its values. Keys are compared
// exactly (case counts); a message read from a stream has its keys in
// canonical form ("X-Request-Id", "Content-Md5").
class Headers : public std::map<HeaderKey, std::vector<std::string>> {
  public:
    using std::map<HeaderKey, std::vector<std::string>>::map;

    // The first value under exactly `key`; empty when absent or empty.
    std::string GetKeyValue(std::string_view key) const;
    // The whole list under `key`; empty when absent.
    std::vector<std::string> GetKeyValues(std::string_view key) const;
    // Replaces whatever `key` held with one value.
    void SetKeyValue(const HeaderKey& key, std::string value);
    // Replaces whatever `key` held with the list.
    void SetKeyValues(const HeaderKey& key, std::vector<std::string> values);
};

// Query parameters (the framing never fills them; the query stays in `Path`).
using Parameters = std::map<std::string, std::vector<std::string>>;

struct Request;
struct Response;

// Handler of one route: a reply and an error.
using HandleRoute = std::function<Result<Response>(const Request&)>;

// One route of a server: a path template ("/version", "/items/{id}",
// "/items/{id:[0-9]+}") and its handler.
struct Route {
    std::string Path;
    HandleRoute Handle;
};

struct Request {
    // The request target as written on the request line ("/path?query").
    std::string Path;
    protocol::Headers Headers;
    // The body; absent for none. A request read from a stream carries the
    // stream itself here (the handler reads it; it is not copied).
    std::shared_ptr<Reader> Body;
    Parameters Params;
    // The matched route; absent when no route matched.
    std::optional<protocol::Route> Route;
    // Values of the matched template's variables; absent when no route matched.
    std::optional<std::map<std::string, std::string>> PathParams;
    // The call chain's transaction id; the framing neither writes nor fills it.
    std::string TransactionID;
};

struct Response {
    protocol::Headers Headers;
    // The body; absent for none.
    std::shared_ptr<Reader> Body;
    ResponseStatus Status = 200;
    // Travels as the header "X-Request-Id".
    std::string TransactionID;

    // Sets the status; with an error also the header
    // "Halvern-Plugin-Error-Code" (the error's text), "Content-Type"
    // "text/plain" and a body made of the error's detailed form, followed, when
    // there was a body, by "\nContent (Base64 Encoded):\n" and the old body in
    // standard Base64. Without an error the error-code header holds its own
    // name.
    void SetError(ResponseStatus status, const Error& err);
};

// A request with empty `Headers` and `Params` and nothing else set.
Request NewRequest();
// A reply with status 200 and empty `Headers`.
Response NewResponse();

// Sends requests and reads replies on one stream pair.
class Client {
  public:
    virtual ~Client() = default;
    virtual Result<Response> ReceiveResponse() = 0;
    virtual Error SendRequest(const Request& request) = 0;
};

// Writes and reads stored replies (the bytes of their HTTP/1.1 form).
class ResponseSerializer {
  public:
    virtual ~ResponseSerializer() = default;
    virtual Result<Response> Deserialize(std::shared_ptr<Reader> reader) = 0;
    virtual Error Serialize(const Response& response, Writer& writer) = 0;
};

class ClientFactory {
  public:
    virtual ~ClientFactory() = default;
    virtual std::unique_ptr<Client> GetClient(std::shared_ptr<Writer> requestWriter,
                                              std::shared_ptr<Reader> responseReader) const = 0;
    virtual std::unique_ptr<ResponseSerializer> GetResponseSerializer() const = 0;
};

// Reads requests and writes replies on one stream pair at a time.
class Server {
  public:
    virtual ~Server() = default;
    virtual Result<Request> ReceiveRequest() = 0;
    virtual Error RegisterRoutes(const std::vector<Route>& routes) = 0;
    virtual Error SendResponse(const Response& response) = 0;
    virtual void SetReqRespStream(std::shared_ptr<Reader> requestReader,
                                  std::shared_ptr<Writer> responseWriter) = 0;
};

// Standard Base64 (RFC 4648, with padding, no line breaks).
std::string Base64Encode(std::string_view data);

}  // namespace keelkit::protocol
