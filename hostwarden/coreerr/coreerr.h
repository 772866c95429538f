// Core error records: failures of the agent itself (a plugin adapter that
// cannot be made, a schedule update that failed, a missing mailbox handler)
// sent as `ErrorMessage` records of agent to the configured error path
// (ErrorMessageBrokerPath, default "/errors") through the message service.
//
// The record: name "hostwarden", type "errors", version "2.0", the time in
// the host's zone rounded to the second, path the module ("hostwarden" when
// empty), errorTrace the error's text ("" without one), errorCode the code
// word; every key is written. The services keep no state and reach the
// message service through the Factory they were given (which must outlive
// them). Safe to call from any task.
#pragma once

#include <memory>
#include <string>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/transport.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::coreerr {

class errorMessageServiceImpl : public model::ErrorMessageService {
  public:
    errorMessageServiceImpl(model::Factory& factory, keelkit::logger::Log& log);
    // Builds and sends the record; a failure is only logged.
    void HandleError(const std::string& module, const std::string& errorCode,
                     const keelkit::Error& err, model::Transaction& tx) override;

  private:
    model::Factory* factory;
    keelkit::logger::Log& log;
};

class errorMessageDalImpl : public model::ErrorMessageDal {
  public:
    errorMessageDalImpl(model::Factory& factory, keelkit::logger::Log& log);
    // The send error only when no reply came back at all.
    keelkit::Error SendError(const keelschema::agent::ErrorMessage& record,
                             model::Transaction& tx) override;

  private:
    model::Factory* factory;
    keelkit::logger::Log& log;
};

struct ErrorMessageServiceFactoryImpl {
    std::shared_ptr<model::ErrorMessageService> GetErrorMessageService(model::Factory& f) const;
};

struct ErrorMessageDalFactoryImpl {
    std::shared_ptr<model::ErrorMessageDal> GetErrorMessageDal(model::Factory& f) const;
};

// The record HandleError sends (time read now).
keelschema::agent::ErrorMessage NewRecord(const std::string& module, const std::string& errorCode,
                                          const keelkit::Error& err);

}  // namespace hostwarden::coreerr
