// Puts a schedule set in force: one task per schedule that waits a random
// part of the schedule's first period, makes the first run and then fires at
// every schedule time; and the start-up runs (with retries) that schedules
// marked "executeOnStartup", or "executeOnReset" on a reset, ask for.
//
//   auto board = std::make_shared<scheduler::CronBoard>();   // one per process
//   scheduler::CronScheduler s(factory, host, ctx, board);
//   s.Schedule(/*reset=*/false);    // stops what an earlier call started first
//   s.Stop();
//
// Stopping ends every wait at once (first-run waits, retry waits, the wait
// for the next firing); a plugin run in progress finishes and still queues
// its reply. A firing that falls due while the schedule's previous run is
// still going is made when that run ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/scheduler/cronjob.h"
#include "keelkit/platform/sleeper.h"

namespace hostwarden::scheduler {

inline constexpr int kMinPluginStartupDelaySeconds = 60;
inline constexpr int kMaxPluginStartupDelaySeconds = 120;
inline constexpr char kNoChangeInAssetData[] = "noChangeInAssetData";
inline constexpr char kNoChangeInVersionData[] = "NoChangeInVersionData";

// A whole number drawn uniformly from [0, n) (0 when n <= 0); safe from any
// thread.
std::int64_t RandomBelow(std::int64_t n);

// One task of the scheduler (a schedule's firings, or a start-up run).
struct CronTask {
    keelkit::platform::Sleeper sleeper;  // every wait of the task
    std::atomic<bool> stopped{false};
    std::unique_ptr<model::Loop> loop;
    // Waits `d` (scaled for tests); false once the task is stopped.
    bool Wait(std::chrono::milliseconds d);
};

// Every task the scheduler started, for the life of the process.
class CronBoard {
  public:
    CronBoard() = default;
    ~CronBoard();
    CronBoard(const CronBoard&) = delete;
    CronBoard& operator=(const CronBoard&) = delete;

    // Stops every task (waits end now) and lets go of those that ended.
    // True when this was not the first call.
    bool StopAll();
    // Enters the task and starts it; not when `parent` (the task that asks)
    // was stopped meanwhile.
    void Start(std::shared_ptr<CronTask> task, const CronTask* parent = nullptr);
    // Tasks not yet ended (for tests and the log).
    std::size_t Live();

  private:
    std::mutex m_;  // guards the fields below
    std::vector<std::shared_ptr<CronTask>> tasks_;
    bool scheduled_ = false;
};

class CronScheduler : public model::Scheduler {
  public:
    CronScheduler(model::Factory& f, SchedulerHost host, model::ScheduleContext ctx,
                  std::shared_ptr<CronBoard> board);
    void Schedule(bool reset) override;
    void Stop() override;

    // What the tasks of one call work with (they outlive the scheduler).
    struct Work {
        model::Factory& f;
        SchedulerHost host;
        model::ScheduleContext ctx;
        CronBoard* board;  // outlives the tasks: its end stops and joins them
    };

  private:
    std::shared_ptr<CronBoard> board_;
    std::shared_ptr<const Work> work_;
};

}  // namespace hostwarden::scheduler
