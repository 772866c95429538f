// The device relay of long-running plugins.
#include "hostwarden/proxy/proxy.h"

#include "hostwarden/heartbeat/state/state.h"
#include "hostwarden/superfactory/root.h"
#include "hostwarden/utility/devices.h"

namespace hostwarden::superfactory {

keelkit::Error WireProxy() { return nullptr; }

std::shared_ptr<model::ProxyService> Root::GetProxyService(model::Factory& f) {
    // The host is filled anew on every call and Root keeps no copy, so whether callers share one
    // proxy service is decided by proxy::GetService.
    proxy::ProxyHost host;
    host.common = CommonHost();
    // The state manager is fetched when the hook is called, not while the host is filled.
    host.HeartbeatState = [] { return heartbeat::state::GetHeartbeatStateManager(); };
    host.VirtualHost = utility::GetVirtualHostDetails;
    host.SNMPDevice = utility::GetSNMPDeviceDetails;
    host.BodyBytes = utility::UpdateBodyBytes;
    return proxy::GetService(f, std::move(host));
}

}  // namespace hostwarden::superfactory
