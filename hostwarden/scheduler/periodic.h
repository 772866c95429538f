// Periodic execute-now runs: a SCHEDULE message whose task input is a
// webhook task of subType "RTS" runs its plugin at once and then once per
// period until its time limit is over, a "DELETE" for its name arrives, or
// the webhook answers 404. Runs are carried out by a pool of up to `workers`
// workers ("initWorkerJobs"), started when runs come and ended after
// kPeriodWorkerIdle without one; as many more runs may wait for a worker
// (Handle waits beyond that). One run per schedule name at a time.
//
//   scheduler::PeriodicHandler periodic(workers);        // workers < 1: 5
//   if (periodic.IsEligible(msg, tx)) err = periodic.Handle(msg, tx, work);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostwarden/model/workers.h"
#include "keelkit/exception/error.h"
#include "keelkit/platform/sleeper.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::scheduler {

inline constexpr int kDefaultPeriodWorkers = 5;
// A worker without a run this long ends (scaled for tests).
inline constexpr std::chrono::seconds kPeriodWorkerIdle{60};

// The work of one period (the handler's ExecuteNow).
using PeriodicWork = std::function<keelkit::Error(const keelschema::agent::ScheduleMessage&,
                                                  const std::string& transactionID)>;

// The webhook task in a schedule's task input (standard Base64 of its JSON).
keelkit::Error TransformTaskInput(const std::string& taskInput,
                                  keelschema::agent::WebhookScheduleTask* task);
// The fixed period of an "@every" schedule text; an error for any other.
keelkit::Result<std::chrono::seconds> ScheduleDuration(const std::string& text);
// True when a webhook send failed because the webhook answered 404.
bool IsNotFoundError(const keelkit::Error& err);

class PeriodicHandler {
  public:
    explicit PeriodicHandler(int workers);
    ~PeriodicHandler();  // ends every run's wait and joins the workers
    // Workers alive now.
    std::size_t Workers() const { return workers_.Live(); }
    PeriodicHandler(const PeriodicHandler&) = delete;
    PeriodicHandler& operator=(const PeriodicHandler&) = delete;

    bool IsEligible(const keelschema::agent::ScheduleMessage& msg, const std::string& tx);
    keelkit::Error Handle(const keelschema::agent::ScheduleMessage& msg, const std::string& tx,
                          PeriodicWork work);
    keelkit::Error ExecuteDelete(const keelschema::agent::ScheduleMessage& msg,
                                 const std::string& tx);
    // Names of the runs accepted and not ended.
    std::size_t Runs();

  private:
    struct Exit {
        keelkit::platform::Sleeper sleeper;  // interrupted: end the run
    };
    struct Run {
        keelschema::agent::ScheduleMessage msg;
        std::string tx;
        std::chrono::milliseconds period{0}, limit{0};
        PeriodicWork work;
        std::shared_ptr<Exit> exit;
    };
    void Execute(const Run& run);

    // One run on a worker; a crash ends the run, never the worker.
    void Carry(const Run& run);

    std::mutex m_;  // guards exits_
    std::map<std::string, std::shared_ptr<Exit>> exits_;
    model::Workers workers_;
};

}  // namespace hostwarden::scheduler
