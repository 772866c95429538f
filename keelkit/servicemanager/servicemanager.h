// Open an installed system service by name, ask whether it runs, stop it.
//
// Goes through the platform's service control (launchd on macOS, the state
// folder <root>/var/run/velmora-services/<name> elsewhere; see
// keelkit/platform/service.h). `Manager`, `Running` and `Stop` are replaceable
// operations: tests may assign other functions to them.
#pragma once

#include <functional>
#include <string>

#include "keelkit/exception/error.h"
#include "keelkit/platform/service.h"

namespace keelkit::servicemanager {

// The program record that the service manager needs to make a handle. The
// handle is only used to look at and stop an existing service, so it does
// nothing.
struct VelmoraService {
    keelkit::Error Start() { return nullptr; }
    keelkit::Error Stop() { return nullptr; }
};

struct ServiceManager {
    // The service manager's handle on the service.
    platform::ServiceControl* service = nullptr;
    // The service's name.
    std::string Name;
};

// Makes the handle and asks the status. Errors:
//   "Failed to create service reference: <name> error: <failure %+v>"
//   "Unable to find <name> Service"   (for example when it is not installed)
extern std::function<keelkit::Result<ServiceManager>(const std::string& name)> Manager;
// True exactly when the status is "running"; false and the failure when the
// status cannot be had.
extern std::function<keelkit::Result<bool>(const ServiceManager& manager)> Running;
// Asks the service manager to stop the service, then asks the status: true
// exactly when it is "stopped"; false and the failure of either step.
extern std::function<keelkit::Result<bool>(const ServiceManager& manager)> Stop;

// The built-in operations behind the variables above.
keelkit::Result<ServiceManager> DefaultManager(const std::string& name);
keelkit::Result<bool> DefaultRunning(const ServiceManager& manager);
keelkit::Result<bool> DefaultStop(const ServiceManager& manager);

}  // namespace keelkit::servicemanager
