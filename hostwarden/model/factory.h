// The composition root: the one interface through which the agent's services
// reach each other.
//
// The rule of the agent's packages:
//   - A domain package (`hostwarden/<package>`) depends only on
//     `hostwarden/model`, `hostwarden/conf` and keelkit/keelschema, never on a
//     sibling domain package. `velmora_agent_package` refuses anything else
//     when the build is configured.
//   - Siblings meet through the interfaces declared in `hostwarden/model` (one
//     header per domain: transport.h, state.h, registration.h, heartbeat.h,
//     plugins.h, mailbox.h, packages.h, frame.h) and through this `Factory`.
//   - Only the composition root package `hostwarden/superfactory` links every
//     domain package and implements the `Factory`; `hostwarden/main` links
//     only it.
//
// A service built by the composition root receives the `Factory` and keeps it
// to reach its own collaborators; code that is not handed one uses the
// process-wide instance of `superfactory`. Operations that give a service and
// an error return `Result<std::shared_ptr<...>>`; a getter whose service is
// not part of this build gives an empty pointer. A test of one service hands
// it `EmptyFactory` of `tests/support/emptyfactory` with just the collaborators it
// uses set.
//
// This header names its types only; include the domain headers to call them.
//
// Who implements each getter (slot order):
//   1 GetAgentNotificationService  notification
//   2 GetAppService                apps
//   3 GetClient                    keelkit/plugin/protocol/http
//   4 GetClientService             keelkit/webClient
//   5 GetClientServiceByType       keelkit/webClient
//   6 GetCommunicatorService       communication
//   7 GetDeRegisterService         deregister
//   8 GetDeserializerJSON          keelkit/json
//   9 GetEnv                       keelkit/env
//  10 GetErrorMessageDal           coreerr
//  11 GetErrorMessageService       coreerr
//  12 GetHTTPClient                keelkit/webClient
//  13 GetMailboxMessageDb          mailbox
//  14 GetMessageHandlerRouter      mailbox
//  15 GetMessageSrv                mailbox
//  16 GetNameService               naming
//  17 GetPluginAdapter             pluginmanager
//  18 GetRegistrationDal           registration
//  19 GetRegistrationService       registration
//  20 GetRegistrationServiceDal    registration
//  21 GetResponseSerializer        keelkit/plugin/protocol/http
//  22 GetScheduleHandler           mailbox (the SCHEDULE handler, also an ExecuteHandler)
//  23 GetScheduler                 scheduler
//  24 GetSerializerJSON            keelkit/json
//  25 GetService                   scheduler
//  26 GetServiceInit               services/initialize
//  27 GetStreamedPluginDal         pluginmanager
//  28 GetSharedValues              the composition root (one record per Factory)
//  29 GetProxyService              proxy
//
// Values that one domain writes and another reads (the plugin being
// installed, the invalid plugin paths, the event map, the long-running plugin
// service) live in `SharedValues` of shared.h, reached through
// `GetSharedValues`; each has its own lock.
#pragma once

#include <memory>
#include <string>

#include "hostwarden/model/fwd.h"

namespace hostwarden::model {

class Factory {
  public:
    virtual ~Factory() = default;
    virtual std::shared_ptr<AgentNotificationService> GetAgentNotificationService(Factory& f) = 0;
    virtual std::shared_ptr<AppService> GetAppService(Factory& f) = 0;
    virtual std::unique_ptr<keelkit::protocol::Client> GetClient(
        std::shared_ptr<keelkit::protocol::Writer> writer,
        std::shared_ptr<keelkit::protocol::Reader> reader) = 0;
    virtual std::shared_ptr<keelkit::webClient::ClientService> GetClientService(
        std::shared_ptr<keelkit::webClient::HTTPClientFactory> factory,
        const keelkit::webClient::ClientConfig& config) = 0;
    virtual std::shared_ptr<keelkit::webClient::HTTPClientService> GetClientServiceByType(
        keelkit::webClient::ClientType type, const keelkit::webClient::ClientConfig& config) = 0;
    virtual std::shared_ptr<CommunicatorService> GetCommunicatorService(Factory& f) = 0;
    virtual std::shared_ptr<UnRegisterService> GetDeRegisterService(Factory& f) = 0;
    virtual const keelkit::json::DeserializerJSON& GetDeserializerJSON() = 0;
    virtual std::shared_ptr<keelkit::env::Env> GetEnv() = 0;
    virtual std::shared_ptr<ErrorMessageDal> GetErrorMessageDal(Factory& f) = 0;
    virtual std::shared_ptr<ErrorMessageService> GetErrorMessageService(Factory& f) = 0;
    virtual std::shared_ptr<keelkit::webClient::HTTPClientService> GetHTTPClient(
        const keelkit::webClient::ClientConfig& config) = 0;
    virtual std::shared_ptr<MailboxMessageDb> GetMailboxMessageDb(Factory& f) = 0;
    virtual Result<std::shared_ptr<MessageHandlerRouter>> GetMessageHandlerRouter(Factory& f) = 0;
    virtual std::shared_ptr<MessageSrv> GetMessageSrv(Factory& f) = 0;
    virtual Result<std::shared_ptr<NameService>> GetNameService(Factory& f) = 0;
    virtual Result<std::shared_ptr<PluginAdapter>> GetPluginAdapter(Plugin plugin, Factory& f) = 0;
    virtual std::shared_ptr<RegistrationDal> GetRegistrationDal(Factory& f) = 0;
    virtual std::shared_ptr<RegistrationService> GetRegistrationService(Factory& f) = 0;
    virtual std::shared_ptr<RegistrationServiceDal> GetRegistrationServiceDal(Factory& f) = 0;
    virtual std::unique_ptr<keelkit::protocol::ResponseSerializer> GetResponseSerializer() = 0;
    // A new SCHEDULE handler; it is also the `ExecuteHandler` that runs a
    // plugin once (dynamic_pointer_cast), for callers outside the mailbox.
    virtual std::shared_ptr<MessageHandler> GetScheduleHandler(Factory& f) = 0;
    virtual std::shared_ptr<Scheduler> GetScheduler(ScheduleContext ctx, Factory& f) = 0;
    virtual const keelkit::json::SerializerJSON& GetSerializerJSON() = 0;
    // kind "cron" or "SCHEDULE": the cron schedule service; "event": the event
    // schedule service; anything else: none.
    virtual std::shared_ptr<ScheduleService> GetService(Factory& f, ConfigPtr config,
                                                        const std::string& kind) = 0;
    virtual std::shared_ptr<ServiceInit> GetServiceInit() = 0;
    virtual Result<std::shared_ptr<StreamedPluginDal>> GetStreamedPluginDal(Plugin plugin) = 0;
    // The values shared between domains; the same record on every call.
    virtual SharedValues& GetSharedValues() = 0;
    // A device relay for a long-running plugin; nothing where this build has none.
    virtual std::shared_ptr<ProxyService> GetProxyService(Factory& f) = 0;
};

}  // namespace hostwarden::model
