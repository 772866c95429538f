// The legacy agent manager. On macOS the legacy agent leaves nothing to
// uninstall, deregister or measure: those operations answer at once. What it
// does do here is check an installation token and write the legacy settings
// file "kestrix.xml" into the working folder.
//
// kestrix.xml is "<macagentinfo><![CDATA[" + veilcrypt -encrypt of the whole
// settings document + "]]></macagentinfo>", with no declaration and no line
// feed. It is written 0600 and atomically, and only when the encryption
// succeeded: the document holds the proxy credentials.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"
#include "tovrel/model/model.h"

namespace tovrel::appManagers {

// The file name of the legacy settings file.
inline constexpr std::string_view legacyCfgFile = "kestrix.xml";

class pavlinAgentManager {
  public:
    std::vector<std::string> Params;
    std::string Cwd;

    keelkit::Error Uninstall(const model::Config& cfg);
    keelkit::Error CallDeregisterKVARD(const model::Config& cfg);
    std::string GetDREVOODInstallationPath();
    // No values on macOS (an absent map and no error).
    keelkit::Result<std::optional<std::map<std::string, std::string>>> GetTarnelMobileiniMap(
        const std::string& path);
    keelkit::Result<bool> DiskSpaceAvailable(const model::Config& cfg, const std::string& location);

    // Asks the cloud for the token's partner details; logs the outcome with
    // the token masked.
    keelkit::Error CheckToken(const std::string& cwd, const model::Config& cfg,
                              std::string_view env, const model::ProxySetting* proxy,
                              std::string_view setupType, std::string_view token,
                              std::string_view setupVersion);

    // Writes <cwd>/kestrix.xml for the token's partner and site and the proxy
    // settings (whose credentials are replaced by their veilcrypt forms).
    keelkit::Error CreateLegacyConfigFile(const std::string& cwd, const model::Config& cfg,
                                          std::string_view env, model::ProxySetting* proxy,
                                          std::string_view setupType, std::string_view token,
                                          std::string_view setupVersion);
};

// The file content for a plain settings document, or the encryption error.
keelkit::Result<std::string> getEncryptedKestrixXML(std::string_view document);

}  // namespace tovrel::appManagers
