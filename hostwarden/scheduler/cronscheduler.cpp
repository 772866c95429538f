/*
 * Turns a set of schedules into running tasks and ends them again on request. Schedule first stops
 * the tasks of an earlier call, then hands the board one task per schedule; a task may in turn
 * hand it a start-up run. Tasks share one read-only Work and reach the plugin through a CronJob of
 * their own, whose HandleResponse deals with the outcome. Stopping is cooperative: it sets a flag
 * and interrupts the sleeper, and a task sees this at its next Wait.
 */
#include "hostwarden/scheduler/cronscheduler.h"

#include <random>
#include <utility>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/message.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/scheduler/cronexpr.h"
#include "hostwarden/scheduler/files.h"

namespace hostwarden::scheduler {

namespace agent = keelschema::agent;
using namespace std::chrono;

// The engine is shared by all callers and is not thread safe by itself, hence the lock. The
// distribution includes both bounds, so n = 60 gives 0 to 59.
std::int64_t RandomBelow(std::int64_t n) {
    if (n <= 0) return 0;
    static std::mutex m;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m);
    return std::uniform_int_distribution<std::int64_t>(0, n - 1)(engine);
}

// The flag is read on both sides of the sleep, so a stop that came before the wait or during it
// gives false either way.
bool CronTask::Wait(milliseconds d) {
    if (stopped.load()) return false;
    return sleeper.Sleep(keelkit::platform::Scaled(d)) && !stopped.load();
}

CronBoard::~CronBoard() {
    std::vector<std::shared_ptr<CronTask>> tasks;
    {
        std::lock_guard<std::mutex> lock(m_);
        tasks.swap(tasks_);
    }
    // m_ is free again by now: a task being joined may itself be inside Start, waiting for that
    // mutex.
    for (auto& t : tasks) {
        t->stopped = true;
        t->sleeper.Interrupt();
    }
    for (auto& t : tasks) t->loop->Stop();
}

bool CronBoard::StopAll() {
    std::vector<std::shared_ptr<CronTask>> ended;
    bool again;
    {
        std::lock_guard<std::mutex> lock(m_);
        again = scheduled_;
        scheduled_ = true;
        std::vector<std::shared_ptr<CronTask>> live;
        // Tasks still running stay in tasks_, because their loops use the CronTask through a raw
        // pointer and the destructor must still join them. The flag is set before the interrupt,
        // so a wait that wakes finds it set.
        for (auto& t : tasks_) {
            t->stopped = true;
            t->sleeper.Interrupt();
            (t->loop->Running() ? live : ended).push_back(t);
        }
        tasks_.swap(live);
    }
    for (auto& t : ended) t->loop->Stop();  // already returned: joins at once
    return again;
}

void CronBoard::Start(std::shared_ptr<CronTask> task, const CronTask* parent) {
    std::lock_guard<std::mutex> lock(m_);
    // StopAll sets the flag under the same mutex. A start-up run is therefore either entered
    // before the stop and stopped with the others, or refused here; it can't slip in behind the
    // stop.
    if (parent && parent->stopped) return;
    tasks_.push_back(task);
    task->loop->Start();
}

std::size_t CronBoard::Live() {
    std::lock_guard<std::mutex> lock(m_);
    std::size_t n = 0;
    for (auto& t : tasks_) n += t->loop->Running() ? 1 : 0;
    return n;
}

// Work holds the board as a raw pointer because the board owns the tasks and their closures own
// Work; a shared pointer would close that ring and the board would never be destroyed.
CronScheduler::CronScheduler(model::Factory& f, SchedulerHost host, model::ScheduleContext ctx,
                             std::shared_ptr<CronBoard> board)
    : board_(std::move(board)),
      work_(std::make_shared<const Work>(Work{f, std::move(host), std::move(ctx), board_.get()})) {}

void CronScheduler::Stop() { (void)work_->board->StopAll(); }

namespace {
void RunAtStartup(const CronScheduler::Work& w, CronTask& task,
                  const agent::ScheduleMessage& schedule);
void RunSchedule(const std::shared_ptr<const CronScheduler::Work>& w, CronTask& task,
                 const agent::ScheduleMessage& schedule, bool reset);
}  // namespace

void CronScheduler::Schedule(bool reset) {
    auto& log = keelkit::logger::Get();
    if (work_->board->StopAll()) {
        log.Info(model::MainTransactionID.Get(), "Stopped earlier schedules");
    }
    // Checked after StopAll, so a call without messages still ends the earlier schedules.
    if (!work_->ctx.Messages) return;
    for (const auto& s : work_->ctx.Messages->Schedules) {
        auto task = std::make_shared<CronTask>();
        // The closure lives inside the task's own loop, so it takes a raw pointer; a shared one
        // would make the task own itself.
        CronTask* raw = task.get();
        task->loop = std::make_unique<model::Loop>(
            "CronSchedule",
            [w = work_, raw, s, reset](model::Loop&) { RunSchedule(w, *raw, s, reset); });
        work_->board->Start(task);
    }
}

namespace {

void RunSchedule(const std::shared_ptr<const CronScheduler::Work>& w, CronTask& task,
                 const agent::ScheduleMessage& schedule, bool reset) {
    auto& log = keelkit::logger::Get();
    const std::string txn = model::MainTransactionID.Get();
    log.Info(txn, "sched Job : with Schedule : %s", schedule.Name);
    const std::string& text = schedule.ScheduleTask.Schedule;
    if (text.empty()) {
        log.Error(txn, "SCHEDULE-SERVICE-INIT",
                  "Failed to schedule a Job : %s having Schedule : %s with Error :: %v",
                  schedule.Name, text, "InvalidSchedule");
        return;
    }
    // This stands between the two text checks: an empty text gets no start-up run, while one that
    // fails to parse below still does. ExecuteOnStartup counts on a reset too.
    if ((reset && schedule.ScheduleTask.ExecuteOnReset) || schedule.ScheduleTask.ExecuteOnStartup) {
        auto startup = std::make_shared<CronTask>();
        CronTask* raw = startup.get();
        startup->loop = std::make_unique<model::Loop>(
            "ExecuteScheduleOnStartup", [w, raw, schedule](model::Loop&) {
                try {
                    RunAtStartup(*w, *raw, schedule);
                } catch (...) {
                    keelkit::logger::Get().Error(
                        model::MainTransactionID.Get(), "ErrFailedToProcess",
                        "Failed to Execute Job : %s with Error : %v", schedule.Name,
                        model::CrashText(std::current_exception()));
                }
            });
        w->board->Start(startup, &task);
    }
    auto expr = ParseCron(text);
    if (expr.err) {
        log.Error(txn, "InvalidSchedule", " schedule parse faileds %v", expr.err);
        log.Error(txn, "SCHEDULE-SERVICE-INIT",
                  "Failed to schedule a Job : %s having Schedule : %s with Error :: %v",
                  schedule.Name, text, expr.err);
        return;
    }
    // The first run at a random second of the first period.
    const auto now = Clock::now();
    // For a next time 3600 seconds away the wait is 0 to 3599 seconds; a distance of one second or
    // less gives no wait.
    const auto n = duration_cast<seconds>(expr.value.Next(now) - now).count();
    const auto d = RandomBelow(n);
    log.Info(txn, " schedule name %s , sleep for random seconds %d", schedule.Name, d);
    if (!task.Wait(seconds(d))) return;
    CronJob job(w->f, w->host, w->ctx, schedule);
    {
        auto [reply, err] = job.ExecutePlugin();
        job.HandleResponse(std::move(reply), err);
    }
    log.Info(txn, "Scheduling Job : %s with Schedule : %s", schedule.Name, text);
    // Then at every schedule time, starting from now.
    auto from = Clock::now();
    for (;;) {
        const auto next = expr.value.Next(from);
        if (next == Clock::time_point{}) return;
        const auto wait = duration_cast<milliseconds>(next - Clock::now());
        // The next time may already have passed, which makes the difference negative; it then
        // counts as no wait.
        if (!task.Wait(std::max(wait, milliseconds(0)))) return;
        job.Run();
        from = std::max(next, Clock::now() - seconds(1));
    }
}

void RunAtStartup(const CronScheduler::Work& w, CronTask& task,
                  const agent::ScheduleMessage& schedule) {
    auto& log = keelkit::logger::Get();
    if (task.stopped) return;
    const std::string txn = model::MainTransactionID.Get();
    if (schedule.Name != kAssetScheduleName) {
        // Gives 60 + (0 to 59), so 60 to 119 seconds. The asset schedule skips this delay.
        const auto d = kMinPluginStartupDelaySeconds +
                       RandomBelow(kMaxPluginStartupDelaySeconds - kMinPluginStartupDelaySeconds);
        if (!task.Wait(seconds(d))) return;
    }
    auto plugins = conf::Get()->AgentPluginConfig();
    // A negative retry count still leaves one try, and an interval below 1 is raised to 1 so that
    // doubling has an effect.
    const int retries = std::max(0, plugins->ExecuteOnStartupRetryCount);
    std::int64_t interval = std::max<std::int64_t>(1, plugins->ExecuteOnStartupRetryIntervalSec);
    CronJob job(w.f, w.host, w.ctx, schedule);
    Reply reply;
    keelkit::Error err;
    for (int attempt = 1; attempt <= retries + 1; ++attempt) {
        // Checked before each try, since an install of this plugin may begin during a retry wait.
        // The reply and error of the try before, if there was one, are still handed on below.
        if (w.f.GetSharedValues().CurrentPluginInstall.Is(schedule.Name)) {
            log.Info(txn, "Bypassing plugin execution for %s", schedule.Name);
            break;
        }
        std::tie(reply, err) = job.Execute();
        // A reply without a body is not a success. It goes on to the 204 check, where two codes
        // end the retries; other outcomes are tried again.
        if (!err && reply && reply->Body) break;
        if (reply && reply->Status == 204) {
            const std::string code = reply->Headers.GetKeyValue(model::header::kPluginErrorCode);
            if (code == kNoChangeInAssetData) {
                log.Info(txn,
                         "no change in asset data. Plugin was invoked by cron job hence should "
                         "not retry to invoke");
                break;
            }
            if (code == kNoChangeInVersionData) {
                log.Info(txn, "No change in Version Data");
                break;
            }
        }
        log.Error(txn, kErrPluginError,
                  "ExecuteOnStartup failed. Schedule name: %s, path: %s. Retry Count:%d. Retry "
                  "after interval :%d:",
                  schedule.Name, schedule.Path, attempt, interval);
        // A stop during this wait leaves without HandleResponse, so the failed tries are not
        // reported.
        if (!task.Wait(seconds(interval))) return;
        interval *= 2;
    }
    if (reply) reply->Headers.SetKeyValue(model::header::kPluginForceSend, "true");
    job.HandleResponse(std::move(reply), err);
}

}  // namespace

}  // namespace hostwarden::scheduler
