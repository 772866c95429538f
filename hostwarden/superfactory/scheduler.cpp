// The cron and event schedule services and the cron scheduler.
#include <atomic>
#include <map>

#include "hostwarden/conf/conf.h"
#include "hostwarden/decipherservice/decipherservicesvc/decipherservicesvc.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/pluginmgmt/pluginmgmt.h"
#include "hostwarden/scheduler/cronscheduler.h"
#include "hostwarden/scheduler/services.h"
#include "hostwarden/superfactory/root.h"
#include "keelkit/plugin/protocol/stream.h"

namespace hostwarden::superfactory {

// What the scheduler uses of its sibling packages.
scheduler::SchedulerHost SchedulerHost() {
    scheduler::SchedulerHost host;
    host.common = CommonHost();
    host.NewExecutionContext = [](const std::string& path, const std::string& transactionID) {
        return pluginmgmt::NewPluginExecutionContext(path, Instance(), transactionID);
    };
    // Opened as the decipher service opens what plugins send it (the
    // agent's private key, the same bound); the plain text goes to the
    // plugin run only.
    host.DecryptCredential = [](const std::string& cipherText) {
        return decipherservice::decipherservicesvc::OpenDataBody(
            std::make_shared<keelkit::protocol::BytesReader>(cipherText));
    };
    return host;
}

namespace {

// The process's one board of scheduler tasks: the cron schedule service and
// every scheduler GetScheduler hands out share it. Never destroyed (its end
// would join tasks at exit).
std::shared_ptr<scheduler::CronBoard> Board() {
    static auto* board =
        new std::shared_ptr<scheduler::CronBoard>(std::make_shared<scheduler::CronBoard>());
    return *board;
}

// The execute-now queues: ParallelExecutionsCount of every plugin entry.
std::map<std::string, int> ParallelCounts(const model::ConfigPtr& config) {
    std::map<std::string, int> out;
    auto cfg = config ? config : conf::Get();
    if (!cfg || !cfg->AgentPluginConfig()) return out;
    for (const auto& [name, info] : cfg->AgentPluginConfig()->PluginsLocation) {
        out[name] = info.ParallelExecutionsCount;
    }
    return out;
}

// Whether each service was made (the shut-down stops only what runs).
std::atomic<bool> cronMade{false};
std::atomic<bool> eventMade{false};

}  // namespace

keelkit::Error WireScheduler() { return nullptr; }

std::shared_ptr<model::Scheduler> Root::GetScheduler(model::ScheduleContext ctx,
                                                     model::Factory& f) {
    return std::make_shared<scheduler::CronScheduler>(f, SchedulerHost(), std::move(ctx), Board());
}

// Kinds are compared exactly: "Cron" or "Event" give no service.
std::shared_ptr<model::ScheduleService> Root::GetService(model::Factory& f, model::ConfigPtr config,
                                                         const std::string& kind) {
    if (kind == "cron" || kind == "SCHEDULE") {
        return cron.Get([&] {
            cronMade = true;
            return std::make_shared<scheduler::CronScheduleService>(
                f, SchedulerHost(), ParallelCounts(config), Board());
        });
    }
    if (kind == "event") {
        return event.Get([&] {
            eventMade = true;
            return std::make_shared<scheduler::EventScheduleService>(f, SchedulerHost());
        });
    }
    return nullptr;
}

void StopSchedules() {
    auto& root = TheRoot();
    if (cronMade) {
        auto cron = root.GetService(root, nullptr, "cron");
        if (auto own = std::dynamic_pointer_cast<scheduler::CronScheduleService>(cron)) {
            own->Shutdown();
        } else {
            cron->Stop();
        }
    }
    if (eventMade) root.GetService(root, nullptr, "event")->Stop();
}

}  // namespace hostwarden::superfactory
