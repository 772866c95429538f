// The cloud transport: the one place where the agent turns a message into an
// HTTP request to the cloud agent service and sends it.
//
//   auto com = communicate::GetCommunication();          // cheap; make one per use
//   msg.Headers.SetKeyValue("Halvern-Communication-URI", url);
//   msg.Headers.SetKeyValue("Halvern-Communication-Method", "POST");
//   auto res = com->Send(msg);                           // signed, gzip on request
//
// Every request goes out with the message's headers in canonical form (first
// value only; "Halvern-Plugin-Task-Body" never), then "Halvern-Agent-OS"
// "darwin", "Halvern-Agent-Version" and "Halvern-Hostwarden-Version" appended.
// `Send` compresses the body when "Accept-Encoding" says GZIP and signs the
// bytes on the wire (after compression) into "Halvern-Agent-Payload-Sign":
// RSA PKCS#1 v1.5 over SHA-256 with the agent's private key, standard Base64.
//
// Three attempts, each with its own client and connection pool:
//   1. the configured proxy (only when ProxySetting.IP is set): final unless a
//      transport error or a status in proxyErrorStatus (305 401 403 407 504);
//   2. a client without proxy settings: final unless a transport error;
//   3. the proxy that the process environment names: final whatever it gives;
//      skipped when the environment names none for the address (it would
//      repeat attempt 2, and post the message a second time).
// A reply is read whole up to kMaxReplyBytes (after gzip decoding); a larger
// one is final: it comes back without its body and with an error holding
// "ErrResponseBody", and no other attempt follows.
// The proxy's credentials are presented to the proxy by the client itself
// (never as a header that could travel inside a tunnel to the cloud).
//
// Client sets (the main set and the error-report set) are built on first use
// from the configuration of the transport that uses them first and shared by
// every transport until ResetConfiguration; requests under way keep the set
// they started with. Failed sends are reported to the cloud's agent-error
// path while ValidateSSLCertificate is on: the first failure, then one in
// every HTTPErrorThreshold - 1; unreachable-network failures are not counted.
//
// Error texts callers may see: "CreateRequest Failed %v" (a URL that does not
// parse; for an error report "CreateRequest-1 Failed %v"), the client's own
// errors (with "ErrClientOffline" for an unreachable network). A request is
// built once; each attempt sends a copy of it.
//
// Thread-safety: every operation may be called from any task at any time.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/message.h"
#include "hostwarden/model/transport.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/webClient/webClient.h"

namespace hostwarden::communicate {

// Statuses after which a configured-proxy attempt goes on to the next client.
extern const std::set<int> proxyErrorStatus;

// Most bytes of a cloud reply's body, counted after gzip decoding.
inline constexpr std::size_t kMaxReplyBytes = keelkit::http::MaxReplyBytes;
// Part of the client's error text for a body over that bound.
inline constexpr const char* kReplyTooLarge = "reply body larger than";

// Header names the transport reads or writes.
inline constexpr const char* kHeaderURI = model::header::kCommunicationURI;
inline constexpr const char* kHeaderMethod = model::header::kCommunicationMethod;
inline constexpr const char* kHeaderSign = model::header::kAgentPayloadSign;
inline constexpr const char* kHeaderTaskBody = model::header::kPluginTaskBody;

class communication : public model::Communication {
  public:
    communication(conf::Parts config,
                  std::shared_ptr<const keelkit::webClient::ClientFactory> factory,
                  keelkit::logger::Log& log);

    keelkit::Result<model::HTTPResponse> CreateAndExecuteRequest(
        const std::string& method, const std::string& url, const std::string& transactionID,
        const std::string& body, const keelkit::protocol::Headers& headers) override;
    void ResetConfiguration() override;
    keelkit::Result<model::HTTPResponse> Send(model::IPCResponse& message) override;
    keelkit::Error SendError(const std::string& transactionID,
                             const keelkit::http::Request* request,
                             const keelkit::Error& err) override;

  private:
    struct ClientSet;
    std::shared_ptr<const ClientSet> mainSet(const std::string& transactionID);
    std::shared_ptr<const ClientSet> errorSet(const std::string& transactionID);
    std::shared_ptr<const ClientSet> buildSet(bool errorReports, const std::string& transactionID);
    keelkit::Result<model::HTTPResponse> attempt(const ClientSet& set,
                                                 keelkit::http::Request request);
    keelkit::Result<model::HTTPResponse> execute(const std::string& method, const std::string& url,
                                                 const std::string& transactionID, std::string body,
                                                 const keelkit::protocol::Headers& headers);
    void reportFailure(const model::IPCResponse& message, const std::string& method,
                       const std::string& url, const keelkit::Error& err);
    keelkit::Error sendErrorReport(const std::string& transactionID,
                                   const keelkit::http::Request& request,
                                   const keelkit::Error& err);

    conf::Parts config;
    std::shared_ptr<const keelkit::webClient::ClientFactory> clientFactory;
    keelkit::logger::Log& log;
};

// A transport over the configuration in force, the process logger and the
// stateless client factory.
std::shared_ptr<model::Communication> GetCommunication();

// Builds one request: method (empty: GET), URL (must parse as an absolute
// http(s) URL), the message's headers as described above, then the three
// agent headers. Pure; used for every attempt and for error reports.
keelkit::Result<keelkit::http::Request> BuildRequest(const std::string& method,
                                                     const std::string& url,
                                                     const keelkit::protocol::Headers& headers,
                                                     std::string body);

// One gzip member (RFC 1952, default level) holding `data`. Empty input gives
// "GzipCompress: gzip compress data gets invalid input data".
keelkit::Result<std::string> GzipCompress(std::string_view data, const std::string& transactionID);

// The Base64 signature of `data` with the agent's private key (model::AgentKey)
// through the process-wide key manager.
keelkit::Result<std::string> SignBody(std::string_view data);

// Reads a message's body and leaves it readable (model::ReadBody).
std::string GetReader(keelkit::protocol::Response& message);

// The bytes of a message's body without copying them, valid while the message
// keeps that body; a body on a stream is read to its end first and then kept
// in memory. A body that fails to read is logged and becomes empty.
std::string_view BodyBytes(keelkit::protocol::Response& message);

// The text form of a request for log lines and reports: method, address and
// headers, with credentials and tokens masked.
std::string RequestText(const keelkit::http::Request& request);
// The text form of a reply: status and headers.
std::string ReplyText(const model::HTTPResponse& reply);

// The number of failures counted towards the next report (for tests).
long ErrorCounter();
// Resets the counter and both client sets (for tests).
void ResetForTests();

}  // namespace hostwarden::communicate
