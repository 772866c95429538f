// The seams of the outbound road: every message the agent sends to the cloud
// passes the transport (`Communication`), most of them first the routing
// point of the connectivity state (`OutboundRouter`), which picks a
// `SendHandler` (send now, or keep in the offline store). The packages that
// implement these never link each other; the composition root hands each the
// others through these interfaces.
//
// Messages are the outbound `Response` of the IPC message model: status,
// headers (exact names, first value counts), body, transaction id. Replies
// are HTTP replies with their whole body in memory; "closing" one is a no-op.
//
// All implementations are safe to call from any task at any time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hostwarden/model/model.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelschema/resourceModel/agent/err/err.h"

namespace hostwarden::model {

using HTTPResponse = keelkit::http::ResponsePtr;
using IPCResponse = keelkit::protocol::Response;

// ---------------------------------------------------------------- transport

// The signing cloud transport.
class Communication {
  public:
    virtual ~Communication() = default;
    // Sends the given pieces through the configured proxy, then directly, then
    // through the environment's proxy; no signature, no compression.
    virtual keelkit::Result<HTTPResponse> CreateAndExecuteRequest(
        const std::string& method, const std::string& url, const std::string& transactionID,
        const std::string& body, const keelkit::protocol::Headers& headers) = 0;
    // The next request rebuilds the client sets from the configuration.
    virtual void ResetConfiguration() = 0;
    // Sends a message whose "Halvern-Communication-URI" and
    // "Halvern-Communication-Method" say where and how: compressed when it
    // asks for gzip, signed into "Halvern-Agent-Payload-Sign" (set on the
    // message), the body left readable for later readers.
    virtual keelkit::Result<HTTPResponse> Send(IPCResponse& message) = 0;
    // Reports a failed request to the cloud's agent-error path (counted and
    // thinned out); no error when sent, skipped or suppressed.
    virtual keelkit::Error SendError(const std::string& transactionID,
                                     const keelkit::http::Request* request,
                                     const keelkit::Error& err) = 0;
};

// Makes a transport over the configuration in force (cheap; every transport
// shares the process-wide client sets).
using CommunicationMaker = std::function<std::shared_ptr<Communication>()>;

// ---------------------------------------------------------------- routing

// A send handler of the connectivity state machine.
class SendHandler {
  public:
    virtual ~SendHandler() = default;
    // Reacts to a reply the cloud gave for the message.
    virtual keelkit::Error Handle(const HTTPResponse& reply, IPCResponse& message) = 0;
    // Sends or stores the message.
    virtual keelkit::Result<HTTPResponse> Send(IPCResponse& message) = 0;
};

// The one routing point between sending now and the offline store.
class OutboundRouter {
  public:
    virtual ~OutboundRouter() = default;
    // The chosen handler's reply, or the reaction to it; an error when the
    // message was neither sent nor stored.
    virtual keelkit::Result<HTTPResponse> Send(IPCResponse& message) = 0;
};

// The canned reply of a message kept in the offline store: status 307, status
// text "OfflinePersisted", empty body.
inline constexpr int kOfflinePersistedStatus = 307;
inline constexpr const char* kOfflinePersistedText = "OfflinePersisted";
// Every error of the offline store begins with this text.
inline constexpr const char* kErrOfflineHandler = "ErrOfflineHandler: ";
// A fresh copy of the canned reply.
HTTPResponse OfflinePersistedReply();
// True for the canned reply (status and status text both match).
bool IsOfflinePersisted(const HTTPResponse& reply);

// Reads the whole body of a message, puts a fresh reader over the same bytes
// back (later readers see the body unchanged) and returns the bytes; no body
// gives "". A read failure is logged ("ErrResponseBody") and gives "".
std::string ReadBody(IPCResponse& message);

// The headers of a message for log lines: map[Name:[v1 v2] ...] with the
// values of credential and token headers masked as "******".
std::string HeadersText(const keelkit::protocol::Headers& headers);

// ---------------------------------------------------------------- recovery

// Called after a crash of recovered work with the work's transaction (may be
// null) and the crash error.
using PanicHandler = std::function<void(Transaction* tx, const keelkit::Error& crash)>;
// Runs `work` on the calling task and catches its crash (reported, logged and
// handed to `onPanic` when set). Implemented by the recovery wrapper.
using RecoverFunc = std::function<void(const std::string& name, Transaction* tx,
                                       const std::function<void()>& work, PanicHandler onPanic)>;

// ---------------------------------------------------------------- error records

// Sends agent error records (`Message` of err) to the agent-error path.
class AgentErrorDal {
  public:
    virtual ~AgentErrorDal() = default;
    // `persist` and `forceSend` are header texts ("false", "true").
    virtual keelkit::Error SendError(const keelschema::err::Message& record,
                                     const std::string& persist, const std::string& forceSend,
                                     Transaction& tx) = 0;
};

class AgentErrorService {
  public:
    virtual ~AgentErrorService() = default;
    virtual keelkit::Error HandleError(const keelschema::err::Message& record,
                                       const std::string& persist, const std::string& forceSend,
                                       Transaction& tx) = 0;
};

}  // namespace hostwarden::model
