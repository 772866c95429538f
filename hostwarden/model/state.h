// State and offline: the connectivity state that routes every outgoing
// message either to the cloud or into the offline store, and the offline
// store with its backlog sender.
//
// Packages `state` (with its handlers `state/handle/online`,
// `state/handle/offline`, `state/handle/dflt`) and `offline`. What they share
// with the rest of the agent today lives in model.h: the stored row
// `AgentMessage` and the clearance requests `CleanerSettings` on the channel
// `ClearOffline`. An interface that one of these packages offers a sibling
// is declared here, never reached by linking the package: the state
// machine's handlers (`SendHandler`) and its routing point (`OutboundRouter`,
// which the message service calls).
#pragma once

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"

namespace hostwarden::model {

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

}  // namespace hostwarden::model
