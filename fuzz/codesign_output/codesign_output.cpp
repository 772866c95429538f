// What `codesign -dv` prints about a plugin or the agent, as the signature
// check reads it. Whatever the text, the reader gives a signing team or its
// error; a team is never empty, never has blanks at its ends and never holds
// the separator "=".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostwarden/validatePlugin/validatePlugin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view output(reinterpret_cast<const char*>(data), size);
    auto team = hostwarden::validatePlugin::ParseTeamIdentifier(output, "/opt/Velmora/plugin/p");
    if (team.err) {
        if (!team.value.empty()) std::abort();
        return 0;
    }
    const std::string& t = team.value;
    if (t.empty() || t.find('=') != std::string::npos) std::abort();
    if (t.front() == ' ' || t.back() == ' ' || t.front() == '\t' || t.back() == '\t') std::abort();
    return 0;
}
