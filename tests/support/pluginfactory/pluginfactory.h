// A Factory for tests and benchmarks of plugin runs: the real IPC framing for
// the plugin's streams, and adapters and process runners from a plugin
// factory under test; everything else as EmptyFactory.
//
//   pluginmanager::FactoryImpl plugins(host);
//   pluginfactory::PluginsFactory f;
//   f.plugins = &plugins;
//   auto adapter = f.GetPluginAdapter(plugin, f);
#pragma once

#include <memory>

#include "hostwarden/pluginmanager/pluginmanager.h"
#include "tests/support/emptyfactory/emptyfactory.h"

namespace pluginfactory {

namespace model = hostwarden::model;

class PluginsFactory : public emptyfactory::EmptyFactory {
  public:
    std::unique_ptr<keelkit::protocol::Client> GetClient(
        std::shared_ptr<keelkit::protocol::Writer> writer,
        std::shared_ptr<keelkit::protocol::Reader> reader) override;
    model::Result<std::shared_ptr<model::StreamedPluginDal>> GetStreamedPluginDal(
        model::Plugin plugin) override;
    model::Result<std::shared_ptr<model::PluginAdapter>> GetPluginAdapter(
        model::Plugin plugin, model::Factory& f) override;

    hostwarden::pluginmanager::FactoryImpl* plugins = nullptr;
};

}  // namespace pluginfactory
