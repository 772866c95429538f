/*
 * Keeps three heartbeat values behind one mutex and hands out one shared instance of them. Each
 * call takes the lock by itself, so two getters in a row may straddle a write and do not form one
 * snapshot.
 */
#include "hostwarden/heartbeat/state/state.h"

namespace hostwarden::heartbeat::state {

bool heartbeatStateManagerImpl::GetAlwaysOnHTTPS() {
    std::lock_guard<std::mutex> lock(m_);
    return alwaysOnHTTPS;
}

std::string heartbeatStateManagerImpl::GetPersist() {
    std::lock_guard<std::mutex> lock(m_);
    // The copy is made before the lock is released, so a later setter cannot change the caller's
    // string.
    return persist;
}

std::string heartbeatStateManagerImpl::GetSecure() {
    std::lock_guard<std::mutex> lock(m_);
    return secure;
}

void heartbeatStateManagerImpl::SetAlwaysOnHTTPS(bool value) {
    std::lock_guard<std::mutex> lock(m_);
    alwaysOnHTTPS = value;
}

void heartbeatStateManagerImpl::SetPersist(const std::string& value) {
    std::lock_guard<std::mutex> lock(m_);
    persist = value;
}

void heartbeatStateManagerImpl::SetSecure(const std::string& value) {
    std::lock_guard<std::mutex> lock(m_);
    secure = value;
}

std::shared_ptr<model::HeartbeatStateManager> GetHeartbeatStateManager() {
    // A function-local static is made once even when tasks race to it.
    static const std::shared_ptr<model::HeartbeatStateManager> instance =
        std::make_shared<heartbeatStateManagerImpl>();
    return instance;
}

}  // namespace hostwarden::heartbeat::state
