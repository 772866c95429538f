// The device relay: lets a long-running plugin that monitors other devices
// (SNMP devices, ESXi hosts and vCenters) send their data, heartbeats and
// deregistrations to the cloud, each under the device's own endpoint id.
//
//   auto relay = proxy::GetService(factory, host);          // one per plugin adapter
//   auto r = relay->HandleHeartbeat(pluginRequest, /*snmp=*/true);
//   // r.value.Status: the cloud's status (0: no reply came); r.err: the send error
//
// Every call tags the request as one for a proxied device: the header
// "Halvern-Probe-Endpointid" is set to the agent's own endpoint id, whatever
// the plugin put there, and the message service then addresses the device's
// endpoint (base URL, "/", device endpoint id, "Halvern-Plugin-Broker-Path").
// The device is named by "Halvern-Snmp-Device-Id" (snmp), else by
// "Halvern-Esxi-Host-Id" or, when that is empty, "Halvern-Vcenter-Id".
//
//   operation        "Halvern-Communication-Method"  body sent                    cloud 200
//   HandlePayload    -                                "Halvern-Plugin-Task-Body",  -
//                                                     else the request body
//   HandleHeartbeat  "POST"                           Heartbeat record, counter    -
//                                                     from "Halvern-Platform-
//                                                     Heartbeat-Counter"
//   HandleHeartbeat  "DELETE"                         Heartbeat record, counter 0  the device
//   leaves
//                                                                                  the core record
//   HandleHeartbeat  anything else (exact match)      nothing: "Invalid method for heartbeat",
//                                                     reported as "Agent Plugin Failure"
//
// Replies: the cloud's status and body (passed on unread), no headers; when
// no reply came, status 0 (kNoReply) and the send error. A device that is not in the
// core record (it may have been removed since the plugin manager checked it)
// is answered 401 "ErrAgentAuthentication" without a send.
//
// Device heartbeats go to the heartbeat address the agent's own heartbeat
// uses now (plain or secure) and carry its persist flag. A counter that does
// not fit 64 bits is clamped to the nearest limit, never wrapped.
//
// Threads: any plugin task may call any relay at any time. Removals from the
// device maps and the save that follows go through conf::ChangeCoreConfig,
// the one lock that registration of proxied devices shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hostwarden/conf/records.h"
#include "hostwarden/model/factory.h"
#include "hostwarden/model/heartbeat.h"
#include "hostwarden/model/host.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/model/transport.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::proxy {

// What the relay needs of its sibling packages, filled by the composition root.
struct ProxyHost {
    // AgentErrors sends the "Agent Plugin Failure" reports (none: not reported).
    model::CommonHost common;
    // The heartbeat's mode; none: the plain heartbeat address, persist "false".
    std::function<std::shared_ptr<model::HeartbeatStateManager>()> HeartbeatState;
    // The devices of the current core record by a request's headers.
    std::function<std::optional<conf::VirtualHostDetails>(const keelkit::protocol::Headers&)>
        VirtualHost;
    std::function<std::optional<conf::SNMPDeviceDetails>(const keelkit::protocol::Headers&)>
        SNMPDevice;
    // A non-empty text as bytes, else the request's body read whole (bounded).
    std::function<keelkit::Result<std::string>(const std::string& body,
                                               const model::IPCRequest& request)>
        BodyBytes;
};

// The status of the reply when the cloud gave none.
inline constexpr int kNoReply = 0;
// The error of a heartbeat request with another method than "POST" or "DELETE".
inline constexpr const char* kInvalidMethod = "Invalid method for heartbeat";
// The answer for a device that is not in the core record.
inline constexpr const char* kErrAgentAuthentication = "ErrAgentAuthentication";

// "Halvern-Platform-Heartbeat-Counter" as a decimal signed 64-bit number
// (an optional sign, digits and nothing else); 0 when empty or not a
// number; beyond the 64-bit range the nearest limit.
std::int64_t HeartbeatCounter(std::string_view text);

class proxyServiceImpl : public model::ProxyService {
  public:
    proxyServiceImpl(model::Factory& factory, ProxyHost host, keelkit::logger::Log& log);

    keelkit::Result<model::IPCResponse> HandleHeartbeat(const model::IPCRequest& request,
                                                        bool snmp) override;
    keelkit::Result<model::IPCResponse> HandlePayload(const model::IPCRequest& request,
                                                      bool snmp) override;

  private:
    struct Device;
    std::optional<Device> device(const keelkit::protocol::Headers& headers, bool snmp) const;
    model::IPCResponse outgoing(const model::IPCRequest& request, std::string body) const;
    keelkit::Result<model::IPCResponse> heartbeatPost(const model::IPCRequest& request,
                                                      const Device& d);
    keelkit::Result<model::IPCResponse> heartbeatDelete(const model::IPCRequest& request,
                                                        const Device& d, bool snmp);
    keelkit::Error removeDevice(const keelkit::protocol::Headers& headers, bool snmp);
    void reportProxyError(const model::IPCRequest& request, const keelkit::Error& err);

    model::Factory& factory;
    ProxyHost host;
    keelkit::logger::Log& log;
};

// A new relay over the Factory's message service and the host's services.
std::shared_ptr<model::ProxyService> GetService(model::Factory& factory, ProxyHost host);

}  // namespace hostwarden::proxy
