// Transport and messages: how a message of the agent reaches the cloud.
//
// `CommunicatorService` (package `communication`) is the road of every
// message to the cloud but crash reports, web-function calls and downloads;
// the error-record services (package `coreerr`) and the notification sender
// (package `notification`) build their records and send them through the
// transport. Every operation carries the caller's `Transaction`; none logs a
// secret of the message it sends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelschema/resourceModel/agent/agent.h"
#include "keelschema/resourceModel/agent/err/err.h"

namespace hostwarden::model {

class CommunicatorService {
  public:
    virtual ~CommunicatorService() = default;
    virtual Result<HTTPResponse> SendMessage(const IPCResponse& message) = 0;
    virtual Result<HTTPResponse> WebPostMailboxMessageData(const IPCResponse& message,
                                                           const std::string& method) = 0;
};

class AgentNotificationService {
  public:
    virtual ~AgentNotificationService() = default;
    virtual Error SendAgentNotification(Transaction& tx, const std::string& apiPath,
                                        const AgentNotificationPayload& payload) = 0;
};

class ErrorMessageDal {
  public:
    virtual ~ErrorMessageDal() = default;
    virtual Error SendError(const keelschema::agent::ErrorMessage& record, Transaction& tx) = 0;
};

class ErrorMessageService {
  public:
    virtual ~ErrorMessageService() = default;
    virtual void HandleError(const std::string& module, const std::string& errorCode,
                             const Error& err, Transaction& tx) = 0;
};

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

// Reads the whole body of a message, puts a fresh reader over the same bytes
// back (later readers see the body unchanged) and returns the bytes; no body
// gives "". A read failure is logged ("ErrResponseBody") and gives "".
std::string ReadBody(IPCResponse& message);

// The first value under exactly `key` without leading and trailing blanks
// ("" when absent).
std::string TrimmedValue(const keelkit::protocol::Headers& headers, std::string_view key);

// The headers of a message for log lines: map[Name:[v1 v2] ...] with the
// values of credential and token headers masked as "******".
std::string HeadersText(const keelkit::protocol::Headers& headers);

}  // namespace hostwarden::model
