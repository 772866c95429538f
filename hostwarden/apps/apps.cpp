/*
 * Turns an APP mailbox message into an action on the agent. A new handler decodes the message text
 * into an order, copies the envelope fields around it and passes the result to the service that
 * the Factory supplies. The service chooses by exact comparison: an update goes to the package
 * manager on the caller's thread, a key refresh is queued, and a removal is left to a detached
 * thread. The caller therefore learns the outcome of an update, but not of a removal.
 */
#include "hostwarden/apps/apps.h"

#include <thread>

#include "hostwarden/model/model.h"
#include "keelkit/exception/exception.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/sleeper.h"

namespace hostwarden::apps {

namespace {

// The APP message for log lines (it carries no secret).
std::string Shown(const keelschema::agent::AppMessage& message) {
    // A message that cannot be marshalled still gets its log line, with a fixed text in place of
    // the content.
    auto text = keelkit::json::Marshal(message);
    return text.err ? std::string("<unreadable>") : text.value;
}

}  // namespace

// The handler keeps a reference to the Factory, which must therefore outlive every handler made
// here.
keelkit::Result<std::shared_ptr<model::MessageHandler>> AppHandlerFactoryImpl::GetHandler() {
    return {std::make_shared<appHandlerImpl>(dependencies, keelkit::logger::Get()), nullptr};
}

keelkit::Error appHandlerImpl::HandleMessage(const keelschema::agent::MailboxMessage& message,
                                             model::Transaction& tx) {
    keelschema::agent::AppManagement order;
    // Decoding comes before the service lookup, so text that does not decode returns an error and
    // nothing is acted on.
    if (auto err = dep.GetDeserializerJSON().ReadString(&order, message.Message)) {
        return keelkit::Errorf(
            "Conversion from mailbox msg to app message for %s type and %s path failed. Err %v",
            message.Type, message.Path, err);
    }
    keelschema::agent::AppMessage app;
    app.Name = message.Name;
    app.Type = message.Type;
    app.Version = message.Version;
    app.TimestampUTC = message.TimestampUTC;
    app.Path = message.Path;
    app.Originator = message.Originator;
    app.MessageID = message.MessageID;
    app.TransactionID = message.TransactionID;
    app.AppManagement = order;
    // The service is asked for on each message, and a Factory that supplies none gives an error
    // here instead of a call through a null pointer.
    auto service = dep.GetAppService(dep);
    if (!service) return keelkit::exception::New("ErrAppServiceUnavailable");
    return service->DoAppManagement(app, tx);
}

appServiceImpl::appServiceImpl(model::Factory&, keelkit::logger::Log& l,
                               std::shared_ptr<model::UnRegisterService> dereg,
                               std::shared_ptr<model::PackageManagerService> pm,
                               model::RecoverFunc r)
    : log(l),
      deregSvc(std::move(dereg)),
      packageManagerService(std::move(pm)),
      recover(std::move(r)) {}

void appServiceImpl::startUninstall(const model::Transaction& tx) {
    // The task owns what it uses: the service may be gone before it runs.
    auto dereg = deregSvc;
    auto rec = recover;
    // Only the logger's address is copied, so the logger must outlive the detached thread. The
    // removal service is kept alive by the captured shared_ptr.
    keelkit::logger::Log* lg = &log;
    std::thread([dereg, rec, lg, tx] {
        auto uninstall = [dereg, lg](model::Transaction& t) {
            // Interrupted by the agent's shut-down, the removal still runs: the
            // cloud asked for it and the message is already acknowledged.
            (void)keelkit::platform::SleepScaled(kUninstallWait);
            lg->Info(t.TransactionID, "Uninstalling Agent Via Mailbox");
            if (dereg) dereg->RemoveAgent(t, model::RemoveAgentSourceMailbox);
        };
        // Captures are const inside this lambda and the removal takes a non-const reference, so
        // the thread works on its own copy.
        model::Transaction own = tx;
        if (!rec) {
            uninstall(own);
            return;
        }
        rec(
            "callUninstallAction", &own, [&] { uninstall(own); },
            [&](model::Transaction* given, const keelkit::Error&) {
                // The second attempt repeats the whole closure, wait included: at normal speed a
                // removal that crashes 5 s after the order is tried again about 5 s later.
                model::Transaction again = given ? *given : own;
                uninstall(again);
            });
    }).detach();
}

keelkit::Error appServiceImpl::DoAppManagement(const keelschema::agent::AppMessage& message,
                                               model::Transaction& tx) {
    log.Info(tx.TransactionID, "Calling Application Message Handler for Message : %v",
             Shown(message));
    // The path is tested before any action, so "uninstall" with the path "/some/path" falls
    // through to the log line at the end and removes nothing.
    if (message.Path.empty()) {
        const std::string& action = message.AppManagement.Action;
        if (action == kActionUninstall) {
            startUninstall(tx);
            return nullptr;
        }
        if (action == kActionUpdate) {
            if (!packageManagerService) {
                return keelkit::exception::New("ErrPackageManagerUnavailable");
            }
            return packageManagerService->Process(message, tx);
        }
        if (action == kActionGenerateKeyPair) {
            (void)model::UpdateKeysAndReregister.Send(
                model::RefreshKeys{model::RefreshKeySourceAppAction, tx.TransactionID});
            log.Info(tx.TransactionID, "Received actionGenerateKeyPair");
            return nullptr;
        }
    }
    log.Error(tx.TransactionID, "UnsupportedMessage", "Unsupported message, message : %v",
              Shown(message));
    return nullptr;
}

// Each call builds a new service and asks the host for a package manager, even if the message
// turns out not to be an update.
std::shared_ptr<model::AppService> AppServiceFactoryImpl::GetAppService(model::Factory& f) const {
    return std::make_shared<appServiceImpl>(f, keelkit::logger::Get(), f.GetDeRegisterService(f),
                                            host_.PackageManager ? host_.PackageManager() : nullptr,
                                            host_.common.WithRecover);
}

}  // namespace hostwarden::apps
