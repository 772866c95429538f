// The plugin name service. A stand-in in this build.
#include "hostwarden/model/plugins.h"
#include "hostwarden/superfactory/root.h"
#include "hostwarden/superfactory/standins.h"

namespace hostwarden::superfactory {

namespace {

class StandInNameService : public model::NameService {
  public:
    void AddPlugin(const std::string&, const model::Plugin&) override {}
    model::PluginMatch GetPlugin(const std::string&) override { return {}; }
    keelkit::Error RegisterPlugins() override {
        standin::Note("plugin name service");
        return nullptr;
    }
};

}  // namespace

keelkit::Error WireNaming() { return nullptr; }

model::Result<std::shared_ptr<model::NameService>> Root::GetNameService(model::Factory&) {
    keelkit::Error err;
    auto names = nameService.Get([&] {
        auto made = std::make_shared<StandInNameService>();
        err = made->RegisterPlugins();
        return made;
    });
    return {names, err};
}

}  // namespace hostwarden::superfactory
