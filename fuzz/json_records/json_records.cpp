// The JSON reader into the records that come from outside: the agent's
// configuration files, the cloud's heartbeat reply (mailbox notices, removal
// and its confirmation, error replies), a mailbox message and its payloads,
// and a plugin's reply. Every input is read into each record, over the
// built-in defaults where the agent reads it that way. A record read must be
// written, and what is written must read back and write the same text again:
// the agent rewrites its configuration files from what it read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hostwarden/conf/records.h"
#include "keelkit/json/json.h"
#include "keelschema/resourceModel/agent/agent.h"
#include "keelschema/resourceModel/agent/version/version.h"

namespace {

template <class T>
void ReadWrite(std::string_view text, T record) {
    if (keelkit::json::DeserializeText(&record, text)) return;
    auto first = keelkit::json::Marshal(record);
    if (first.err) return;
    T again{};
    if (keelkit::json::DeserializeText(&again, first.value)) std::abort();
    auto second = keelkit::json::Marshal(again);
    if (second.err || second.value != first.value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace conf = hostwarden::conf;
    namespace agent = keelschema::agent;
    ReadWrite(text, conf::NewCoreConfig());
    ReadWrite(text, conf::NewCoreStaticConfig());
    ReadWrite(text, conf::NewAgentPluginConfig());
    ReadWrite(text, conf::NewThirdPartyConfig());
    ReadWrite(text, conf::NewScheduleConfig());
    ReadWrite(text, std::vector<agent::HeartbeatMessage>{});
    ReadWrite(text, agent::UninstallViaHeartBeatErrorResponse{});
    ReadWrite(text, agent::ConfirmationSuccessResponse{});
    ReadWrite(text, agent::ErrResponse{});
    ReadWrite(text, agent::MailboxMessage{});
    ReadWrite(text, agent::ScheduleMessage{});
    ReadWrite(text, agent::AppMessage{});
    ReadWrite(text, agent::DownloadMessage{});
    ReadWrite(text, keelschema::version::AgentVersion{});
    return 0;
}
