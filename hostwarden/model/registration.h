// Registration and keys: enrolling the endpoint with the cloud, renewing the
// agent's key pair and removing the agent again.
//
// Implemented by the packages `registration` (`RegistrationDal`,
// `RegistrationServiceDal`, `RegistrationService`) and `deregister`
// (`UnRegisterService`); the key pair itself is the process-wide `AgentKey`
// of model.h and key-renewal requests travel on `UpdateKeysAndReregister`.
// The registration token and the private key never reach a log or an error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::model {

// The agent's key pair as texts (package `keymgr`). Each result's two halves
// belong to one key; the private key text is never logged.
class KeyPairService {
  public:
    virtual ~KeyPairService() = default;
    // "RSA" (exactly): a new pair; any other type: "InvalidCryptoType".
    virtual Result<AgentKeys> GetNewKeyPair(const std::string& cryptoType,
                                            const std::string& transactionID) = 0;
    virtual Result<AgentKeys> GetNewKeyPairRSA(const std::string& transactionID) = 0;
    // The pair of a stored private key text (returned unchanged).
    virtual Result<AgentKeys> GetKeyPair(const std::string& privateKey,
                                         const std::string& transactionID) = 0;
};

// Member and site id of the legacy agent's protected settings file.
struct LegacyAgentIDs {
    std::string MemberID;
    std::string SiteID;
};

// What registration uses of its sibling packages, handed over by the
// composition root (registration links none of them). An empty member is a
// collaborator that this build lacks: its use is logged and skipped, or fails
// the step that needs it.
struct RegistrationHost {
    // A key-pair service (package `keymgr`).
    std::function<std::shared_ptr<KeyPairService>()> KeyPairs;
    // The public endpoint id of the endpoint identity file ("" for none).
    std::function<Result<std::string>()> ReadAgentPublicID;
    // Writes the endpoint identity file (version, public id, private id).
    std::function<Error(const std::string& version, const std::string& publicID,
                        const std::string& privateID)>
        WriteAgentPublicID;
    // Member and site id of the legacy agent's protected settings file.
    std::function<Result<LegacyAgentIDs>(const std::string& transactionID)> ReadLegacyIDs;
    // The legacy registration-id watcher (package `regidwatcher`) over the
    // Factory with the transaction id; returns when the watcher ends.
    std::function<void(Factory& factory, const std::string& transactionID)> WatchLegacyRegID;
};

// The address base of a registration: the agent service URL whose path's
// last segment "v1" becomes the registration API version ("/v2"), e.g.
// "https://h/agent/v1" -> "https://h/agent/v2". Only that segment changes:
// the scheme, host, port, query and every other segment stay as they are. A
// URL whose path does not end in the segment "v1" is returned unchanged.
std::string RegistrationBaseURL(const std::string& agentServiceURL, const std::string& version);

class RegistrationDal {
  public:
    virtual ~RegistrationDal() = default;
    virtual Result<keelschema::agent::ProvisioningData> GetRegistrationInfo(Transaction& tx,
                                                                            bool first,
                                                                            bool second) = 0;
};

class RegistrationServiceDal {
  public:
    virtual ~RegistrationServiceDal() = default;
    virtual Error FetchRMMData(keelschema::agent::ProvisioningData& data,
                               const std::string& text) = 0;
    virtual Result<HTTPResponse> PostRegistrationData(
        const keelschema::agent::ProvisioningData& data, Transaction& tx) = 0;
};

class RegistrationService {
  public:
    virtual ~RegistrationService() = default;
    virtual Error DeRegistration(Transaction& tx) = 0;
    virtual void HandleUpdateDCRegID(const std::string& transactionID) = 0;
    virtual void HandleUpdateKeyRequests() = 0;
    virtual Result<keelkit::protocol::ResponseStatus> InitRegistration(
        Transaction& tx, bool force, bool newKeys, const IPCRequest* request) = 0;
};

class UnRegisterService {
  public:
    virtual ~UnRegisterService() = default;
    virtual void RemoveAgent(Transaction& tx, RemoveAgentSource source) = 0;
    virtual Error SetUinstallFlag() = 0;
    virtual Result<HTTPResponse> Uninstall(const std::string& endpointID, const std::string& reason,
                                           Transaction& tx) = 0;
};

}  // namespace hostwarden::model
