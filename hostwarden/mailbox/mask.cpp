/*
 * Parses a message text, rewrites the parsed tree in place and prints it back on one line, so
 * hiding follows the keys and not positions in the text. A string that itself holds JSON is
 * parsed, walked the same way and written back as a string. Of a text that does not parse, only
 * the size is given.
 */
#include "hostwarden/mailbox/mask.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace hostwarden::mailbox {

namespace {

// Entries must be in lower case: a key is lowered before the search, so a capital here would never
// match.
constexpr std::string_view kSecretKeyParts[] = {"password", "passwd",     "secret",
                                                "token",    "credential", "proxy",
                                                "username", "privatekey", "apikey"};

// Nesting beyond this is shown masked whole: a log line needs no more, and
// the recursion stays small.
constexpr int kMaxDepth = 32;

// A string value that is itself a JSON object or array, parsed; else discarded.
nlohmann::json NestedJSON(const std::string& s) {
    // Looks at the first visible character before parsing: a string like "12" is valid JSON too,
    // but has no keys to hide.
    auto first = std::find_if(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
    if (first == s.end() || (*first != '{' && *first != '['))
        return nlohmann::json::value_t::discarded;
    return nlohmann::json::parse(s, nullptr, false);
}

void Mask(nlohmann::json& v, int depth) {
    // The text itself is depth 0 and a step into JSON held in a string counts as a level too, so a
    // value at depth 33 is replaced unread.
    if (depth > kMaxDepth) {
        v = kMasked;
        return;
    }
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (IsSecretKey(it.key())) {
                // Null and the empty string stay visible, so the log still shows that nothing was
                // set; numbers, objects and arrays are replaced whole.
                if (!it->is_null() &&
                    !(it->is_string() && it->get_ref<const std::string&>().empty())) {
                    *it = kMasked;
                }
            } else {
                Mask(*it, depth + 1);
            }
        }
    } else if (v.is_array()) {
        for (auto& e : v) Mask(e, depth + 1);
    } else if (v.is_string()) {
        nlohmann::json inner = NestedJSON(v.get_ref<const std::string&>());
        if (inner.is_discarded()) return;
        Mask(inner, depth + 1);
        v = inner.dump();
    }
}

}  // namespace

bool IsSecretKey(std::string_view key) {
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "ProxySetting" and friends hide whole, also their address parts.
    return std::any_of(
        std::begin(kSecretKeyParts), std::end(kSecretKeyParts),
        [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

std::string MaskedMessageText(std::string_view text) {
    if (text.empty()) return {};
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) {
        return "<" + std::to_string(text.size()) + " bytes, not JSON>";
    }
    Mask(v, 0);
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace hostwarden::mailbox
