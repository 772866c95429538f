// The CONFIGURATION mailbox messages: a change of configuration sent by the
// cloud, merged into one of the agent's own files or into one plugin's file.
//
//   handler::ConfigHandlerFactoryImpl handlers(factory, {communicationMaker});
//   auto h = handlers.GetHandler().value;                   // type "CONFIGURATION"
//   h->HandleMessage(mailboxMessage, tx);
//
// The message's path, trimmed and in upper case, selects the target; its
// "message" text (one JSON object) is the change:
//
//   path                  file                                  mode     afterwards
//   ""                    -                                     -        "Invalid path : %s"
//   "CORE"                the core file (service init's path)   merge    reload
//   "CORE_PROXY"          the core file                         merge    reload, then every
//                                                                        transport rebuilds its
//                                                                        HTTP clients
//   "CORE_STATIC"         OtherFileLocation.HostwardenStatic-   merge    reload
//                         Config beside the core file
//   "AGENT_PLUGIN"        OtherFileLocation.AgentPluginConfig   merge    reload
//   "INSTALLATIOMANAGER"  -                                     -        "Not implemented : %s"
//   any other path        the file of the plugin that owns the  merge (one-shot) or   the plugin's
//                         path as received                      whole (long-running)  adapter is
//                         told
//
// Writes go through the configuration updater (atomic; keys sorted, tab
// indent); a failed update leaves the file as it was and reloads nothing.
// A plugin whose adapter cannot be had, or that refuses the refresh, is
// logged ("PluginError"); its file stays updated and no error is returned.
// The list of changed keys is logged with the value of every secret key
// masked (the updater's log form).
//
// Threads: one lock of this package serialises every update with the reload
// or plugin refresh that follows it, across all handler values; a
// long-running plugin's refresh round trip happens under it. Saves of the
// core record made elsewhere (conf::UpdateCoreConfig) are not covered.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/transport.h"
#include "keelkit/config/config.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::conf::handler {

inline constexpr const char* kMessageType = "CONFIGURATION";

// Builds the execution context of the plugin that owns `path`; the error
// "PluginNotAvailableForPath" when no plugin does.
using PluginContextMaker = std::function<keelkit::Result<model::PluginContext>(
    const std::string& path, model::Factory& f, const std::string& transactionID)>;

// What the handler needs beyond the Factory, filled by the composition root.
struct ConfigHost {
    // The cloud transport (ResetConfiguration after a proxy change); none:
    // nothing is rebuilt.
    model::CommunicationMaker Communication;
    // None: PluginContextFromNames.
    PluginContextMaker NewPluginContext;
};

// The context of the plugin that the Factory's name service finds for the
// path (longest prefix), with a new request for the rest of the path and the
// header "User-Agent" "Hostwarden"; an empty transaction id is replaced by a
// new one.
keelkit::Result<model::PluginContext> PluginContextFromNames(const std::string& path,
                                                             model::Factory& f,
                                                             const std::string& transactionID);

class ConfigHandlerFactoryImpl : public model::MessageHandlerFactory {
  public:
    ConfigHandlerFactoryImpl(model::Factory& factory, ConfigHost host = {})
        : factory(factory), host(std::move(host)) {}
    keelkit::Result<std::shared_ptr<model::MessageHandler>> GetHandler() override;
    std::string GetMessageType() override { return kMessageType; }

  private:
    model::Factory& factory;
    ConfigHost host;
};

class configHandlerImpl : public model::MessageHandler {
  public:
    configHandlerImpl(model::Factory& factory, keelkit::logger::Log& log,
                      std::shared_ptr<keelkit::config::ConfigurationService> confService,
                      std::shared_ptr<model::Communication> communicate,
                      PluginContextMaker newPluginContext);
    keelkit::Error HandleMessage(const keelschema::agent::MailboxMessage& message,
                                 model::Transaction& tx) override;

  private:
    enum class Target { Core, Proxy, Static, Plugin };
    keelkit::Error handleAgentFile(const keelschema::agent::MailboxMessage& message,
                                   model::Transaction& tx, Target target);
    keelkit::Error handlePluginConfig(const keelschema::agent::MailboxMessage& message,
                                      model::Transaction& tx);

    model::Factory& factory;
    keelkit::logger::Log& log;
    std::shared_ptr<keelkit::config::ConfigurationService> confService;
    std::shared_ptr<model::Communication> communicate;
    PluginContextMaker newPluginContext;
};

}  // namespace hostwarden::conf::handler
