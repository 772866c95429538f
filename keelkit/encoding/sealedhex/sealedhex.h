// Small secrets kept in configuration files as text: AES-GCM sealed
// (keelkit/encoding/aes) and written as lower-case hexadecimal.
//
// The proxy-credential forms use the "ProxyCredentialKey" of the secrets file
// (keelkit/platform/secrets.h), so a value sealed by one program (tovrel, at
// set-up) opens in another (hostwarden). A missing or malformed key fails the
// call; nothing falls back to a built-in key.
//
// Opening checks the hexadecimal first, then loads the key, then opens: the
// first failure is returned as is. No function logs, and neither the plain
// text nor the sealed value ever appears in an error text. Stateless; safe to
// call from any thread (the secrets file is read on every call).
#pragma once

#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace keelkit::sealedhex {

// The proxy-credential key of the secrets file under the root prefix, as the
// 32 key bytes.
Result<std::string> ProxyCredentialKey();

// Seals `plain` under `key` (16, 24 or 32 bytes) and answers the lower-case
// hexadecimal of nonce, cipher text and tag.
Result<std::string> Seal(std::string_view plain, std::string_view key);

// Opens a text made by Seal under the same key. Hexadecimal of either case is
// accepted; a text that is not hexadecimal fails with the hex reader's error,
// a wrong key or damaged value with the authentication failure.
Result<std::string> Open(std::string_view text, std::string_view key);

// Seal and Open under ProxyCredentialKey().
Result<std::string> SealProxyCredential(std::string_view plain);
Result<std::string> OpenProxyCredential(std::string_view text);

}  // namespace keelkit::sealedhex
