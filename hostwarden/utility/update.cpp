#include "hostwarden/utility/update.h"

#include <algorithm>
#include <map>

namespace hostwarden::utility {
namespace {

using keelschema::autoupdate::Package;

keelkit::Result<keelschema::autoupdate::ProfileInstallationStatuses> ProfileStatus(
    const std::string& operation, const std::string& manifestVersion,
    const keelschema::serverMonitoring::qemba::Profile& profile) {
    auto details = keelkit::json::Marshal(profile);
    if (details.err) return {{}, details.err};
    keelschema::autoupdate::ProfileInstallationStatuses s;
    s.ManifestVersion = manifestVersion;
    s.ProfileID = profile.ID.String();
    s.ProfileDetails = details.value;
    s.Status = "CREATED";
    s.TimestampUTC = GetCurrentTime();
    s.Operation = operation;
    return {std::move(s), {}};
}

// One code point from UTF-8 at `i` (advanced); U+FFFD for a bad sequence.
char32_t NextRune(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (len == 0 || b > 0xF4 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

void AppendRune(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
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
            if (byName.find(p.Name) == byName.end()) order.push_back(p.Name);
            byName[p.Name] = p;
        }
    }
    std::vector<Package> out;
    out.reserve(packages.size());
    for (const char* first : {"installwright", "hostwarden"}) {
        auto it = byName.find(first);
        if (it != byName.end()) out.push_back(it->second);
    }
    for (const std::string& name : order) {
        if (name != "installwright" && name != "hostwarden") out.push_back(byName[name]);
    }
    out.insert(out.end(), thirdParty.begin(), thirdParty.end());
    out.insert(out.end(), vendor.begin(), vendor.end());
    return out;
}

std::string SortRunes(std::string_view text) {
    std::u32string runes;
    for (std::size_t i = 0; i < text.size();) runes.push_back(NextRune(text, i));
    std::sort(runes.begin(), runes.end());
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : runes) AppendRune(out, cp);
    return out;
}

ProfileToProfileInstallationStatusFunc ProfileToProfileInstallationStatus = ProfileStatus;
GetCurrentTimeFunc GetCurrentTime = [] { return keelkit::utils::Time::Now(); };
GetArchNameFunc GetArchName = [] { return std::string("amd64"); };

}  // namespace hostwarden::utility
