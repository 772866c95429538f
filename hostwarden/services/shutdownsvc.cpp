/*
 * Runs the stop sequence on the caller's thread and counts the plugin runs it has to wait for.
 * Other threads move the count with WaitForMe and ImDone, while Stop works through its steps and
 * then blocks until the count is zero.
 */
#include "hostwarden/services/shutdownsvc.h"

#include <mutex>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/plugins.h"

namespace hostwarden::services {

shutDownServiceImpl::shutDownServiceImpl(model::Factory& factory, keelkit::logger::Log& log,
                                         DecipherStop stopDecipher)
    : log(log), factory(factory), lrp(factory, log), stopDecipher(std::move(stopDecipher)) {}

// Needs exactly one matching ImDone; a run that never signs off keeps Stop waiting.
void shutDownServiceImpl::WaitForMe() { runs.Add(1); }

void shutDownServiceImpl::ImDone() { runs.Done(); }

void shutDownServiceImpl::Stop(std::optional<bool> agentRemoval) {
    const std::string tx = model::MainTransactionID.Get();
    if (auto err = lrp.Stop("", agentRemoval.value_or(false)))
        log.Warn(tx, "Stopping the long-running plugins failed: %v", err);

    auto cfg = conf::Get();
    // A service the factory does not provide is skipped, and the log line after it is written all
    // the same.
    if (auto cron = factory.GetService(factory, cfg, "cron")) cron->Stop();
    log.Info(tx, "Cron schedules stopped");
    if (auto event = factory.GetService(factory, cfg, "event")) event->Stop();
    log.Info(tx, "Event schedules stopped");

    if (auto mailbox = factory.GetMailboxMessageDb(factory)) {
        model::Transaction none;
        if (auto err = mailbox->CloseMailboxMessageDB(none))
            log.Warn(tx, "Closing the mailbox message DB failed: %v", err);
    }
    log.Info(tx, "Mailbox message DB closed");

    // Calling an empty std::function would throw, so a service built without this callback skips
    // the step.
    if (stopDecipher) {
        if (auto err = stopDecipher())
            log.Warn(tx, "Stopping the decipher service failed: %v", err);
    }
    log.Info(tx, "Decipher Service stopped");

    log.Info(tx, "Waiting for SRPs to stop");
    runs.Wait();
    log.Info(tx, "SRPs stopped");
}

std::shared_ptr<model::ShutDownService> GetShutDownService(model::Factory& factory,
                                                           DecipherStop stopDecipher) {
    static std::once_flag once;
    static std::shared_ptr<model::ShutDownService> service;
    // Concurrent first callers wait here until `service` is set. The object keeps a reference to
    // the first call's factory, which must therefore outlive it.
    std::call_once(once, [&] {
        service = std::make_shared<shutDownServiceImpl>(factory, keelkit::logger::Get(),
                                                        std::move(stopDecipher));
    });
    return service;
}

}  // namespace hostwarden::services
