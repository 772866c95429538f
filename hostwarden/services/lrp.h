// The long-running plugin service: finds the configured, active long-running
// plugins (type exactly "LongRunning", `Active` true) and starts or stops
// their adapters.
//
// The adapters belong to the plugin manager, which makes one per plugin name
// and hands it out again, so `Start` and `Stop` reach the same objects.
// `Start` initialises the adapters one after another on the caller's task;
// `Stop` destroys them in parallel, one task each, and returns when all are
// done. Both fail only when the adapters cannot be listed (no name service);
// a single plugin's failure is logged and, for `Start`, sent as a core error
// record. A plugin the name service does not know, or whose adapter cannot
// be made, is reported and skipped.
//
// Keeps no state of its own; the composition root it is given must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/plugins.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::services {

// Transaction id of this service's core error records.
inline constexpr const char* kLRPErrorTransactionID = "HOSTWARDEN";

class lrpServiceImpl : public model::LRPService {
  public:
    lrpServiceImpl(model::Factory& factory, keelkit::logger::Log& log);

    // Every long-running plugin (empty name) or the one whose plugin name
    // equals `pluginName`.
    keelkit::Error Start(const std::string& pluginName, const std::string& transactionID) override;
    // Every long-running plugin (empty name) or the first whose plugin name
    // occurs within `pluginName` (the installer passes a package name).
    keelkit::Error Stop(const std::string& pluginName, std::optional<bool> agentRemoval) override;

  private:
    keelkit::Result<std::vector<std::shared_ptr<model::PluginAdapter>>> getPipedAdapters();
    void reportError(const std::string& module, const std::string& code, const keelkit::Error& err);

    model::Factory& factory;
    keelkit::logger::Log& log;
};

}  // namespace hostwarden::services
