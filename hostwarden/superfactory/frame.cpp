// The agent frame: service initialisation, the stop-command listener, the
// health monitor, the long-running plugin service and the product versions.
#include "hostwarden/model/frame.h"

#include "hostwarden/agenterr/agenterr.h"
#include "hostwarden/communicate/communicate.h"
#include "hostwarden/execute/execute.h"
#include "hostwarden/health/health.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/services/initialize/initialize.h"
#include "hostwarden/services/lrp.h"
#include "hostwarden/services/shutdownsvc.h"
#include "hostwarden/shutdown/shutdown.h"
#include "hostwarden/superfactory/root.h"
#include "hostwarden/utility/host.h"
#include "hostwarden/utility/legacy.h"
#include "keelkit/platform/files.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/veilcrypt/veilcrypt.h"

namespace hostwarden::superfactory {

// Supplies the hooks through which other packages reach crash recovery, agent errors and the
// shutdown service, and builds the tasks for stop commands and health. Stop commands share one
// channel, shutdown::StopService: SendStopCommand puts them in, the listener task works on them,
// and CloseStopCommands closes the channel. The rest are thin calls into the utility and service
// packages.
keelkit::Error WireFrame() { return nullptr; }

model::CommonHost CommonHost() {
    model::CommonHost host;
    host.WithRecover = execute::Recoverer(communicate::GetCommunication);
    // The communicator is looked up when the hook is called, so building a CommonHost does not
    // itself create it.
    host.AgentErrors = [] {
        return agenterr::GetAgentErrorService(Instance().GetCommunicatorService(Instance()));
    };
    host.WaitForMe = [] {
        services::GetShutDownService(Instance(), StopDecipherService)->WaitForMe();
    };
    host.ImDone = [] { services::GetShutDownService(Instance(), StopDecipherService)->ImDone(); };
    return host;
}

std::shared_ptr<model::ServiceInit> Root::GetServiceInit() {
    return initialize::ServiceInitFactory().GetServiceInit();
}

TaskBody StopCommandListener() {
    return [](model::Loop&) {
        // The service name is passed as a callback, so it is looked up when the listener asks for
        // it and not when the task is built.
        shutdown::Listener(
            shutdown::StopService, [] { return Instance().GetServiceInit()->GetServiceName(); },
            [](const std::string& name, const std::string& transactionID,
               const keelkit::Error& err) {
                execute::ReportToDataCenter(communicate::GetCommunication, name, transactionID,
                                            err);
            },
            keelkit::logger::Get())
            .Run();
    };
}

bool SendStopCommand(const std::string& trace, model::ConfigPtr config) {
    return shutdown::StopService.Send(shutdown::Command{"", trace, std::move(config), ""});
}

void CloseStopCommands() { shutdown::StopService.Close(); }

TaskBody HealthMonitor() {
    const health::HealthHost host{keelkit::platform::WriteFileAtomic};
    // Runs while the task body is being built, so it has finished before the loop reaches
    // RunMonitor. The body keeps its own copy of the host, since this function has returned by
    // then.
    health::InitHealther(host);
    // Collects on the task's own thread; only the file writer has one more.
    return [host](model::Loop& loop) { health::RunMonitor(loop, host); };
}

std::shared_ptr<model::LRPService> NewLRPService() {
    // Only makes the service; other code finds it in the shared values after SetLrpService has put
    // it there.
    return std::make_shared<services::lrpServiceImpl>(Instance(), keelkit::logger::Get());
}

void SetLrpService(std::shared_ptr<model::LRPService> service) {
    TheRoot().GetSharedValues().LongRunningPlugins.Set(std::move(service));
}

keelkit::Result<std::map<std::string, std::string>> GetTarnelValues(const std::string& path,
                                                                    const std::string& txID) {
    return utility::GetTarnelValues(LegacyHost(), path, txID);
}

// The decryption and file-reading functions for the legacy files, used by GetTarnelValues and by
// the mailbox's site ID update.
utility::LegacyHost LegacyHost() {
    return {keelkit::veilcrypt::Veilcrypt, utility::ReadLegacyFile};
}

keelkit::Result<std::string> GetVelmoraVersion() { return utility::GetVelmoraVersion(); }

std::string GetHostwardenVersion() { return utility::GetHostwardenVersion(); }

}  // namespace hostwarden::superfactory
