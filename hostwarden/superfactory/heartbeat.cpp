// The heartbeat and the agent-error records it sends.
#include "hostwarden/heartbeat/heartbeat.h"

#include "hostwarden/agenterr/agenterr.h"
#include "hostwarden/heartbeat/state/state.h"
#include "hostwarden/model/registration.h"
#include "hostwarden/superfactory/root.h"

namespace hostwarden::superfactory {

// Builds the heartbeat service with its hooks for error records and agent removal, and returns a
// task that runs the service's Init on the loop. The service is made when HeartbeatLoop is called,
// not when the task starts, and the task body shares its ownership.
keelkit::Error WireHeartbeat() { return nullptr; }

namespace {

// What the heartbeat uses of its sibling packages.
heartbeat::HeartbeatHost HeartbeatHost() {
    // Fetched once and captured by the hook, whereas the removal service below is looked up at
    // each call.
    auto errors = agenterr::GetAgentErrorService(Instance().GetCommunicatorService(Instance()));
    heartbeat::HeartbeatHost host;
    host.AgentError = [errors](const keelschema::err::Message& record, const std::string& persist,
                               const std::string& forceSend, model::Transaction& tx) {
        return errors->HandleError(record, persist, forceSend, tx);
    };
    host.RemoveAgent = [](model::Transaction& tx,
                          model::RemoveAgentSource source) -> keelkit::Error {
        auto removal = Instance().GetDeRegisterService(Instance());
        if (!removal) return keelkit::Errorf("no removal service in this build");
        removal->RemoveAgent(tx, source);
        // Success here means only that a removal service was found and its RemoveAgent returned.
        return nullptr;
    };
    return host;
}

}  // namespace

TaskBody HeartbeatLoop() {
    auto hb = std::make_shared<heartbeat::ServiceImpl>(
        Instance(), HeartbeatHost(), heartbeat::state::GetHeartbeatStateManager());
    return [hb](model::Loop& loop) { hb->Init(loop); };
}

}  // namespace hostwarden::superfactory
