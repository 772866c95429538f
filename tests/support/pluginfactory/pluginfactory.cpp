/*
 * Connects a plugin run to real parts: stream clients come from the HTTP client factory, and
 * plugin lookups go to the object behind `plugins`.
 */
#include "tests/support/pluginfactory/pluginfactory.h"

#include "keelkit/plugin/protocol/http/http.h"

namespace pluginfactory {

std::unique_ptr<keelkit::protocol::Client> PluginsFactory::GetClient(
    std::shared_ptr<keelkit::protocol::Writer> writer,
    std::shared_ptr<keelkit::protocol::Reader> reader) {
    return keelkit::protocol::http::ClientHTTPFactory().GetClient(std::move(writer),
                                                                  std::move(reader));
}

model::Result<std::shared_ptr<model::StreamedPluginDal>> PluginsFactory::GetStreamedPluginDal(
    model::Plugin plugin) {
    // `plugins` is borrowed and starts as null, so set it before this call.
    return plugins->GetStreamedPluginDal(std::move(plugin));
}

model::Result<std::shared_ptr<model::PluginAdapter>> PluginsFactory::GetPluginAdapter(
    model::Plugin plugin, model::Factory& f) {
    // Passes on the caller's `f`, not this object.
    return plugins->GetPluginAdapter(std::move(plugin), f);
}

}  // namespace pluginfactory
