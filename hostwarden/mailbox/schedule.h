// The SCHEDULE message handler and execute-now.
//
// A "SCHEDULE" mailbox message carries a schedule: its name, type and path
// in the message, its task part ("task", "taskInput", "executeNow",
// "schedule", "event", "timeout", "credentials", ...) as JSON in the
// message text. The handler
//   - stores it in the schedule set of its kind ("cron", "event" or
//     "SCHEDULE", which is cron; any other spelling: "ErrUnSupportedScheduleType"),
//     replacing the schedule of the same name in place or appending it, and
//     puts the set in force (the schedule file is rewritten); a schedule with
//     an empty "schedule" text is a one-off run and is not stored;
//   - runs it at once when "executeNow" is "true" (any letter case): through
//     the plugin's execute-now queue when the plugin allows parallel runs
//     (HandleMessage then returns at once; the run's failure is only logged),
//     else on the calling task;
//   - hands a periodic webhook task (task input of subType "RTS") to the
//     periodic runs instead, whatever "executeNow" says; it is never stored.
// One message at a time is turned into a schedule (one process-wide lock);
// the runs happen after that lock is released.
//
// ExecuteNow runs the schedule's plugin once and sends its reply to the cloud
// whatever its status (a 204 too); a failed run sends the agent error record
// that takes the reply's place. It returns only the send's error, and
// nothing while the schedule's plugin is being installed. A crash inside it
// is logged and contained.
//
//   auto factory = std::make_shared<mailbox::ScheduleHandlerFactoryImpl>(f, host);
//   router->RegisterStrategy(factory);                    // "SCHEDULE"
//
// Threads: a handler per message or run; any task may call it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/plugins.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::mailbox {

inline constexpr char kScheduleMessageType[] = "SCHEDULE";
inline constexpr char kErrUnSupportedScheduleType[] = "ErrUnSupportedScheduleType";
inline constexpr char kPluginNotAvailableForPath[] = "PluginNotAvailableForPath";
inline constexpr char kPluginError[] = "PluginError";

// The work of one run (ExecuteNow of a handler).
using RunWork = std::function<keelkit::Error(const keelschema::agent::ScheduleMessage&,
                                             const std::string& transactionID)>;

// What the handler needs of the scheduler, filled by the composition root.
struct ScheduleHandlerHost {
    // Runs the schedule's plugin once, as a cron job does, under the
    // transaction id; gives the message for the cloud: the plugin's reply, or
    // the agent error record that takes a failed run's place.
    std::function<model::IPCResponse(const keelschema::agent::ScheduleMessage&,
                                     const std::string& transactionID)>
        RunOnce;
    // Puts the run on the execute-now queue of `plugin` (waiting while the
    // queue is full) and gives true; false when the plugin has no queue.
    std::function<bool(const std::string& plugin, const keelschema::agent::ScheduleMessage&,
                       const std::string& transactionID,
                       std::shared_ptr<model::ExecuteHandler> handler)>
        Enqueue;
    // Whether the schedule is a periodic webhook task, and its hand-over to
    // the periodic runs with the work of each period.
    std::function<bool(const keelschema::agent::ScheduleMessage&, const std::string& tx)>
        IsPeriodic;
    std::function<keelkit::Error(const keelschema::agent::ScheduleMessage&, const std::string& tx,
                                 RunWork work)>
        HandlePeriodic;
};

class scheduleHandlerImpl : public model::MessageHandler,
                            public model::ExecuteHandler,
                            public std::enable_shared_from_this<scheduleHandlerImpl> {
  public:
    scheduleHandlerImpl(model::Factory& dep, ScheduleHandlerHost host,
                        keelkit::logger::Log& log = keelkit::logger::Get());

    keelkit::Error HandleMessage(const keelschema::agent::MailboxMessage& message,
                                 model::Transaction& tx) override;
    keelkit::Error ExecuteNow(const keelschema::agent::ScheduleMessage& message,
                              const std::string& transactionID) override;

  private:
    keelkit::Error handleSchedule(const keelschema::agent::ScheduleMessage& schedule,
                                  model::ScheduleMessages set, model::ScheduleService& service,
                                  model::Transaction& tx);
    keelkit::Error addExecutionQueue(const keelschema::agent::ScheduleMessage& schedule,
                                     const std::string& transactionID);
    keelkit::Error executeNow(const keelschema::agent::ScheduleMessage& message,
                              const std::string& transactionID);

    model::Factory& dep_;
    ScheduleHandlerHost host_;
    keelkit::logger::Log& log_;
};

// The schedule message a SCHEDULE mailbox message describes: name, path,
// time stamp, type and version of the message, the task part decoded from
// its text, and the message id as transaction id. A text that is not a task
// part gives the reader's error ("JSONBlankString" for an empty one).
keelkit::Result<keelschema::agent::ScheduleMessage> getScheduleMessage(
    const keelschema::agent::MailboxMessage& message);

class ScheduleHandlerFactoryImpl : public model::MessageHandlerFactory {
  public:
    ScheduleHandlerFactoryImpl(model::Factory& dependencies, ScheduleHandlerHost host)
        : dependencies_(dependencies), host_(std::move(host)) {}
    keelkit::Result<std::shared_ptr<model::MessageHandler>> GetHandler() override;
    std::string GetMessageType() override { return kScheduleMessageType; }

  private:
    model::Factory& dependencies_;
    ScheduleHandlerHost host_;
};

}  // namespace hostwarden::mailbox
