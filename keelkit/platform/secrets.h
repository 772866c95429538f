// The installation's secrets file.
//
// Keys and passwords that protect stored values are installation settings:
// one JSON object in /opt/Velmora/config/secrets.json (under the root prefix),
// mode 0600, owned by root (or by the user the program runs as):
//   "ProxyCredentialKey"  64 hexadecimal digits (AES-256 key)
//   "CoreSealingKey"      64 hexadecimal digits (AES-256 key)
//   "UninstallMarker"     14 characters
//   "KeyStorePassword"    16 characters
//   "VeilcryptPassword"   32 characters
// A file that group or others may read or write is refused. A missing value
// fails only the operation that needs it (RequireSecret). Secret values never
// appear in an error text.
#pragma once

#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace keelkit::platform {

struct Secrets {
    std::string ProxyCredentialKey;
    std::string CoreSealingKey;
    std::string UninstallMarker;
    std::string KeyStorePassword;
    std::string VeilcryptPassword;
    // The file the values came from (for error texts).
    std::string SourcePath;
};

inline constexpr std::string_view kSecretsFile = "/opt/Velmora/config/secrets.json";

// Path(kSecretsFile).
std::string SecretsPath();

// Reads SecretsPath(). Errors: missing file ("secrets file <path> is missing"),
// unsafe mode or owner, not a regular file, not a JSON object, a value that
// is not a text. Values that are absent stay empty.
keelkit::Result<Secrets> LoadSecrets();
keelkit::Result<Secrets> LoadSecretsFrom(const std::string& path);

// The named value ("ProxyCredentialKey", ...). Fails with
// "secret <name> is missing in <path>" when empty, and when the value does not
// have its form (64 hex digits for the keys, 14/16/32 characters for the
// others); an unknown name fails too.
keelkit::Result<std::string> RequireSecret(const Secrets& secrets, std::string_view name);

// For the two keys: the 32 bytes that the 64 hex digits stand for.
keelkit::Result<std::string> RequireKeyBytes(const Secrets& secrets, std::string_view name);

}  // namespace keelkit::platform
