// Transport and messages: how a message of the agent reaches the cloud.
//
// `CommunicatorService` (package `communication`) is the road of every
// message to the cloud but crash reports, web-function calls and downloads;
// the error-record services (package `coreerr`) and the notification sender
// (package `notification`) build their records and send them through the
// transport. Every operation carries the caller's `Transaction`; none logs a
// secret of the message it sends.
#pragma once

#include <string>

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelschema/resourceModel/agent/agent.h"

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

}  // namespace hostwarden::model
