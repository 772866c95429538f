/*
 * Arranges packages for installation, builds profile status records and sorts text by code point.
 * ArrangePackages splits its input into three groups in one pass, then joins them in the output.
 * Both public record functions go through ProfileStatus and differ in where the time comes from.
 * No state is kept between calls.
 */
#include "hostwarden/utility/update.h"

#include <algorithm>
#include <map>

#include "keelkit/utils/text.h"

namespace hostwarden::utility {
namespace {

using keelschema::autoupdate::Package;

// Takes the time as a parameter, which lets a caller pin TimestampUTC; encoding comes first, so no
// field is filled when it fails.
keelkit::Result<keelschema::autoupdate::ProfileInstallationStatuses> ProfileStatus(
    const std::string& operation, const std::string& manifestVersion,
    const keelschema::serverMonitoring::qemba::Profile& profile, keelkit::utils::Time now) {
    auto details = keelkit::json::Marshal(profile);
    if (details.err) return {{}, details.err};
    keelschema::autoupdate::ProfileInstallationStatuses s;
    s.ManifestVersion = manifestVersion;
    s.ProfileID = profile.ID.String();
    s.ProfileDetails = details.value;
    s.Status = "CREATED";
    s.TimestampUTC = now;
    s.Operation = operation;
    return {std::move(s), {}};
}

}  // namespace

std::vector<Package> ArrangePackages(const std::vector<Package>& packages) {
    if (packages.size() < 2) return packages;
    std::vector<Package> thirdParty;
    std::vector<Package> vendor;
    std::vector<std::string> order;  // names in the order they first appear
    std::map<std::string, Package> byName;
    for (const Package& p : packages) {
        if (p.Type == "thirdparty") {
            thirdParty.push_back(p);
        } else if (p.Type == "package-vendor") {
            vendor.push_back(p);
        } else {
            // A name enters order once, but its map entry is overwritten each time: plugin-a@1,
            // plugin-b@1, plugin-a@2 comes out as plugin-a@2, plugin-b@1.
            if (byName.find(p.Name) == byName.end()) order.push_back(p.Name);
            byName[p.Name] = p;
        }
    }
    std::vector<Package> out;
    out.reserve(packages.size());
    // The lookup covers byName alone, so a "thirdparty" package named "hostwarden" is not moved to
    // the front.
    for (const char* first : {"installwright", "hostwarden"}) {
        auto it = byName.find(first);
        if (it != byName.end()) out.push_back(it->second);
    }
    for (const std::string& name : order) {
        // Both names were placed above and would otherwise come out twice.
        if (name != "installwright" && name != "hostwarden") out.push_back(byName[name]);
    }
    out.insert(out.end(), thirdParty.begin(), thirdParty.end());
    out.insert(out.end(), vendor.begin(), vendor.end());
    return out;
}

std::string SortRunes(std::string_view text) {
    std::u32string runes;
    // DecodeRune advances i past what it read; the loop has no step of its own.
    for (std::size_t i = 0; i < text.size();) runes.push_back(keelkit::utils::DecodeRune(text, i));
    std::sort(runes.begin(), runes.end());
    std::string out;
    // A starting size, not a limit: an invalid byte becomes the three bytes of U+FFFD, so three
    // input bytes can grow to five.
    out.reserve(text.size());
    for (char32_t cp : runes) keelkit::utils::AppendRune(out, cp);
    return out;
}

keelkit::Result<keelschema::autoupdate::ProfileInstallationStatuses>
ProfileToProfileInstallationStatus(const std::string& operation, const std::string& manifestVersion,
                                   const keelschema::serverMonitoring::qemba::Profile& profile) {
    return ProfileStatus(operation, manifestVersion, profile, keelkit::utils::Time::Now());
}
keelkit::Result<keelschema::autoupdate::ProfileInstallationStatuses> ProfileInstallationStatusAt(
    const std::string& operation, const std::string& manifestVersion,
    const keelschema::serverMonitoring::qemba::Profile& profile, keelkit::utils::Time now) {
    return ProfileStatus(operation, manifestVersion, profile, now);
}
std::string GetArchName() { return "amd64"; }

}  // namespace hostwarden::utility
