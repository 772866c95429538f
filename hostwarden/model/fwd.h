// Names of the agent's shared model without their definitions: the service
// interfaces, the records the `Factory` passes by value, and the library types
// its getters hand out. Include this where a name is only passed along or held
// by pointer; include the domain header where an interface is called.
#pragma once

#include <memory>

namespace keelkit::exception {
class Error;
template <class T>
struct Result;
}  // namespace keelkit::exception

namespace keelkit::env {
class Env;
}

namespace keelkit::http {
struct Response;
}

namespace keelkit::json {
class SerializerJSON;
class DeserializerJSON;
}  // namespace keelkit::json

namespace keelkit::protocol {
struct Request;
struct Response;
class Reader;
class Writer;
class Client;
class ResponseSerializer;
}  // namespace keelkit::protocol

namespace keelkit::client {
struct ClientConfig;
}

namespace keelkit::webClient {
// The same aliases as in keelkit/webClient/config.h; a translation unit that
// sees both refuses to compile if they ever differ.
using ClientConfig = client::ClientConfig;
class ClientService;
class HTTPClientService;
class HTTPClientFactory;
using ClientType = int;
}  // namespace keelkit::webClient

namespace hostwarden::conf {
class Config;
}

namespace hostwarden::model {

using keelkit::exception::Error;
using keelkit::exception::Result;
using HTTPResponse = std::shared_ptr<keelkit::http::Response>;
using IPCRequest = keelkit::protocol::Request;
using IPCResponse = keelkit::protocol::Response;
using ConfigPtr = std::shared_ptr<conf::Config>;

class Factory;

// Records (model.h).
struct Plugin;
struct ScheduleContext;

// Transport and messages (transport.h).
class AgentNotificationService;
class CommunicatorService;
class ErrorMessageDal;
class ErrorMessageService;

// Registration and keys (registration.h).
class RegistrationDal;
class RegistrationService;
class RegistrationServiceDal;
class UnRegisterService;

// Plugins and schedules (plugins.h).
class ExecuteHandler;
class LRPService;
class LoggingService;
class NameService;
class PluginAdapter;
class ScheduleService;
class Scheduler;
class StreamedPluginDal;
class ValidateService;

// Mailbox (mailbox.h).
class MailboxMessageDb;
class MessageHandler;
class MessageHandlerFactory;
class MessageHandlerRouter;
class MessageSrv;

// Values shared between domains (shared.h).
class ProxyService;
struct SharedValues;

// Package updates (packages.h).
class GatewayDal;
class PackageManagerDal;
class PackageManagerService;

// Services of the frame (frame.h).
class AppService;
class ServiceInit;
class ShutDownService;

}  // namespace hostwarden::model
