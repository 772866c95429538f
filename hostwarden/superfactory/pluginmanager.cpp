// Plugin adapters and the one-shot plugin runner. Not built yet: every
// plugin is refused.
#include "hostwarden/model/plugins.h"
#include "hostwarden/superfactory/root.h"

namespace hostwarden::superfactory {

keelkit::Error WirePluginManager() { return nullptr; }

model::Result<std::shared_ptr<model::PluginAdapter>> Root::GetPluginAdapter(model::Plugin plugin,
                                                                            model::Factory&) {
    return {nullptr, keelkit::Errorf("PluginAdapterNotFound: %s", plugin.Name)};
}

model::Result<std::shared_ptr<model::StreamedPluginDal>> Root::GetStreamedPluginDal(
    model::Plugin plugin) {
    return {nullptr, keelkit::Errorf("PluginPathNotAvailable: %s", plugin.Name)};
}

}  // namespace hostwarden::superfactory
