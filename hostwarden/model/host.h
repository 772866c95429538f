// What a domain package commonly needs of its siblings, handed over by the
// composition root (a domain links none of them). A domain's own host struct
// (`<Domain>Host`, as `RegistrationHost` of registration.h) holds one of these
// beside what only it needs; the root fills both and a test fills what it uses.
//
//   struct SchedulerHost {
//       model::CommonHost common;
//       std::function<...> SomethingOnlyTheSchedulerNeeds;
//   };
//   host.common.WithRecover("CronJob", &tx, [&] { run(); }, nullptr);
//
// An empty member is a collaborator this build or test lacks: the caller
// skips its use (or fails the step that needs it) and says so.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hostwarden/model/frame.h"
#include "hostwarden/model/fwd.h"
#include "hostwarden/model/transport.h"

namespace hostwarden::model {

struct CommonHost {
    // The recovery wrapper (package `execute`): runs the work on the calling
    // task; a crash is logged, reported to the cloud and handed to the
    // handler.
    RecoverFunc WithRecover;
    // The agent-error service (package `agenterr`) over the process's message
    // service: sends one agent-error record.
    std::function<std::shared_ptr<AgentErrorService>()> AgentErrors;
    // The shutdown service (package `services`): a run that the shut-down
    // waits for begins with WaitForMe and ends with ImDone.
    std::function<void()> WaitForMe;
    std::function<void()> ImDone;
};

}  // namespace hostwarden::model
