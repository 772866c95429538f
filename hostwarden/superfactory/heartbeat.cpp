// The heartbeat and the agent-error records it sends.
#include "hostwarden/heartbeat/heartbeat.h"

#include "hostwarden/agenterr/agenterr.h"
#include "hostwarden/heartbeat/state/state.h"
#include "hostwarden/superfactory/root.h"

namespace hostwarden::superfactory {

keelkit::Error WireHeartbeat() { return nullptr; }

TaskBody HeartbeatLoop() {
    auto errors = agenterr::GetAgentErrorService(Instance().GetCommunicatorService(Instance()));
    heartbeat::AgentErrorSender sender =
        [errors](const keelschema::err::Message& record, const std::string& persist,
                 const std::string& forceSend, model::Transaction& tx) {
            return errors->HandleError(record, persist, forceSend, tx);
        };
    auto hb = std::make_shared<heartbeat::ServiceImpl>(
        Instance(), sender, heartbeat::state::GetHeartbeatStateManager());
    return [hb](model::Loop& loop) { hb->Init(loop); };
}

}  // namespace hostwarden::superfactory
