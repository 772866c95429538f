/*
 * Relays what a plugin sends for a monitored device to the cloud and turns the cloud's answer into
 * a plugin reply. Both entry points first resolve the device through the host's hooks and refuse
 * an unknown one; outgoing then builds the message that the communicator sends, and ForPlugin
 * converts the result. Heartbeats branch on the method header, and a deregistration the cloud
 * confirms with 200 also removes the device from the core record. The communicator and the
 * heartbeat state are fetched anew on each call, so a relay follows changes made after it was
 * built.
 */
#include "hostwarden/proxy/proxy.h"

#include <charconv>
#include <ctime>
#include <limits>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/frame.h"
#include "keelkit/exception/exception.h"
#include "keelkit/json/json.h"
#include "keelschema/resourceModel/agent/err/err.h"

namespace hostwarden::proxy {

namespace {

using keelkit::utils::Time;

// The three device ids, kTaskBody, kMethod and kCounter are read from the plugin's request;
// kProbeEndpointID, kHTTPSecure, kHeartbeatPersist and kForceSend are set by the relay on the
// outgoing message.
constexpr const char* kSnmpDeviceID = "Halvern-Snmp-Device-Id";
constexpr const char* kEsxiHostID = "Halvern-Esxi-Host-Id";
constexpr const char* kVcenterID = "Halvern-Vcenter-Id";
constexpr const char* kProbeEndpointID = "Halvern-Probe-Endpointid";
constexpr const char* kTaskBody = "Halvern-Plugin-Task-Body";
constexpr const char* kMethod = "Halvern-Communication-Method";
constexpr const char* kCounter = "Halvern-Platform-Heartbeat-Counter";
constexpr const char* kHTTPSecure = "Halvern-HTTP-Secure";
constexpr const char* kHeartbeatPersist = "Halvern-Platform-Heartbeat-Persist";
constexpr const char* kForceSend = "Halvern-Plugin-Force-Send";

// The reply of a call that got no reply from the cloud.
model::IPCResponse NoReply() {
    model::IPCResponse r = keelkit::protocol::NewResponse();
    r.Status = kNoReply;
    return r;
}

// The cloud's status and body, no headers.
model::IPCResponse ForPlugin(const model::HTTPResponse& reply) {
    // An absent reply becomes status 0, which a plugin can tell from any real HTTP status.
    if (!reply) return NoReply();
    model::IPCResponse r = keelkit::protocol::NewResponse();
    r.Status = reply->StatusCode;
    r.Body = keelkit::protocol::NewBody(reply->Body);
    return r;
}

// The answer for a device that is not in the core record.
keelkit::Result<model::IPCResponse> Refused() {
    model::IPCResponse refused = keelkit::protocol::NewResponse();
    refused.Status = 401;
    refused.Body = keelkit::protocol::NewBody(kErrAgentAuthentication);
    return {refused, keelkit::exception::New(kErrAgentAuthentication)};
}

// Used for the log lines, where a send that failed without a reply shows as StatusCode 0.
int StatusOf(const keelkit::Result<model::HTTPResponse>& sent) {
    return sent.value ? sent.value->StatusCode : 0;
}

// The host's local zone offset now, in seconds east of UTC.
int LocalOffset() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct instead of a shared buffer, so relays running at once
    // do not disturb each other. If the conversion fails, the offset falls back to UTC.
    if (!localtime_r(&now, &local)) return 0;
    return static_cast<int>(local.tm_gmtoff);
}

// The key of a virtual host and the header that named it.
std::pair<std::string, std::string> VirtualHostKey(const keelkit::protocol::Headers& h) {
    // The ESXi header wins when both are filled. The order has to match the one used by the host's
    // VirtualHost hook; otherwise a deregistration would erase another entry than the one that was
    // looked up.
    const std::string esxi = h.GetKeyValue(kEsxiHostID);
    if (!esxi.empty()) return {kEsxiHostID, esxi};
    return {kVcenterID, h.GetKeyValue(kVcenterID)};
}

}  // namespace

std::int64_t HeartbeatCounter(std::string_view text) {
    // from_chars accepts a leading minus but no plus, so one plus is taken off first: "+5" is read
    // as "5".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // A lone "+" leaves nothing and "++1" leaves "+1"; both count as not a number.
    if (text.empty() || text.front() == '+') return 0;
    std::int64_t value = 0;
    // from_chars skips no blanks, so " 17" fails at its first character and ends as 0.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec == std::errc::result_out_of_range) {
        // from_chars consumed a well-formed number that does not fit: clamp it.
        if (end != text.data() + text.size()) return 0;
        // On overflow from_chars leaves value untouched, so the sign in the text picks the limit:
        // "99999999999999999999" gives the maximum, the same digits after a minus the minimum.
        return text.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                   : std::numeric_limits<std::int64_t>::max();
    }
    // Parsing stops at the first character that is no digit, so "17abc" yields 17 with the end not
    // reached and is refused as a whole.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// What the handlers keep of a looked-up device: the id becomes the heartbeat's RegID and appears
// in logs, the text is for logs alone.
struct proxyServiceImpl::Device {
    std::string id;    // its endpoint id
    std::string text;  // "SNMP Device" or "Virtual Host"
};

// The factory and the log are kept by reference and must outlive the relay; the hooks in host are
// moved in and owned by it.
proxyServiceImpl::proxyServiceImpl(model::Factory& f, ProxyHost h, keelkit::logger::Log& l)
    : factory(f), host(std::move(h)), log(l) {}

std::optional<proxyServiceImpl::Device> proxyServiceImpl::device(
    const keelkit::protocol::Headers& headers, bool snmp) const {
    if (snmp) {
        // A hook that was not supplied counts as an unknown device, so the caller answers 401
        // instead of calling an empty function.
        auto d = host.SNMPDevice ? host.SNMPDevice(headers) : std::nullopt;
        if (!d) return std::nullopt;
        return Device{d->EndpointID, "SNMP Device"};
    }
    auto v = host.VirtualHost ? host.VirtualHost(headers) : std::nullopt;
    if (!v) return std::nullopt;
    return Device{v->EndpointID, "Virtual Host"};
}

// The message for the cloud: the plugin's headers, tagged as speaking for a
// device of this agent.
model::IPCResponse proxyServiceImpl::outgoing(const model::IPCRequest& request,
                                              std::string body) const {
    model::IPCResponse m = keelkit::protocol::NewResponse();
    m.Status = 200;
    // The plugin's headers are copied before the endpoint id is set, so the agent's value replaces
    // one the plugin supplied. In the other order the copy would wipe it out.
    m.Headers = request.Headers;
    m.Headers.SetKeyValue(kProbeEndpointID, conf::Get()->CoreConfig()->EndpointID);
    m.TransactionID = request.TransactionID;
    m.Body = keelkit::protocol::NewBody(std::move(body));
    return m;
}

keelkit::Result<model::IPCResponse> proxyServiceImpl::HandlePayload(
    const model::IPCRequest& request, bool snmp) {
    const std::string& tx = request.TransactionID;
    auto d = device(request.Headers, snmp);
    if (!d) return Refused();
    keelkit::Result<std::string> body{request.Headers.GetKeyValue(kTaskBody), nullptr};
    // Without the hook the header text is sent as it is, and the request's own body is not read.
    if (host.BodyBytes) body = host.BodyBytes(body.value, request);
    if (body.err) {
        log.Error(tx, "ErrFailedToProcess",
                  "Error while getting %s data payload for data post, Err:: %v", d->text, body.err);
    }
    log.Debug(tx, "Sending payload for %s endpointID: %s", d->text, d->id);
    auto comm = factory.GetCommunicatorService(factory);
    // No communicator means nothing was sent, so the plugin gets status 0 with an error of its
    // own.
    if (!comm) return {NoReply(), keelkit::exception::New("ErrCommunicatorUnavailable")};
    auto sent = comm->SendMessage(outgoing(request, std::move(body.value)));
    if (sent.err) {
        log.Error(tx, "ErrResponseAgentService",
                  "Error in payload response for %s endpoint: %s, StatusCode: %d", d->text, d->id,
                  StatusOf(sent));
    }
    // Reply and error travel together: a failed send that still brought a reply passes on its
    // status and body, one without a reply gives status 0.
    return {ForPlugin(sent.value), sent.err};
}

keelkit::Result<model::IPCResponse> proxyServiceImpl::HandleHeartbeat(
    const model::IPCRequest& request, bool snmp) {
    auto d = device(request.Headers, snmp);
    // The device is checked before the method, so an unknown device with a bad method is answered
    // 401 and causes no report.
    if (!d) return Refused();
    const std::string method = request.Headers.GetKeyValue(kMethod);
    if (method == "POST") return heartbeatPost(request, *d);
    if (method == "DELETE") return heartbeatDelete(request, *d, snmp);
    log.Error(request.TransactionID, "ErrFailedToProcess",
              "Invalid method on heartbeat pliugin path");
    auto err = keelkit::exception::New(kInvalidMethod);
    // The same error goes to the agent error service and back to the plugin, so both carry the
    // same text.
    reportProxyError(request, err);
    return {NoReply(), err};
}

keelkit::Result<model::IPCResponse> proxyServiceImpl::heartbeatPost(
    const model::IPCRequest& request, const Device& d) {
    const std::string& tx = request.TransactionID;
    log.Debug(tx, "Sending heartbeat for %s endpointID: %s", d.text, d.id);
    model::Heartbeat hb;
    hb.RegID = d.id;
    hb.AgentDateTimeUTC = Time::Now().UTC();
    hb.HeartbeatCounter = HeartbeatCounter(request.Headers.GetKeyValue(kCounter));
    auto body = keelkit::json::Marshal(hb);
    // The record is encoded before a message exists, so an encoding failure returns with nothing
    // sent.
    if (body.err) return {NoReply(), body.err};
    auto msg = outgoing(request, std::move(body.value));
    // Read at send time, so the heartbeat uses the mode in force now. Without a state manager both
    // headers take their "false" values.
    auto state = host.HeartbeatState ? host.HeartbeatState() : nullptr;
    msg.Headers.SetKeyValue(kHTTPSecure, state ? state->GetSecure() : model::kHeartbeatSecureFalse);
    msg.Headers.SetKeyValue(kHeartbeatPersist, state ? state->GetPersist() : "false");
    auto comm = factory.GetCommunicatorService(factory);
    if (!comm) return {NoReply(), keelkit::exception::New("ErrCommunicatorUnavailable")};
    auto sent = comm->SendMessage(msg);
    if (sent.err) {
        log.Error(tx, "ErrResponseAgentService",
                  "Error in heartbeat POST response for %s endpoint: %s, StatusCode: %d", d.text,
                  d.id, StatusOf(sent));
    }
    return {ForPlugin(sent.value), sent.err};
}

keelkit::Result<model::IPCResponse> proxyServiceImpl::heartbeatDelete(
    const model::IPCRequest& request, const Device& d, bool snmp) {
    const std::string& tx = request.TransactionID;
    log.Debug(tx, "Sending heartbeat delete (deregistration) for %s endpointID: %s", d.text, d.id);
    model::Heartbeat hb;
    hb.RegID = d.id;
    hb.AgentDateTimeUTC = Time::Now().In(LocalOffset());
    auto body = keelkit::json::Marshal(hb);
    if (body.err) return {NoReply(), body.err};
    auto msg = outgoing(request, std::move(body.value));
    msg.Headers.SetKeyValue(kForceSend, "true");
    auto comm = factory.GetCommunicatorService(factory);
    if (!comm) return {NoReply(), keelkit::exception::New("ErrCommunicatorUnavailable")};
    // Deregistrations take this call rather than SendMessage because the HTTP method has to be
    // given.
    auto sent = comm->WebPostMailboxMessageData(msg, "DELETE");
    if (sent.err) {
        log.Error(tx, "ErrResponseAgentService",
                  "Error in heartbeat DELETE response for %s endpoint: %s, StatusCode: %d", d.text,
                  d.id, StatusOf(sent));
        reportProxyError(request, sent.err);
    }
    // The record changes only after the cloud confirms with exactly 200. Were the device erased
    // earlier, a retry after a failed attempt would be refused with 401, because the lookup would
    // no longer find it.
    if (sent.value && sent.value->StatusCode == 200) {
        if (auto err = removeDevice(request.Headers, snmp)) {
            log.Error(tx, "ConfigUpdateFailed", "Error in updating core config file. Error : %v",
                      err);
            // The cloud's 200 is withheld here, so the plugin sees status 0 and learns that the
            // local record was not updated.
            return {NoReply(), keelkit::Errorf("%s : %v", "ConfigUpdateFailed", err)};
        }
        log.Debug(tx, "%s Endpoint ID - %s deregistered and mapping deleted from core config file",
                  d.text, d.id);
    }
    return {ForPlugin(sent.value), sent.err};
}

keelkit::Error proxyServiceImpl::removeDevice(const keelkit::protocol::Headers& headers,
                                              bool snmp) {
    auto init = factory.GetServiceInit();
    // The save needs the configuration path from this service, so without it the record is not
    // touched at all.
    if (!init) return keelkit::exception::New("no configuration path: service init missing");
    return conf::ChangeCoreConfig(
        [&](conf::CoreConfig& core) {
            if (snmp) {
                if (core.SNMPDevices) {
                    // Erasing an absent key does nothing, so a device that another call removed in
                    // the meantime causes no error.
                    core.SNMPDevices->DeviceDetailsMap.erase(headers.GetKeyValue(kSnmpDeviceID));
                }
                return;
            }
            auto [header, key] = VirtualHostKey(headers);
            // Translates the header name into the name of the group that holds the host; a group
            // that is missing leaves the record as it is.
            auto group = conf::VmPluginHeaderConfigPathMap.find(header);
            if (!core.VirtualHosts || group == conf::VmPluginHeaderConfigPathMap.end()) return;
            auto hosts = core.VirtualHosts->find(group->second);
            if (hosts != core.VirtualHosts->end()) hosts->second.VirtualHostDetailsMap.erase(key);
        },
        init->GetConfigPath());
}

void proxyServiceImpl::reportProxyError(const model::IPCRequest& request,
                                        const keelkit::Error& err) {
    auto errors = host.common.AgentErrors ? host.common.AgentErrors() : nullptr;
    // Reporting is optional, and without the service the plugin still gets its error from the
    // caller.
    if (!errors) return;
    keelschema::err::Message record;
    record.EndpointID = conf::Get()->CoreConfig()->EndpointID;
    record.TimestampUTC = Time::Now().UTC();
    record.Source = "hostwarden";
    record.Type = "Agent Plugin Failure";
    record.ErrorTrace = err.Text();
    // A named variable is needed because HandleError takes the transaction by non-const reference.
    model::Transaction tx{request.TransactionID};
    // A failed report is logged and goes no further, so it cannot replace the error being returned
    // to the plugin.
    if (auto sendErr = errors->HandleError(record, "false", "true", tx)) {
        log.Error(request.TransactionID, "ErrProxyService",
                  "Unable to report proxy service error on agentError path : Error : %v", sendErr);
    }
}

std::shared_ptr<model::ProxyService> GetService(model::Factory& factory, ProxyHost host) {
    return std::make_shared<proxyServiceImpl>(factory, std::move(host), keelkit::logger::Get());
}

}  // namespace hostwarden::proxy
