// The connectivity state machine: the one routing point of every message the
// message service sends, between sending now and the offline store.
//
//   state::Install({onlineMaker, offline::GetHandler(), std::make_shared<dflt::DefaultHandler>(),
//                   execute::Recoverer(transport)});     // composition root
//   auto res = state::Send(message);   // reply and error of the chosen handler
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
// their own through the installed recovery wrapper.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hostwarden/model/frame.h"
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
// state/handle and the recovery wrapper). Without them every name answers
// "UnknownHandler".
struct Collaborators {
    std::function<std::shared_ptr<model::SendHandler>()> Online;  // a new one per lookup
    std::shared_ptr<model::SendHandler> Offline;                  // the offline store writer
    std::shared_ptr<model::SendHandler> Default;                  // unknown names
    model::RecoverFunc Recover;                                   // runs the pause tasks
};
void Install(Collaborators collaborators);

// A copy of the three flags.
State CurrentState();
// Puts the flags (tests).
void SetState(State s);

// The handler of a name: "online" a new online handler, "offline" and
// "delayBroker" the offline store writer, anything else the default handler.
std::shared_ptr<model::SendHandler> GetHandler(const std::string& name);

// The handler lookup (replaceable by tests; the machine goes through it).
extern std::function<std::shared_ptr<model::SendHandler>(const std::string&)> handler;
// Routes one message (see above).
keelkit::Result<model::HTTPResponse> Send(model::IPCResponse& message);

// Ends every pause under way without reopening its path and joins its task
// (shut-down; tests).
void StopPauses();

// The routing point as the model's interface (calls Send).
std::shared_ptr<model::OutboundRouter> Router();

}  // namespace hostwarden::state
