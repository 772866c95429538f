// Removal of the agent.
#include "hostwarden/deregister/deregister.h"

#include "hostwarden/services/shutdownsvc.h"
#include "hostwarden/superfactory/root.h"
#include "hostwarden/utility/host.h"
#include "keelkit/platform/process.h"

namespace hostwarden::superfactory {

keelkit::Error WireDeregister() { return nullptr; }

namespace {

// The removal starts the uninstall script through the host utilities'
// privileged starter and waits for it.
keelkit::Result<deregister::ProcessWait> StartExecCommand(bool group, const std::string& command,
                                                          const std::vector<std::string>& args) {
    auto started = utility::StartExecCommand(group, command, args);
    if (started.err) return {nullptr, started.err};
    auto process = started.value;
    return {[process] { return keelkit::platform::ExitError(process->Wait()); }, nullptr};
}

}  // namespace

std::shared_ptr<model::UnRegisterService> Root::GetDeRegisterService(model::Factory& f) {
    return deregister::UnRegisterServiceFactoryImpl(
               {services::GetShutDownService(f, StopDecipherService), &TheRoot().uninstall,
                StartExecCommand})
        .GetDeRegisterService(f);
}

}  // namespace hostwarden::superfactory
