// The cron and event schedule services and the scheduler. Stand-ins in this
// build.
#include "hostwarden/model/plugins.h"
#include "hostwarden/superfactory/root.h"
#include "hostwarden/superfactory/standins.h"

namespace hostwarden::superfactory {

namespace {

class StandInScheduleService : public model::ScheduleService {
  public:
    explicit StandInScheduleService(std::string kind) : kind(std::move(kind)) {}
    std::shared_ptr<model::ScheduleMessages> GetScheduleMessages() override {
        return std::make_shared<model::ScheduleMessages>();
    }
    void ResetSchedules(const std::string&, model::ConfigPtr) override {}
    keelkit::Error Start(bool) override {
        standin::Note(kind + " schedule service");
        return nullptr;
    }
    void Stop() override {}
    keelkit::Error UpdateScheduleMessages(const model::ScheduleMessages&,
                                          model::Transaction&) override {
        return nullptr;
    }

  private:
    std::string kind;
};

class StandInScheduler : public model::Scheduler {
  public:
    void Schedule(bool) override {}
    void Stop() override {}
};

}  // namespace

keelkit::Error WireScheduler() { return nullptr; }

std::shared_ptr<model::Scheduler> Root::GetScheduler(model::ScheduleContext, model::Factory&) {
    return std::make_shared<StandInScheduler>();
}

std::shared_ptr<model::ScheduleService> Root::GetService(model::Factory&, model::ConfigPtr,
                                                         const std::string& kind) {
    if (kind == "cron" || kind == "SCHEDULE") {
        return cron.Get([] { return std::make_shared<StandInScheduleService>("cron"); });
    }
    if (kind == "event") {
        return event.Get([] { return std::make_shared<StandInScheduleService>("event"); });
    }
    return nullptr;
}

}  // namespace hostwarden::superfactory
