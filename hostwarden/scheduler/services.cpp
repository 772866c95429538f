/*
 * Runs the two schedule services: one fires plugins by time, the other files schedules under the
 * events that trigger them. In the first, plugin runs pass through a queue per plugin to Dispatch,
 * which starts each on its own thread, and replies pass through ctx_.Queue to HandOutReplies,
 * which gives them to a pool of senders. Both services load their set from a schedule file on
 * Start and write it back on update. ctxM_ guards the message set handed to each CronScheduler,
 * and m_ the event service's copy.
 */
#include "hostwarden/scheduler/services.h"

#include <thread>
#include <utility>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/scheduler/files.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/env/env.h"
#include "keelkit/exception/exception.h"
#include "keelkit/utils/time.h"
#include "keelschema/resourceModel/agent/err/err.h"

namespace hostwarden::scheduler {

using namespace std::chrono;
using keelkit::Error;

void RoutineCounter::Execute(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_);
    ++counts_[name];
}

// Does not take a name back below zero: two Execute calls and three Done calls leave 0.
void RoutineCounter::Done(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = counts_.find(name);
    if (it != counts_.end() && it->second == 0) return;
    --counts_[name];
}

// Looks up with find, as operator[] would add an entry; a name not yet counted gives 0.
long RoutineCounter::Count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_);
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
}

namespace {
// A missing environment becomes an error result, not a crash; ReadScheduleFile answers such an
// error with the built-in schedules.
keelkit::Result<std::string> ExeDir(model::Factory& f) {
    auto env = f.GetEnv();
    if (!env) return {"", keelkit::exception::New("EnvUnableToGetExeDirectory", nullptr)};
    return env->GetExeDir();
}
}  // namespace

CronScheduleService::CronScheduleService(model::Factory& f, SchedulerHost host,
                                         const std::map<std::string, int>& parallel,
                                         std::shared_ptr<CronBoard> board)
    : f_(f), host_(std::move(host)), board_(std::move(board)) {
    auto& log = keelkit::logger::Get();
    // A plugin with a count of 0 or less gets no queue and no loop, and Queue() then returns null
    // for it.
    for (const auto& [name, count] : parallel) {
        if (count > 0)
            queues_[name] = std::make_shared<PluginQueue>(static_cast<std::size_t>(count));
    }
    for (const auto& [name, q] : queues_) {
        auto loop = std::make_unique<model::Loop>(
            "executeNow", [this, name = name, q = q](model::Loop& l) { Dispatch(l, name, q); });
        // Dispatch may be blocked on either channel, receiving from waiting or sending to
        // inFlight, so both are closed to let the loop end.
        loop->OnStop([q = q] {
            q->waiting.Close();
            q->inFlight.Close();
        });
        loops_.push_back(std::move(loop));
    }
    log.Debug(model::MainTransactionID.Get(), "Creating Schedule Context !!!!");
    senderTx_ = model::MainTransactionID.Get();
    // Must exist before the loops start, since HandOutReplies receives from it and the stop hook
    // below keeps its own reference to it.
    ctx_.Queue = std::make_shared<model::ResponseQueue>(model::kScheduleReplyQueueCapacity);
    // One task waits for replies; the senders exist only while there are
    // replies to send, up to kSenderTasks at once.
    senders_ = std::make_unique<model::Workers>(model::Workers::Settings{
        "ScheduleSendMessage", kSenderTasks, 0, keelkit::platform::Scaled(kSenderIdle),
        [this](int n) {
            // routines_ follows the senders alive: up when one starts, down when it stops.
            routines_.Execute(kSenderTaskName);
            keelkit::logger::Get().Info(senderTx_, "Schedule sender task %d started", n);
        },
        [this](int n) {
            keelkit::logger::Get().Info(senderTx_, "Schedule sender task %d stopped", n);
            routines_.Done(kSenderTaskName);
        }});
    loops_.push_back(std::make_unique<model::Loop>("ScheduleSendMessage",
                                                   [this](model::Loop& l) { HandOutReplies(l); }));
    // At the service's end the reply queue closes and the senders finish
    // what they send, so that the waiting task returns at once.
    for (auto& l : loops_) {
        if (l->Name() == "ScheduleSendMessage") {
            l->OnStop([this, q = ctx_.Queue] {
                q->Close();
                senders_->Stop();
            });
        }
        // Starting comes last, once the queues, the reply queue and the senders are all in place,
        // because a loop may use them at once.
        l->Start();
    }
}

// The board is stopped before the loops, so the queues close only after that. If Shutdown ran
// earlier, the reply loop gets its second Stop here.
CronScheduleService::~CronScheduleService() {
    board_->StopAll();
    for (auto& l : loops_) l->Stop();
}

void CronScheduleService::HandOutReplies(model::Loop& loop) {
    while (!loop.Stopping()) {
        auto reply = ctx_.Queue->Receive();
        // The stop flag is checked again after the wait, so a reply that arrives while the service
        // is ending is not sent.
        if (!reply || loop.Stopping()) return;  // closed: the service ends
        // The reply is moved into the task, which may outlast this pass of the loop.
        auto sent = senders_->Submit([this, reply = std::move(*reply)] {
            model::Transaction tx{senderTx_};
            auto send = [&] { SendMessage(reply); };
            if (host_.common.WithRecover) {
                host_.common.WithRecover("ScheduleSendMessage", &tx, send, nullptr);
            } else {
                send();
            }
        });
        // The senders take no more work, so there is no use in receiving further replies.
        if (!sent) return;
    }
}

// Without a communicator the reply is dropped silently. The request id is read from the response
// even when sending failed, so that the error line can carry it; with no response it stays empty.
void CronScheduleService::SendMessage(const std::shared_ptr<keelkit::protocol::Response>& reply) {
    auto comm = f_.GetCommunicatorService(f_);
    if (!comm) return;
    auto sent = comm->SendMessage(*reply);
    std::string txn;
    if (sent.value) txn = sent.value->Header.Get("X-Request-Id");
    if (sent.err) {
        keelkit::logger::Get().Error(txn, kErrAgentScheduler,
                                     "Failed to send scheduled Agent message, Error %v", sent.err);
    }
}

void CronScheduleService::Dispatch(model::Loop& loop, const std::string& plugin,
                                   std::shared_ptr<PluginQueue> q) {
    while (!loop.Stopping()) {
        auto item = q->waiting.Receive();
        if (!item) return;
        // Takes a place before the thread is started and blocks while inFlight is full, which
        // bounds how many runs of one plugin go on at once. Taken inside the thread, it would not
        // hold back the threads themselves.
        q->inFlight.Send(1);
        // The thread is detached and may outlive the service, so it captures copies and the shared
        // queue but not this.
        std::thread([q, plugin, run = std::move(*item), host = host_]() mutable {
            model::Transaction tx{run.TransactionID};
            auto work = [&] {
                // An item without a handler does nothing, but it still takes and gives back its
                // place.
                Error err = run.Sh ? run.Sh->ExecuteNow(run.SchMsg, run.TransactionID) : nullptr;
                if (err) {
                    keelkit::logger::Get().Error(
                        run.TransactionID, kErrPluginError,
                        "executeNow for Plugin : %s Execution failed with error : %v", plugin, err);
                }
            };
            // An exception leaving a thread would end the process. Catching it here also makes
            // sure that the place in inFlight is given back below, or each crash would cost the
            // plugin one.
            try {
                if (host.common.WithRecover)
                    host.common.WithRecover("executeNow", &tx, work, nullptr);
                else
                    work();
            } catch (...) {
                keelkit::logger::Get().Error(run.TransactionID, "ErrFailedToProcess",
                                             "Failed to Execute Plugin : %s with Error : %v",
                                             plugin, model::CrashText(std::current_exception()));
            }
            (void)q->inFlight.TryReceive();
        }).detach();
    }
}

std::shared_ptr<PluginQueue> CronScheduleService::Queue(const std::string& plugin) const {
    auto it = queues_.find(plugin);
    return it == queues_.end() ? nullptr : it->second;
}

// Makes a new CronScheduler for each call, all on the same board_. It takes ctxM_ itself, so
// callers must have released that lock first.
CronScheduler CronScheduleService::Scheduler() {
    std::lock_guard<std::mutex> lock(ctxM_);
    return CronScheduler(f_, host_, ctx_, board_);
}

// Reads the file and its configured location afresh each time, so a Start after a configuration
// change uses the new path. Schedules with a zero interval are dropped before anything is
// scheduled.
std::shared_ptr<model::ScheduleMessages> CronScheduleService::GetScheduleMessages() {
    auto& log = keelkit::logger::Get();
    auto set = ReadScheduleFile(ExeDir(f_), log,
                                conf::Get()->CoreConfig()->OtherFileLocation.ScheduleConfig);
    return std::make_shared<model::ScheduleMessages>(DropZeroIntervals(set, log));
}

Error CronScheduleService::Start(bool reset) {
    keelkit::logger::Get().Debug(model::MainTransactionID.Get(), "Starting Schedules !!!!");
    auto set = GetScheduleMessages();
    {
        // The file is read before the lock is taken, and the block ends before Scheduler() locks
        // the same mutex, which is not recursive: holding it across that call would deadlock.
        std::lock_guard<std::mutex> lock(ctxM_);
        ctx_.Messages = set;
    }
    Scheduler().Schedule(reset);
    return nullptr;
}

// Ends the schedules and the reply sending for good, whereas Stop alone can be followed by Start.
// The plugin loops run on until the destructor.
void CronScheduleService::Shutdown() {
    Stop();
    for (auto& l : loops_) {
        if (l->Name() == "ScheduleSendMessage") l->Stop();
    }
}

void CronScheduleService::Stop() {
    keelkit::logger::Get().Debug(model::MainTransactionID.Get(), "Stopping Schedules !!!!");
    Scheduler().Stop();
}

// The configuration passed in is not used; Start fetches the current one itself. Stop comes first
// so that the old schedules are ended before the file is read again.
void CronScheduleService::ResetSchedules(const std::string& transactionID, model::ConfigPtr) {
    keelkit::logger::Get().Warn(transactionID, "Resetting schedules!!!");
    Stop();
    (void)Start(true);
}

// The new set takes effect first and is then saved. If saving fails, the error is reported and
// returned, but the schedules already run from the new set.
Error CronScheduleService::UpdateScheduleMessages(const model::ScheduleMessages& messages,
                                                  model::Transaction& tx) {
    auto& log = keelkit::logger::Get();
    log.Debug(tx.TransactionID, "Updating Schedules !!!!");
    {
        std::lock_guard<std::mutex> lock(ctxM_);
        ctx_.Messages = std::make_shared<model::ScheduleMessages>(messages);
    }
    Scheduler().Schedule(false);
    Error err = WriteScheduleFile(
        ExeDir(f_), log, conf::Get()->CoreConfig()->OtherFileLocation.ScheduleConfig, messages);
    if (err) {
        if (auto errors = f_.GetErrorMessageService(f_)) {
            errors->HandleError("hostwarden", "ScheduleUpdateFailed", err, tx);
        }
        // Returned even when there is no error service to report it to.
        return err;
    }
    return nullptr;
}

EventScheduleService::EventScheduleService(model::Factory& f, SchedulerHost host)
    : f_(f), host_(std::move(host)) {}

std::shared_ptr<model::ScheduleMessages> EventScheduleService::GetScheduleMessages() {
    return std::make_shared<model::ScheduleMessages>(
        ReadScheduleFile(ExeDir(f_), keelkit::logger::Get(),
                         conf::Get()->CoreConfig()->OtherFileLocation.EventScheduleConfig));
}

// The reset flag has no meaning here, as nothing is timed: starting only publishes the schedules
// for others to look up by event.
Error EventScheduleService::Start(bool) {
    auto& log = keelkit::logger::Get();
    log.Debug(model::MainTransactionID.Get(), "Start reading event Schedules !!!!");
    auto set = GetScheduleMessages();
    {
        std::lock_guard<std::mutex> lock(m_);
        messages_ = *set;
    }
    f_.GetSharedValues().Events.Update([&](std::map<std::string, model::EventSchedules>& events) {
        // Schedules for the same event add up in file order. Entries are appended, so Stop, which
        // clears Events, belongs between two Starts or each schedule would be listed twice.
        for (const auto& s : set->Schedules) events[s.ScheduleTask.Event].push_back(s);
    });
    log.Debug(model::MainTransactionID.Get(), "EventSchedules: %d", set->Schedules.size());
    return nullptr;
}

// Clears the whole shared event table as well as this service's own copy.
void EventScheduleService::Stop() {
    keelkit::logger::Get().Debug(model::MainTransactionID.Get(), "Stopping event Schedules !!!!");
    {
        std::lock_guard<std::mutex> lock(m_);
        messages_ = {};
    }
    f_.GetSharedValues().Events.Clear();
}

// Replaces the kept copy and the file but leaves the shared Events as they are; Start is what
// fills those, from the file.
Error EventScheduleService::UpdateScheduleMessages(const model::ScheduleMessages& messages,
                                                   model::Transaction& tx) {
    auto& log = keelkit::logger::Get();
    log.Debug(tx.TransactionID, "Updating Schedules !!!!");
    {
        std::lock_guard<std::mutex> lock(m_);
        messages_ = messages;
    }
    Error err = WriteScheduleFile(ExeDir(f_), log,
                                  conf::Get()->CoreConfig()->OtherFileLocation.EventScheduleConfig,
                                  messages);
    if (err) {
        keelschema::err::Message m;
        m.TimestampUTC = keelkit::utils::Time::Now();
        m.Source = "hostwarden";
        m.Type = "Agent Plugin Failure";
        m.ErrorCode = "ScheduleUpdateFailed";
        m.ErrorTrace = err.Text();
        // Both the hook and the service it returns may be absent; the caller still gets the write
        // error below.
        if (host_.common.AgentErrors) {
            if (auto errors = host_.common.AgentErrors()) {
                (void)errors->HandleError(m, "false", "true", tx);
            }
        }
    }
    return err;
}

}  // namespace hostwarden::scheduler
