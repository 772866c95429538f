// The CONFIGURATION message handler's reading of the cloud's change: the
// message text merged into a configuration file through the updater (merge
// for the agent's files and one-shot plugins, whole replacement for
// long-running plugins).
//
// Input: one byte choosing merge or replacement, the file's content up to the
// first NUL byte, then the change. When the update succeeds the file must
// read back as a JSON object holding every key of the change, and the change
// list's log form must be writable.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/support/scratch.h"
#include "keelkit/config/config.h"
#include "keelkit/runtime/util/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool merge = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto nul = rest.find('\0');
    const std::string_view file = rest.substr(0, nul);
    const std::string_view change =
        nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

    const std::string path = fuzzsupport::ScratchFolder() + "/plugin_cfg.json";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    keelkit::config::configurationImpl updater;
    auto changes = updater.Update({path, std::string(change), "fuzz", merge});
    if (changes.err) return 0;
    (void)keelkit::util::Sprintf("%v %+v", changes.value, changes.value);

    std::ifstream in(path, std::ios::binary);
    auto written = nlohmann::json::parse(in, nullptr, false);
    if (written.is_discarded() || !written.is_object()) std::abort();
    auto asked = nlohmann::json::parse(change, nullptr, false);
    if (asked.is_object()) {
        for (auto it = asked.begin(); it != asked.end(); ++it) {
            if (!written.contains(it.key())) std::abort();
        }
    }
    return 0;
}
