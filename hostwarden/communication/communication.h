// The message service: the road by which every part of the agent sends a
// message to the cloud agent service (the model's CommunicatorService).
//
//   auto svc = factory.GetCommunicatorService(f);
//   auto res = svc->SendMessage(msg);                      // POST
//   auto res = svc->WebPostMailboxMessageData(msg, "GET");
//
// Each send, in order:
//   1. the uninstall guard: while the core configuration's UninstallFlag opens
//      (core sealing key) to the uninstall marker, nothing is sent and the
//      error is "ErrAgentUninstalled" (a flag that does not open is logged and
//      ignored);
//   2. headers: "Halvern-Communication-Method" (the method),
//      "Halvern-Communication-URI" (BuildURL) and "Halvern-Plugin-Force-Send"
//      "true" when blank;
//   3. a message that needs the endpoint id while none is configured gets a
//      412 "StatusPreconditionFailed" reply with the body
//      "ErrAgentMappingNotFound" from SendMessage, the error
//      "ErrEndpointIDNotDefined" from WebPostMailboxMessageData;
//   4. a webhook message ("Content-Webhook" not blank) goes straight to the
//      transport; a status outside the success statuses is an error;
//   5. every other message passes the routing point of the connectivity
//      state (sent now or kept in the offline store);
//   6. 401 replies whose body is "ErrAgentAuthentication" (messages for the
//      agent itself only) are counted; reaching SignatureFailureThreshold puts
//      one key-renewal request on model::UpdateKeysAndReregister.
// The body stays readable for the caller; a registration body's "token" never
// reaches the TRACE line.
//
// Thread-safety: any task may call any value at any time; the 401 count is
// process-wide and changed as one step.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/factory.h"
#include "hostwarden/model/state.h"
#include "hostwarden/model/transport.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::communication {

// Look-ups of proxied devices by a message's headers (the host utilities'
// GetVirtualHostDetails and GetSNMPDeviceDetails), given by the composition
// root; an empty one finds nothing.
struct DeviceLookups {
    std::function<std::optional<conf::VirtualHostDetails>(const keelkit::protocol::Headers&)>
        VirtualHost;
    std::function<std::optional<conf::SNMPDeviceDetails>(const keelkit::protocol::Headers&)>
        SNMPDevice;
};

class serviceImpl : public model::CommunicatorService {
  public:
    serviceImpl(std::shared_ptr<model::Communication> service,
                std::shared_ptr<model::OutboundRouter> router, DeviceLookups devices,
                keelkit::logger::Log& log);

    keelkit::Result<model::HTTPResponse> SendMessage(const model::IPCResponse& message) override;
    keelkit::Result<model::HTTPResponse> WebPostMailboxMessageData(
        const model::IPCResponse& message, const std::string& method) override;

  private:
    keelkit::Result<model::HTTPResponse> send(model::IPCResponse& message,
                                              const std::string& method);
    keelkit::Error fillHeaders(model::IPCResponse& message, const std::string& method);
    void countAuthenticationRefusal(const model::IPCResponse& message,
                                    const model::HTTPResponse& reply);

    keelkit::logger::Log& log;
    std::shared_ptr<model::Communication> service;
    std::shared_ptr<model::OutboundRouter> router;
    DeviceLookups devices;
};

// Hands out message services over the transport and the routing point that
// the composition root gives it.
class CommunicatorFactoryImpl {
  public:
    CommunicatorFactoryImpl(model::CommunicationMaker transport,
                            std::shared_ptr<model::OutboundRouter> router, DeviceLookups devices);
    std::shared_ptr<model::CommunicatorService> GetCommunicatorService(model::Factory& f) const;

  private:
    model::CommunicationMaker transport_;
    std::shared_ptr<model::OutboundRouter> router_;
    DeviceLookups devices_;
};

// The URL of a message by its headers (exact names, first values) and the
// configuration in force: "Content-Webhook"; else base + "Halvern-Plugin-
// Communication-Path" (a registration path on a "/v1" base goes to the
// registration entry's version instead); else base + "/" + endpoint id +
// "Halvern-Plugin-Broker-Path". The base follows "Halvern-HTTP-Secure":
// "false" the heartbeat URL, "heartbeatSecureTrue" the secure heartbeat URL,
// anything else the agent service URL (built-in defaults when empty). A
// proxied device ("Halvern-Probe-Endpointid") speaks with its own endpoint id.
// No endpoint id: the error "ErrEndpointIDNotDefined".
keelkit::Result<std::string> BuildURL(const keelkit::protocol::Headers& headers,
                                      const conf::Parts& config, const DeviceLookups& devices,
                                      const std::string& transactionID);

// True when the core configuration's uninstall flag holds the uninstall
// marker (the message must not be sent).
bool AgentUninstalled(const conf::CoreConfig& core, const std::string& transactionID);

// The authentication refusals counted since the last renewal request (tests).
int UnauthorizedCount();
void ResetUnauthorizedCount();

}  // namespace hostwarden::communication
