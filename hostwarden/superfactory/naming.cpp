// The plugin name service: every plugin of the plugin configuration, filed
// once on first use (start-up asks first) and only read afterwards.
#include "hostwarden/naming/naming.h"

#include "hostwarden/superfactory/root.h"

namespace hostwarden::superfactory {

keelkit::Error WireNaming() { return nullptr; }

model::Result<std::shared_ptr<model::NameService>> Root::GetNameService(model::Factory&) {
    keelkit::Error err;
    auto names = nameService.Get([&] {
        auto made = std::make_shared<naming::NameServiceImpl>(naming::ProcessLayout());
        err = made->RegisterPlugins();
        return made;
    });
    return {names, err};
}

}  // namespace hostwarden::superfactory
