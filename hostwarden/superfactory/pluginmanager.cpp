// Plugin adapters (one-shot and long-running, with the long-running plugins'
// log pipes), the execution context and the signature check of plugin
// executables.
#include "hostwarden/pluginmanager/pluginmanager.h"

#include "hostwarden/communicate/communicate.h"
#include "hostwarden/conf/conf.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/naming/naming.h"
#include "hostwarden/pluginmgmt/pluginmgmt.h"
#include "hostwarden/services/logging.h"
#include "hostwarden/superfactory/root.h"
#include "hostwarden/utility/devices.h"
#include "hostwarden/validatePlugin/validatePlugin.h"
#include "keelkit/env/env.h"
#include "keelkit/platform/paths.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::superfactory {

namespace {

// The agent's own executable: argument 0 made absolute against the working
// folder (the agent's folder once start-up moved there).
std::string AgentExecutable() {
    const std::string arg0 = keelkit::env::ProgramArg0();
    return keelkit::platform::JoinPath(naming::ProcessLayout().WorkDir, arg0);
}

pluginmanager::PluginsHost PluginsHost() {
    validatePlugin::ValidatorHost validator;
    validator.AgentExecutable = AgentExecutable();
    validator.AgentErrors = CommonHost().AgentErrors;

    pluginmanager::PluginsHost host;
    host.Common = CommonHost();
    host.BeingInstalled = [](const std::string& plugin) {
        return TheRoot().GetSharedValues().CurrentPluginInstall.Is(plugin);
    };
    host.MakeValidator = [validator](const std::string& binaryPath) {
        return validatePlugin::GetValidationService(binaryPath, validator);
    };
    host.NewContext = pluginmgmt::NewPluginExecutionContext;
    host.PluginFolder = naming::ProcessLayout().AgentRoot + "/plugin";
    host.MakeLoggingService = []() -> std::shared_ptr<model::LoggingService> {
        return std::make_shared<services::loggingServiceImpl>(
            std::make_shared<keelkit::namedpipes::pipeServer>(), keelkit::logger::Get());
    };
    host.Communication = communicate::GetCommunication;
    host.VirtualHostKnown = [](const keelkit::protocol::Headers& h) {
        return utility::GetVirtualHostDetails(h).has_value();
    };
    host.SNMPDeviceKnown = [](const keelkit::protocol::Headers& h) {
        return utility::GetSNMPDeviceDetails(h).has_value();
    };
    return host;
}

// The one plugin factory: it keeps the adapter of each long-running plugin.
pluginmanager::FactoryImpl& Plugins() {
    static auto* plugins = new pluginmanager::FactoryImpl(PluginsHost());  // tasks may outlive exit
    return *plugins;
}

}  // namespace

// Signature checks are off unless the static configuration switches them on;
// an installation that runs without them says so once at start.
keelkit::Error WirePluginManager() {
    if (!conf::Get()->CoreStaticConfig()->ValidatePlugin) {
        keelkit::logger::Get().Warn(model::MainTransactionID.Get(),
                                    "Plugin signature validation is off (ValidatePlugin is "
                                    "false): plugins start without a signing-team check");
    }
    return nullptr;
}

model::Result<std::shared_ptr<model::PluginAdapter>> Root::GetPluginAdapter(model::Plugin plugin,
                                                                            model::Factory& f) {
    return Plugins().GetPluginAdapter(std::move(plugin), f);
}

model::Result<std::shared_ptr<model::StreamedPluginDal>> Root::GetStreamedPluginDal(
    model::Plugin plugin) {
    return Plugins().GetStreamedPluginDal(std::move(plugin));
}

}  // namespace hostwarden::superfactory
