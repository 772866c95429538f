// Control of installed system services (launchd on macOS).
//
// The agent looks its own service up by name, asks whether it runs and asks
// it to stop. Everywhere but a real macOS root, a folder stands in for the
// service manager, so tests can set a service up and see a stop request:
//
//   <root>/var/run/velmora-services/<name>/        the service is installed
//   <root>/var/run/velmora-services/<name>/status  one word: "running", "stopped", ...
//   <root>/var/run/velmora-services/<name>/pid     optional: the service's process id
//
// Status: the trimmed word of `status`. Without a `status` file: "running"
//   when `pid` names a live process, otherwise "stopped". A service whose
//   folder is missing is not installed: error "service <name> is not installed".
// Stop: appends one line "stop" to the file `stop-requests` (tests count the
//   requests), sends SIGTERM to the process of `pid` when it is alive, then
//   writes "stopped" to `status` (atomically).
// Service names must not be empty, ".", ".." or contain "/" (Open fails).
#pragma once

#include <string>

#include "keelkit/exception/error.h"

namespace keelkit::platform {

class ServiceControl {
  public:
    virtual ~ServiceControl() = default;
    // Checks that a handle can be made for the service name (not that the
    // service is installed: Status tells that).
    virtual keelkit::Error Open(const std::string& name) = 0;
    // The service's status word ("running", "stopped", ...); error when the
    // service is not installed or cannot be asked.
    virtual keelkit::Result<std::string> Status(const std::string& name) = 0;
    // Asks the service manager to stop the service.
    virtual keelkit::Error Stop(const std::string& name) = 0;
};

// The folder-driven stand-in described above.
class FolderServiceControl : public ServiceControl {
  public:
    // `folder` empty: Path("/var/run/velmora-services"), taken at each call.
    explicit FolderServiceControl(std::string folder = "");
    keelkit::Error Open(const std::string& name) override;
    keelkit::Result<std::string> Status(const std::string& name) override;
    keelkit::Error Stop(const std::string& name) override;
    // The folder of one service.
    std::string ServiceFolder(const std::string& name) const;

  private:
    std::string folder_;
};

// launchd through /bin/launchctl (under the root prefix): Status runs
// "launchctl list <name>" (status "running" when it reports a "PID", "stopped"
// when it succeeds without one, an error when it fails) and Stop runs
// "launchctl stop <name>".
class LaunchctlServiceControl : public ServiceControl {
  public:
    keelkit::Error Open(const std::string& name) override;
    keelkit::Result<std::string> Status(const std::string& name) override;
    keelkit::Error Stop(const std::string& name) override;
};

// The process's service control: launchctl on macOS with an empty root prefix,
// the folder stand-in everywhere else. SetDefaultServiceControl replaces it
// (nullptr restores the built-in choice); the caller keeps ownership.
ServiceControl& DefaultServiceControl();
void SetDefaultServiceControl(ServiceControl* control);

}  // namespace keelkit::platform
