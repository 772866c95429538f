// Heartbeat and health: the periodic heartbeat with its reply handling, and
// the health monitor that writes the agent's health file.
//
// Packages `heartbeat` (with `heartbeat/state`) and `health`. What they share
// with the rest of the agent today lives in model.h: the wire record
// `Heartbeat`, the `HeartbeatSuccessStatuses` and the health channel
// (`HealthChannel`, `OfferHealth`). An interface that one of these packages
// offers a sibling (the device relay reads the heartbeat's secure mode) is
// declared here, never reached by linking the package.
#pragma once

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"
