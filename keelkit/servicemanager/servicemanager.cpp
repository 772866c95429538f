/*
 * Looks up, queries and stops installed services through the platform's service control.
 * DefaultManager puts the control it asked into the handle, and the other two operations go back
 * to that control with the stored name. The handle holds no status, so each query asks again.
 */
#include "keelkit/servicemanager/servicemanager.h"

namespace keelkit::servicemanager {

std::function<keelkit::Result<ServiceManager>(const std::string&)> Manager = DefaultManager;
std::function<keelkit::Result<bool>(const ServiceManager&)> Running = DefaultRunning;
std::function<keelkit::Result<bool>(const ServiceManager&)> Stop = DefaultStop;

namespace {
// A handle built without a control, such as ServiceManager{}, falls back to the platform default.
platform::ServiceControl& ControlOf(const ServiceManager& m) {
    return m.service != nullptr ? *m.service : platform::DefaultServiceControl();
}
}  // namespace

keelkit::Result<ServiceManager> DefaultManager(const std::string& name) {
    VelmoraService program;  // required to make a handle; never started
    (void)program;
    platform::ServiceControl& control = platform::DefaultServiceControl();
    if (auto err = control.Open(name)) {
        return {{},
                keelkit::Errorf("Failed to create service reference: %s error: %+v", name, err)};
    }
    // The status failure itself is dropped: callers see the fixed text only.
    if (auto status = control.Status(name); status.err) {
        return {{}, keelkit::Errorf("Unable to find %s Service", name)};
    }
    ServiceManager m;
    m.service = &control;
    m.Name = name;
    return {m, nullptr};
}

keelkit::Result<bool> DefaultRunning(const ServiceManager& manager) {
    auto status = ControlOf(manager).Status(manager.Name);
    if (status.err) return {false, status.err};
    return {status.value == "running", nullptr};
}

keelkit::Result<bool> DefaultStop(const ServiceManager& manager) {
    platform::ServiceControl& control = ControlOf(manager);
    if (auto err = control.Stop(manager.Name)) return {false, err};
    // Asked after the stop, so a state other than "stopped" gives false without an error.
    auto status = control.Status(manager.Name);
    if (status.err) return {false, status.err};
    return {status.value == "stopped", nullptr};
}

}  // namespace keelkit::servicemanager
