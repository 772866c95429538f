/*
 * Turns the plugin configuration into calls on plugin adapters. Start and Stop both begin with
 * getPipedAdapters, so the list is built anew from the current configuration each time; they then
 * filter it by name and call Init in sequence, or Destroy on one thread per adapter. A failed
 * listing goes back to the caller, while trouble with a single plugin does not change the result.
 * Listing and Init failures also go through reportError; Destroy failures reach the log alone.
 */
#include "hostwarden/services/lrp.h"

#include <thread>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/transport.h"
#include "keelkit/exception/exception.h"

namespace hostwarden::services {

namespace {
constexpr const char* kPluginError = "PluginError";
constexpr const char* kPluginAdapterNotFound = "PluginAdapterNotFound";
constexpr const char* kLongRunning = "LongRunning";
}  // namespace

lrpServiceImpl::lrpServiceImpl(model::Factory& factory, keelkit::logger::Log& log)
    : factory(factory), log(log) {}

void lrpServiceImpl::reportError(const std::string& module, const std::string& code,
                                 const keelkit::Error& err) {
    auto errors = factory.GetErrorMessageService(factory);
    // Without an error message service the record is dropped and the caller carries on.
    if (!errors) return;
    model::Transaction tx{kLRPErrorTransactionID};
    errors->HandleError(module, code, err, tx);
}

keelkit::Result<std::vector<std::shared_ptr<model::PluginAdapter>>>
lrpServiceImpl::getPipedAdapters() {
    std::vector<std::shared_ptr<model::PluginAdapter>> adapters;
    auto cfg = conf::Get();
    auto names = factory.GetNameService(factory);
    if (names.err) return {{}, names.err};
    // A null service without an error is turned into one, so that callers need to test `err`
    // alone.
    if (!names.value) return {{}, keelkit::exception::New("name service not available")};
    for (const auto& [key, info] : cfg->AgentPluginConfig()->PluginsLocation) {
        // Plugins of another type or switched off are passed over without a report, as they are no
        // failure.
        if (info.Type != kLongRunning || !info.Active) continue;
        auto match = names.value->GetPlugin(key);
        if (!match.Plugin) {
            log.Error(model::MainTransactionID.Get(), kPluginError,
                      "Plugin %s not available. Error: %v ", key, "PluginPathNotAvailable");
            reportError(key, kPluginAdapterNotFound,
                        keelkit::exception::New("PluginPathNotAvailable"));
            continue;
        }
        auto adapter = factory.GetPluginAdapter(*match.Plugin, factory);
        if (adapter.err || !adapter.value) {
            // An adapter can be missing without an error; the log line and the record then need a
            // text of their own.
            auto err = adapter.err ? adapter.err : keelkit::exception::New("PluginAdapterNotFound");
            log.Error(model::MainTransactionID.Get(), kPluginError,
                      "Plugin adapter not available for %s. Error: %v ", key, err);
            reportError(key, kPluginAdapterNotFound, err);
            continue;
        }
        adapters.push_back(adapter.value);
    }
    return {adapters, nullptr};
}

keelkit::Error lrpServiceImpl::Start(const std::string& pluginName,
                                     const std::string& transactionID) {
    auto adapters = getPipedAdapters();
    if (adapters.err) {
        reportError("hostwarden", kPluginAdapterNotFound, adapters.err);
        return adapters.err;
    }
    for (const auto& adapter : adapters.value) {
        // A name that matches nothing still ends in success: "bet" skips both "alpha" and "beta",
        // and Start returns null.
        if (!pluginName.empty() && adapter->PluginName() != pluginName) continue;
        if (auto err = adapter->Init()) {
            log.Error(transactionID, kPluginError, "Error in starting plugin %v", err);
            reportError("hostwarden", "PluginExecutionFailed", err);
        }
        if (!pluginName.empty()) break;
    }
    return nullptr;
}

keelkit::Error lrpServiceImpl::Stop(const std::string& pluginName,
                                    std::optional<bool> agentRemoval) {
    auto adapters = getPipedAdapters();
    if (adapters.err) {
        reportError("hostwarden", kPluginAdapterNotFound, adapters.err);
        return adapters.err;
    }
    const bool removal = agentRemoval.value_or(false);
    const std::string tx = model::MainTransactionID.Get();
    std::vector<std::thread> stops;
    for (const auto& adapter : adapters.value) {
        const std::string name = adapter->PluginName();
        // The search runs the other way round from Start: the adapter's name is looked for inside
        // `pluginName`. "Velmora-beta-1.2.3" skips "alpha" and takes "beta".
        if (!pluginName.empty() && !name.empty() && pluginName.find(name) == std::string::npos) {
            continue;
        }
        stops.emplace_back([this, adapter, name, removal, tx] {
            // An exception that leaves a std::thread's function terminates the process, so it is
            // caught and logged here.
            try {
                log.Info(tx, "Calling Destroy for Plugin : %s", name);
                if (auto err = adapter->Destroy(removal)) {
                    log.Error(tx, kPluginError, "Error in stoping plugin %s. Error %+v", name, err);
                } else {
                    log.Info(tx, "Destroy Successful for Plugin : %s", name);
                }
            } catch (...) {
                log.Error(tx, kPluginError, "LRP stop() crashed. Error: %v. Trace: %s",
                          model::CrashText(std::current_exception()),
                          keelkit::util::Sprintf("%+v", keelkit::exception::Stack::Capture()));
            }
        });
        if (!pluginName.empty()) break;
    }
    // Joining before the return keeps `this` valid for the lambdas, and a std::thread destroyed
    // while joinable would terminate the process.
    for (auto& t : stops) t.join();
    log.Info(tx, "%s Plugins Stopped", pluginName);
    return nullptr;
}

}  // namespace hostwarden::services
