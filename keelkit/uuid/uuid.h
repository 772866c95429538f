// Random (version 4) UUIDs.
//
//   keelkit::Result<keelkit::uuid::UUID> r = keelkit::uuid::NewRandomUUID();
//   if (!r.err) txn = r.value.String();   // "1b4e28ba-2fa1-41d2-883f-0016d3cca427"
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "keelkit/exception/error.h"

namespace keelkit::uuid {

struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // The 36-character lower-case text form (hyphens after the 8th, 12th, 16th
    // and 20th hexadecimal digit).
    std::string String() const;
    // %v / %s print the text form.
    void Format(std::string& out, const util::Verb& v) const;

    bool operator==(const UUID&) const = default;
};

// A random UUID of version 4 (RFC 4122): 122 bits from the system's
// cryptographic random source, version and variant bits set. When the random
// source fails, the error is returned and no UUID.
Result<UUID> NewRandomUUID();

// Parses the 36-character text form (either letter case).
Result<UUID> Parse(std::string_view text);

}  // namespace keelkit::uuid
