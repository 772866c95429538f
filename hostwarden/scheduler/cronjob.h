// One schedule's unit of work: runs the schedule's plugin once and turns the
// outcome into a message for the cloud.
//
//   scheduler::CronJob job(factory, host, ctx, schedule);
//   job.Run();                         // one firing: run, then queue the reply
//
// A 200 reply goes onto the context's reply queue as it is (with its
// "X-Request-Id", "PROCESSID" and "Halvern-Plugin-Path"); a 204 is dropped;
// anything else (an error, no reply, another status) is replaced by an agent
// error record, and a 404 also marks the schedule's path invalid for the rest
// of the process. Credentials of the schedule are decrypted for the run and
// never logged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/host.h"
#include "hostwarden/model/model.h"
#include "keelkit/exception/error.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::scheduler {

// What the scheduler needs of its siblings, filled by the composition root.
struct SchedulerHost {
    model::CommonHost common;
    // The execution context of one run of the plugin that owns `path` (its
    // request path and "User-Agent" set); a new transaction id when
    // `transactionID` is empty. Errors: "InvalidSchedulePath",
    // "PluginNotAvailableForPath".
    std::function<keelkit::Result<model::PluginContext>(const std::string& path,
                                                        const std::string& transactionID)>
        NewExecutionContext;
    // Decrypts one credential of a schedule (Base64 RSA-OAEP cipher text)
    // with the agent's private key.
    std::function<keelkit::Result<std::string>(const std::string& cipherText)> DecryptCredential;
};

inline constexpr char kInitiatedByCron[] = "CRON-SCHEDULER";
inline constexpr std::int64_t kDefaultPluginTimeoutSeconds = 600;
inline constexpr char kErrPluginError[] = "PluginError";
inline constexpr char kErrAgentScheduler[] = "ErrAgentScheduler";

// The reply of a plugin run, absent when the run gave none.
using Reply = std::optional<model::IPCResponse>;

class CronJob {
  public:
    CronJob(model::Factory& f, const SchedulerHost& host, model::ScheduleContext ctx,
            keelschema::agent::ScheduleMessage schedule);

    // One firing: skipped while the schedule's plugin is being installed.
    void Run();
    // One run registered with the shut-down, so that it waits for the run.
    std::pair<Reply, keelkit::Error> Execute();
    // The plugin run itself.
    std::pair<Reply, keelkit::Error> ExecutePlugin();
    // Queues the reply, drops a 204, queues an agent error record otherwise.
    void HandleResponse(Reply reply, const keelkit::Error& err);
    // The agent error record that takes a failed reply's place.
    model::IPCResponse ErrorConstruct(Reply& reply, const keelkit::Error& err,
                                      const std::string& transactionID);

    const keelschema::agent::ScheduleMessage& Schedule() const { return schedule_; }

  private:
    keelkit::Error Credentials(model::PluginContext& pctx);

    model::Factory& f_;
    SchedulerHost host_;
    model::ScheduleContext ctx_;
    keelschema::agent::ScheduleMessage schedule_;
    keelkit::logger::Log& log_;
};

}  // namespace hostwarden::scheduler
