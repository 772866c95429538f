// The registration service: keeps this endpoint (and the devices that
// long-running plugins register through it) known to the cloud, and serves
// key-renewal requests.
//
//   RegServiceFactoryImpl regs(host);                  // host: sibling collaborators
//   auto svc = regs.GetRegistrationService(factory);
//   auto [status, err] = svc->InitRegistration(tx, false, false, nullptr);
//
// InitRegistration gathers the provisioning data, loads or makes the key pair
// (model::AgentKey), decides by the hash of the system information whether a
// registration is needed, posts it, and stores what the cloud assigned: the
// endpoint id and the hash in the core configuration, the ids in the
// endpoint identity file, or a device's id in the device maps. Its status is
// the reply's HTTP status; 0 with no error means nothing needed to be
// registered; 400 with "ErrGetRegistrationInfo" means neither an endpoint id,
// a token nor legacy ids exist. A refusal's error text holds the cloud's
// code ("{Code:ErrRegistrationAgentUninstall Description:...}").
//
// Secrets: the registration token is stored only sealed (core sealing key of
// the secrets file) and never reaches a log line or an error text; neither
// does the sealed value or the private key.
//
// Concurrency: registrations run one at a time under one process-wide lock.
// Changes of the core configuration go through conf::ChangeCoreConfig, so
// they are applied one at a time against every other writer. The key-renewal
// request that a changed endpoint id causes is offered without waiting: a
// full queue (or a dead renewal task) can never hold the lock.
//
// Key renewal (ServeKeyRequests): one renewal at a time; requests that arrive
// while one runs or during its cool-down (UpdateKeyPairRequestTimeout
// seconds) are dropped with an INFO line.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/factory.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/registration.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::registration {

inline constexpr const char* kErrRegistrationFailed = "ErrRegistrationFailed";
inline constexpr const char* kUnknownConfiguration = "UnknownConfiguration";
inline constexpr const char* kErrRegistrationAgentUninstall = "ErrRegistrationAgentUninstall";
inline constexpr const char* kQRVMInstallation = "QRVMInstallation";
inline constexpr const char* kNotApplicableForDarwin = "Not applicable for darwin";
inline constexpr const char* kProductTypeCorvistella = "Corvistella";
inline constexpr const char* kAPIVersionV1 = "/v1";
inline constexpr const char* kAPIVersionV2 = "/v2";

// The proxied device of a plugin's registration request.
struct externalDeviceConfig {
    std::string header;  // the header that named the device
    std::string uniqueID;
    std::string ipAddress;
};

// The registration API version: `Version` of the "registration" entry of
// PathDetails ("/v2" when there is none).
std::string RegistrationAPIVersion(const conf::CoreStaticConfig& st);

// The sealed, hex-encoded form of a token under the core sealing key, and back.
keelkit::Result<std::string> SealToken(const std::string& token);
keelkit::Result<std::string> OpenToken(const std::string& sealedHex);

class registrationserviceimpl : public model::RegistrationService {
  public:
    registrationserviceimpl(model::Factory& dep, model::RegistrationHost host,
                            keelkit::logger::Log& log);

    keelkit::Error DeRegistration(model::Transaction& tx) override;
    void HandleUpdateDCRegID(const std::string& transactionID) override;
    // Serves model::UpdateKeysAndReregister until it is closed.
    void HandleUpdateKeyRequests() override;
    keelkit::Result<keelkit::protocol::ResponseStatus> InitRegistration(
        model::Transaction& tx, bool force, bool newKeys,
        const model::IPCRequest* request) override;

    // The key-renewal task's body over any queue; returns once the queue is
    // closed and the last renewal (cool-down included) has ended. Closing the
    // queue ends a running cool-down at once.
    void ServeKeyRequests(model::Channel<model::RefreshKeys>& queue);

  private:
    struct Run;  // the working state of one InitRegistration
    keelkit::Result<int> initLocked(Run& run, const model::IPCRequest* request);
    keelkit::Result<int> send(Run& run);
    void tokenStep(Run& run);
    keelkit::Result<int> evaluate(Run& run, const model::HTTPResponse& reply);
    keelkit::Error storeResult(Run& run, const std::string& body);
    keelkit::Error save(Run& run, const std::function<void(conf::CoreConfig&)>& change);
    void keyStep(Run& run);
    bool registrationNeeded(const Run& run) const;
    void logAgentDetails(const Run& run);

    model::Factory& dep;
    keelkit::logger::Log& log;
    std::shared_ptr<const conf::CoreConfig> cfg;
    std::shared_ptr<model::KeyPairService> keymgrSvc;
    bool UpdateLegacyRegID = false;
    std::shared_ptr<model::MessageHandler> exeHdlr;  // used by the registration-id watcher
    model::RegistrationHost host;
};

class RegServiceFactoryImpl {
  public:
    explicit RegServiceFactoryImpl(model::RegistrationHost host) : host_(std::move(host)) {}
    std::shared_ptr<model::RegistrationService> GetRegistrationService(model::Factory& f) const;

  private:
    model::RegistrationHost host_;
};

}  // namespace hostwarden::registration
