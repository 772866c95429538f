/*
 * Turns the notices of a heartbeat reply into stored rows and works these off on detached threads.
 * ProcessMessage stores the notices, then asks Passes whether a new task is needed; the task waits
 * for the plugins, after which RunPass reads a batch of rows and gives them to HandleRow. There a
 * message is fetched and routed, marked processed, acknowledged by DELETE and its row dropped, in
 * that order, so that an interruption leaves a row to go on from. Error texts steer this: the
 * codes for a failed fetch or an unreachable cloud end the handling before the DELETE.
 */
#include "hostwarden/mailbox/service.h"

#include <exception>
#include <thread>

#include "hostwarden/conf/conf.h"
#include "hostwarden/mailbox/mask.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/message.h"
#include "hostwarden/model/transport.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/exception/exception.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/sleeper.h"

namespace hostwarden::mailbox {

namespace {

using keelkit::Errorf;

constexpr char kUserAgent[] = "Hostwarden";
constexpr char kModule[] = "hostwarden";
// Used twice for a crashed handler: as the start of the error's text and as the code of its error
// record.
constexpr char kErrMailboxHandlerCrashed[] = "ErrMailboxHandlerCrashed";

// Storing the notices of two replies follows one another.
std::mutex objMessageProcessCheck;

// Cuts blanks, tabs and line ends at both ends only: "  null \n" becomes "null". Text of nothing
// but blanks has no first character to keep and gives "".
std::string Trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// ---------------------------------------------------------------- Passes

bool Passes::TryStart() {
    // The check and both increments share one lock, so two replies arriving together cannot both
    // start a task. waiting_ thus stays at 0 or 1, while running_ may be higher when slow passes
    // overlap.
    std::lock_guard lock(m_);
    if (waiting_ > 0) return false;
    ++waiting_;
    ++running_;
    return true;
}

// Lowers waiting_ only; the task still counts as running until Ended. From here on TryStart lets
// another task start, even while this one is in its pass.
void Passes::Began() {
    std::lock_guard lock(m_);
    if (waiting_ > 0) --waiting_;
}

void Passes::Ended() {
    std::lock_guard lock(m_);
    if (running_ > 0) --running_;
    // Wakes the waiters just when the last task has ended; with two running, the first Ended
    // leaves running_ at 1 and WaitIdle goes on waiting.
    if (running_ == 0) idle_.notify_all();
}

bool Passes::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    // The condition is tested before the first wait too, so with no task running this returns true
    // at once, whatever the limit.
    return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

// ---------------------------------------------------------------- helpers

bool CloudUnreachable(const keelkit::Error& err) {
    // Looks for the codes inside the error, so one that was wrapped on its way up, such as
    // "ErrClientOffline : connection refused" behind a prefix, still counts. No error gives false.
    return err && (err.Contains("ErrClientOffline") || err.Contains("ErrOfflineHandler"));
}

std::string RowText(const model::MailboxMessage& row) {
    return "{MessageID:" + row.MessageID + " URL:" + row.URL +
           " TimeStampUTC:" + row.TimeStampUTC.FormatRFC3339() +
           " IsProcessed:" + (row.IsProcessed ? "true" : "false") +
           " Status:" + std::to_string(row.Status) + "}";
}

keelkit::Result<std::vector<keelschema::agent::HeartbeatMessage>> ReadNotices(
    const std::string& body) {
    std::vector<keelschema::agent::HeartbeatMessage> notices;
    const std::string text = Trimmed(body);
    if (text.empty() || text == "null") return {std::move(notices), nullptr};
    // "[]" comes through here and reads as an empty list. On a reader error the notices read so
    // far are dropped, so the caller stores either the whole reply or nothing.
    if (keelkit::Error err = keelkit::json::ReadString(&notices, text)) return {{}, err};
    return {std::move(notices), nullptr};
}

keelkit::Result<keelschema::agent::MailboxMessage> ReadMailboxMessage(const std::string& body) {
    keelschema::agent::MailboxMessage msg;
    if (keelkit::Error err = keelkit::json::ReadString(&msg, body)) return {{}, err};
    return {std::move(msg), nullptr};
}

// ---------------------------------------------------------------- the service

messagesrvimpl::messagesrvimpl(model::Factory& dep, MailboxHost host,
                               std::shared_ptr<Passes> passes, keelkit::logger::Log& log)
    : dep_(dep), host_(std::move(host)), passes_(std::move(passes)), log_(log) {
    // Zero and negative settings both fall back, since a pass that read no rows would never empty
    // the store.
    const int configured = conf::Get()->CoreStaticConfig()->MailboxParallelThreads;
    rowsPerPass_ = configured > 0 ? configured : kDefaultRowsPerPass;
    // Without a shared counter the service gets its own, and then knows nothing of tasks started
    // by other services. Copies of this service share it through the pointer.
    if (!passes_) passes_ = std::make_shared<Passes>();
}

keelkit::Error messagesrvimpl::ProcessMessage(const std::string& transactionID,
                                              const std::string& body) {
    auto notices = ReadNotices(body);
    if (notices.err) return notices.err;
    if (notices.value.empty()) return nullptr;
    model::Transaction tx{transactionID};
    {
        // Held for the storing only. Starting the pass stays outside, so the lock is free again
        // before the task is set up.
        std::lock_guard lock(objMessageProcessCheck);
        persistMailboxMessage(notices.value, tx);
    }
    // Must follow the storing: when a task is still waiting, none is started here, and the rows
    // are picked up only because that task reads the store later than this point.
    startPass(tx);
    return nullptr;
}

void messagesrvimpl::persistMailboxMessage(
    const std::vector<keelschema::agent::HeartbeatMessage>& notices, model::Transaction& tx) {
    log_.Info(tx.TransactionID, "persist mailbox message in DB and start processing");
    auto db = dep_.GetMailboxMessageDb(dep_);
    for (const auto& notice : notices) {
        // A row without id could never be deleted, one without address never
        // fetched: such a notice is no message.
        if (notice.MessageID.empty() || notice.MessageURL.empty()) {
            log_.Error(tx.TransactionID, kErrMailboxMessage,
                       "Mailbox notice without message id or URL skipped: id [%s] URL [%s]",
                       notice.MessageID, notice.MessageURL);
            continue;
        }
        model::MailboxMessage row;
        row.MessageID = notice.MessageID;
        row.URL = notice.MessageURL;
        row.TimeStampUTC = notice.TimestampUTC;
        // Without a store each notice gets the closed-connection error and a log line, and the
        // loop goes on. A notice that could not be saved does not stop the ones after it, nor the
        // pass that follows.
        keelkit::Error err =
            db ? db->AddMailboxMessageRecord(row, tx) : Errorf("%s", kDBConnectionClosed);
        if (err) {
            log_.Error(tx.TransactionID, kErrMailboxMessage,
                       "Error persisting Mailbox Message, Error:- %v", err);
        }
    }
}

void messagesrvimpl::startPass(const model::Transaction& tx) {
    if (!passes_->TryStart()) {
        log_.Debug(tx.TransactionID, "A mailbox pass is waiting to begin; it takes the new rows");
        return;
    }
    // The task owns a copy of the service: the caller's may be gone by then.
    auto self = std::make_shared<messagesrvimpl>(*this);
    // The transaction is copied into the thread as well, since the pass may change its id and the
    // caller's object need not live as long as the thread.
    std::thread([self, tx = model::Transaction(tx)]() mutable {
        bool began = false;
        auto work = [&] {
            self->log_.Info(tx.TransactionID, "Checking LRP running status");
            const bool go = self->checkLRPRuning(tx);
            // Comes before RunPass reads the store. A notice stored before this point is in the
            // store when the pass reads; one stored after it finds waiting_ at 0 and starts its
            // own task. If this stood behind the read, a notice stored in between would start no
            // task and lie there until a later reply.
            self->passes_->Began();
            began = true;
            // On shut-down go is false: the task still leaves the waiting state but reads no rows.
            if (go) self->RunPass(tx);
        };
        if (self->host_.common.WithRecover) {
            self->host_.common.WithRecover(kPassTaskName, &tx, work, nullptr);
        } else {
            // An exception that left the thread's function would end the whole process, so without
            // the host's recover hook it is caught and logged here.
            try {
                work();
            } catch (...) {
                self->log_.Error(tx.TransactionID, "Panic-Handled", "%s crashed: %s", kPassTaskName,
                                 model::CrashText(std::current_exception()));
            }
        }
        // Needed when the work threw before its own Began: waiting_ would stay at 1, and TryStart
        // would refuse every later task.
        if (!began) self->passes_->Began();
        self->passes_->Ended();
    }).detach();
}

bool messagesrvimpl::checkLRPRuning(model::Transaction& tx) {
    // The normal case once the plugins are up, or once an earlier task has waited in vain and set
    // the flag.
    if (model::IsLRPRunning) return true;
    for (int session = 1; session <= kLRPWaitSessions; ++session) {
        log_.Info(tx.TransactionID,
                  "Sleep for 60 seconds to make sure LRP are up and running, Session %d", session);
        // Looked at every second, so that a pass begins soon after the
        // plugins were started.
        const auto step = std::chrono::seconds(1);
        // One session is 60 looks one second apart, so three sessions make up to 180. A flag set
        // during the fifth sleep is seen right after it instead of at the session's end.
        for (auto waited = std::chrono::seconds(0); waited < kLRPWaitSession; waited += step) {
            if (!keelkit::platform::SleepScaled(step)) return false;  // shutting down
            if (model::IsLRPRunning) return true;
        }
    }
    // Sets the flag for the whole process, so later passes begin at once instead of waiting three
    // minutes again.
    model::IsLRPRunning = true;
    log_.Info(tx.TransactionID,
              "Setting up LRP running status flag to true after waiting for 3 minuts");
    return true;
}

void messagesrvimpl::RunPass(model::Transaction& tx) {
    auto& guard = GetMailboxThreading();
    // Taken before the rows are read, because Since() is compared with the moment other passes
    // finish. A message finished between the read and its turn here is then known as done, though
    // this pass's copy of the row still looks open.
    PassTicket ticket(guard);
    auto db = dep_.GetMailboxMessageDb(dep_);
    auto rows = db ? db->GetNMailboxMessageRecords(rowsPerPass_, tx)
                   : keelkit::Result<std::vector<model::MailboxMessage>>{
                         {}, Errorf("%s", kDBConnectionClosed)};
    if (rows.err) {
        log_.Error(tx.TransactionID, kErrMailboxMessage,
                   "Error while reading N messages from DB, Error:- %v", rows.err);
        return;
    }
    for (auto& row : rows.value) {
        // Lives for one turn of the loop, so a message is held only while its own row is handled.
        // The error of one row is logged and the next row gets its turn.
        GuardedMessage held(guard, row.MessageID, ticket.Since());
        if (!held.Held()) continue;
        if (keelkit::Error err = HandleRow(row, tx)) {
            log_.Error(tx.TransactionID, kErrMailboxMessage, "getPersistMailboxMessage: Error %v",
                       err);
        }
    }
}

keelkit::Error messagesrvimpl::HandleRow(model::MailboxMessage row, model::Transaction& tx) {
    // The handler has had this message already, or it was given up. Only the DELETE is still owed;
    // a new fetch could run the handler twice.
    if (row.IsProcessed) return deleteMailboxMessage(row, tx);

    if (keelkit::Error err = processMailboxMessage(row, tx)) {
        log_.Error(tx.TransactionID, kErrMailboxMessage,
                   "Mailbox processing failed, Message: %s Error:- %v", RowText(row), err);
        // The cloud did not answer or could not be reached: the message is
        // fetched and handled again by a later pass, never given up unseen.
        if (err.Contains(kErrGetMailboxMsg) || CloudUnreachable(err)) return err;
    }

    (void)markProcessed(row, tx);  // logged; the acknowledgement goes all the same
    if (keelkit::Error err = deleteMailboxMessage(row, tx)) {
        return Errorf("Failed to delete mailboxMessage. Message: %s, Error : %v", RowText(row),
                      err);
    }
    return nullptr;
}

keelkit::Error messagesrvimpl::markProcessed(model::MailboxMessage& row, model::Transaction& tx) {
    row.IsProcessed = true;
    auto db = dep_.GetMailboxMessageDb(dep_);
    // The row object keeps IsProcessed true even when the save fails; only the stored copy then
    // still says false.
    keelkit::Error err =
        db ? db->UpdateMailboxMessageRecord(row, tx) : Errorf("%s", kDBConnectionClosed);
    if (err) {
        log_.Error(tx.TransactionID, kErrMailboxMessage,
                   "Failed to set MailboxMessage isProcessed to true. Message: %s Error:- %v",
                   RowText(row), err);
    }
    return err;
}

keelkit::Result<model::HTTPResponse> messagesrvimpl::request(const model::MailboxMessage& row,
                                                             const std::string& method,
                                                             model::Transaction& tx) {
    auto comm = dep_.GetCommunicatorService(dep_);
    // Carries one of the codes CloudUnreachable looks for, so a process without a message service
    // counts as offline.
    if (!comm) return {nullptr, Errorf("ErrOfflineHandler: no message service in this process")};
    model::OutboundMessage out;
    out.TransactionID = tx.TransactionID;
    out.BrokerPath = row.URL;
    out.ContentType = "";
    // Only the acknowledgement has a body, {"statusCode":7}. If it cannot be built, the DELETE
    // goes out without one, as the request itself names the message by its URL.
    if (method == "DELETE") {
        keelschema::agent::MailboxMessageStatus status;
        status.StatusCode = kAcknowledgedStatusCode;
        auto body = keelkit::json::Marshal(status);
        if (body.err) {
            log_.Error(tx.TransactionID, kErrMailboxMessage,
                       "Marshalling of Mailbox Msg status code failed. Delete Mailbox will still "
                       "be sent");
        } else {
            out.Body = body.value;
        }
    }
    model::IPCResponse msg = model::BuildOutbound(out);
    msg.Headers.SetKeyValue("User-Agent", kUserAgent);
    msg.Headers.SetKeyValue(model::header::kPlatformDirectSend, "true");
    return comm->WebPostMailboxMessageData(msg, method);
}

keelkit::Error messagesrvimpl::deleteMailboxMessage(const model::MailboxMessage& row,
                                                    model::Transaction& tx) {
    auto res = request(row, "DELETE", tx);
    if (res.err) {
        log_.Error(tx.TransactionID, kErrMailboxMessage,
                   "deleteMailboxMessage: processDELETERequest Returned Error - %v", res.err);
        return res.err;
    }
    // Any answer but 200 keeps the row, processed: the next pass only
    // acknowledges it again.
    if (!res.value || res.value->StatusCode != 200) return nullptr;
    // The row goes only after the cloud's 200. Deleted earlier, it would be gone while the cloud
    // still announces the message, and the next notice would have it handled again.
    auto db = dep_.GetMailboxMessageDb(dep_);
    return db ? db->DeleteMailboxMessageRecord(row, tx) : Errorf("%s", kDBConnectionClosed);
}

keelkit::Error messagesrvimpl::processMailboxMessage(model::MailboxMessage& row,
                                                     model::Transaction& tx) {
    auto res = request(row, "GET", tx);
    // 0 stands for no response and matches none of the status checks below.
    const int status = res.value ? res.value->StatusCode : 0;
    // Tested before res.err, so that a server error which comes with both a response and an error
    // is reported with its status.
    if (res.value && (model::ServerErrors.count(status) != 0 || status == 401)) {
        return Errorf("%s : StatusCode %d", kErrGetMailboxMsg, status);
    }
    if (res.err) {
        // No answer at all: kept for the next pass.
        return Errorf("%s : Failed to receive mailbox message. %v", kErrGetMailboxMsg, res.err);
    }
    if (status == 404) return Errorf("Failed to receive mailbox message. %v", res.err);
    if (!res.value || res.value->Body.empty()) {
        return Errorf("Blank mailbox message received. %v", res.err);
    }
    // Reached by any other status with a body, not just 200. A 400 with a JSON object reads as a
    // message with an empty type and goes to the router as such.
    auto msg = ReadMailboxMessage(res.value->Body);
    if (msg.err) return Errorf("Failed to process mailbox message. %v", msg.err);

    // tx belongs to the pass, not to the row: this id also goes with the row's DELETE and with the
    // rows after it, until another message brings its own.
    if (!msg.value.TransactionID.empty()) tx.TransactionID = msg.value.TransactionID;

    if (msg.value.SubType == kRestartService) {
        // When the mark cannot be saved, the handler is not run: after a restart the row would
        // still look unprocessed, and the message would be fetched and run once more.
        if (keelkit::Error err = markProcessed(row, tx)) return err;
    }
    // All three must match; the same name and path with type "APP" is routed like any other
    // message. After a successful write the message still goes on to the handler of its type.
    if (msg.value.Name == kMoveAgentName && msg.value.Type == kMoveAgentType &&
        msg.value.Path == kMoveAgentPath) {
        if (keelkit::Error err = handleMoveAgentMailbox(msg.value, tx)) {
            return Errorf("Failed to handle move agent mailbox. %v", err);
        }
    }
    return processHandler(msg.value, tx);
}

keelkit::Error messagesrvimpl::handleMoveAgentMailbox(const keelschema::agent::MailboxMessage& msg,
                                                      model::Transaction& tx) {
    log_.Info(tx.TransactionID, "handlePluginConfig: Site Migration mailbox received.");
    // Both hooks are optional for the host. They are tested before the message is read, so a
    // missing one gives an error instead of a call on an empty function.
    if (!host_.SiteIDFromMoveAgent || !host_.UpdateLegacySiteID) {
        return Errorf("%s: no legacy settings writer in this process", kErrMailboxMessage);
    }
    auto site = host_.SiteIDFromMoveAgent(msg.Message);
    if (site.err) {
        log_.Error(tx.TransactionID, kErrMailboxMessage, "Failed to process mailbox msg. Error: %v",
                   site.err);
        return site.err;
    }
    log_.Info(tx.TransactionID, "handlePluginConfig: Updating legacy config with new site id: %v",
              site.value);
    if (keelkit::Error err = host_.UpdateLegacySiteID(site.value)) {
        log_.Error(tx.TransactionID, kErrMailboxMessage,
                   "Failed to update site id in legacy conf. Error: %v", err);
        return err;
    }
    return nullptr;
}

keelkit::Error messagesrvimpl::processHandler(const keelschema::agent::MailboxMessage& msg,
                                              model::Transaction& tx) {
    auto router = dep_.GetMessageHandlerRouter(dep_);
    if (router.err) return router.err;
    if (!router.value) return Errorf("%s", kRegisteredHandlerNotAvailable);
    auto handler = router.value->GetHandler(msg.Type);
    if (handler.err || !handler.value) {
        // The router may report an error or just give no handler; the second case gets an error of
        // its own, so the record and the caller have one in both.
        keelkit::Error err = handler.err
                                 ? handler.err
                                 : keelkit::exception::New(kRegisteredHandlerNotAvailable, nullptr);
        if (auto errors = dep_.GetErrorMessageService(dep_)) {
            errors->HandleError(kModule, kRegisteredHandlerNotAvailable, err, tx);
        }
        return err;
    }
    log_.Info(tx.TransactionID, "Handle Message of %s type, path : %s and message : %s", msg.Type,
              msg.Path, MaskedMessageText(msg.Message));
    // A handler that crashes costs its message, never the mailbox: the
    // message gets its error record and is acknowledged like a failed one.
    try {
        return handler.value->HandleMessage(msg, tx);
    } catch (...) {
        keelkit::Error err = Errorf("%s: %s handler crashed: %s", kErrMailboxHandlerCrashed,
                                    msg.Type, model::CrashText(std::current_exception()));
        if (auto errors = dep_.GetErrorMessageService(dep_)) {
            errors->HandleError(kModule, kErrMailboxHandlerCrashed, err, tx);
        }
        return err;
    }
}

}  // namespace hostwarden::mailbox
