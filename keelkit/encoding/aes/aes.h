// AES-GCM sealing of small secrets (proxy credentials, registration token,
// uninstall flag) under a key the caller supplies.
//
// A sealed value is laid out as
//   nonce (12 bytes, random per sealing) | ciphertext (same length as the
//   plain text) | GCM tag (16 bytes)
// with no additional authenticated data, so it is 28 bytes longer than the
// plain text. Callers store it as lower-case hexadecimal (keelkit/encoding/hex).
//
// The key is 16, 24 or 32 bytes (AES-128/192/256). Both functions are
// stateless and safe to call from any thread; they never log, and a failed
// call returns no bytes.
#pragma once

#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace keelkit::aes {

// Returned by Decrypt for a value shorter than the 12-byte nonce.
inline const Error& ErrCiphertextTooShort = exception::Constant("ErrCiphertextTooShort");

// Seals `plaintext` under `key`: nonce, ciphertext, tag.
Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);

// Opens a value made by Encrypt under the same key. A wrong key or a damaged
// or truncated value fails the authentication check.
Result<std::string> Decrypt(std::string_view ciphertext, std::string_view key);

}  // namespace keelkit::aes
