/*
 * Turns an agent message into one HTTP request, addressed from the core configuration in force at
 * the moment of sending. Both public sends share one private path and differ there in the method
 * and in what a missing endpoint id gives: a made-up 412 reply or an error. SetConfig publishes
 * the records this path reads, so a test calls it before sending.
 */
#include "tests/support/cloudcomm/cloudcomm.h"

#include "keelkit/webClient/webClient.h"

namespace cloudcomm {

namespace model = hostwarden::model;
namespace conf = hostwarden::conf;

namespace {

// The endpoint a message speaks for: a proxied device's own (looked up in
// the core record by its device header) when "Halvern-Probe-Endpointid" is
// set, else the agent's.
std::string EndpointFor(const keelkit::protocol::Headers& h, const conf::CoreConfig& core) {
    // This header just switches to the device lookup; its value is not used.
    if (h.GetKeyValue("Halvern-Probe-Endpointid").empty()) return core.EndpointID;
    const std::string snmp = h.GetKeyValue("Halvern-Snmp-Device-Id");
    if (!snmp.empty()) {
        // An empty result stands for every failed lookup, and send treats it like an agent without
        // an endpoint id.
        if (!core.SNMPDevices) return {};
        auto it = core.SNMPDevices->DeviceDetailsMap.find(snmp);
        return it == core.SNMPDevices->DeviceDetailsMap.end() ? std::string()
                                                              : it->second.EndpointID;
    }
    // The ESXi header wins when both are set. Its name, not its value, picks the group of hosts;
    // the value then finds the host inside that group.
    std::string header = "Halvern-Esxi-Host-Id";
    if (h.GetKeyValue(header).empty()) header = "Halvern-Vcenter-Id";
    auto group = conf::VmPluginHeaderConfigPathMap.find(header);
    if (!core.VirtualHosts || group == conf::VmPluginHeaderConfigPathMap.end()) return {};
    auto hosts = core.VirtualHosts->find(group->second);
    if (hosts == core.VirtualHosts->end()) return {};
    auto it = hosts->second.VirtualHostDetailsMap.find(h.GetKeyValue(header));
    return it == hosts->second.VirtualHostDetailsMap.end() ? std::string() : it->second.EndpointID;
}

}  // namespace

keelkit::Result<model::HTTPResponse> CloudCommunicator::SendMessage(
    const model::IPCResponse& message) {
    return send(message, "POST", true);
}

keelkit::Result<model::HTTPResponse> CloudCommunicator::WebPostMailboxMessageData(
    const model::IPCResponse& message, const std::string& method) {
    return send(message, method, false);
}

keelkit::Result<model::HTTPResponse> CloudCommunicator::send(const model::IPCResponse& message,
                                                             const std::string& method,
                                                             bool own412) {
    // Counted before the hook and before anything can fail, so a send that the hook leaves by an
    // exception or that gets the 412 counts too.
    ++calls_;
    if (beforeSend) beforeSend();
    auto core = conf::Get()->CoreConfig();
    const auto& h = message.Headers;
    std::string url;
    if (!h.GetKeyValue("Halvern-Plugin-Communication-Path").empty()) {
        url = core->AgentServiceURL + h.GetKeyValue("Halvern-Plugin-Communication-Path");
    } else {
        const std::string endpointID = EndpointFor(h, *core);
        if (endpointID.empty()) {
            if (!own412) return {nullptr, keelkit::exception::New("ErrEndpointIDNotDefined")};
            auto reply = std::make_shared<keelkit::http::Response>();
            reply->StatusCode = 412;
            reply->Status = "412 Precondition Failed";
            reply->Header.Set("Content-Type", "application/json");
            reply->Body = "ErrAgentMappingNotFound";
            return {reply, nullptr};
        }
        const std::string secure = h.GetKeyValue("Halvern-HTTP-Secure");
        const std::string base = secure == "false"                 ? core->HeartbeatServiceURL
                                 : secure == "heartbeatSecureTrue" ? core->HeartbeatServiceSecureURL
                                                                   : core->AgentServiceURL;
        // One slash is added, before the id; the broker path brings its own: base "B", id "ep-1"
        // and path "/msg" give "B/ep-1/msg".
        url = base + "/" + endpointID + h.GetKeyValue("Halvern-Plugin-Broker-Path");
    }
    std::string body;
    if (message.Body) {
        auto all = keelkit::protocol::ReadAll(*message.Body);
        if (all.err) return {nullptr, all.err};
        body = std::move(all.value);
    }
    auto req = keelkit::http::NewRequest(method, url, body);
    if (req.err) return {nullptr, req.err};
    for (const auto& [name, values] : h) {
        // Added one by one, so a header with several values keeps them.
        for (const auto& v : values) req.value.Header.Add(name, v);
    }
    keelkit::webClient::ClientConfig cfg;
    cfg.TimeoutMillisecond = 10000;
    keelkit::webClient::tlsClientService client(cfg);
    auto res = client.Do(std::move(req.value));
    return {res.value, res.err};
}

void SetConfig(const std::function<void(conf::CoreConfig&, conf::CoreStaticConfig&)>& change) {
    auto config = conf::Get();
    auto parts = config->Snapshot();
    // Starts from the built-in defaults, not from the record in force: what an earlier SetConfig
    // changed is gone unless change sets it again. If change throws, nothing is stored.
    auto core = std::make_shared<conf::CoreConfig>(conf::NewCoreConfig());
    auto st = std::make_shared<conf::CoreStaticConfig>(conf::NewCoreStaticConfig());
    change(*core, *st);
    parts.Core = core;
    parts.Static = st;
    config->Store(parts);
}

}  // namespace cloudcomm
