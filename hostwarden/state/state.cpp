/*
 * Routes each outgoing message to a handler picked from three connectivity flags and the message's
 * headers, then feeds the reply back into those flags. Send drives the path: chooseHandler decides
 * from a snapshot of the flags, the handler sends or stores, and handleNewState turns the status
 * into flag changes, a store call or a pause. A pause runs on a loop of its own and sets its flag
 * true again when its time is up. The flags and the list of pauses have separate mutexes, and no
 * flag change is logged while the flag lock is held.
 */
#include "hostwarden/state/state.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/message.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::state {

using keelkit::Error;
using keelkit::Result;

namespace {

keelkit::logger::Log& Log() { return keelkit::logger::Get(); }

std::string First(const model::IPCResponse& m, const char* key) {
    return m.Headers.GetKeyValue(key);
}

std::string ReplyText(const model::HTTPResponse& reply) {
    // A transport error can come without a reply, and updateOnlineState still logs one, so null
    // needs a text of its own.
    if (!reply) return "<nil>";
    return keelkit::util::Sprintf("&{Status:%s StatusCode:%d}", reply->Status, reply->StatusCode);
}

// The whole text as a decimal integer, or nothing.
std::optional<int> ParseInt(const std::string& s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The error code catches text without leading digits and values too big for an int; the end
    // pointer catches trailing text. "10" gives 10, while "10s", "3.5" and " 10" give nothing.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// A transport failure after which the cloud may never have taken the message:
// the connection was reset or closed before a whole reply came.
bool LostInTransit(const Error& err) {
    // The colon and space limit the first test to an EOF that ends a wrapped error, as in "Post
    // ...: EOF". "unexpected EOF" has a word in between, so it needs a test of its own.
    return err.Contains(": EOF") || err.Contains("unexpected EOF") ||
           err.Contains("connection reset by peer") || err.Contains("broken pipe");
}

// Answers for a handler the collaborators lack.
class unknown : public model::SendHandler {
  public:
    Error Handle(const model::HTTPResponse&, model::IPCResponse&) override {
        return keelkit::exception::New("UnknownHandler");
    }
    Result<model::HTTPResponse> Send(model::IPCResponse&) override {
        return {nullptr, keelkit::exception::New("UnknownHandler")};
    }
};

}  // namespace

// One pause of the broker or heartbeat path, on a task of its own.
struct Machine::Pause {
    bool broker = true;
    std::string retryAfter;
    std::string rateFactor;
    std::string transactionID;
};

// Runs one pause; false when the loop stopped before the pause ended (the
// process is going down: nothing is reopened or offered).
bool Machine::runPause(const Pause& p, model::Loop& loop) {
    // Retry-After may also be an HTTP date or be absent. Whatever is not a whole integer falls
    // back to the default of its path: "3" gives 3 minutes, "soon" gives 10.
    const int minutes =
        ParseInt(p.retryAfter)
            .value_or(p.broker ? defaultBrokerDelayInMinutes : defaultHBDelayInMinutes);
    if (p.broker) {
        Log().Info(p.transactionID, "Circuit Breaker ON: Broker inactive for %d minutes", minutes);
    } else {
        Log().Info(p.transactionID, "Circuit Breaker ON: Heartbeat inactive for %d minutes",
                   minutes);
    }
    // Zero or a negative number skips the sleep and reopens the path at once. A false from Sleep
    // means the loop was stopped, so the flag stays down and no clearance is offered.
    if (minutes > 0 && !loop.Sleep(keelkit::platform::Scaled(std::chrono::minutes(minutes)))) {
        return false;
    }
    if (!p.broker) {
        updateHBState(true, p.transactionID, "&{Status:HEARTBEAT-TIMER-EXPIRED}");
        Log().Info(p.transactionID, "Circuit Breaker OFF: Heartbeat Active.");
        return true;
    }
    // The flag goes up before the offer, so a clearance that starts at once already finds the
    // broker path open.
    updateBrokerState(true, p.transactionID, "&{Status:BROKER-TIMER-EXPIRED}");
    const int rate = ParseInt(p.rateFactor).value_or(0);
    if (model::ClearOffline.TrySend(model::CleanerSettings{rate, ""})) {
        Log().Info(p.transactionID,
                   "Circuit Breaker OFF: Broker Active. Triggering offline message clearance");
    } else {
        Log().Debug(p.transactionID,
                    "Circuit Breaker OFF: Broker Active. Offline message clearance already in "
                    "progress");
    }
    return true;
}

void Machine::startPause(Pause p) {
    // Read before the lambda below moves p into itself; after that the broker flag is reached
    // through the lambda's own copy.
    const char* name = p.broker ? "throttleOfflineMessage" : "throttleHeartbeat";
    // The task may use the machine: the machine's destructor joins it.
    auto loop =
        std::make_unique<model::Loop>(name, [this, p = std::move(p), name](model::Loop& loop) {
            // Declared outside the work so that it is still alive when the work has thrown and
            // reopen reads its ID.
            model::Transaction tx{p.transactionID};
            auto work = [&] { runPause(p, loop); };
            // A pause never stays on for good: a crash of its task opens the path again.
            model::PanicHandler reopen = [this, broker = p.broker](model::Transaction* t,
                                                                   const Error&) {
                // The recovery wrapper may pass no transaction; the flag is still set, and the log
                // line then has an empty ID.
                const std::string txn = t ? t->TransactionID : std::string();
                if (broker) {
                    updateBrokerState(true, txn, "&{Status:BROKER-TIMER-RECOVERED}");
                } else {
                    updateHBState(true, txn, "&{Status:HEARTBEAT-TIMER-RECOVERED}");
                }
            };
            // One of the two ways runs the work, never both, or the pause would be served twice.
            if (collaborators_.Recover) {
                collaborators_.Recover(name, &tx, work, reopen);
                return;
            }
            try {
                work();
            } catch (...) {
                reopen(&tx, keelkit::exception::New("pause task crashed"));
            }
        });
    // Held over pruning, start and insertion, so a concurrent StopPauses sees a pause either not
    // at all or started and in the list.
    std::lock_guard lock(pausesMutex_);
    std::erase_if(pauses_, [](const std::unique_ptr<model::Loop>& l) { return !l->Running(); });
    loop->Start();
    pauses_.push_back(std::move(loop));
}

std::string Machine::chooseHandler(model::IPCResponse& m) {
    // One copy serves the whole decision, so a flag that another task changes meanwhile cannot mix
    // old and new values.
    State s = CurrentState();
    Log().Trace(m.TransactionID, "Agent State = %+v ", s);
    const bool heartbeat = First(m, model::header::kPluginPath) == "/heartbeat";
    const bool force = First(m, model::header::kPluginForceSend) == "true";
    const bool direct = First(m, model::header::kPlatformDirectSend) == "true";
    auto offline = [&] {
        Log().Debug(m.TransactionID,
                    "Returning offline Handler; isHeartbeat : %v, forceSend: : %v, isDirectSend : "
                    "%v, Status : %+v",
                    heartbeat, force, direct, s);
        return std::string("offline");
    };
    // Online is not asked here: a heartbeat goes out even while offline, and its success is one
    // way for Online to become true again.
    if (heartbeat) return s.ActiveHeartbeat ? "online" : offline();
    // The batch test comes before the force test, so a forced message with the batch mark is still
    // stored. With a batch size of 1 it falls through and is treated as an ordinary message.
    if (s.ActiveBroker) {
        // brokerHandler
        if (First(m, model::header::kBatchSend) == "true" &&
            conf::Get()->CoreStaticConfig()->AgentBatchSize != 1) {
            // Written to the caller's own message, the same object Send then gives to the offline
            // handler, which refuses messages without this mark.
            m.Headers.SetKeyValue(model::header::kPluginPersistData, "true");
            return "offline";
        }
        return s.Online || force ? "online" : "offline";
    }
    // Force alone is not enough during a broker pause: without the direct mark the message goes to
    // the store even when Online is true.
    return direct && (s.Online || force) ? "online" : offline();
}

// Judges a reply by its status, with the special statuses first and the general rule last. The
// returned error becomes the error of Send, which hands back the reply beside it.
Error Machine::handleNewState(const model::HTTPResponse& reply, model::IPCResponse& m) {
    if (!reply) return keelkit::exception::New("BlankResponse");
    const int status = reply->StatusCode;
    if (model::SuccessStatuses.count(status)) {
        // True only when Online flips from false, so a run of successes offers one clearance, not
        // one for each reply.
        if (updateOnlineState(true, m, reply, nullptr)) {
            // Offers a clearance; the online handler never fails.
            if (Error e = GetHandler("online")->Handle(reply, m)) {
                Log().Debug(m.TransactionID, "Offline message clearance not offered: %v", e);
            }
        }
        return nullptr;
    }
    if (model::OfflineStatuses.count(status)) {
        updateOnlineState(false, m, reply, nullptr);
        return GetHandler("offline")->Handle(reply, m);
    }
    if (status == 401) {
        // The result is dropped on purpose: even if this flips Online to true, a 401 offers no
        // clearance.
        updateOnlineState(true, m, reply, nullptr);
        return GetHandler("offline")->Handle(reply, m);
    }
    if (status == 503) {
        const std::string path = reply->Header.Get(model::header::kInactivePath);
        Pause p;
        p.retryAfter = reply->Header.Get("Retry-After");
        p.rateFactor = reply->Header.Get(model::header::kRateLimitingFactor);
        p.transactionID = m.TransactionID;
        if (path == "broker") {
            Log().Error(m.TransactionID, "NilRequest",
                        "Status 503 received on broker path. Original request %+v",
                        model::HeadersText(m.Headers));
            // The flag must go down before startPause. With a Retry-After of 0 the task could
            // otherwise set it true first, and this line would then close the path with no timer
            // left to open it.
            updateBrokerState(false, m.TransactionID, ReplyText(reply));
            Error err = GetHandler("delayBroker")->Handle(reply, m);
            // Started whatever the store answered; a refused message is reported to the caller but
            // does not prevent the pause.
            startPause(std::move(p));
            return err;
        }
        if (path == "heartbeat") {
            Log().Error(m.TransactionID, "NilRequest",
                        "Status 503 received on heartbeat path. Original request %+v",
                        model::HeadersText(m.Headers));
            updateHBState(false, m.TransactionID, ReplyText(reply));
            // Pause starts out as a broker pause, so this path has to switch it. The heartbeat
            // itself is not stored: the sender gets the 503 reply without an error.
            p.broker = false;
            startPause(std::move(p));
            return nullptr;
        }
        // A plain 503 (a load balancer with no cloud behind it): a
        // persistent message is stored as on a 500; any other goes back to
        // its sender with the reply, nothing changed.
        if (First(m, model::header::kPluginPersistData) != "true") return nullptr;
    }
    // A plain 503 with a persistent message arrives here as well and leaves through the store call
    // below.
    if (!model::ClientErrors.count(status)) {
        Log().Error(m.TransactionID, std::to_string(status),
                    "Non-OK response received. StatusCode %d. Original request %+v", status,
                    model::HeadersText(m.Headers));
        return GetHandler("offline")->Handle(reply, m);
    }
    return nullptr;
}

Result<model::HTTPResponse> Machine::Send(model::IPCResponse& m) {
    auto chosen = GetHandler(chooseHandler(m));
    auto res = chosen->Send(m);
    // Tested before the general error branch, which would ignore the status. The reply must be
    // present, since handleNewState answers null with "BlankResponse". An error from the reaction
    // takes the place of the read error.
    if (res.err && res.value && res.err.Contains("ErrResponseBody")) {
        // The cloud answered but its reply could not be read: the status
        // still counts (a server error stores a persistent message); the
        // caller gets the read error.
        if (Error reaction = handleNewState(res.value, m)) return {res.value, reaction};
        return res;
    }
    if (res.err) {
        // This is the store's refusal, not a transport failure, so it says nothing about the cloud
        // and must not touch the flags.
        if (res.err.Contains(model::kErrOfflineHandler)) return res;
        const bool offline = res.err.Contains("ErrClientOffline");
        if (offline) updateOnlineState(false, m, res.value, res.err);
        // Both kinds of failure store a persistent message, but only "ErrClientOffline" has
        // lowered Online; a lost connection leaves the flags as they were.
        if ((offline || LostInTransit(res.err)) &&
            First(m, model::header::kPluginPersistData) == "true") {
            if (!offline) {
                // Logged here because after a successful store the caller gets the canned reply
                // and no longer sees the connection error.
                Log().Error(m.TransactionID, "ErrOfflineMessage",
                            "Connection lost before the reply: %v. Storing the message. Original "
                            "request %+v",
                            res.err, model::HeadersText(m.Headers));
            }
            Error stored = GetHandler("offline")->Handle(res.value, m);
            // Stored: the caller learns so from the canned reply.
            if (!stored) return {model::OfflinePersistedReply(), nullptr};
            return {res.value, stored};
        }
        return res;
    }
    // The canned reply comes from the local store. Given to handleNewState, its status would be
    // read as an answer of the cloud.
    if (model::IsOfflinePersisted(res.value)) return res;
    Error reaction = handleNewState(res.value, m);
    return {res.value, reaction};
}

Machine::Machine(Collaborators collaborators) : collaborators_(std::move(collaborators)) {}

// The pause tasks use the flags, the mutexes and the collaborators through this, so they are
// joined before the members are destroyed.
Machine::~Machine() { StopPauses(); }

void Machine::StopPauses() {
    // The list is emptied under the lock and the loops are stopped outside it, so startPause need
    // not wait for the joins. A second call finds an empty list and does nothing.
    std::vector<std::unique_ptr<model::Loop>> running;
    {
        std::lock_guard lock(pausesMutex_);
        running.swap(pauses_);
    }
    for (auto& l : running) l->Stop();
}

State Machine::CurrentState() const {
    std::shared_lock read(stateMutex_);
    return state_;
}

void Machine::SetState(State s) {
    std::unique_lock write(stateMutex_);
    state_ = s;
}

// Each step fills h only while it is null, and the last one always makes a handler. The result is
// therefore never null, and Send and handleNewState call through it without a test. An Online
// maker that returns null also ends at the default.
std::shared_ptr<model::SendHandler> Machine::GetHandler(const std::string& name) const {
    std::shared_ptr<model::SendHandler> h;
    if (name == "online" && collaborators_.Online) h = collaborators_.Online();
    if (name == "offline" || name == "delayBroker") h = collaborators_.Offline;
    if (!h) h = collaborators_.Default;
    if (!h) h = std::make_shared<unknown>();
    return h;
}

// Sets one flag; true when it changed. The second test under the write lock
// makes two tasks that race to the same change log it once.
bool Machine::update(bool State::*flag, bool value, const std::function<void(bool)>& logChange) {
    {
        // The common case, no change, needs just the shared lock. It is released before the
        // exclusive lock is taken, because std::shared_mutex cannot upgrade and holding both would
        // deadlock.
        std::shared_lock read(stateMutex_);
        if (state_.*flag == value) return false;
    }
    {
        std::unique_lock write(stateMutex_);
        if (state_.*flag == value) return false;
        state_.*flag = value;
    }
    // Reached only after a real change of a bool, so the old value is the opposite of the new one.
    // The callback runs with no lock held, so slow logging does not hold up readers.
    logChange(!value);
    return true;
}

bool Machine::updateOnlineState(bool value, const model::IPCResponse& m,
                                const model::HTTPResponse& reply, const Error& err) {
    return update(&State::Online, value, [&](bool old) {
        Log().Info(m.TransactionID,
                   "Updated Online State from %t ==> %t : Request: %s::%s, Response : %+v, "
                   "Error : %v",
                   old, value, First(m, model::header::kCommunicationMethod),
                   First(m, model::header::kCommunicationURI), ReplyText(reply), err);
    });
}

bool Machine::updateBrokerState(bool value, const std::string& txn, const std::string& replyText) {
    return update(&State::ActiveBroker, value, [&](bool old) {
        Log().Info(txn, "Updated Broker State from %t ==> %t; Received Response : %+v", old, value,
                   replyText);
    });
}

bool Machine::updateHBState(bool value, const std::string& txn, const std::string& replyText) {
    return update(&State::ActiveHeartbeat, value, [&](bool old) {
        Log().Info(txn, "Updated HB State from %t ==> %t; Received Response : %+v", old, value,
                   replyText);
    });
}

}  // namespace hostwarden::state
