/*
 * Lets a test decide which collaborators a service can reach. A getter backed by a field returns a
 * copy of its shared pointer, so the test and the service hold the same object. A field set after
 * a service has fetched its pointer does not reach that service until it asks again.
 */
#include "tests/support/emptyfactory/emptyfactory.h"

#include "hostwarden/model/model.h"
#include "keelkit/json/json.h"
#include "keelkit/plugin/protocol/protocol.h"

namespace emptyfactory {

std::shared_ptr<model::AgentNotificationService> EmptyFactory::GetAgentNotificationService(
    model::Factory&) {
    return agentNotificationService;
}

std::shared_ptr<model::AppService> EmptyFactory::GetAppService(model::Factory&) {
    return appService;
}

std::unique_ptr<keelkit::protocol::Client> EmptyFactory::GetClient(
    std::shared_ptr<keelkit::protocol::Writer>, std::shared_ptr<keelkit::protocol::Reader>) {
    // A unique_ptr gives its object away, so one kept in a field could serve a single call. An
    // override has to make a new client each time.
    return nullptr;
}

std::shared_ptr<keelkit::webClient::ClientService> EmptyFactory::GetClientService(
    std::shared_ptr<keelkit::webClient::HTTPClientFactory>,
    const keelkit::webClient::ClientConfig&) {
    // The transport factory and the configuration are dropped here, so a timeout set in the
    // configuration has no effect on the fake.
    return clientService;
}

std::shared_ptr<keelkit::webClient::HTTPClientService> EmptyFactory::GetClientServiceByType(
    keelkit::webClient::ClientType, const keelkit::webClient::ClientConfig&) {
    // The same object as GetHTTPClient gives, whatever the type: a fake sees the calls of both
    // routes.
    return httpClientService;
}

std::shared_ptr<model::CommunicatorService> EmptyFactory::GetCommunicatorService(model::Factory&) {
    return communicatorService;
}

std::shared_ptr<model::UnRegisterService> EmptyFactory::GetDeRegisterService(model::Factory&) {
    return deRegisterService;
}

const keelkit::json::DeserializerJSON& EmptyFactory::GetDeserializerJSON() {
    // The returned reference outlives the temporary FactoryJSONImpl, so it must not refer to a
    // part of that object.
    return keelkit::json::FactoryJSONImpl().GetDeserializerJSON();
}

std::shared_ptr<keelkit::env::Env> EmptyFactory::GetEnv() { return env; }

std::shared_ptr<model::ErrorMessageDal> EmptyFactory::GetErrorMessageDal(model::Factory&) {
    return errorMessageDal;
}

std::shared_ptr<model::ErrorMessageService> EmptyFactory::GetErrorMessageService(model::Factory&) {
    return errorMessageService;
}

std::shared_ptr<keelkit::webClient::HTTPClientService> EmptyFactory::GetHTTPClient(
    const keelkit::webClient::ClientConfig&) {
    return httpClientService;
}

std::shared_ptr<model::MailboxMessageDb> EmptyFactory::GetMailboxMessageDb(model::Factory&) {
    return mailboxMessageDb;
}

model::Result<std::shared_ptr<model::MessageHandlerRouter>> EmptyFactory::GetMessageHandlerRouter(
    model::Factory&) {
    // An unset field still counts as success: the caller gets a null router and no error, so
    // checking the error alone does not reveal it.
    return {messageHandlerRouter, nullptr};
}

std::shared_ptr<model::MessageSrv> EmptyFactory::GetMessageSrv(model::Factory&) {
    return messageSrv;
}

model::Result<std::shared_ptr<model::NameService>> EmptyFactory::GetNameService(model::Factory&) {
    return {nameService, nullptr};
}

model::Result<std::shared_ptr<model::PluginAdapter>> EmptyFactory::GetPluginAdapter(
    model::Plugin, model::Factory&) {
    return {pluginAdapter, nullptr};
}

std::shared_ptr<model::RegistrationDal> EmptyFactory::GetRegistrationDal(model::Factory&) {
    return registrationDal;
}

std::shared_ptr<model::RegistrationService> EmptyFactory::GetRegistrationService(model::Factory&) {
    return registrationService;
}

std::shared_ptr<model::RegistrationServiceDal> EmptyFactory::GetRegistrationServiceDal(
    model::Factory&) {
    return registrationServiceDal;
}

std::unique_ptr<keelkit::protocol::ResponseSerializer> EmptyFactory::GetResponseSerializer() {
    return nullptr;
}

std::shared_ptr<model::MessageHandler> EmptyFactory::GetScheduleHandler(model::Factory&) {
    // No field backs this one; a test that needs a handler overrides the getter.
    return nullptr;
}

std::shared_ptr<model::Scheduler> EmptyFactory::GetScheduler(model::ScheduleContext,
                                                             model::Factory&) {
    // Schedulers for different contexts are one object here, so their state is shared.
    return scheduler;
}

const keelkit::json::SerializerJSON& EmptyFactory::GetSerializerJSON() {
    return keelkit::json::FactoryJSONImpl().GetSerializerJSON();
}

std::shared_ptr<model::ScheduleService> EmptyFactory::GetService(model::Factory&, model::ConfigPtr,
                                                                 const std::string&) {
    return scheduleService;
}

std::shared_ptr<model::ServiceInit> EmptyFactory::GetServiceInit() { return serviceInit; }

model::Result<std::shared_ptr<model::StreamedPluginDal>> EmptyFactory::GetStreamedPluginDal(
    model::Plugin) {
    // Null without an error when unset, as in GetMessageHandlerRouter.
    return {streamedPluginDal, nullptr};
}

}  // namespace emptyfactory
