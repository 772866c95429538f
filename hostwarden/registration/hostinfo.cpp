/*
 * Gathers facts about this machine as plain text by running system tools, asking the C library or
 * decoding the legacy agent's property list. Fetching and parsing are kept apart: MACAddresses,
 * SystemIdentifier and ReadLegacySettings obtain raw data and hand it to MACAddressesText,
 * ParseIOPlatformUUID and ParseLegacySettings, which work on their arguments alone and so can run
 * on fixed input. A tool, system call or file read that fails is passed to the caller as an error.
 * Nothing is remembered between calls.
 */
#include "hostwarden/registration/hostinfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/if_packet.h>
#else
#include <net/if_dl.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "keelkit/platform/files.h"
#include "keelkit/platform/root.h"
#include "keelkit/platform/tool.h"
#include "keelkit/plist/plist.h"
#include "keelkit/strings/strings.h"

namespace hostwarden::registration {

namespace {

// The tool readers below all go through here, so kMaxHostInput bounds the output of each.
keelkit::Result<std::string> RunTool(const char* tool, std::vector<std::string> args) {
    return keelkit::platform::RunTool(tool, std::move(args), {.maxOutput = kMaxHostInput});
}

std::string TrimRight(std::string s, std::string_view chars) {
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
    return s;
}

std::string TrimLeft(std::string s, std::string_view chars) {
    std::size_t i = 0;
    while (i < s.size() && chars.find(s[i]) != std::string_view::npos) ++i;
    return s.substr(i);
}

// The decimal text of an unsigned-integer entry of a dictionary; "" when the
// dictionary or the key is missing; nullopt for a value of another type.
std::optional<std::string> UintEntry(plist_t dict, const char* key) {
    // A value that is not a dictionary counts as missing here, not as a wrong type; only the
    // number itself can give nullopt.
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return std::string();
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr) return std::string();
    if (plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    return std::to_string(v);
}

}  // namespace

keelkit::Result<std::string> OSName() {
    auto out = RunTool(kSwVers, {"-productName"});
    if (out.err) return out;
    // Only line feeds are cut, so blanks in the product name survive.
    return {TrimRight(std::move(out.value), "\n"), nullptr};
}

keelkit::Result<std::string> OSVersion() {
    auto out = RunTool(kSwVers, {"-productVersion"});
    if (out.err) return {{}, out.err};
    return {keelkit::strings::ToLower(keelkit::strings::TrimSpace(out.value)), nullptr};
}

keelkit::Result<std::string> HostName() {
    // The zeroed buffer and the byte held back keep the text terminated even if a long name is cut
    // off without a NUL.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
        return {{}, keelkit::exception::NewSystemError("gethostname", "", errno)};
    }
    return {std::string(buf), nullptr};
}

keelkit::Result<std::string> MACAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {{}, keelkit::exception::NewSystemError("getifaddrs", "", errno)};
    }
    // Frees the list on every way out, also when a vector below throws; the addresses are copied,
    // so none point into it afterwards.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
    std::vector<std::vector<std::uint8_t>> addresses;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface may have no address at all, and reading its family would then dereference
        // null.
        if (i->ifa_addr == nullptr) continue;
#if defined(__linux__)
        if (i->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        // sll_addr has room for 8 bytes, so the reported length is capped to stay inside it.
        addresses.emplace_back(ll->sll_addr, ll->sll_addr + std::min<int>(ll->sll_halen, 8));
#else
        if (i->ifa_addr->sa_family != AF_LINK) continue;
        const auto* dl = reinterpret_cast<const sockaddr_dl*>(i->ifa_addr);
        const auto* p = reinterpret_cast<const std::uint8_t*>(LLADDR(dl));
        addresses.emplace_back(p, p + dl->sdl_alen);
#endif
    }
    return {MACAddressesText(addresses), nullptr};
}

std::string MACAddressesText(const std::vector<std::vector<std::uint8_t>>& addresses) {
    static const char* kHex = "0123456789abcdef";
    // The set sorts and removes duplicates in one go, so the result does not depend on the order
    // in which the system lists its interfaces.
    std::set<std::string> texts;
    for (const auto& a : addresses) {
        // all_of is true for an empty range, so this one test drops both empty and all-zero
        // addresses.
        if (std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; })) continue;
        std::string t;
        for (std::uint8_t b : a) {
            if (!t.empty()) t += ':';
            // High half first: 0xa4 gives "a" and then "4".
            t += kHex[b >> 4];
            t += kHex[b & 15];
        }
        texts.insert(std::move(t));
    }
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += ',';
        out += t;
    }
    return out;
}

std::string ParseIOPlatformUUID(std::string_view out) {
    constexpr std::string_view key = "\"IOPlatformUUID\"";
    auto k = out.find(key);
    if (k == std::string_view::npos) return {};
    // Searching from behind the key keeps the key's own closing quote from being taken for the
    // start of the value.
    auto eq = out.find('=', k + key.size());
    if (eq == std::string_view::npos) return {};
    auto open = out.find('"', eq);
    auto nl = out.find('\n', eq);
    // Both quotes must come before the next line feed, or the text of a following property would
    // be returned as the UUID. Without a line feed the rest of the output counts as the line.
    if (open == std::string_view::npos || (nl != std::string_view::npos && open > nl)) return {};
    auto close = out.find('"', open + 1);
    if (close == std::string_view::npos || (nl != std::string_view::npos && close > nl)) return {};
    return std::string(out.substr(open + 1, close - open - 1));
}

keelkit::Result<std::string> SystemIdentifier() {
    auto out = RunTool(kIoreg, {"-rd1", "-c", "IOPlatformExpertDevice"});
    if (out.err) return {{}, out.err};
    std::string id = ParseIOPlatformUUID(out.value);
    // A property that is present but has an empty value ends up here too.
    if (id.empty())
        return {{}, keelkit::exception::New("IOPlatformUUID not found in ioreg output")};
    return {id, nullptr};
}

keelkit::Result<std::string> GetModelName(const std::string& /*transactionID*/) {
    auto out = RunTool(kSysctl, {"-n", "hw.model"});
    if (out.err) return {{}, out.err};
    return {TrimLeft(TrimRight(std::move(out.value), "\n"), "\n"), nullptr};
}

bool IsVirtualModel(std::string_view model) {
    // Lowering the case first lets two words cover names such as "VMware7,1" and "VirtualMac2,1".
    const std::string lower = keelkit::strings::ToLower(model);
    return lower.find("virtual") != std::string::npos || lower.find("vmware") != std::string::npos;
}

LegacySettings ParseLegacySettings(std::string_view data, bool* wrongType) {
    // Cleared before the early returns, so data that is no property list reports false, not a
    // stale value.
    if (wrongType) *wrongType = false;
    auto parsed = keelkit::plist::ParsePlist(data);
    if (parsed.err || !parsed.value) return {};
    plist_t root = parsed.value.get();
    if (plist_get_node_type(root) != PLIST_DICT) return {};
    plist_t controller = plist_dict_get_item(root, "controllerinfo");
    plist_t machine = plist_dict_get_item(root, "machineinfo");
    auto member = UintEntry(controller, "memberid");
    auto site = UintEntry(controller, "siteid");
    auto reg = UintEntry(machine, "dcregid");
    // One value of the wrong type discards all three, so ids are never mixed from a half-usable
    // file. A missing value only leaves its own text empty.
    if (!member || !site || !reg) {
        if (wrongType) *wrongType = true;
        return {};
    }
    return {*member, *site, *reg};
}

keelkit::Result<LegacySettings> ReadLegacySettings(bool* wrongType) {
    auto data =
        keelkit::platform::ReadFile(keelkit::platform::Path(kLegacySettingsPlist), kMaxHostInput);
    if (data.err) return {{}, data.err};
    return {ParseLegacySettings(data.value, wrongType), nullptr};
}

// Nothing is checked here: "100", "200" and "300" give "P100S200R300", and empty parts simply
// leave the letters standing.
std::string LegacyRegIDText(const std::string& member, const std::string& site,
                            const std::string& reg) {
    return "P" + member + "S" + site + "R" + reg;
}

bool PositiveDecimal(std::string_view text) {
    // 20 digits is the length of the largest 64-bit unsigned number; longer text is refused even
    // if it is only leading zeros.
    if (text.empty() || text.size() > 20) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Looking for a nonzero digit avoids a conversion that could overflow: "000" fails and "007"
    // passes.
    return std::any_of(text.begin(), text.end(), [](char c) { return c != '0'; });
}

}  // namespace hostwarden::registration
