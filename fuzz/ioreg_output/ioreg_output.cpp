// The reader of `ioreg -rd1 -c IOPlatformExpertDevice` output: the value of
// "IOPlatformUUID", the system identifier registration sends. The value read
// is a piece of the output between two double quotes on one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostwarden/registration/hostinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view out(reinterpret_cast<const char*>(data), size);
    const std::string id = hostwarden::registration::ParseIOPlatformUUID(out);
    if (id.empty()) return 0;
    if (id.find_first_of("\"\n") != std::string::npos) std::abort();
    if (out.find("\"" + id + "\"") == std::string_view::npos) std::abort();
    return 0;
}
