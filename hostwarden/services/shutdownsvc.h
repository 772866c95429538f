// The orderly stop that the agent's removal runs before its uninstall script
// starts, and the count of running one-shot plugin executions it waits for.
//
// `Stop` runs, in this order and each to its end: destroy every long-running
// plugin (in parallel; the removal flag tells them the agent is going away),
// stop the cron schedules, stop the event schedules, close the mailbox
// database, stop the decipher service, then wait until every one-shot run
// that registered with `WaitForMe` has signed off with `ImDone` (runs that
// register meanwhile are waited for too). Failures of a step are logged by
// the service it calls and the sequence goes on. `Stop` does not end the
// process and may run more than once.
//
// One per process (`GetShutDownService`, made on first use; later calls
// ignore their arguments). Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/model.h"
#include "hostwarden/services/lrp.h"
#include "keelkit/exception/error.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::services {

// Stops the process's decipher service (its result is only logged there).
using DecipherStop = std::function<keelkit::Error()>;

class shutDownServiceImpl : public model::ShutDownService {
  public:
    shutDownServiceImpl(model::Factory& factory, keelkit::logger::Log& log,
                        DecipherStop stopDecipher);

    void ImDone() override;
    void Stop(std::optional<bool> agentRemoval) override;
    void WaitForMe() override;

  private:
    keelkit::logger::Log& log;
    model::WaitGroup runs;
    model::Factory& factory;
    lrpServiceImpl lrp;
    DecipherStop stopDecipher;
};

// The one shutdown service of the process, made by the first call (the
// composition root's, which hands over the decipher service's stop); later
// calls ignore their arguments.
std::shared_ptr<model::ShutDownService> GetShutDownService(model::Factory& factory,
                                                           DecipherStop stopDecipher);

}  // namespace hostwarden::services
