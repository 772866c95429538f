// Deregistration and removal: the end of the agent's life on an endpoint.
//
//   UnRegisterServiceFactoryImpl removal({shutdownService, &uninstallMutex});
//   auto svc = removal.GetDeRegisterService(factory);
//   auto res = svc->Uninstall(endpointID, "UninstalledOnEndpoint", tx);  // DELETE to the cloud
//   svc->RemoveAgent(tx, model::RemoveAgentSourceMailbox);               // stop, script, identity
//   file
//
// Uninstall tells the cloud (DELETE of the endpoint's heartbeat path, always
// for the configured endpoint id) and, on a 200, seals the uninstall flag
// into the core configuration: from then on the message service refuses
// every send, also in later processes. A refusal, a transport error or any
// other status leaves the flag untouched and is returned as it came.
//
// RemoveAgent stops the agent's work through the shutdown service (told that
// the agent is being removed) and, unless the uninstallation already runs
// (sources "Installer", "Installer: readConfigFailed", "Installer:
// blankEndpointID"), starts "/opt/Velmora/tmptools/uninstall.sh
// --skip-confirm" through the host utilities' privileged starter in a new
// process group, deletes the endpoint identity file and waits for the script.
// Removals run one at a time (the uninstall lock); each is logged once at
// WARN with its source.
//
// The sealing key and the marker are the "CoreSealingKey" and
// "UninstallMarker" of the secrets file; a missing one fails the seal and
// nothing is written. Neither ever reaches a log line.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/registration.h"
#include "keelkit/exception/error.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::deregister {

// The uninstall script and its one argument (product paths).
inline constexpr const char* kUninstallScript = "/opt/Velmora/tmptools/uninstall.sh";
inline constexpr const char* kSkipConfirm = "--skip-confirm";
// The endpoint identity file (product path).
inline constexpr const char* kIdentityFile = "/Library/Preferences/com.velmora.plist";

// Waits for a started process to end; an error when it did not end well.
using ProcessWait = std::function<keelkit::Error()>;
// The host utilities' privileged starter (runs "sudo <command> <args...>",
// without waiting; with the flag in a new process group of its own).
using StartExecCommandFunc = std::function<keelkit::Result<ProcessWait>(
    bool newProcessGroup, const std::string& command, const std::vector<std::string>& args)>;
// What the removal needs beyond the Factory.
struct Collaborators {
    // The process's one shutdown service; none: nothing to stop.
    std::shared_ptr<model::ShutDownService> shutdown;
    // The process's uninstall lock (the composition root holds it); null: a
    // lock of this package.
    std::mutex* uninstallMutex = nullptr;
    // The host utilities' privileged starter; empty: a removal cannot start
    // the script (logged like any start failure).
    StartExecCommandFunc startExecCommand;
};

class deregisterImpl : public model::UnRegisterService {
  public:
    deregisterImpl(model::Factory& factory, Collaborators collaborators);

    void RemoveAgent(model::Transaction& tx, model::RemoveAgentSource source) override;
    keelkit::Error SetUinstallFlag() override;
    keelkit::Result<model::HTTPResponse> Uninstall(const std::string& endpointID,
                                                   const std::string& reason,
                                                   model::Transaction& tx) override;

  private:
    model::Factory& factory;
    keelkit::logger::Log& log;
    Collaborators collaborators;
};

class UnRegisterServiceFactoryImpl {
  public:
    explicit UnRegisterServiceFactoryImpl(Collaborators collaborators = {})
        : collaborators_(std::move(collaborators)) {}
    std::shared_ptr<model::UnRegisterService> GetDeRegisterService(model::Factory& f) const;

  private:
    Collaborators collaborators_;
};

// The sealed uninstall flag (lower-case hexadecimal) under the secrets file's
// keys; the message service opens it with the same keys.
keelkit::Result<std::string> SealUninstallMarker();

// "2006-01-02 15:04:05.999999999 +0000 UTC": the form of
// "Halvern-Agent-Delete-Timestamp".
std::string DeleteTimestamp(const keelkit::utils::Time& utc);

}  // namespace hostwarden::deregister
