// A `Factory` for tests of one agent service: every getter hands out nothing
// until the test sets the collaborator it needs.
//
//   emptyfactory::EmptyFactory f;
//   f.communicatorService = std::make_shared<FakeCommunicator>();
//   SomeService svc(f);          // reaches only what it was given
//   f.GetMailboxMessageDb(f);    // nullptr: not set
//
// Getters that also give an error give none. Getters with arguments ignore
// them: `GetPluginAdapter` gives `pluginAdapter` for every plugin and
// `GetService` gives `scheduleService` for every kind; a test that needs the
// arguments overrides the getter in a subclass. `GetClient` and
// `GetResponseSerializer` give nothing unless overridden. The JSON reader and
// writer are the library's stateless ones, since there is nothing to fake.
// Not thread-safe while a test changes the fields; reading is.
#pragma once

#include <memory>
#include <string>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/shared.h"

namespace emptyfactory {

namespace model = hostwarden::model;

class EmptyFactory : public model::Factory {
  public:
    std::shared_ptr<model::AgentNotificationService> agentNotificationService;
    std::shared_ptr<model::AppService> appService;
    std::shared_ptr<keelkit::webClient::ClientService> clientService;
    // GetClientServiceByType and GetHTTPClient.
    std::shared_ptr<keelkit::webClient::HTTPClientService> httpClientService;
    std::shared_ptr<model::CommunicatorService> communicatorService;
    std::shared_ptr<model::UnRegisterService> deRegisterService;
    std::shared_ptr<keelkit::env::Env> env;
    std::shared_ptr<model::ErrorMessageDal> errorMessageDal;
    std::shared_ptr<model::ErrorMessageService> errorMessageService;
    std::shared_ptr<model::MailboxMessageDb> mailboxMessageDb;
    std::shared_ptr<model::MessageHandlerRouter> messageHandlerRouter;
    std::shared_ptr<model::MessageSrv> messageSrv;
    std::shared_ptr<model::NameService> nameService;
    std::shared_ptr<model::PluginAdapter> pluginAdapter;
    std::shared_ptr<model::RegistrationDal> registrationDal;
    std::shared_ptr<model::RegistrationService> registrationService;
    std::shared_ptr<model::RegistrationServiceDal> registrationServiceDal;
    std::shared_ptr<model::Scheduler> scheduler;
    std::shared_ptr<model::ScheduleService> scheduleService;
    std::shared_ptr<model::ServiceInit> serviceInit;
    std::shared_ptr<model::StreamedPluginDal> streamedPluginDal;
    std::shared_ptr<model::ProxyService> proxyService;
    // Handed out by GetSharedValues: a fresh, empty record per factory.
    model::SharedValues shared;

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
    std::shared_ptr<model::ProxyService> GetProxyService(model::Factory&) override {
        return proxyService;
    }
};

}  // namespace emptyfactory
