/*
 * Checks installation tokens and builds the encrypted legacy settings file. Both jobs start with
 * clients::token::GetPartnerDetails, and its error ends them. CreateLegacyConfigFile then encrypts
 * the proxy fields, fills and renders the legacy model, adjusts the port element, seals the text
 * through getEncryptedKestrixXML and writes the result. The remaining operations return fixed
 * answers and touch nothing.
 */
#include "tovrel/appManagers/appManagers.h"

#include "keelkit/platform/files.h"
#include "tovrel/clients/token/token.h"
#include "tovrel/model/legacy/legacy.h"
#include "tovrel/util/log.h"
#include "tovrel/util/util.h"
#include "keelkit/veilcrypt/veilcrypt.h"

namespace tovrel::appManagers {

using keelkit::Error;

Error pavlinAgentManager::Uninstall(const model::Config&) { return nullptr; }

Error pavlinAgentManager::CallDeregisterKVARD(const model::Config&) { return nullptr; }

std::string pavlinAgentManager::GetDREVOODInstallationPath() { return {}; }

keelkit::Result<std::optional<std::map<std::string, std::string>>>
pavlinAgentManager::GetTarnelMobileiniMap(const std::string&) {
    return {std::nullopt, nullptr};
}

// Answers false with no error, so the value alone does not mean that a measurement was made.
keelkit::Result<bool> pavlinAgentManager::DiskSpaceAvailable(const model::Config&,
                                                             const std::string&) {
    return {false, nullptr};
}

// Only the success of the lookup counts: the details are not handed back, and the folder and setup
// type are ignored.
Error pavlinAgentManager::CheckToken(const std::string&, const model::Config& cfg,
                                     std::string_view env, const model::ProxySetting* proxy,
                                     std::string_view, std::string_view token,
                                     std::string_view setupVersion) {
    auto details = clients::token::GetPartnerDetails(cfg, env, token, setupVersion, proxy);
    if (details.err) {
        util::Logf("Error getting partner details from token %s and setup version %s: %v",
                   util::kMask, setupVersion, details.err);
        return details.err;
    }
    util::Logf("valid token %s and setup version %s. partnerDetails : %+v", util::kMask,
               setupVersion, details.value);
    return nullptr;
}

// CDATA lets the sealed text stand without XML escaping, provided it contains no "]]>". On failure
// the value is empty and the error wraps the cause.
keelkit::Result<std::string> getEncryptedKestrixXML(std::string_view document) {
    auto sealed = keelkit::veilcrypt::Veilcrypt("-encrypt", document);
    if (sealed.err) {
        return {{},
                keelkit::Errorf("Error encrypting kestrix.xml content. Error: %+v", sealed.err)};
    }
    return {"<macagentinfo><![CDATA[" + sealed.value + "]]></macagentinfo>", nullptr};
}

Error pavlinAgentManager::CreateLegacyConfigFile(const std::string& cwd, const model::Config& cfg,
                                                 std::string_view env, model::ProxySetting* proxy,
                                                 std::string_view setupType, std::string_view token,
                                                 std::string_view setupVersion) {
    // Looked up before anything is changed: a rejected token leaves the proxy settings and the
    // file as they were.
    auto details = clients::token::GetPartnerDetails(cfg, env, token, setupVersion, proxy);
    if (details.err) {
        util::Logf("Error getting partner details from token GET api : %v", details.err);
        return details.err;
    }
    // Works on the caller's object and must precede UpdateProxySettings, which would otherwise
    // take over the plain credentials.
    util::EncryptLegacyProxyFields(proxy);

    model::legacy::Config legacy;
    legacy.UpdateControllerInfo(details.value);
    legacy.UpdateProxySettings(proxy);
    legacy.UpdateUrls(env, cfg);
    auto rendered = legacy.Parse(setupType);
    if (rendered.err) {
        util::Logf("Error parsing legagcy config , err : %v", rendered.err);
        return rendered.err;
    }
    // No proxy port is written when none is configured.
    std::string document = std::move(rendered.value);
    constexpr std::string_view kZeroPort = "<proxyport>0</proxyport>";
    // The match includes both tags, so a port such as 8080 is not touched, and only the first
    // occurrence is replaced.
    if (auto at = document.find(kZeroPort); at != std::string::npos) {
        document.replace(at, kZeroPort.size(), "<proxyport></proxyport>");
    }

    auto content = getEncryptedKestrixXML(document);
    // The plain text is no longer needed once sealed; clearing it before the error check covers
    // the failure path as well.
    std::fill(document.begin(), document.end(), '\0');
    if (content.err) return content.err;

    std::string path = cwd + "/" + std::string(legacyCfgFile);
    util::Logf("Creating %v", path);
    if (auto err = keelkit::platform::WriteFileAtomic(path, content.value, 0600)) {
        util::Logf("Error creating %s , err : %v", path, err);
        return err;
    }
    return nullptr;
}

}  // namespace tovrel::appManagers
