/*
 * Keeps the configuration path, log path and executable folder in one mutex-guarded record.
 * SetupOsArgs fills it from the command line, the getters return copies taken under the same lock,
 * and GetServiceInit hands the same object to each caller. Before the first SetupOsArgs the paths
 * are empty.
 */
#include "keelkit/clar/clar.h"

#include "keelkit/platform/paths.h"

namespace keelkit::clar {

std::string serviceInit::GetConfigPath() const {
    std::lock_guard lock(mu_);
    return configFilePath;
}

std::string serviceInit::GetExecutablePath() const {
    std::lock_guard lock(mu_);
    return executablePath;
}

std::string serviceInit::GetLogFilePath() const {
    std::lock_guard lock(mu_);
    return logFilePath;
}

void serviceInit::SetupOsArgs(const std::string& defaultConfigPath,
                              const std::string& defaultLogPath,
                              const std::vector<std::string>& args, int configIdx, int logIdx) {
    auto at = [&](int index) -> const std::string* {
        // Negative and too large indexes, like empty arguments, give null, which leaves the
        // default in place.
        if (index < 0 || static_cast<std::size_t>(index) >= args.size()) return nullptr;
        return args[static_cast<std::size_t>(index)].empty()
                   ? nullptr
                   : &args[static_cast<std::size_t>(index)];
    };
    std::lock_guard lock(mu_);
    configIndex = configIdx;
    logIndex = logIdx;
    configFilePath = defaultConfigPath;
    logFilePath = defaultLogPath;
    if (const auto* v = at(configIdx)) configFilePath = *v;
    if (const auto* v = at(logIdx)) logFilePath = *v;
    // Not reset otherwise: a call without arguments keeps the folder from an earlier call, unlike
    // the two paths above.
    if (!args.empty() && !args[0].empty()) executablePath = platform::DirOf(args[0]);
}

std::shared_ptr<ServiceInit> ServiceInitFactoryImpl::GetServiceInit() const {
    // A function-local static is initialised once, even with concurrent callers.
    static const std::shared_ptr<ServiceInit> instance = std::make_shared<serviceInit>();
    return instance;
}

}  // namespace keelkit::clar
