#include "keelkit/encoding/sealedhex/sealedhex.h"

#include "keelkit/encoding/aes/aes.h"
#include "keelkit/encoding/hex/hex.h"
#include "keelkit/platform/secrets.h"

namespace keelkit::sealedhex {

Result<std::string> ProxyCredentialKey() {
    auto secrets = platform::LoadSecrets();
    if (secrets.err) return {std::string(), secrets.err};
    return platform::RequireKeyBytes(secrets.value, "ProxyCredentialKey");
}

Result<std::string> Seal(std::string_view plain, std::string_view key) {
    auto sealed = aes::Encrypt(plain, key);
    if (sealed.err) return {std::string(), sealed.err};
    return {hex::Encode(sealed.value), nullptr};
}

Result<std::string> Open(std::string_view text, std::string_view key) {
    auto sealed = hex::Decode(text);
    if (sealed.err) return {std::string(), sealed.err};
    return aes::Decrypt(sealed.value, key);
}

Result<std::string> SealProxyCredential(std::string_view plain) {
    auto key = ProxyCredentialKey();
    if (key.err) return {std::string(), key.err};
    return Seal(plain, key.value);
}

Result<std::string> OpenProxyCredential(std::string_view text) {
    // A text that is not hexadecimal is told apart before the secrets file
    // is read: callers fall back to an older stored form on that error.
    auto sealed = hex::Decode(text);
    if (sealed.err) return {std::string(), sealed.err};
    auto key = ProxyCredentialKey();
    if (key.err) return {std::string(), key.err};
    return aes::Decrypt(sealed.value, key.value);
}

}  // namespace keelkit::sealedhex
