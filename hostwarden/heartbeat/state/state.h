// The heartbeat's state: the process-wide `HeartbeatStateManager` that the
// heartbeat task writes and the device relay reads.
//
//   auto st = hostwarden::heartbeat::state::GetHeartbeatStateManager();
//   st->SetSecure(model::kHeartbeatSecureTrue);
//
// At start: secure "false", persist "false", alwaysOnHTTPS false. The
// instance is made on first use, exactly once also when several tasks ask at
// the same time, and lives until the process ends. Every operation is safe
// from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "hostwarden/model/heartbeat.h"

namespace hostwarden::heartbeat::state {

class heartbeatStateManagerImpl : public model::HeartbeatStateManager {
  public:
    bool GetAlwaysOnHTTPS() override;
    std::string GetPersist() override;
    std::string GetSecure() override;
    void SetAlwaysOnHTTPS(bool value) override;
    void SetPersist(const std::string& value) override;
    void SetSecure(const std::string& value) override;

  private:
    std::mutex m_;  // guards the three fields below
    std::string secure = model::kHeartbeatSecureFalse;
    std::string persist = "false";
    bool alwaysOnHTTPS = false;
};

// The process-wide instance.
std::shared_ptr<model::HeartbeatStateManager> GetHeartbeatStateManager();

}  // namespace hostwarden::heartbeat::state
