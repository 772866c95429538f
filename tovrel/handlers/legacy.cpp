// createlegacycfg.
#include "tovrel/appManagers/appManagers.h"
#include "tovrel/handlers/handlers.h"
#include "tovrel/util/log.h"
#include "tovrel/util/util.h"

namespace tovrel::handlers {

// Builds the legacy settings file in two steps, reading the proxy settings and handing them to the
// agent manager, and answers 1 after reporting to the server when either step fails.
int CreateLegacyCfgFile(const model::Config& cfg, std::string_view env, std::string_view setupType,
                        std::string_view token, std::string_view setupVersion,
                        const std::string& cwd, const std::string& proxyFile) {
    util::LogLine("Creating legacy config file");
    auto proxy = util::VelmoraConfig(proxyFile);
    if (proxy.err) {
        // The token is left empty in both failure reports, so they are sent without the partner
        // and site it belongs to.
        reportErrorToServer(cfg, proxyFile, env, {}, setupVersion, proxy.err);
        return 1;
    }
    appManagers::pavlinAgentManager manager;
    if (auto err = manager.CreateLegacyConfigFile(cwd, cfg, env, &proxy.value, setupType, token,
                                                  setupVersion)) {
        util::Logf("Error creating legacy config file : %v", err);
        reportErrorToServer(cfg, proxyFile, env, {}, setupVersion, err);
        return 1;
    }
    util::LogLine("Successfully created legacy config file!!!!");
    return 0;
}

}  // namespace tovrel::handlers
