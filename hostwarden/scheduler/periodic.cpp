/*
 * Turns a webhook schedule message into a repeated run of the caller's work on a pool of workers.
 * Handle decodes the task input, checks period against limit, enters the run in exits_ under its
 * schedule name and submits it; a worker then goes through Carry into Execute, which loops until
 * expiry, a delete or a 404. The Exit object in exits_ is shared with the run, so a delete or the
 * destructor can wake a sleeping run through it. m_ guards that map and is never held while work
 * runs or while Submit waits.
 */
#include "hostwarden/scheduler/periodic.h"

#include <algorithm>
#include <cctype>

#include "hostwarden/model/model.h"
#include "hostwarden/scheduler/cronexpr.h"
#include "hostwarden/scheduler/cronjob.h"
#include "keelkit/encoding/base64/base64.h"
#include "keelkit/json/json.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::scheduler {

namespace agent = keelschema::agent;
using namespace std::chrono;
using keelkit::Error;

namespace {
std::string Trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}
// Zero leading units are left out but the lower ones are kept: 45 s gives "45s", 300 s gives
// "5m0s" and 3600 s gives "1h0m0s".
std::string DurationText(seconds d) {
    std::string out;
    auto h = d.count() / 3600, m = d.count() / 60 % 60, s = d.count() % 60;
    if (h) out += std::to_string(h) + "h";
    if (h || m) out += std::to_string(m) + "m";
    return out + std::to_string(s) + "s";
}
}  // namespace

// Fails on blank input, on bad Base64 and on JSON that does not fit, in that order; the caller
// should use the task only when no error comes back.
Error TransformTaskInput(const std::string& taskInput, agent::WebhookScheduleTask* task) {
    const std::string text = Trim(taskInput);
    if (text.empty())
        return keelkit::Errorf("transforming empty task input message is invalid operation");
    auto bytes = keelkit::base64::Decode(text);
    if (bytes.err) return bytes.err;
    return keelkit::json::DeserializeText(task, bytes.value);
}

keelkit::Result<seconds> ScheduleDuration(const std::string& text) {
    if (Trim(text).empty())
        return {seconds(0), keelkit::Errorf("Empty schedule is not a valid input ")};
    auto expr = ParseCron(text);
    if (expr.err) return {seconds(0), expr.err};
    // Every() is positive only for a fixed delay. A cron text such as "0 30 * * * *" has no single
    // period to sleep for, so it is refused here.
    if (expr.value.Every().count() <= 0) {
        return {seconds(0),
                keelkit::Errorf("Duration can't be determined for schedule : %s as only constant "
                                "delayed scheduled are supported",
                                text)};
    }
    return {expr.value.Every(), nullptr};
}

// Goes by the error's wording, so whatever sends the webhook must keep "Status Code : 404" in its
// text for a run to end on it.
bool IsNotFoundError(const Error& err) {
    return err && err.Text().find("Status Code : 404") != std::string::npos;
}

namespace {
// The pool's size, which is also how many runs may wait for a worker.
std::size_t PoolSize(int workers) {
    return static_cast<std::size_t>(workers < 1 ? kDefaultPeriodWorkers : workers);
}
}  // namespace

// The one size sets both workers and waiting places: with 2, two runs work, two wait and a fifth
// Handle blocks. Below 1 the default of 5 applies.
PeriodicHandler::PeriodicHandler(int workers)
    : workers_({.name = "initWorkerJobs",
                .max = PoolSize(workers),
                .queue = PoolSize(workers),
                .idle = keelkit::platform::Scaled(kPeriodWorkerIdle)}) {}

// Sleeping runs are woken first, or the join could last until their next period. The lock must be
// released before Stop, because each ending run takes m_ to remove its entry.
PeriodicHandler::~PeriodicHandler() {
    {
        std::lock_guard<std::mutex> lock(m_);
        for (auto& [name, exit] : exits_) exit->sleeper.Interrupt();
    }
    workers_.Stop();
}

void PeriodicHandler::Carry(const Run& run) {
    try {
        Execute(run);
    } catch (...) {
        keelkit::logger::Get().Error("Init", "ErrFailedToProcess",
                                     "Init Worker Jobs failed with : %v error and trace is : %s",
                                     model::CrashText(std::current_exception()), "");
        std::lock_guard<std::mutex> lock(m_);
        exits_.erase(run.msg.Name);
    }
}

// Counts runs still waiting for a worker too, since Handle enters them before it submits.
std::size_t PeriodicHandler::Runs() {
    std::lock_guard<std::mutex> lock(m_);
    return exits_.size();
}

// A task input that cannot be decoded just means "not periodic" and is logged at debug level. The
// subType is compared exactly, so "rts" is not eligible.
bool PeriodicHandler::IsEligible(const agent::ScheduleMessage& msg, const std::string& tx) {
    agent::WebhookScheduleTask task;
    if (Error err = TransformTaskInput(msg.ScheduleTask.TaskInput, &task); err) {
        keelkit::logger::Get().Debug(
            tx, "check elliigibility for periodically schedule fails. Reason : %v ", err);
        return false;
    }
    return task.SubType == "RTS";
}

// A null return means the request was taken, not that the work succeeded: errors from the work are
// only logged by Execute. DELETE is handled before the schedule is parsed, so it needs neither a
// valid period nor a limit.
Error PeriodicHandler::Handle(const agent::ScheduleMessage& msg, const std::string& tx,
                              PeriodicWork work) {
    auto& log = keelkit::logger::Get();
    log.Debug(tx, "handle periodically for schedule : %s ", msg.Name);
    agent::WebhookScheduleTask task;
    if (Error err = TransformTaskInput(msg.ScheduleTask.TaskInput, &task); err) {
        return keelkit::Errorf(
            "Error occurred while transforming task input tp webhook schedule task .Reason : %v ",
            err);
    }
    std::string action = Trim(task.Action);
    std::transform(action.begin(), action.end(), action.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (action == "DELETE") return ExecuteDelete(msg, tx);
    auto period = ScheduleDuration(msg.ScheduleTask.Schedule);
    if (period.err) return period.err;
    const seconds limit(task.ScheduleTimeoutInSeconds);
    // The period must be strictly shorter than the limit: "@every 5m" with a limit of 300 s is
    // refused, as 300 >= 300.
    if (period.value >= limit) {
        return keelkit::Errorf(
            "Execute now periodically required timeout duration : %s should be greater than "
            "schedule duration : %s ",
            DurationText(limit), DurationText(period.value));
    }
    Run run{msg,
            tx,
            keelkit::platform::Scaled(duration_cast<milliseconds>(period.value)),
            keelkit::platform::Scaled(duration_cast<milliseconds>(limit)),
            std::move(work),
            std::make_shared<Exit>()};
    {
        std::lock_guard<std::mutex> lock(m_);
        // The run already going stays as it is; the second request is logged and dropped without
        // an error.
        if (exits_.count(msg.Name)) {
            log.Error(tx, "ErrFailedToProcess",
                      "Unexpected Mail box request as schedule is already in progress for  schdule "
                      "name : %s ",
                      msg.Name);
            return nullptr;
        }
        // Entered before Submit, so that a duplicate or a delete finds the run even while it waits
        // for a worker.
        exits_[msg.Name] = run.exit;
    }
    // Called without m_: Submit may wait for room, and the running workers need m_ to finish and
    // make that room.
    if (!workers_.Submit([this, run = std::move(run)] { Carry(run); })) {
        // The run was not taken, so no Execute will clear the entry; left in place it would block
        // the name.
        std::lock_guard<std::mutex> lock(m_);
        exits_.erase(msg.Name);
    }
    return nullptr;
}

// Only asks the run to end. The entry stays until Execute returns, so the name is not free at
// once, and work in progress is not cut short.
Error PeriodicHandler::ExecuteDelete(const agent::ScheduleMessage& msg, const std::string& tx) {
    keelkit::logger::Get().Info(tx, " executeDeleteSchedule for schedule name : %s ", msg.Name);
    std::lock_guard<std::mutex> lock(m_);
    if (exits_.empty()) {
        return keelkit::Errorf(
            "executeDeleteSchedule failes none of in memory schedules for schedule name : %s ",
            msg.Name);
    }
    auto it = exits_.find(msg.Name);
    if (it == exits_.end()) {
        return keelkit::Errorf(
            " executeDeleteSchedule fails.Reason -schedule name : %s does not exists in in memory "
            "stored schedules ",
            msg.Name);
    }
    it->second->sleeper.Interrupt();
    return nullptr;
}

void PeriodicHandler::Execute(const Run& run) {
    auto& log = keelkit::logger::Get();
    log.Info(run.tx, " executePeriodically for schedule context : %s ", run.msg.Name);
    // Takes the run out of exits_ on every way out of Execute, an exception from the work
    // included. The pointer check keeps it from removing an entry that belongs to a different run
    // of the same name.
    struct End {
        PeriodicHandler& h;
        const Run& run;
        ~End() {
            keelkit::logger::Get().Info(
                run.tx, "executePeriodically completed and deleting in memory schedule: %s ",
                run.msg.Name);
            std::lock_guard<std::mutex> lock(h.m_);
            auto it = h.exits_.find(run.msg.Name);
            if (it != h.exits_.end() && it->second == run.exit) h.exits_.erase(it);
        }
    } end{*this, run};
    // Counted from when a worker picks the run up, so time spent waiting in the pool does not use
    // up the limit.
    const auto deadline = steady_clock::now() + run.limit;
    // The first pass skips the wait and works at once. With a period of 30 s and a limit of 300 s,
    // quick work starts near 0, 30, 60 and so on to 270 s. The wait begins after the work ends, so
    // slow work stretches the spacing.
    for (bool first = true;; first = false) {
        if (!first) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            if (left <= milliseconds(0)) {
                log.Debug(
                    run.tx,
                    "executePeriodically expired for schedule : %s as expiry duration : %d is over",
                    run.msg.Name, run.limit.count());
                return;
            }
            // Never sleeps past the deadline, so a run with a long period still ends on time.
            if (!run.exit->sleeper.Sleep(std::min(run.period, left))) {
                log.Debug(run.tx,
                          "executePeriodically received request to terminate for schedule : %s",
                          run.msg.Name);
                return;
            }
            // Goes back to the top, where the expiry is logged and the run ends without a further
            // call.
            if (steady_clock::now() >= deadline) continue;
        }
        Error err = run.work(run.msg, run.tx);
        if (err) {
            log.Error(run.tx, kErrAgentScheduler,
                      "executePeriodically encountered an error while performing execute now. "
                      "Reason : %v ",
                      err);
            // Any other error leaves the run going, and the work is tried again after the next
            // period.
            if (IsNotFoundError(err)) {
                log.Info(run.tx,
                         "executePeriodically terminated as no longer recipient exists for "
                         "schedule : %s,Reason : %v ",
                         run.msg.Name, err);
                return;
            }
        }
    }
}

}  // namespace hostwarden::scheduler
