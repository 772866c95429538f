// Small helpers for error codes, message checksums and transaction ids.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "keelkit/strings/strings.h"

namespace keelkit::utils {

// MD5 digest of `data` as 32 lower-case hexadecimal digits.
std::string GetChecksum(std::string_view data);

// True when `checksum` is empty or equals GetChecksum(message) exactly
// (case matters).
bool ValidateMessage(std::string_view message, std::string_view checksum);

// An error type and an error code for installation status reports, found from
// code words in an error text ("FileSystem"/"Database", "Network"/"Proxy", ...).
struct ErrorCodePair {
    std::string type;
    std::string code;
    bool operator==(const ErrorCodePair&) const = default;
};
ErrorCodePair DetermineErrorCodePair(std::string_view errorText);

// The first value of the header "X-Request-Id" (name compared without regard to
// case) of a response's headers, or empty text when `headers` is null or has no
// such header. `Headers` is any range of pairs whose second member is a text or
// a list of texts (std::map, std::multimap, std::vector<std::pair<...>>).
template <class Headers>
std::string GetTransactionIDFromResponse(const Headers* headers) {
    if (headers == nullptr) return {};
    for (const auto& [name, value] : *headers) {
        if (!strings::EqualFold(name, "X-Request-Id")) continue;
        using V = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_convertible_v<const V&, std::string_view>) {
            return std::string(std::string_view(value));
        } else {
            for (const auto& v : value) return std::string(std::string_view(v));
            return {};
        }
    }
    return {};
}

}  // namespace keelkit::utils
