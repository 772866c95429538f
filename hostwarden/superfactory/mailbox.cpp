// The mailbox: message store, handler router, message service and the
// SCHEDULE handler with its execute-now runs.
#include "hostwarden/model/mailbox.h"

#include "hostwarden/conf/conf.h"
#include "hostwarden/mailbox/router.h"
#include "hostwarden/mailbox/schedule.h"
#include "hostwarden/mailbox/service.h"
#include "hostwarden/mailbox/store.h"
#include "hostwarden/scheduler/cronjob.h"
#include "hostwarden/scheduler/periodic.h"
#include "hostwarden/scheduler/services.h"
#include "hostwarden/superfactory/root.h"
#include "hostwarden/utility/legacy.h"
#include "keelkit/exception/exception.h"

namespace hostwarden::superfactory {

namespace {

// The periodic runs of the process, made on first use with the configured
// number of workers. Never destroyed: its end would join workers at exit.
scheduler::PeriodicHandler& Periodic() {
    // The worker count is read once, when a schedule hook first gets here, so the configuration
    // must be loaded by then and a later change of the setting does not resize the handler.
    static auto* periodic =
        new scheduler::PeriodicHandler(conf::Get()->CoreStaticConfig()->PeriodScheduleWorkerCount);
    return *periodic;
}

// The processing tasks of the process.
std::shared_ptr<mailbox::Passes> Passes() {
    // Held through a pointer that is never deleted, so the object outlives static destruction at
    // exit.
    static auto* passes = new std::shared_ptr<mailbox::Passes>(std::make_shared<mailbox::Passes>());
    return *passes;
}

// Gives the schedule handlers their ways to run a plugin: at once, through the plugin's queue, or
// through the periodic handler.
mailbox::ScheduleHandlerHost ScheduleHost() {
    mailbox::ScheduleHandlerHost host;
    host.RunOnce = [](const keelschema::agent::ScheduleMessage& schedule,
                      const std::string& transactionID) {
        model::ScheduleContext ctx;
        ctx.TransactionID = transactionID;
        scheduler::CronJob job(Instance(), SchedulerHost(), ctx, schedule);
        auto [reply, err] = job.ExecutePlugin();
        // A failed run and a run without a reply both end as an error reply. With a null err and a
        // null reply, err first becomes ErrPluginNoReply, so ErrorConstruct has an error to
        // report; the reply it receives may be null.
        if (err || !reply) {
            if (!err) err = keelkit::exception::New("ErrPluginNoReply", nullptr);
            return job.ErrorConstruct(reply, err, transactionID);
        }
        return std::move(*reply);
    };
    host.Enqueue = [](const std::string& plugin, const keelschema::agent::ScheduleMessage& schedule,
                      const std::string& transactionID,
                      std::shared_ptr<model::ExecuteHandler> handler) {
        auto& root = TheRoot();
        // The cast gives null when the lookup finds nothing or a service of another type. That
        // case, like a plugin without a queue, returns false and nothing is queued.
        auto cron = std::dynamic_pointer_cast<scheduler::CronScheduleService>(
            root.GetService(root, conf::Get(), "SCHEDULE"));
        auto queue = cron ? cron->Queue(plugin) : nullptr;
        if (!queue) return false;
        // The result of Send goes back to the caller, so false can also mean that an existing
        // queue did not take the run.
        return queue->waiting.Send(
            scheduler::QueuedRun{schedule, transactionID, std::move(handler)});
    };
    host.IsPeriodic = [](const keelschema::agent::ScheduleMessage& schedule,
                         const std::string& tx) { return Periodic().IsEligible(schedule, tx); };
    // Uses the same Periodic object that answered IsPeriodic, and the work is moved into it.
    host.HandlePeriodic = [](const keelschema::agent::ScheduleMessage& schedule,
                             const std::string& tx, mailbox::RunWork work) {
        return Periodic().Handle(schedule, tx, std::move(work));
    };
    return host;
}

mailbox::MailboxHost MailboxHost() {
    mailbox::MailboxHost host;
    host.common = CommonHost();
    host.SiteIDFromMoveAgent = [](const std::string& message) {
        return utility::GetSiteIDFromMoveAgentMailbox(message);
    };
    host.UpdateLegacySiteID = [](const std::string& siteID) {
        return utility::UpdateLegacyConfigSiteID(LegacyHost(), siteID);
    };
    return host;
}

}  // namespace

keelkit::Error WireMailbox() { return nullptr; }

std::shared_ptr<model::MailboxMessageDb> Root::GetMailboxMessageDb(model::Factory&) {
    // The store is made on the first request and shared afterwards.
    return mailboxDb.Get([] { return mailbox::NewMailboxMessageDb(); });
}

// Every handler that this build has: SCHEDULE, CONFIGURATION, APP, DOWNLOAD.
model::Result<std::shared_ptr<model::MessageHandlerRouter>> Root::GetMessageHandlerRouter(
    model::Factory& f) {
    // The router is built once, so the handlers keep the factory of the first call; on later calls
    // f plays no part.
    return {router.Get([&f] {
                return mailbox::NewRouter({
                    std::make_shared<mailbox::ScheduleHandlerFactoryImpl>(f, ScheduleHost()),
                    ConfigHandlerFactory(),
                    AppHandlerFactory(),
                    GetDownloadHandlerFactory(),
                });
            }),
            nullptr};
}

std::shared_ptr<model::MessageSrv> Root::GetMessageSrv(model::Factory& f) {
    // Each call makes a new message service, but all of them share the one Passes object, so
    // processing tasks are tracked across services.
    return std::make_shared<mailbox::messagesrvimpl>(f, MailboxHost(), Passes());
}

std::shared_ptr<model::MessageHandler> Root::GetScheduleHandler(model::Factory& f) {
    return std::make_shared<mailbox::scheduleHandlerImpl>(f, ScheduleHost());
}

}  // namespace hostwarden::superfactory
