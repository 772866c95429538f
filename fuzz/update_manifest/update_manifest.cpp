// The update manifest as the cloud serves it, version 1 (a package list) and
// version 2 (packages and configuration profiles by key), then what the agent
// does with it next: the component delta against itself and against an
// empty local manifest, and the version order of every version it names.
// Input: one byte (bit 0: version 2), then the manifest text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostwarden/packagemanager/internal/dal/dal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool version2 = (data[0] & 1) != 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto m = hostwarden::dal::ParseManifest(text, version2);
    if (m.err) return 0;
    auto delta = hostwarden::dal::FindDeltaComponents(m.value.Packages, m.value.Packages, false);
    auto all = hostwarden::dal::FindDeltaComponents({}, m.value.Packages, false);
    if (delta.size() > m.value.Packages.size() || all.size() > m.value.Packages.size())
        std::abort();
    // Equal versions always pass the downgrade guard; the order is a total one.
    for (const auto& p : m.value.Packages) {
        if (!hostwarden::dal::IsAutoUpdateable(p.Version, p.Version)) std::abort();
        bool ab = hostwarden::dal::IsAutoUpdateable(m.value.Version, p.Version);
        bool ba = hostwarden::dal::IsAutoUpdateable(p.Version, m.value.Version);
        if (!ab && !ba) std::abort();
    }
    for (const auto& [id, profile] : m.value.Profiles) {
        for (const auto& d : profile.Deltas) (void)hostwarden::dal::IsHostwardenConfig(d.FileName);
    }
    return 0;
}
