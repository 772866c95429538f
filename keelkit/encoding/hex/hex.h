// Hexadecimal text form of byte strings (two characters per byte).
#pragma once

#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace keelkit::hex {

// Lower-case hexadecimal of the bytes.
std::string Encode(std::string_view data);

// Decodes hexadecimal text (either case). An odd length fails with
// "hex: odd length hex string", any other character with
// "hex: invalid byte at offset <n>" (the text may be a secret, so the error
// never names the character).
Result<std::string> Decode(std::string_view text);

}  // namespace keelkit::hex
