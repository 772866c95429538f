// Small routines the commands of tovrel rest on: the proxy settings file
// loader, the protection of proxy credentials (with veilcrypt for the legacy
// settings file, with the common key for the proxy settings file and the
// agent's core file) and the platform names of the installation-token
// request.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"
#include "tovrel/model/model.h"

namespace tovrel::util {

// Most bytes tovrel reads of one settings file.
inline constexpr std::size_t kMaxSettingsFileBytes = 16u << 20;

// Replaces UserName and Password of `proxy` (nothing for null) by their
// veilcrypt encryptions. A field whose encryption fails becomes "" (logged):
// a plain credential never stays in the record.
void EncryptLegacyProxyFields(model::ProxySetting* proxy);

// Seals a text under the common key (the proxy-credential key of the
// secrets file): lower-case hex of nonce, AES-256-GCM cipher text and tag.
keelkit::Result<std::string> EncryptWithCommonKey(std::string_view plain);
// Opens what EncryptWithCommonKey made (hex of either case). Errors: the
// hex decoding error, "ErrCiphertextTooShort", the failed tag check, a
// missing key.
keelkit::Result<std::string> DecryptWithCommonKey(std::string_view sealed);

// "darwin".
extern std::function<std::string()> GetOsName;
// "arm64" when isAppleSilicon answers true, else "amd64".
extern std::function<std::string()> GetOsArch;
// True when the kernel knows "sysctl.proc_translated" (Apple silicon, also
// under translation); asked once per process.
extern std::function<bool()> isAppleSilicon;

// Loads the proxy settings file and opens its credentials: an empty path
// answers an empty record. Failures are logged with lines that begin with
// "updateproxydetails:" (whichever command loads the file) and answered.
keelkit::Result<model::ProxySetting> VelmoraConfig(const std::string& path);

// Reads a settings file of at most kMaxSettingsFileBytes; a FIFO or device
// is refused instead of waited on.
keelkit::Result<std::string> ReadSettingsFile(const std::string& path);

}  // namespace tovrel::util
