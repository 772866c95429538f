/*
 * Turns a mailbox message into a schedule and picks its way: periodic runs, storing in the set of
 * its kind, an immediate run, or storing and then running. Decoding, checks and storing happen
 * under one process-wide lock; the run starts after it is released. Queued, direct and periodic
 * runs share ExecuteNow as their entry, which runs the plugin through the host's callbacks and
 * sends the reply.
 */
#include "hostwarden/mailbox/schedule.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/model/transport.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/json/json.h"

namespace hostwarden::mailbox {

namespace {

using keelkit::Errorf;

// One SCHEDULE message at a time is turned into a schedule: the read,
// change and write of a schedule set must not interleave.
std::mutex updSchLock;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The match is exact, so "Cron" is refused although "cron" is known.
bool KnownKind(const std::string& type) {
    return type == "cron" || type == "event" || type == "SCHEDULE";
}

}  // namespace

keelkit::Result<keelschema::agent::ScheduleMessage> getScheduleMessage(
    const keelschema::agent::MailboxMessage& message) {
    keelschema::agent::ScheduleMessage schedule;
    // Only the task part comes from the text. It is decoded first, so a bad text returns before
    // anything is copied from the message.
    if (keelkit::Error err = keelkit::json::ReadString(&schedule.ScheduleTask, message.Message)) {
        return {{}, err};
    }
    schedule.Name = message.Name;
    schedule.Path = message.Path;
    schedule.TimestampUTC = message.TimestampUTC;
    schedule.Type = message.Type;
    schedule.Version = message.Version;
    // The stored schedule carries the message id, while the calls in HandleMessage use the id of
    // the caller's transaction; the two may differ.
    schedule.TransactionID = message.MessageID;
    return {std::move(schedule), nullptr};
}

// The factory and the log are held by reference and must outlive the handler, also while a queue
// or periodic run still holds it. The host's callbacks are the handler's own copy.
scheduleHandlerImpl::scheduleHandlerImpl(model::Factory& dep, ScheduleHandlerHost host,
                                         keelkit::logger::Log& log)
    : dep_(dep), host_(std::move(host)), log_(log) {}

keelkit::Error scheduleHandlerImpl::HandleMessage(const keelschema::agent::MailboxMessage& message,
                                                  model::Transaction& tx) {
    auto config = conf::Get();
    keelschema::agent::ScheduleMessage schedule;
    bool periodic = false;
    {
        // Held from reading the set to writing it back. Without it two messages could read the
        // same set, and the later write would drop the schedule the earlier one added.
        std::lock_guard lock(updSchLock);
        auto converted = getScheduleMessage(message);
        if (converted.err) {
            return Errorf(
                "Conversion from mailbox msg to schedule message for %s type and %s path failed, "
                "Error : %v",
                message.Type, message.Path, converted.err);
        }
        schedule = std::move(converted.value);
        if (!KnownKind(schedule.Type)) return Errorf("%s", kErrUnSupportedScheduleType);

        // Looked up before the periodic check, so a periodic task is also refused when its kind
        // has no service here.
        auto service = dep_.GetService(dep_, config, schedule.Type);
        if (!service) {
            return Errorf("%s: no %s schedule service in this process", kErrUnSupportedScheduleType,
                          schedule.Type);
        }
        periodic = host_.IsPeriodic && host_.IsPeriodic(schedule, tx.TransactionID);
        if (!periodic) {
            // The change is made on a copy and reaches the service through UpdateScheduleMessages;
            // a null set counts as empty.
            auto current = service->GetScheduleMessages();
            model::ScheduleMessages set = current ? *current : model::ScheduleMessages{};
            // A failed store ends the handling here, so a schedule that could not be saved is not
            // run either.
            if (keelkit::Error err = handleSchedule(schedule, std::move(set), *service, tx)) {
                return err;
            }
        }
    }
    if (periodic) {
        if (!host_.HandlePeriodic)
            return Errorf("%s: no periodic runs in this process", kPluginError);
        // The callback owns the handler and keeps it alive for as long as the host keeps the
        // callback. This needs a handler owned by a shared_ptr, as the factory makes it; otherwise
        // shared_from_this throws.
        auto self = shared_from_this();
        return host_.HandlePeriodic(
            schedule, tx.TransactionID,
            [self](const keelschema::agent::ScheduleMessage& s, const std::string& t) {
                return self->ExecuteNow(s, t);
            });
    }
    if (Lower(schedule.ScheduleTask.ExecuteNow) == "true") {
        return addExecutionQueue(schedule, tx.TransactionID);
    }
    return nullptr;
}

keelkit::Error scheduleHandlerImpl::handleSchedule(
    const keelschema::agent::ScheduleMessage& schedule, model::ScheduleMessages set,
    model::ScheduleService& service, model::Transaction& tx) {
    if (schedule.ScheduleTask.Schedule.empty()) return nullptr;  // a one-off run
    auto& list = set.Schedules;
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const auto& s) { return s.Name == schedule.Name; });
    // With the stored names A and B, a new B overwrites the second entry whole and C becomes the
    // third. The others keep their order.
    if (same != list.end()) {
        *same = schedule;
    } else {
        list.push_back(schedule);
    }
    return service.UpdateScheduleMessages(set, tx);
}

keelkit::Error scheduleHandlerImpl::addExecutionQueue(
    const keelschema::agent::ScheduleMessage& schedule, const std::string& transactionID) {
    auto names = dep_.GetNameService(dep_);
    // A missing service without an error gets an error made here, so the caller does not take null
    // for success.
    if (names.err || !names.value) {
        keelkit::Error err = names.err ? names.err : Errorf("no plugin name service");
        log_.Error(transactionID, kPluginError, "Unable to get the name service for %s: %v",
                   schedule.Name, err);
        return err;
    }
    auto match = names.value->GetPlugin(schedule.Path);
    if (!match.Plugin) {
        log_.Error(transactionID, kPluginError, "No plugin serves the path %s", schedule.Path);
        return Errorf("%s", kPluginNotAvailableForPath);
    }
    // Null here means queued, not yet run. An unset callback or a plugin without a queue falls
    // through to a run on the calling task.
    if (host_.Enqueue &&
        host_.Enqueue(match.Plugin->Name, schedule, transactionID, shared_from_this())) {
        return nullptr;
    }
    return ExecuteNow(schedule, transactionID);
}

keelkit::Error scheduleHandlerImpl::ExecuteNow(const keelschema::agent::ScheduleMessage& message,
                                               const std::string& transactionID) {
    // Stops exceptions here because queue and periodic runs enter through this method as well. The
    // caller then gets null, so the log line is the sole trace of the crash.
    try {
        return executeNow(message, transactionID);
    } catch (const std::exception& e) {
        log_.Error(transactionID, kPluginError,
                   "ExecuteNow for Plugin : %s Execution failed and recovered with : %v",
                   message.Name, e.what());
    } catch (...) {
        log_.Error(transactionID, kPluginError,
                   "ExecuteNow for Plugin : %s Execution failed and recovered with : %v",
                   message.Name, "unknown exception");
    }
    return nullptr;
}

keelkit::Error scheduleHandlerImpl::executeNow(const keelschema::agent::ScheduleMessage& message,
                                               const std::string& transactionID) {
    // Checked before the run: during an install of this plugin nothing is run or sent, and the
    // result is null.
    if (dep_.GetSharedValues().CurrentPluginInstall.Is(message.Name)) {
        log_.Info(transactionID, "Bypassing plugin execution for %s", message.Name);
        return nullptr;
    }
    if (!host_.RunOnce) return Errorf("%s: no plugin runs in this process", kPluginError);
    model::IPCResponse reply = host_.RunOnce(message, transactionID);
    auto comm = dep_.GetCommunicatorService(dep_);
    if (!comm) return Errorf("ErrOfflineHandler: no message service in this process");
    auto sent = comm->SendMessage(reply);
    return sent.err;
}

keelkit::Result<std::shared_ptr<model::MessageHandler>> ScheduleHandlerFactoryImpl::GetHandler() {
    // Must stay make_shared, since the handler hands out shared pointers to itself.
    return {std::make_shared<scheduleHandlerImpl>(dependencies_, host_), nullptr};
}

}  // namespace hostwarden::mailbox
