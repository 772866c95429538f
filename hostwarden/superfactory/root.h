// The composition root's own view of itself, shared by its domain files and
// by nothing else: the Factory's class with its once-made values, and the
// wiring function of every domain of domains.def.
//
// Each domain file (<domain>.cpp) defines the getters of `Root` that its
// domain serves, the task bodies of superfactory.h that belong to it and its
// wiring function. A service that is not built yet keeps its stand-in behind
// its getter, in its domain's file.
#pragma once

#include <memory>
#include <mutex>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/host.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/superfactory/superfactory.h"
#include "keelkit/exception/error.h"

namespace hostwarden::scheduler {
struct SchedulerHost;
}
namespace hostwarden::state {
class Machine;
}
namespace hostwarden::utility {
struct LegacyHost;
}

namespace hostwarden::superfactory {

// One value of a singleton the Factory hands out; made on first use, once
// even when several tasks ask at once.
template <class T>
class Once {
  public:
    template <class Make>
    std::shared_ptr<T> Get(Make make) {
        std::call_once(once_, [&] { value_ = make(); });
        return value_;
    }

  private:
    std::once_flag once_;
    std::shared_ptr<T> value_;
};

// The record behind Instance(): no state of its own beyond the singletons
// and the shared values; each getter forwards to the factory of the package
// that owns the service. Getters are defined in the root file of their domain
// (see factory.h for who owns which).
class Root : public model::Factory {
  public:
    std::shared_ptr<model::AgentNotificationService> GetAgentNotificationService(
        model::Factory& f) override;
    std::shared_ptr<model::AppService> GetAppService(model::Factory& f) override;
    std::unique_ptr<keelkit::protocol::Client> GetClient(
        std::shared_ptr<keelkit::protocol::Writer> writer,
        std::shared_ptr<keelkit::protocol::Reader> reader) override;
    std::shared_ptr<keelkit::webClient::ClientService> GetClientService(
        std::shared_ptr<keelkit::webClient::HTTPClientFactory> factory,
        const keelkit::webClient::ClientConfig& config) override;
    std::shared_ptr<keelkit::webClient::HTTPClientService> GetClientServiceByType(
        keelkit::webClient::ClientType type,
        const keelkit::webClient::ClientConfig& config) override;
    std::shared_ptr<model::CommunicatorService> GetCommunicatorService(model::Factory& f) override;
    std::shared_ptr<model::UnRegisterService> GetDeRegisterService(model::Factory& f) override;
    const keelkit::json::DeserializerJSON& GetDeserializerJSON() override;
    std::shared_ptr<keelkit::env::Env> GetEnv() override;
    std::shared_ptr<model::ErrorMessageDal> GetErrorMessageDal(model::Factory& f) override;
    std::shared_ptr<model::ErrorMessageService> GetErrorMessageService(model::Factory& f) override;
    std::shared_ptr<keelkit::webClient::HTTPClientService> GetHTTPClient(
        const keelkit::webClient::ClientConfig& config) override;
    std::shared_ptr<model::MailboxMessageDb> GetMailboxMessageDb(model::Factory& f) override;
    model::Result<std::shared_ptr<model::MessageHandlerRouter>> GetMessageHandlerRouter(
        model::Factory& f) override;
    std::shared_ptr<model::MessageSrv> GetMessageSrv(model::Factory& f) override;
    model::Result<std::shared_ptr<model::NameService>> GetNameService(model::Factory& f) override;
    model::Result<std::shared_ptr<model::PluginAdapter>> GetPluginAdapter(
        model::Plugin plugin, model::Factory& f) override;
    std::shared_ptr<model::RegistrationDal> GetRegistrationDal(model::Factory& f) override;
    std::shared_ptr<model::RegistrationService> GetRegistrationService(model::Factory& f) override;
    std::shared_ptr<model::RegistrationServiceDal> GetRegistrationServiceDal(
        model::Factory& f) override;
    std::unique_ptr<keelkit::protocol::ResponseSerializer> GetResponseSerializer() override;
    std::shared_ptr<model::MessageHandler> GetScheduleHandler(model::Factory& f) override;
    std::shared_ptr<model::Scheduler> GetScheduler(model::ScheduleContext ctx,
                                                   model::Factory& f) override;
    const keelkit::json::SerializerJSON& GetSerializerJSON() override;
    std::shared_ptr<model::ScheduleService> GetService(model::Factory& f, model::ConfigPtr config,
                                                       const std::string& kind) override;
    std::shared_ptr<model::ServiceInit> GetServiceInit() override;
    model::Result<std::shared_ptr<model::StreamedPluginDal>> GetStreamedPluginDal(
        model::Plugin plugin) override;
    model::SharedValues& GetSharedValues() override { return shared; }
    std::shared_ptr<model::ProxyService> GetProxyService(model::Factory& f) override;

    // The once-made values, each with the domain that makes it.
    Once<model::CommunicatorService> communicator;  // outbound
    Once<state::Machine> connectivity;              // outbound
    Once<model::MailboxMessageDb> mailboxDb;        // mailbox
    Once<model::MessageHandlerRouter> router;       // mailbox
    Once<model::NameService> nameService;           // naming
    Once<model::ScheduleService> cron;              // scheduler
    Once<model::ScheduleService> event;             // scheduler

    // Held by the removal service, so that the agent's removal starts only
    // once however many removals are asked for (deregister).
    std::mutex uninstall;

  private:
    model::SharedValues shared;
};

// The process-wide Root (what Instance() hands out).
Root& TheRoot();

// What every domain's host struct holds of the frame, filled from the
// process's own services.
model::CommonHost CommonHost();

// What the scheduler uses of its sibling packages (scheduler.cpp); the
// SCHEDULE handler's plugin runs use it too.
scheduler::SchedulerHost SchedulerHost();

// What the legacy agent's settings readers use: keelkit's veilcrypt runner
// and the bounded file read.
utility::LegacyHost LegacyHost();

// The handler factories of the frame's mailbox messages ("APP",
// "CONFIGURATION"), for the mailbox's router to register.
std::shared_ptr<model::MessageHandlerFactory> AppHandlerFactory();
std::shared_ptr<model::MessageHandlerFactory> ConfigHandlerFactory();

// The wiring function of every domain (domains.def).
#define VELMORA_DOMAIN(name, standIn, wiring) keelkit::Error wiring();
#include "hostwarden/superfactory/domains.def"
#undef VELMORA_DOMAIN

}  // namespace hostwarden::superfactory
