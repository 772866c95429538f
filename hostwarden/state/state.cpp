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

std::shared_mutex stateMutex;  // guards current
State current;

std::mutex installMutex;  // guards installed
Collaborators installed;

Collaborators Installed() {
    std::lock_guard lock(installMutex);
    return installed;
}

keelkit::logger::Log& Log() { return keelkit::logger::Get(); }

std::string First(const model::IPCResponse& m, const char* key) {
    return m.Headers.GetKeyValue(key);
}

std::string ReplyText(const model::HTTPResponse& reply) {
    if (!reply) return "<nil>";
    return keelkit::util::Sprintf("&{Status:%s StatusCode:%d}", reply->Status, reply->StatusCode);
}

// Sets one flag; true when it changed. The second test under the write lock
// makes two tasks that race to the same change log it once.
bool Update(bool State::*flag, bool value, const std::function<void(bool)>& logChange) {
    {
        std::shared_lock read(stateMutex);
        if (current.*flag == value) return false;
    }
    {
        std::unique_lock write(stateMutex);
        if (current.*flag == value) return false;
        current.*flag = value;
    }
    logChange(!value);
    return true;
}

bool updateOnlineState(bool value, const model::IPCResponse& m, const model::HTTPResponse& reply,
                       const Error& err) {
    return Update(&State::Online, value, [&](bool old) {
        Log().Info(m.TransactionID,
                   "Updated Online State from %t ==> %t : Request: %s::%s, Response : %+v, "
                   "Error : %v",
                   old, value, First(m, model::header::kCommunicationMethod),
                   First(m, model::header::kCommunicationURI), ReplyText(reply), err);
    });
}

bool updateBrokerState(bool value, const std::string& txn, const std::string& replyText) {
    return Update(&State::ActiveBroker, value, [&](bool old) {
        Log().Info(txn, "Updated Broker State from %t ==> %t; Received Response : %+v", old, value,
                   replyText);
    });
}

bool updateHBState(bool value, const std::string& txn, const std::string& replyText) {
    return Update(&State::ActiveHeartbeat, value, [&](bool old) {
        Log().Info(txn, "Updated HB State from %t ==> %t; Received Response : %+v", old, value,
                   replyText);
    });
}

// The whole text as a decimal integer, or nothing.
std::optional<int> ParseInt(const std::string& s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// One pause of the broker or heartbeat path, on a task of its own.
struct Pause {
    bool broker = true;
    std::string retryAfter;
    std::string rateFactor;
    std::string transactionID;
};

// Runs one pause; false when the loop stopped before the pause ended (the
// process is going down: nothing is reopened or offered).
bool RunPause(const Pause& p, model::Loop& loop) {
    const int minutes =
        ParseInt(p.retryAfter)
            .value_or(p.broker ? defaultBrokerDelayInMinutes : defaultHBDelayInMinutes);
    if (p.broker) {
        Log().Info(p.transactionID, "Circuit Breaker ON: Broker inactive for %d minutes", minutes);
    } else {
        Log().Info(p.transactionID, "Circuit Breaker ON: Heartbeat inactive for %d minutes",
                   minutes);
    }
    if (minutes > 0 && !loop.Sleep(keelkit::platform::Scaled(std::chrono::minutes(minutes)))) {
        return false;
    }
    if (!p.broker) {
        updateHBState(true, p.transactionID, "&{Status:HEARTBEAT-TIMER-EXPIRED}");
        Log().Info(p.transactionID, "Circuit Breaker OFF: Heartbeat Active.");
        return true;
    }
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

std::mutex pausesMutex;  // guards pauses
// Pauses under way (they may overlap); finished ones are dropped when the
// next one starts. Never destroyed: a pause still waiting when the process
// ends must not run its end against objects that exit already tore down.
auto* pauses = new std::vector<std::unique_ptr<model::Loop>>;

void StartPause(Pause p) {
    auto recover = Installed().Recover;
    const char* name = p.broker ? "throttleOfflineMessage" : "throttleHeartbeat";
    auto loop =
        std::make_unique<model::Loop>(name, [p = std::move(p), recover, name](model::Loop& loop) {
            model::Transaction tx{p.transactionID};
            auto work = [&] { RunPause(p, loop); };
            // A pause never stays on for good: a crash of its task opens the path again.
            model::PanicHandler reopen = [broker = p.broker](model::Transaction* t, const Error&) {
                const std::string txn = t ? t->TransactionID : std::string();
                if (broker) {
                    updateBrokerState(true, txn, "&{Status:BROKER-TIMER-RECOVERED}");
                } else {
                    updateHBState(true, txn, "&{Status:HEARTBEAT-TIMER-RECOVERED}");
                }
            };
            if (recover) {
                recover(name, &tx, work, reopen);
                return;
            }
            try {
                work();
            } catch (...) {
                reopen(&tx, keelkit::exception::New("pause task crashed"));
            }
        });
    std::lock_guard lock(pausesMutex);
    std::erase_if(*pauses, [](const std::unique_ptr<model::Loop>& l) { return !l->Running(); });
    loop->Start();
    pauses->push_back(std::move(loop));
}

std::string getHandler(model::IPCResponse& m) {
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
    if (heartbeat) return s.ActiveHeartbeat ? "online" : offline();
    if (s.ActiveBroker) {
        // brokerHandler
        if (First(m, model::header::kBatchSend) == "true" &&
            conf::Get()->CoreStaticConfig()->AgentBatchSize != 1) {
            m.Headers.SetKeyValue(model::header::kPluginPersistData, "true");
            return "offline";
        }
        return s.Online || force ? "online" : "offline";
    }
    return direct && (s.Online || force) ? "online" : offline();
}

Error handleNewState(const model::HTTPResponse& reply, model::IPCResponse& m) {
    if (!reply) return keelkit::exception::New("BlankResponse");
    const int status = reply->StatusCode;
    if (model::SuccessStatuses.count(status)) {
        if (updateOnlineState(true, m, reply, nullptr)) {
            // Offers a clearance; the online handler never fails.
            if (Error e = handler("online")->Handle(reply, m)) {
                Log().Debug(m.TransactionID, "Offline message clearance not offered: %v", e);
            }
        }
        return nullptr;
    }
    if (model::OfflineStatuses.count(status)) {
        updateOnlineState(false, m, reply, nullptr);
        return handler("offline")->Handle(reply, m);
    }
    if (status == 401) {
        updateOnlineState(true, m, reply, nullptr);
        return handler("offline")->Handle(reply, m);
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
            updateBrokerState(false, m.TransactionID, ReplyText(reply));
            Error err = handler("delayBroker")->Handle(reply, m);
            StartPause(std::move(p));
            return err;
        }
        if (path == "heartbeat") {
            Log().Error(m.TransactionID, "NilRequest",
                        "Status 503 received on heartbeat path. Original request %+v",
                        model::HeadersText(m.Headers));
            updateHBState(false, m.TransactionID, ReplyText(reply));
            p.broker = false;
            StartPause(std::move(p));
            return nullptr;
        }
        // A plain 503 (a load balancer with no cloud behind it): a
        // persistent message is stored as on a 500; any other goes back to
        // its sender with the reply, nothing changed.
        if (First(m, model::header::kPluginPersistData) != "true") return nullptr;
    }
    if (!model::ClientErrors.count(status)) {
        Log().Error(m.TransactionID, std::to_string(status),
                    "Non-OK response received. StatusCode %d. Original request %+v", status,
                    model::HeadersText(m.Headers));
        return handler("offline")->Handle(reply, m);
    }
    return nullptr;
}

// A transport failure after which the cloud may never have taken the message:
// the connection was reset or closed before a whole reply came.
bool LostInTransit(const Error& err) {
    return err.Contains(": EOF") || err.Contains("unexpected EOF") ||
           err.Contains("connection reset by peer") || err.Contains("broken pipe");
}

Result<model::HTTPResponse> dispatch(model::IPCResponse& m) {
    auto chosen = handler(getHandler(m));
    auto res = chosen->Send(m);
    if (res.err && res.value && res.err.Contains("ErrResponseBody")) {
        // The cloud answered but its reply could not be read: the status
        // still counts (a server error stores a persistent message); the
        // caller gets the read error.
        if (Error reaction = handleNewState(res.value, m)) return {res.value, reaction};
        return res;
    }
    if (res.err) {
        if (res.err.Contains(model::kErrOfflineHandler)) return res;
        const bool offline = res.err.Contains("ErrClientOffline");
        if (offline) updateOnlineState(false, m, res.value, res.err);
        if ((offline || LostInTransit(res.err)) &&
            First(m, model::header::kPluginPersistData) == "true") {
            if (!offline) {
                Log().Error(m.TransactionID, "ErrOfflineMessage",
                            "Connection lost before the reply: %v. Storing the message. Original "
                            "request %+v",
                            res.err, model::HeadersText(m.Headers));
            }
            Error stored = handler("offline")->Handle(res.value, m);
            // Stored: the caller learns so from the canned reply.
            if (!stored) return {model::OfflinePersistedReply(), nullptr};
            return {res.value, stored};
        }
        return res;
    }
    if (model::IsOfflinePersisted(res.value)) return res;
    Error reaction = handleNewState(res.value, m);
    return {res.value, reaction};
}

// Stands in for the default handler until one is installed.
class unknown : public model::SendHandler {
  public:
    Error Handle(const model::HTTPResponse&, model::IPCResponse&) override {
        return keelkit::exception::New("UnknownHandler");
    }
    Result<model::HTTPResponse> Send(model::IPCResponse&) override {
        return {nullptr, keelkit::exception::New("UnknownHandler")};
    }
};

class router : public model::OutboundRouter {
  public:
    Result<model::HTTPResponse> Send(model::IPCResponse& message) override {
        return state::Send(message);
    }
};

}  // namespace

void StopPauses() {
    std::vector<std::unique_ptr<model::Loop>> running;
    {
        std::lock_guard lock(pausesMutex);
        running.swap(*pauses);
    }
    for (auto& l : running) l->Stop();
}

void Install(Collaborators collaborators) {
    std::lock_guard lock(installMutex);
    installed = std::move(collaborators);
}

State CurrentState() {
    std::shared_lock read(stateMutex);
    return current;
}

void SetState(State s) {
    std::unique_lock write(stateMutex);
    current = s;
}

std::shared_ptr<model::SendHandler> GetHandler(const std::string& name) {
    auto c = Installed();
    std::shared_ptr<model::SendHandler> h;
    if (name == "online" && c.Online) h = c.Online();
    if (name == "offline" || name == "delayBroker") h = c.Offline;
    if (!h) h = c.Default;
    if (!h) h = std::make_shared<unknown>();
    return h;
}

std::function<std::shared_ptr<model::SendHandler>(const std::string&)> handler = GetHandler;
Result<model::HTTPResponse> Send(model::IPCResponse& message) { return dispatch(message); }

std::shared_ptr<model::OutboundRouter> Router() { return std::make_shared<router>(); }

}  // namespace hostwarden::state
