// The cron schedule service and the event schedule service.
//
// The cron schedule service puts the schedule file's schedules in force
// through the cron scheduler and owns the reply queue (1,000 replies) that
// its sender tasks drain towards the cloud (one task waits for replies and
// hands each to a sender; up to five send at once, started while there are
// replies and ended after kSenderIdle without one), and the execute-now queues
// of the plugins that allow parallel runs. The event schedule service keeps
// the event schedule file's schedules in the process's event map (shared
// values), by event name.
//
//   scheduler::CronScheduleService cron(factory, host, plugins);  // replies served
//   (void)cron.Start(false);          // the agent's start
//   cron.ResetSchedules(tx, cfg);     // stop, then start with the reset runs
//   cron.Stop();
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostwarden/model/channel.h"
#include "hostwarden/model/factory.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/workers.h"
#include "hostwarden/scheduler/cronjob.h"
#include "hostwarden/scheduler/cronscheduler.h"

namespace hostwarden::scheduler {

// Most replies sent at once.
inline constexpr int kSenderTasks = 5;
// A sender without a reply to send this long ends (scaled for tests).
inline constexpr std::chrono::seconds kSenderIdle{60};
inline constexpr char kSenderTaskName[] = "schedule";

// Running tasks by name (the senders: those alive now). Nothing reads the
// counts back but tests.
class RoutineCounter {
  public:
    void Execute(const std::string& name);
    // One finished; a count of 0 stays 0, an unknown name goes to -1.
    void Done(const std::string& name);
    long Count(const std::string& name) const;

  private:
    mutable std::mutex m_;  // guards counts_
    std::map<std::string, long> counts_;
};

// One execute-now run waiting in a plugin's queue.
struct QueuedRun {
    keelschema::agent::ScheduleMessage SchMsg;
    std::string TransactionID;
    std::shared_ptr<model::ExecuteHandler> Sh;
};

// The queue of one plugin that allows `capacity` runs at a time.
struct PluginQueue {
    explicit PluginQueue(std::size_t capacity) : waiting(capacity), inFlight(capacity) {}
    model::Channel<QueuedRun> waiting;
    model::Channel<int> inFlight;  // one token per run in progress
};

class CronScheduleService : public model::ScheduleService {
  public:
    // `parallel`: plugin name -> ParallelExecutionsCount; a count below 1
    // makes no queue. `board`: where the scheduler's tasks are kept; the
    // process's one board, shared with the Factory's GetScheduler, so that
    // a scheduler from either stops what the other started.
    CronScheduleService(model::Factory& f, SchedulerHost host,
                        const std::map<std::string, int>& parallel,
                        std::shared_ptr<CronBoard> board = std::make_shared<CronBoard>());
    ~CronScheduleService() override;

    std::shared_ptr<model::ScheduleMessages> GetScheduleMessages() override;
    void ResetSchedules(const std::string& transactionID, model::ConfigPtr config) override;
    keelkit::Error Start(bool reset) override;
    void Stop() override;
    keelkit::Error UpdateScheduleMessages(const model::ScheduleMessages& messages,
                                          model::Transaction& tx) override;

    // The agent's shut-down: the schedules stop (as Stop), the replies still
    // queued are dropped and the senders end and are joined, so that no
    // sender is half-way through a send while the process exits. `Stop`
    // alone leaves the senders serving: a reset stops the schedules and
    // starts them again.
    void Shutdown();

    // The execute-now queue of a plugin; null when it has none.
    std::shared_ptr<PluginQueue> Queue(const std::string& plugin) const;
    const RoutineCounter& Routines() const { return routines_; }
    std::shared_ptr<model::ResponseQueue> Replies() const { return ctx_.Queue; }

  private:
    // The task that waits for replies and hands them to the senders.
    void HandOutReplies(model::Loop& loop);
    void SendMessage(const std::shared_ptr<keelkit::protocol::Response>& reply);
    void Dispatch(model::Loop& loop, const std::string& plugin, std::shared_ptr<PluginQueue> q);
    CronScheduler Scheduler();

    model::Factory& f_;
    SchedulerHost host_;
    model::ScheduleContext ctx_;
    std::mutex ctxM_;  // guards ctx_.Messages
    std::shared_ptr<CronBoard> board_;
    std::map<std::string, std::shared_ptr<PluginQueue>> queues_;  // made once, then read only
    RoutineCounter routines_;
    std::string senderTx_;
    std::unique_ptr<model::Workers> senders_;  // before loops_: they use it until stopped
    std::vector<std::unique_ptr<model::Loop>> loops_;
};

class EventScheduleService : public model::ScheduleService {
  public:
    EventScheduleService(model::Factory& f, SchedulerHost host);
    std::shared_ptr<model::ScheduleMessages> GetScheduleMessages() override;
    void ResetSchedules(const std::string&, model::ConfigPtr) override {}
    keelkit::Error Start(bool reset) override;
    void Stop() override;
    keelkit::Error UpdateScheduleMessages(const model::ScheduleMessages& messages,
                                          model::Transaction& tx) override;

  private:
    model::Factory& f_;
    SchedulerHost host_;
    std::mutex m_;  // guards messages_
    model::ScheduleMessages messages_;
};

}  // namespace hostwarden::scheduler
