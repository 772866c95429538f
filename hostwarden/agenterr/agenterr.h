// Agent error records: `Message` records of err (built by the caller) sent to
// the configured agent-error path (AgentErrorAPI, default "/agentError")
// through the message service, with the caller's persist and force-send
// header texts (every caller passes "false" and "true").
//
// The result is the serialisation error, or, with persist "false", the error
// "Failed to send error message. Status %d" for a reply outside the success
// statuses; a failed send (the state machine's refusal while offline among
// them) is not returned. Safe to call from any task.
#pragma once

#include <memory>
#include <string>

#include "hostwarden/model/transport.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::agenterr {

class agentErrorDalImpl : public model::AgentErrorDal {
  public:
    agentErrorDalImpl(std::shared_ptr<model::CommunicatorService> comm, keelkit::logger::Log& log);
    keelkit::Error SendError(const keelschema::err::Message& record, const std::string& persist,
                             const std::string& forceSend, model::Transaction& tx) override;

  private:
    keelkit::logger::Log& log;
    std::shared_ptr<model::CommunicatorService> comm;
};

class agentErrorServiceImpl : public model::AgentErrorService {
  public:
    agentErrorServiceImpl(std::shared_ptr<model::AgentErrorDal> dal, keelkit::logger::Log& log);
    keelkit::Error HandleError(const keelschema::err::Message& record, const std::string& persist,
                               const std::string& forceSend, model::Transaction& tx) override;

  private:
    std::shared_ptr<model::AgentErrorDal> dal;
    keelkit::logger::Log& log;
};

// A new service and a new sender over the message service given.
std::shared_ptr<model::AgentErrorService> GetAgentErrorService(
    std::shared_ptr<model::CommunicatorService> comm);
std::shared_ptr<model::AgentErrorDal> GetAgentErrorDal(
    std::shared_ptr<model::CommunicatorService> comm);

}  // namespace hostwarden::agenterr
