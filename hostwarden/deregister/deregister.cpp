/*
 * Takes an endpoint out of service in two separate steps that do not call each other, so the
 * caller picks their order. Uninstall sends a DELETE through the factory's message service and, on
 * a 200, calls SetUinstallFlag, which seals a marker and stores it in the core configuration.
 * RemoveAgent works on the host under a lock: stop, script start, file deletion, then the wait for
 * the script. It has no result, so its failures show only in the log.
 */
#include "hostwarden/deregister/deregister.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/message.h"
#include "hostwarden/model/transport.h"
#include "keelkit/encoding/sealedhex/sealedhex.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/root.h"
#include "keelkit/platform/secrets.h"
#include "keelkit/runtime/util/format.h"

namespace hostwarden::deregister {

namespace {

using keelkit::Error;
using keelkit::utils::Time;

// Used when the collaborators carry no lock. At file scope it is one lock for all services, so two
// deregisterImpl objects still exclude each other.
std::mutex ownUninstallMutex;

// The host's local zone offset now, in seconds east of UTC.
int LocalOffset() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // On failure the offset is 0, which puts the heartbeat time in UTC. A zone two hours east
    // gives 7200.
    if (!localtime_r(&now, &local)) return 0;
    return static_cast<int>(local.tm_gmtoff);
}

}  // namespace

std::string DeleteTimestamp(const Time& utc) { return keelkit::util::Sprintf("%v", utc); }

keelkit::Result<std::string> SealUninstallMarker() {
    auto secrets = keelkit::platform::LoadSecrets();
    if (secrets.err) return {std::string(), secrets.err};
    auto key = keelkit::platform::RequireKeyBytes(secrets.value, "CoreSealingKey");
    if (key.err) return {std::string(), key.err};
    auto marker = keelkit::platform::RequireSecret(secrets.value, "UninstallMarker");
    if (marker.err) return {std::string(), marker.err};
    return keelkit::sealedhex::Seal(marker.value, key.value);
}

deregisterImpl::deregisterImpl(model::Factory& f, Collaborators c)
    : factory(f), log(keelkit::logger::Get()), collaborators(std::move(c)) {}

keelkit::Result<model::HTTPResponse> deregisterImpl::Uninstall(const std::string& endpointID,
                                                               const std::string& reason,
                                                               model::Transaction& tx) {
    log.Info(tx.TransactionID, "Uninstallation initiated for endpoint: %v", endpointID);
    auto config = conf::Get();
    model::Heartbeat body;
    body.RegID = config->CoreConfig()->EndpointID;
    body.AgentDateTimeUTC = Time::Now().In(LocalOffset());
    body.HeartbeatCounter = 0;
    auto json = keelkit::json::Marshal(body);
    if (json.err) return {nullptr, json.err};

    std::string brokerPath = "/heartbeat";
    if (auto st = config->CoreStaticConfig(); st && !st->Heartbeat.BrokerPath.empty()) {
        brokerPath = st->Heartbeat.BrokerPath;
    }
    model::IPCResponse msg = model::BuildOutbound({.TransactionID = tx.TransactionID,
                                                   .BrokerPath = brokerPath,
                                                   .Body = std::move(json.value),
                                                   .ForceSend = "true",
                                                   .ContentType = ""});
    msg.Headers.SetKeyValue("User-Agent", "Hostwarden");
    msg.Headers.SetKeyValue(model::header::kAgentDeleteSource, reason);
    msg.Headers.SetKeyValue(model::header::kAgentDeleteTimestamp, DeleteTimestamp(Time::Now()));

    auto comm = factory.GetCommunicatorService(factory);
    if (!comm) return {nullptr, keelkit::exception::New("no message service in this build")};
    auto res = comm->WebPostMailboxMessageData(msg, "DELETE");
    // The order of the tests matters: value is known to be non-null before StatusCode is read.
    if (res.err || !res.value || res.value->StatusCode != 200) return res;
    // The cloud has already accepted, so a failed flag is only logged and the caller still gets
    // the 200.
    if (Error err = SetUinstallFlag()) {
        log.Error(tx.TransactionID, "ConfigFileUpdateFailed",
                  "Failed to set uninstall flag in config file, Error: %v", err);
    }
    return {res.value, nullptr};
}

Error deregisterImpl::SetUinstallFlag() {
    // Sealing comes first, so a missing secret fails before the configuration is touched.
    auto sealed = SealUninstallMarker();
    if (sealed.err) return sealed.err;
    auto init = factory.GetServiceInit();
    if (!init) return keelkit::exception::New("no configuration path: service init missing");
    return conf::ChangeCoreConfig(
        [&](conf::CoreConfig& core) { core.UninstallFlag = sealed.value; }, init->GetConfigPath());
}

void deregisterImpl::RemoveAgent(model::Transaction& tx, model::RemoveAgentSource source) {
    log.Warn(tx.TransactionID, "In Remove Agent method, source: %v",
             model::RemoveAgentSourceText(source));
    // Held until return, including the wait for the script, so a second removal blocks until the
    // first one's script has ended.
    std::lock_guard<std::mutex> lock(collaborators.uninstallMutex ? *collaborators.uninstallMutex
                                                                  : ownUninstallMutex);
    // Runs before the switch, so the installer sources stop the agent too.
    if (collaborators.shutdown) collaborators.shutdown->Stop(true);

    switch (source) {
        case model::RemoveAgentSourceInstaller:
        case model::RemoveAgentSourceInstallerReadConfigFailed:
        case model::RemoveAgentSourceInstallerBlankEndpointID:
            log.Info(tx.TransactionID, "Uninstall script already invoked. Ignoring this call.");
            return;
        default:
            break;
    }

    // An empty starter becomes an error result and takes the same path as a failed start.
    auto started =
        collaborators.startExecCommand
            ? collaborators.startExecCommand(true, keelkit::platform::Path(kUninstallScript),
                                             {kSkipConfirm})
            : keelkit::Result<ProcessWait>{
                  nullptr, keelkit::exception::New("no privileged command starter in this build")};
    if (started.err) {
        log.Info(tx.TransactionID, "Error starting uninstallation. Err: %v", started.err);
    } else {
        log.Info(tx.TransactionID, "Started uninstallation...");
    }

    // Deleted whether or not the script started, and before the wait: if the script ends this
    // process, code after the wait would not run. A file that is already gone counts as deleted.
    const std::string identity = keelkit::platform::Path(kIdentityFile);
    if (std::remove(identity.c_str()) != 0 && errno != ENOENT) {
        log.Error(tx.TransactionID, "ConfigFileUpdateFailed",
                  "Error in removing third party config file : %v",
                  keelkit::exception::NewSystemError("remove", identity, errno));
    }

    // An exit without error logs nothing. The null test keeps an empty function from being called,
    // which would throw.
    if (!started.err && started.value) {
        if (Error err = started.value()) {
            log.Info(tx.TransactionID,
                     "Uninstallation script exited. We should have never come here... Err: %v",
                     err);
        }
    }
}

std::shared_ptr<model::UnRegisterService> UnRegisterServiceFactoryImpl::GetDeRegisterService(
    model::Factory& f) const {
    // Each service gets a copy of the collaborators that points to the same shutdown service and
    // lock; f is held by reference and must outlive the service.
    return std::make_shared<deregisterImpl>(f, collaborators_);
}

}  // namespace hostwarden::deregister
