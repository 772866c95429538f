// The real outbound road wired as the composition root wires it, for
// end-to-end tests and their child programs: the signing transport, the
// state machine with its online, offline-store and default handlers, crash
// reports through the recovery wrapper, and the message service.
//
//   outboundroad::Wire();
//   auto svc = outboundroad::Service();        // a CommunicatorService
//   auto res = svc->SendMessage(msg);
//   outboundroad::Unwire();
//
// The offline store is the configured OfflineMessageDBName: set it (through
// outboundtest::SetConfig) before Wire.
#pragma once

#include <memory>

#include "hostwarden/model/transport.h"

namespace outboundroad {

void Wire();
void Unwire();
std::shared_ptr<hostwarden::model::CommunicatorService> Service();

}  // namespace outboundroad
