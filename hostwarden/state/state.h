// The connectivity state machine: the one routing point of every message the
// message service sends, between sending now and the offline store.
//
//   auto machine = std::make_shared<state::Machine>(state::Collaborators{
//       onlineMaker, offline::GetHandler(), std::make_shared<dflt::DefaultHandler>(),
//       execute::Recoverer(transport)});                 // composition root, once
//   auto res = machine->Send(message);   // reply and error of the chosen handler
//
// The composition root makes one Machine per process and hands it to the
// message service as its routing point; tests make their own.
//
// The state is three flags, all true at start and never stored: `Online` (the
// cloud is reachable), `ActiveBroker` (the cloud accepts data; false during a
// broker pause), `ActiveHeartbeat` (false during a heartbeat pause). They are
// read together under the read lock and each change is made under the write
// lock.
//
// Handler choice (headers by exact name, first value, exact comparison):
//   heartbeat ("Halvern-Plugin-Path" "/heartbeat"): "online" while
//     ActiveHeartbeat, else "offline";
//   broker active: "Halvern-Batch-Send" "true" and AgentBatchSize not 1 ->
//     marked "Halvern-Plugin-Persist-Data" "true" and "offline" (it travels in
//     the next batch); else "online" when Online or force send
//     ("Halvern-Plugin-Force-Send" "true"), else "offline";
//   broker paused: "online" only for a direct send
//     ("Halvern-Platform-Direct-Send" "true") while Online or forced.
//
// Reaction to a reply: success -> Online (the first change offers a
// clearance); 502/504 -> offline, message to the store; 401 -> Online, message
// to the store; 503 with "Halvern-Inactive-Path" "broker"/"heartbeat" -> that
// path paused for "Retry-After" minutes (default 10), the broker's message to
// the store, a clearance offered with "Halvern-Rate-Limiting-Factor" when the
// broker pause ends; other non-client-error statuses -> message to the store;
// other client errors -> nothing. The store keeps only messages marked
// persistent and refuses the others with "ErrOfflineHandler: AgentOffline".
//
// A transport error containing "ErrClientOffline" sets Online false and hands
// a persistent message to the store (the canned 307 reply then comes back
// with no error). Every call ends with a reply or an error, never neither.
//
// Thread-safety: Send runs on many tasks at once; pauses run on tasks of
// their own through the recovery wrapper of the collaborators. The machine
// outlives its pauses: destroying it ends and joins them (StopPauses).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hostwarden/model/frame.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/state.h"
#include "hostwarden/model/transport.h"
#include "keelkit/exception/error.h"
#include "keelkit/runtime/util/format.h"

namespace hostwarden::state {

struct State {
    bool Online = true;
    bool ActiveBroker = true;
    bool ActiveHeartbeat = true;

    bool operator==(const State&) const = default;
    void Format(std::string& out, const keelkit::util::Verb& v) const {
        keelkit::util::FormatRecord(out, v, keelkit::util::Field("Online", Online),
                                    keelkit::util::Field("ActiveBroker", ActiveBroker),
                                    keelkit::util::Field("ActiveHeartbeat", ActiveHeartbeat));
    }
};

// Pause lengths when the cloud names none.
inline constexpr int defaultBrokerDelayInMinutes = 10;
inline constexpr int defaultHBDelayInMinutes = 10;

// What the machine needs of its siblings (the handler packages under
// state/handle and the recovery wrapper). A missing handler answers
// "UnknownHandler"; without a recovery wrapper a crashed pause reopens its
// path all the same.
struct Collaborators {
    std::function<std::shared_ptr<model::SendHandler>()> Online;  // a new one per lookup
    std::shared_ptr<model::SendHandler> Offline;                  // the offline store writer
    std::shared_ptr<model::SendHandler> Default;                  // unknown names
    model::RecoverFunc Recover;                                   // runs the pause tasks
};

class Machine : public model::OutboundRouter {
  public:
    explicit Machine(Collaborators collaborators);
    ~Machine() override;  // StopPauses
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Routes one message (see above).
    keelkit::Result<model::HTTPResponse> Send(model::IPCResponse& message) override;

    // A copy of the three flags.
    State CurrentState() const;
    // Puts the flags (tests).
    void SetState(State s);

    // The handler of a name: "online" a new online handler, "offline" and
    // "delayBroker" the offline store writer, anything else the default
    // handler.
    std::shared_ptr<model::SendHandler> GetHandler(const std::string& name) const;

    // Ends every pause under way without reopening its path and joins its
    // task (shut-down; tests).
    void StopPauses();

  private:
    struct Pause;

    std::string chooseHandler(model::IPCResponse& m);
    keelkit::Error handleNewState(const model::HTTPResponse& reply, model::IPCResponse& m);
    bool update(bool State::*flag, bool value, const std::function<void(bool)>& logChange);
    bool updateOnlineState(bool value, const model::IPCResponse& m,
                           const model::HTTPResponse& reply, const keelkit::Error& err);
    bool updateBrokerState(bool value, const std::string& txn, const std::string& replyText);
    bool updateHBState(bool value, const std::string& txn, const std::string& replyText);
    bool runPause(const Pause& p, model::Loop& loop);
    void startPause(Pause p);

    const Collaborators collaborators_;

    mutable std::shared_mutex stateMutex_;  // guards state_
    State state_;

    std::mutex pausesMutex_;  // guards pauses_
    // Pauses under way (they may overlap); finished ones are dropped when
    // the next one starts.
    std::vector<std::unique_ptr<model::Loop>> pauses_;
};

}  // namespace hostwarden::state
