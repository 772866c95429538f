// Base64 in the standard alphabet with padding (RFC 4648, section 4).
#pragma once

#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace keelkit::base64 {

// Encodes bytes as one line of Base64 text with padding.
std::string Encode(std::string_view data);

// Decodes Base64 text with padding. Carriage returns and line feeds are
// skipped; any other character outside the alphabet or a missing or misplaced
// padding character fails with "illegal base64 data at input byte N".
// Unused bits of the last character ("Zh==") are ignored, not refused.
Result<std::string> Decode(std::string_view text);

}  // namespace keelkit::base64
