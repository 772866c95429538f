// The cloud message headers the agent reads and writes, by name, and the one
// builder of an outbound message (a reply record posted through the message
// service, `CommunicatorService` of transport.h).
//
//   auto msg = model::BuildOutbound({.TransactionID = tx.TransactionID,
//                                    .BrokerPath = "/agentError",
//                                    .Body = text,
//                                    .Persist = "false",
//                                    .ForceSend = "true"});
//   msg.Headers.SetKeyValue(model::header::kPluginPath, "/agentError");
//   comm->SendMessage(msg);
#pragma once

#include <optional>
#include <string>

#include "hostwarden/model/fwd.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/plugin/protocol/stream.h"

namespace hostwarden::model {

namespace header {
// Where the message goes: appended to the agent service URL and endpoint id.
inline constexpr char kPluginBrokerPath[] = "Halvern-Plugin-Broker-Path";
// The path of the plugin (or service) that produced the message.
inline constexpr char kPluginPath[] = "Halvern-Plugin-Path";
// "true": keep the message in the offline store while the cloud is away.
inline constexpr char kPluginPersistData[] = "Halvern-Plugin-Persist-Data";
// "true": send even while the agent holds messages back.
inline constexpr char kPluginForceSend[] = "Halvern-Plugin-Force-Send";
inline constexpr char kPluginCommunicationPath[] = "Halvern-Plugin-Communication-Path";
inline constexpr char kPluginErrorCode[] = "Halvern-Plugin-Error-Code";
inline constexpr char kPluginTaskBody[] = "Halvern-Plugin-Task-Body";
inline constexpr char kCommunicationURI[] = "Halvern-Communication-URI";
inline constexpr char kCommunicationMethod[] = "Halvern-Communication-Method";
inline constexpr char kHTTPSecure[] = "Halvern-HTTP-Secure";
inline constexpr char kAgentPayloadSign[] = "Halvern-Agent-Payload-Sign";
inline constexpr char kAgentDeleteSource[] = "Halvern-Agent-Delete-Source";
inline constexpr char kAgentDeleteTimestamp[] = "Halvern-Agent-Delete-Timestamp";
inline constexpr char kAgentOS[] = "Halvern-Agent-OS";
inline constexpr char kAgentVersion[] = "Halvern-Agent-Version";
inline constexpr char kHostwardenVersion[] = "Halvern-Hostwarden-Version";
inline constexpr char kBatchSend[] = "Halvern-Batch-Send";
inline constexpr char kInactivePath[] = "Halvern-Inactive-Path";
inline constexpr char kOfflineMessageHash[] = "Halvern-Offline-Message-Hash";
inline constexpr char kPlatformDirectSend[] = "Halvern-Platform-Direct-Send";
inline constexpr char kPlatformHeartbeatPersist[] = "Halvern-Platform-Heartbeat-Persist";
inline constexpr char kPlatformMessage[] = "Halvern-Platform-Message";
inline constexpr char kPlatformRegistrationToken[] = "Halvern-Platform-Registration-Token";
inline constexpr char kRateLimitingFactor[] = "Halvern-Rate-Limiting-Factor";
inline constexpr char kProbeEndpointID[] = "Halvern-Probe-Endpointid";
inline constexpr char kEsxiHostID[] = "Halvern-Esxi-Host-Id";
inline constexpr char kVcenterID[] = "Halvern-Vcenter-Id";
inline constexpr char kSnmpDeviceID[] = "Halvern-Snmp-Device-Id";
inline constexpr char kIPAddress[] = "Halvern-Ipaddress";
inline constexpr char kRegID[] = "Halvern-Regid";
// Not of the cloud's own set, but on every message: the transaction id.
inline constexpr char kRequestID[] = "X-Request-Id";
inline constexpr char kContentType[] = "Content-Type";
}  // namespace header

// What an outbound message carries. A header left unset is not written.
struct OutboundMessage {
    std::string TransactionID{};  // the record's id and "X-Request-Id"
    std::string BrokerPath{};     // "Halvern-Plugin-Broker-Path"; "" for none
    std::optional<std::string> Body{};
    std::optional<std::string> Persist{};    // "Halvern-Plugin-Persist-Data"
    std::optional<std::string> ForceSend{};  // "Halvern-Plugin-Force-Send"
    std::string ContentType = "text/json";   // "" for none
};

// A reply record with status 200 and the headers and body of `m`; further
// headers are added by the caller.
IPCResponse BuildOutbound(const OutboundMessage& m);

}  // namespace hostwarden::model
