// The JSON reader into the records that come from outside: the agent's
// configuration files, the cloud's heartbeat reply (mailbox notices, removal
// and its confirmation, error replies), a mailbox message and its payloads,
// and a plugin's reply. The input's first byte chooses the record, the rest
// is read into it, over the built-in defaults where the agent reads it that
// way. (Reading every input into all of them spent most of the time parsing
// the same text again and throwing the same parse error again.) A record read
// must be written, and what is written must read back and write the same text
// again: the agent rewrites its configuration files from what it read.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "hostwarden/conf/records.h"
#include "keelkit/json/json.h"
#include "keelschema/resourceModel/agent/agent.h"
#include "keelschema/resourceModel/agent/version/version.h"

namespace {

// Written text of a T must read back and write the same text again.
template <class T>
void CheckReadsBack(const std::string& written) {
    T again{};
    if (keelkit::json::DeserializeText(&again, written)) std::abort();
    auto second = keelkit::json::Marshal(again);
    if (second.err || second.value != written) std::abort();
}

// The text a record type's starting value writes, its round trip checked
// once: an input that leaves the record as it started (none of its keys)
// needs no second read, which for the large configuration defaults took most
// of the time of such an input.
template <class T>
const std::string& StartText(const T& start) {
    static const std::string text = [&] {
        auto first = keelkit::json::Marshal(start);
        if (first.err) std::abort();
        CheckReadsBack<T>(first.value);
        return first.value;
    }();
    return text;
}

template <class T>
void ReadWrite(std::string_view text, T record) {
    const std::string& start = StartText(record);
    if (keelkit::json::DeserializeText(&record, text)) return;
    auto first = keelkit::json::Marshal(record);
    if (first.err || first.value == start) return;
    CheckReadsBack<T>(first.value);
}

// The records, in the order of the input's first byte (modulo their count).
using Record = void (*)(std::string_view);
namespace conf = hostwarden::conf;
namespace agent = keelschema::agent;
constexpr Record kRecords[] = {
    [](std::string_view t) { ReadWrite(t, conf::NewCoreConfig()); },
    [](std::string_view t) { ReadWrite(t, conf::NewCoreStaticConfig()); },
    [](std::string_view t) { ReadWrite(t, conf::NewAgentPluginConfig()); },
    [](std::string_view t) { ReadWrite(t, conf::NewThirdPartyConfig()); },
    [](std::string_view t) { ReadWrite(t, conf::NewScheduleConfig()); },
    [](std::string_view t) { ReadWrite(t, std::vector<agent::HeartbeatMessage>{}); },
    [](std::string_view t) { ReadWrite(t, agent::UninstallViaHeartBeatErrorResponse{}); },
    [](std::string_view t) { ReadWrite(t, agent::ConfirmationSuccessResponse{}); },
    [](std::string_view t) { ReadWrite(t, agent::ErrResponse{}); },
    [](std::string_view t) { ReadWrite(t, agent::MailboxMessage{}); },
    [](std::string_view t) { ReadWrite(t, agent::ScheduleMessage{}); },
    [](std::string_view t) { ReadWrite(t, agent::AppMessage{}); },
    [](std::string_view t) { ReadWrite(t, agent::DownloadMessage{}); },
    [](std::string_view t) { ReadWrite(t, keelschema::version::AgentVersion{}); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    kRecords[data[0] % std::size(kRecords)](text);
    return 0;
}
