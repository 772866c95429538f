// The real outbound road wired as the composition root wires it, for
// end-to-end tests and their child programs: the signing transport, the
// state machine with its online, offline-store and default handlers, crash
// reports through the recovery wrapper, and the message service.
//
//   outboundroad::Wire();
//   auto svc = outboundroad::Service();        // a CommunicatorService
//   auto res = svc->SendMessage(msg);
//   outboundroad::Machine().SetState({false, true, true});   // the cloud is down
//   outboundroad::Unwire();
//
// The offline store is the configured OfflineMessageDBName: set it (through
// outboundtest::SetConfig) before Wire.
#pragma once

#include <memory>

#include "hostwarden/model/transport.h"
#include "hostwarden/state/state.h"

namespace outboundroad {

// Makes a fresh connectivity state machine (all flags true) over a fresh
// transport and offline store.
void Wire();
// Ends the machine's pauses and drops the wiring.
void Unwire();
// The machine of the current wiring (only between Wire and Unwire).
hostwarden::state::Machine& Machine();
// A message service routed through the current machine.
std::shared_ptr<hostwarden::model::CommunicatorService> Service();

}  // namespace outboundroad
