// The string cipher of veilcrypt.
//
// The legacy agent protected its settings with this exact scheme, so every
// detail below is part of the stored format:
//   key    MD5(P) || MD5(Base64(P)), P the password's ISO-8859-1 bytes (32 bytes)
//   cipher AES-256-CBC, initialisation vector of 16 zero bytes, PKCS#7 padding
//   text   plain text encrypted as Windows-1252 bytes, decrypted bytes read as
//          ISO-8859-1; cipher text as Base64 (standard alphabet, "=" pad, one line)
// The scheme is deterministic: equal texts give equal cipher texts.
#pragma once

#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace veilcrypt::cipher {

// The 32-byte AES-256 key derived from the password (given as UTF-8).
keelkit::Result<std::string> DeriveKey(std::string_view password);

// Encrypts a UTF-8 text and answers the Base64 cipher text. The empty text
// encrypts to the empty text. Fails for characters outside Windows-1252.
keelkit::Result<std::string> EncryptString(std::string_view utf8Text, std::string_view password);

// Decrypts a Base64 cipher text and answers the plain text as UTF-8. A text
// that decodes to no bytes answers the empty text. Fails for invalid Base64,
// a length that is not a whole number of blocks and bad padding (which is how
// a wrong password or a damaged text shows).
keelkit::Result<std::string> DecryptString(std::string_view base64Text, std::string_view password);

// Text conversions used by the scheme.
keelkit::Result<std::string> Utf8ToWindows1252(std::string_view utf8);
keelkit::Result<std::string> Utf8ToLatin1(std::string_view utf8);
std::string Latin1ToUtf8(std::string_view latin1);

// Base64, standard alphabet with "=" padding and no line breaks. Decoding
// skips blanks and line breaks and accepts a missing final padding.
std::string Base64Encode(std::string_view bytes);
keelkit::Result<std::string> Base64Decode(std::string_view text);

}  // namespace veilcrypt::cipher
