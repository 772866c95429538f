// Registration and keys: enrolling the endpoint with the cloud, renewing the
// agent's key pair and removing the agent again.
//
// Implemented by the packages `registration` (`RegistrationDal`,
// `RegistrationServiceDal`, `RegistrationService`) and `deregister`
// (`UnRegisterService`); the key pair itself is the process-wide `AgentKey`
// of model.h and key-renewal requests travel on `UpdateKeysAndReregister`.
// The registration token and the private key never reach a log or an error.
#pragma once

#include <string>

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::model {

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
