// The APP mailbox messages: orders from the cloud to uninstall the agent, to
// update its components or to make a new key pair.
//
//   apps::AppHandlerFactoryImpl handlers(factory);          // type "APP"
//   auto h = handlers.GetHandler().value;
//   h->HandleMessage(mailboxMessage, tx);                   // -> factory.GetAppService
//
// The handler reads the mailbox message's "message" text as an AppManagement
// record and hands the APP message to the app service, which acts on it when
// the message has no path:
//
//   action             what happens                                  returned
//   "uninstall"        a task of its own waits kUninstallWait, then  no error, at once
//                      removes the agent (RemoveAgent, source
//                      "Mailbox": services stopped, uninstall script)
//   "update"           handed to the package manager's Process      its error
//   "generateKeyPair"  a key-refresh request (source 1, the          no error
//                      message's transaction id) on
//                      UpdateKeysAndReregister, waiting while 100
//                      requests are queued
//   anything else, or  logged as "UnsupportedMessage"                no error
//   a message path
//
// Actions are compared exactly ("Update" is unsupported). The uninstall runs
// in its own task so that the mailbox acknowledges the message first; a
// crash of it is reported by the recovery wrapper and the removal runs again.
//
// Threads: handlers and services keep no state between messages; any task
// may use them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/host.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/packages.h"
#include "hostwarden/model/registration.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::apps {

inline constexpr const char* kMessageType = "APP";
inline constexpr const char* kActionUninstall = "uninstall";
inline constexpr const char* kActionUpdate = "update";
inline constexpr const char* kActionGenerateKeyPair = "generateKeyPair";
// The pause before a mailbox-ordered removal (divided by VELMORA_TIME_SCALE).
inline constexpr std::chrono::seconds kUninstallWait{5};

// What the app service needs beyond the Factory, filled by the composition root.
struct AppsHost {
    // WithRecover guards the uninstall task (none: it runs unguarded).
    model::CommonHost common;
    // A new package manager service (the "update" action); none: "update"
    // fails with "ErrPackageManagerUnavailable".
    std::function<std::shared_ptr<model::PackageManagerService>()> PackageManager;
};

class AppHandlerFactoryImpl : public model::MessageHandlerFactory {
  public:
    explicit AppHandlerFactoryImpl(model::Factory& dependencies) : dependencies(dependencies) {}
    keelkit::Result<std::shared_ptr<model::MessageHandler>> GetHandler() override;
    std::string GetMessageType() override { return kMessageType; }

  private:
    model::Factory& dependencies;
};

class appHandlerImpl : public model::MessageHandler {
  public:
    appHandlerImpl(model::Factory& dep, keelkit::logger::Log&) : dep(dep) {}
    keelkit::Error HandleMessage(const keelschema::agent::MailboxMessage& message,
                                 model::Transaction& tx) override;

  private:
    model::Factory& dep;
};

class appServiceImpl : public model::AppService {
  public:
    appServiceImpl(model::Factory& dep, keelkit::logger::Log& log,
                   std::shared_ptr<model::UnRegisterService> deregSvc,
                   std::shared_ptr<model::PackageManagerService> packageManagerService,
                   model::RecoverFunc recover);
    keelkit::Error DoAppManagement(const keelschema::agent::AppMessage& message,
                                   model::Transaction& tx) override;

  private:
    void startUninstall(const model::Transaction& tx);

    keelkit::logger::Log& log;
    std::shared_ptr<model::UnRegisterService> deregSvc;
    std::shared_ptr<model::PackageManagerService> packageManagerService;
    model::RecoverFunc recover;
};

class AppServiceFactoryImpl {
  public:
    explicit AppServiceFactoryImpl(AppsHost host = {}) : host_(std::move(host)) {}
    std::shared_ptr<model::AppService> GetAppService(model::Factory& f) const;

  private:
    AppsHost host_;
};

}  // namespace hostwarden::apps
