// The plugin adapters behind `GetPluginAdapter` and `GetStreamedPluginDal`
// of the Factory, and the forwarding of plugin replies to the cloud.
//
//   pluginmanager::FactoryImpl plugins(host);     // one per process (the root's)
//   auto adapter = plugins.GetPluginAdapter(ctx.Plugin, f);
//   auto reply = plugins.InvokePlugin(f, "/version/report", body, request);
//
// Choosing an adapter (on a copy of the record):
//   | record                    | adapter                                           |
//   | Active false              | error "PluginDisabled", whatever the kind         |
//   | kind 2 (heartbeat entry)  | coded error "PluginAdapterNotFound"               |
//   | kind 3 (long-running)     | the one adapter of that name, made on first use   |
//   |                           | (piped.h), kept for the life of the factory       |
//   | any other kind, no Path   | error "PluginPathNotAvailable"                    |
//   | any other kind            | a new one-shot adapter with a new process runner  |
// A validator that cannot be made is the error, and nothing is made or filed.
//
// Threads: any task may ask at once; the lookup and filing of a long-running
// adapter are one step under the factory's lock. One-shot adapters share
// nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/pluginmanager/oneshot.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"

namespace hostwarden::pluginmanager {

inline constexpr const char* kErrPluginDisabled = "PluginDisabled";
inline constexpr const char* kErrPluginPathNotAvailable = "PluginPathNotAvailable";
inline constexpr const char* kErrPluginAdapterNotFound = "PluginAdapterNotFound";

class FactoryImpl {
  public:
    explicit FactoryImpl(PluginsHost host) : host_(std::move(host)) {}

    keelkit::Result<std::shared_ptr<model::PluginAdapter>> GetPluginAdapter(model::Plugin plugin,
                                                                            model::Factory& f);
    // A new process runner with the validator of the record's executable.
    keelkit::Result<std::shared_ptr<model::StreamedPluginDal>> GetStreamedPluginDal(
        model::Plugin plugin);

    // Runs the plugin that serves `path` once, with `body` and on behalf of
    // `request` (its transaction id; none of its headers is passed on). The
    // limit is the plugin's own, else the configured default. Every error of
    // the context, the adapter and the run comes back unchanged, without a
    // reply.
    keelkit::Result<model::IPCResponse> InvokePlugin(model::Factory& f, const std::string& path,
                                                     const std::string& body,
                                                     const model::IPCRequest& request);

    // SendToBroker under crash recovery ("SendLRPResponsseToBroker", the
    // request's transaction id); a crash sends once more.
    void SendResponseToBroker(model::Factory& f, const model::IPCResponse& reply,
                              const model::IPCRequest& request, const std::string& pluginName);

  private:
    PluginsHost host_;
    std::mutex m_;  // guards name2PipedAdapter_
    std::map<std::string, std::shared_ptr<model::PluginAdapter>> name2PipedAdapter_;
};

// Posts a plugin's reply to the cloud path its own headers name. Every
// failure is logged and swallowed; nothing is stored or retried here.
void SendToBroker(model::Factory& f, const model::IPCResponse& reply,
                  const std::string& pluginName);

}  // namespace hostwarden::pluginmanager
