// Heartbeat and health: the periodic heartbeat with its reply handling, and
// the health monitor that writes the agent's health file.
//
// Packages `heartbeat` (with `heartbeat/state`) and `health`. What they share
// with the rest of the agent lives in model.h: the wire record `Heartbeat`,
// the `HeartbeatSuccessStatuses` and the health channel (`HealthChannel`,
// `OfferHealth`). The one interface that these packages offer a sibling is
// declared here, never reached by linking the package: the heartbeat's state
// (`HeartbeatStateManager`), written by the heartbeat task and read by the
// device relay for the heartbeats of proxied devices.
#pragma once

#include <string>

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"

namespace hostwarden::model {

// Values of the header "Halvern-HTTP-Secure" that the heartbeat sends.
inline constexpr const char* kHeartbeatSecureFalse = "false";
inline constexpr const char* kHeartbeatSecureTrue = "heartbeatSecureTrue";

// The heartbeat's mode, shared between the heartbeat task and the device
// relay. Every operation is safe from any thread; the three values are read
// and written under one lock.
class HeartbeatStateManager {
  public:
    virtual ~HeartbeatStateManager() = default;
    // True once a heartbeat went over HTTPS; never cleared while the process runs.
    virtual bool GetAlwaysOnHTTPS() = 0;
    // "true" after a failed heartbeat cycle, "false" after a successful one.
    virtual std::string GetPersist() = 0;
    // kHeartbeatSecureFalse or kHeartbeatSecureTrue for the current cycle.
    virtual std::string GetSecure() = 0;
    virtual void SetAlwaysOnHTTPS(bool value) = 0;
    virtual void SetPersist(const std::string& value) = 0;
    virtual void SetSecure(const std::string& value) = 0;
};

}  // namespace hostwarden::model
