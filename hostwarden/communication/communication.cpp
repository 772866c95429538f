/*
 * Decides where an agent message goes and sends it there. A send works on a copy of the message,
 * stops if the agent is marked as uninstalled, writes the target URL and method into the headers,
 * and then hands over to the webhook transport or to the router. Replies from the router are
 * watched for refused authentication; enough of them ask for new agent keys. That count belongs to
 * the process, not to a service object, so it is shared by the services the factory creates and
 * guarded by a mutex.
 */
#include "hostwarden/communication/communication.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "hostwarden/model/message.h"
#include "hostwarden/model/registration.h"
#include "keelkit/encoding/aes/aes.h"
#include "keelkit/encoding/hex/hex.h"
#include "keelkit/platform/secrets.h"

namespace hostwarden::communication {

namespace protocol = keelkit::protocol;
using keelkit::Error;
using keelkit::Errorf;
using keelkit::Result;

namespace {

// Links two places: BuildURL raises this code and send looks for it to answer with a 412 reply
// instead of an error.
constexpr const char* kErrEndpointIDNotDefined = "ErrEndpointIDNotDefined";
// Serves both as the log code and as the exact reply body that marks a 401 as an authentication
// refusal.
constexpr const char* kErrAgentAuthentication = "ErrAgentAuthentication";

std::mutex unauthorizedMutex;  // guards httpStatusUnauthorizedThreshold
int httpStatusUnauthorizedThreshold = 0;

// Picks the base address from the secure header: "false" selects the plain heartbeat address,
// "heartbeatSecureTrue" the secure one, and anything else, a missing header included, the agent
// service. An address that is not configured is replaced and logged, so the result never depends
// on the caller checking for an empty setting. The endpoint id is used for the log text only.
std::string Base(const protocol::Headers& h, const conf::CoreConfig& core,
                 const std::string& endpointID, const std::string& txn) {
    auto& log = keelkit::logger::Get();
    const std::string secure = h.GetKeyValue(model::header::kHTTPSecure);
    if (secure == "false") {
        if (!core.HeartbeatServiceURL.empty()) return core.HeartbeatServiceURL;
        log.Info(txn, "Broker Public Address not defined for Endpoint %s using default %s",
                 endpointID, conf::kDefaultHeartbeatServiceURL);
        return conf::kDefaultHeartbeatServiceURL;
    }
    if (secure == "heartbeatSecureTrue") {
        if (!core.HeartbeatServiceSecureURL.empty()) return core.HeartbeatServiceSecureURL;
        // The secure heartbeat exists to reach the cloud over HTTPS: the agent
        // service URL is the HTTPS address the installation gave us.
        const std::string fallback =
            core.AgentServiceURL.empty() ? conf::kDefaultAgentServiceURL : core.AgentServiceURL;
        log.Warn(txn, "Broker Secure Heartbeat Address not defined for Endpoint %s using %s",
                 endpointID, fallback);
        return fallback;
    }
    if (!core.AgentServiceURL.empty()) return core.AgentServiceURL;
    log.Info(txn, "Broker Secure Address not defined for Endpoint %s using default %s", endpointID,
             conf::kDefaultAgentServiceURL);
    return conf::kDefaultAgentServiceURL;
}

// The endpoint id a message speaks for ("" when unknown).
std::string EndpointFor(const protocol::Headers& h, const conf::CoreConfig& core,
                        const DeviceLookups& devices) {
    // Without a probe id the message speaks for this agent itself. With one, it speaks for an SNMP
    // device if a device id is present and for a virtual host otherwise. A lookup that was not
    // supplied counts as finding nothing.
    if (h.GetKeyValue(model::header::kProbeEndpointID).empty()) return core.EndpointID;
    if (!h.GetKeyValue(model::header::kSnmpDeviceID).empty()) {
        auto device = devices.SNMPDevice ? devices.SNMPDevice(h) : std::nullopt;
        return device ? device->EndpointID : std::string();
    }
    auto host = devices.VirtualHost ? devices.VirtualHost(h) : std::nullopt;
    return host ? host->EndpointID : std::string();
}

// The body for the TRACE line: a JSON object loses its "token" value.
std::string TraceBody(const std::string& body) {
    // The third argument turns exceptions off, so text that is not JSON gives a discarded value
    // and is returned unchanged instead of throwing.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("token")) return body;
    doc.erase("token");
    return doc.dump();
}

// A copy of the message whose body reads the same bytes without using up the
// caller's in-memory body.
model::IPCResponse Copy(const model::IPCResponse& message) {
    // Copying the message copies only the pointer to its body, so an in-memory body gets a reader
    // of its own over the bytes not yet read. Any other kind of body remains shared with the
    // caller.
    model::IPCResponse m = message;
    if (auto bytes = std::dynamic_pointer_cast<protocol::BytesReader>(message.Body)) {
        m.Body = protocol::NewBody(std::string(bytes->Unread()));
    }
    return m;
}

}  // namespace

Result<std::string> BuildURL(const protocol::Headers& h, const conf::Parts& config,
                             const DeviceLookups& devices, const std::string& txn) {
    const std::string webhook = model::TrimmedValue(h, "Content-Webhook");
    if (!webhook.empty()) return {webhook, nullptr};
    const auto& core = *config.Core;
    const std::string path = h.GetKeyValue(model::header::kPluginCommunicationPath);
    if (!path.empty()) {
        const std::string base = Base(h, core, core.EndpointID, txn);
        // Registration has a version of its own in the static configuration, so its base is
        // adapted before the path is added; other paths use the base unchanged.
        auto reg = config.Static->PathDetails.find("registration");
        if (reg != config.Static->PathDetails.end() && path == reg->second.Path) {
            // Only the base path's last "v1" segment names the version; the
            // host and every other segment stay as they are.
            return {model::RegistrationBaseURL(base, reg->second.Version) + path, nullptr};
        }
        return {base + path, nullptr};
    }
    const std::string endpointID = EndpointFor(h, core, devices);
    const std::string base = Base(h, core, endpointID, txn);
    // Checked before joining, since an empty id would produce a URL with "//" that names no
    // endpoint.
    if (endpointID.empty()) {
        keelkit::logger::Get().Error(txn, kErrEndpointIDNotDefined,
                                     "Endpoint Not defined : calling URI %s", base);
        return {{}, keelkit::exception::New(kErrEndpointIDNotDefined)};
    }
    return {base + "/" + endpointID + h.GetKeyValue(model::header::kPluginBrokerPath), nullptr};
}

// The flag is a hex-encoded, encrypted marker. Only a flag that decodes, decrypts and equals the
// stored marker counts as uninstalled; an empty flag or a failure on the way gives false, with
// failures logged, so sending goes on.
bool AgentUninstalled(const conf::CoreConfig& core, const std::string& txn) {
    if (core.UninstallFlag.empty()) return false;
    auto& log = keelkit::logger::Get();
    auto sealed = keelkit::hex::Decode(core.UninstallFlag);
    if (sealed.err) {
        log.Error(txn, "ErrFailedToParsing", "Failed to decode Uninstall Flag. Error: %v",
                  sealed.err);
        return false;
    }
    auto secrets = keelkit::platform::LoadSecrets();
    // Both start out with the loading error, so if the secrets cannot be loaded, that error passes
    // through the steps below to the single log call.
    Result<std::string> key{{}, secrets.err};
    Result<std::string> marker{{}, secrets.err};
    if (!secrets.err) {
        key = keelkit::platform::RequireKeyBytes(secrets.value, "CoreSealingKey");
        marker = keelkit::platform::RequireSecret(secrets.value, "UninstallMarker");
    }
    // Takes the first error of key and marker; decryption runs only when both are present.
    Result<std::string> opened{{}, key.err ? key.err : marker.err};
    if (!opened.err) opened = keelkit::aes::Decrypt(sealed.value, key.value);
    if (opened.err) {
        log.Error(txn, "ErrFailedToParsing", "Uninstall Flag decryption failed. Error: %v",
                  opened.err);
        return false;
    }
    if (opened.value != marker.value) return false;
    log.Error(txn, "ErrAgentUninstalled",
              "Agent has been uninstalled. Stop sending agent data to KVARD");
    return true;
}

int UnauthorizedCount() {
    std::lock_guard lock(unauthorizedMutex);
    return httpStatusUnauthorizedThreshold;
}

// Starts the count afresh. In this code the only other thing that lowers it is reaching the
// threshold; a successful reply in between does not.
void ResetUnauthorizedCount() {
    std::lock_guard lock(unauthorizedMutex);
    httpStatusUnauthorizedThreshold = 0;
}

// In the initializers the name outside the brackets is the member and the one inside is the
// parameter, which is moved from and must not be used afterwards.
serviceImpl::serviceImpl(std::shared_ptr<model::Communication> service,
                         std::shared_ptr<model::OutboundRouter> router, DeviceLookups devices,
                         keelkit::logger::Log& log)
    : log(log),
      service(std::move(service)),
      router(std::move(router)),
      devices(std::move(devices)) {}

// Sends by POST. The copy keeps the headers added on the way out of the caller's message.
Result<model::HTTPResponse> serviceImpl::SendMessage(const model::IPCResponse& message) {
    model::IPCResponse m = Copy(message);
    return send(m, "POST");
}

Result<model::HTTPResponse> serviceImpl::WebPostMailboxMessageData(
    const model::IPCResponse& message, const std::string& method) {
    model::IPCResponse m = Copy(message);
    // Headers are filled here and once more in send, which gives the same URL for the same headers
    // and configuration. The early call makes a missing endpoint id come back as an error, where
    // SendMessage answers with a 412 reply.
    if (Error err = fillHeaders(m, method)) return {nullptr, err};
    return send(m, method);
}

Error serviceImpl::fillHeaders(model::IPCResponse& m, const std::string& method) {
    m.Headers.SetKeyValue(model::header::kCommunicationMethod, method);
    // Only a missing or blank value is replaced, so a caller's own choice, "false" for instance,
    // is kept.
    if (model::TrimmedValue(m.Headers, model::header::kPluginForceSend).empty()) {
        m.Headers.SetKeyValue(model::header::kPluginForceSend, "true");
    }
    // Must follow the method and force-send headers only in the sense that those stay set even if
    // no URL can be built; the URL header is written last and only on success.
    auto url = BuildURL(m.Headers, conf::Get()->Snapshot(), devices, m.TransactionID);
    if (url.err) return url.err;
    m.Headers.SetKeyValue(model::header::kCommunicationURI, url.value);
    return nullptr;
}

Result<model::HTTPResponse> serviceImpl::send(model::IPCResponse& m, const std::string& method) {
    const std::string body = model::ReadBody(m);
    // Guarded because parsing the body and printing the headers costs work on every message that
    // only a trace log would use.
    if (log.Enabled(keelkit::logger::TRACE)) {
        log.Trace(m.TransactionID, "Agent Data. Headers: %+v \n Body: %s",
                  model::HeadersText(m.Headers), TraceBody(body));
    }
    // Comes before any header or network work, so an uninstalled agent sends nothing, webhooks
    // included.
    if (AgentUninstalled(*conf::Get()->CoreConfig(), m.TransactionID)) {
        return {nullptr, keelkit::exception::New("ErrAgentUninstalled")};
    }
    if (Error err = fillHeaders(m, method)) {
        if (!err.HasCode(kErrEndpointIDNotDefined)) return {nullptr, err};
        // A missing endpoint id is presented as if the cloud had refused, with status 412 and no
        // error, so callers handle it through the reply status. Other errors are passed on
        // unchanged.
        auto reply = std::make_shared<keelkit::http::Response>();
        reply->StatusCode = 412;
        reply->Status = "StatusPreconditionFailed";
        reply->Proto = "HTTP/1.1";
        reply->Header.Set("Content-Type", "application/json");
        reply->Body = "ErrAgentMappingNotFound";
        return {reply, nullptr};
    }

    const std::string webhook = model::TrimmedValue(m.Headers, "Content-Webhook");
    if (!webhook.empty()) {
        if (!service) return {nullptr, keelkit::exception::New("ErrNoTransport")};
        auto res = service->Send(m);
        if (res.err) {
            return {nullptr,
                    Errorf("sendWebhookMessage : Failed to send web hook request : Headers "
                           "%+v, Reason : %v",
                           model::HeadersText(m.Headers), res.err)};
        }
        // A webhook must end in a success status; others become errors here. Replies from the
        // router are returned whatever their status.
        if (!res.value || model::SuccessStatuses.count(res.value->StatusCode) == 0) {
            return {nullptr, Errorf("Execution of webhook is unsuccessful. Status Code : %+v, "
                                    "Status Description :%+v, URL : %v",
                                    res.value ? res.value->StatusCode : 0,
                                    res.value ? res.value->Status : std::string(), webhook)};
        }
        return res;
    }

    if (!router) return {nullptr, keelkit::exception::New("ErrNoRouter")};
    // The result may hold an error and no reply; the refusal count accepts an empty reply and
    // skips it.
    auto res = router->Send(m);
    countAuthenticationRefusal(m, res.value);
    return res;
}

void serviceImpl::countAuthenticationRefusal(const model::IPCResponse& m,
                                             const model::HTTPResponse& reply) {
    // A refusal counts only when the message speaks for the agent itself, since a probe's message
    // says nothing about the agent's own keys.
    if (!m.Headers.GetKeyValue(model::header::kProbeEndpointID).empty()) return;
    if (!reply || reply->StatusCode != 401) return;
    // Works on a copy, so the caller gets the reply body with its line ends intact; trailing
    // newlines would otherwise defeat the exact comparison.
    std::string body = reply->Body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    if (body != kErrAgentAuthentication) return;

    const int threshold = conf::Get()->CoreStaticConfig()->SignatureFailureThreshold;
    bool renew = false;
    {
        std::lock_guard lock(unauthorizedMutex);
        const int count = ++httpStatusUnauthorizedThreshold;
        log.Error(m.TransactionID, kErrAgentAuthentication, "Count: %v Threshold: %v", count,
                  threshold);
        // With a threshold of 3, the first two refusals only count; the third sets the count back
        // to 0 and asks for renewal, and the next round again needs three.
        if (count >= threshold) {
            httpStatusUnauthorizedThreshold = 0;
            renew = true;
        }
    }
    // The request is queued after the lock is released: it may wait for room, and holding the
    // mutex meanwhile would block other senders and readers of the count.
    if (!renew) return;
    log.Error(m.TransactionID, kErrAgentAuthentication, "Threshold crossed. Updating agent keys.");
    // Waits for room: the renewal task drains the queue.
    model::UpdateKeysAndReregister.Send(
        model::RefreshKeys{model::RefreshKeySourceAuthFailures, m.TransactionID});
}

CommunicatorFactoryImpl::CommunicatorFactoryImpl(model::CommunicationMaker transport,
                                                 std::shared_ptr<model::OutboundRouter> router,
                                                 DeviceLookups devices)
    : transport_(std::move(transport)), router_(std::move(router)), devices_(std::move(devices)) {}

// Each call makes a new service with its own transport, while the router is shared. Without a
// transport maker the service gets none, which only webhook messages notice, as ErrNoTransport.
std::shared_ptr<model::CommunicatorService> CommunicatorFactoryImpl::GetCommunicatorService(
    model::Factory&) const {
    return std::make_shared<serviceImpl>(transport_ ? transport_() : nullptr, router_, devices_,
                                         keelkit::logger::Get());
}

}  // namespace hostwarden::communication
