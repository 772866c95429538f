// The registration exchange: the collector that gathers this machine's
// provisioning data (`Registrationdalimpl`) and the poster that reads the
// legacy agent's ids and posts a record to the cloud
// (`registrationservicedalimpl`).
//
//   auto dal = RegDalFactoryImpl(host).GetRegistrationDal(factory);
//   auto data = dal->GetRegistrationInfo(tx, false, false).value;   // never fails
//   auto poster = RegServiceDalFactoryImpl(host).GetRegistrationServiceDal(factory);
//   auto reply = poster->PostRegistrationData(data, tx);
//
// Collecting never fails: every part that cannot be read is logged with the
// code "ErrGetRegistrationInfo" and left empty. The legacy ids come from the
// legacy agent's "settings.plist", else from its protected settings file
// through `RegistrationHost::ReadLegacyIDs`; incomplete ids are the error
// "RMMDataNotAvailable" (the record keeps what was read).
//
// Posting goes through the message service of the `Factory`
// (`WebPostMailboxMessageData`, method "POST") with the communication path
// `RegisterBrokerPath`; the message service builds the address, signs the
// body and routes it. The record's "token" never reaches a log line: the
// TRACE and failure lines show the record without it.
//
// Both services keep no state; any task may build and use its own value.
#pragma once

#include <memory>
#include <string>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/registration.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::registration {

inline constexpr const char* kErrGetRegistrationInfo = "ErrGetRegistrationInfo";
inline constexpr const char* kRMMDataNotAvailable = "RMMDataNotAvailable";
inline constexpr const char* kErrFailedToProcess = "ErrFailedToProcess";
inline constexpr const char* kOSTypeDarwin = "darwin";
inline constexpr const char* kEndpointTypeDesktop = "Desktop";

// The record's JSON without its token, for log lines.
std::string LoggableRecord(const keelschema::agent::ProvisioningData& data);

class registrationservicedalimpl : public model::RegistrationServiceDal {
  public:
    registrationservicedalimpl(model::Factory& dep, model::RegistrationHost host,
                               keelkit::logger::Log& log);

    keelkit::Error FetchRMMData(keelschema::agent::ProvisioningData& data,
                                const std::string& transactionID) override;
    keelkit::Result<model::HTTPResponse> PostRegistrationData(
        const keelschema::agent::ProvisioningData& data, model::Transaction& tx) override;

  private:
    keelkit::Error getRMMData(keelschema::agent::ProvisioningData& data,
                              const std::string& transactionID);

    model::Factory& dep;
    model::RegistrationHost host;
    keelkit::logger::Log& log;
};

class Registrationdalimpl : public model::RegistrationDal {
  public:
    Registrationdalimpl(model::Factory& dep, model::RegistrationHost host,
                        keelkit::logger::Log& log);

    // The two flags are not read.
    keelkit::Result<keelschema::agent::ProvisioningData> GetRegistrationInfo(model::Transaction& tx,
                                                                             bool first,
                                                                             bool second) override;

  private:
    model::Factory& dep;
    model::RegistrationHost host;
    keelkit::logger::Log& log;
};

class RegDalFactoryImpl {
  public:
    explicit RegDalFactoryImpl(model::RegistrationHost host) : host_(std::move(host)) {}
    std::shared_ptr<model::RegistrationDal> GetRegistrationDal(model::Factory& f) const;

  private:
    model::RegistrationHost host_;
};

class RegServiceDalFactoryImpl {
  public:
    explicit RegServiceDalFactoryImpl(model::RegistrationHost host) : host_(std::move(host)) {}
    std::shared_ptr<model::RegistrationServiceDal> GetRegistrationServiceDal(
        model::Factory& f) const;

  private:
    model::RegistrationHost host_;
};

}  // namespace hostwarden::registration
