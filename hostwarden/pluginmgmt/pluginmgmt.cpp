#include "hostwarden/pluginmgmt/pluginmgmt.h"

#include <set>
#include <shared_mutex>

#include "hostwarden/model/plugins.h"
#include "keelkit/platform/paths.h"
#include "keelkit/plugin/protocol/protocol.h"

namespace hostwarden::pluginmgmt {
namespace {

std::shared_mutex invalidM;              // guards invalidPaths
std::set<std::string>& InvalidPaths() {  // request paths refused for good
    static std::set<std::string> paths;
    return paths;
}

struct Found {
    model::Plugin plugin;
    std::string rest;
};

keelkit::Result<Found> getPlugin(const std::string& path, model::Factory& f) {
    if (GetInvalidPath(path)) return {{}, keelkit::exception::New(kErrInvalidSchedulePath)};
    auto names = f.GetNameService(f);
    if (names.err) return {{}, names.err};
    if (!names.value) return {{}, keelkit::exception::New(kErrPluginNotAvailableForPath)};
    auto match = names.value->GetPlugin(path);
    if (!match.Plugin) return {{}, keelkit::exception::New(kErrPluginNotAvailableForPath)};
    return {{*match.Plugin, match.Rest}, nullptr};
}

}  // namespace

void SetInvalidPath(const std::string& path) {
    std::unique_lock lock(invalidM);
    InvalidPaths().insert(path);
}

bool GetInvalidPath(const std::string& path) {
    std::shared_lock lock(invalidM);
    return InvalidPaths().count(path) != 0;
}

keelkit::Result<model::PluginContext> NewPluginExecutionContext(const std::string& path,
                                                                model::Factory& f,
                                                                const std::string& transactionID) {
    std::string id = transactionID;
    if (id.empty()) {
        auto made = model::NewTransactionID();
        if (made.err) return {{}, made.err};
        id = made.value;
    }
    auto found = getPlugin(path, f);
    if (found.err) return {{}, found.err};

    model::PluginContext ctx;
    ctx.TransactionID = id;
    ctx.Plugin = std::move(found.value.plugin);
    if (!ctx.Plugin.Path.empty()) ctx.Plugin.Path = keelkit::platform::CleanPath(ctx.Plugin.Path);
    ctx.Request = keelkit::protocol::NewRequest();
    ctx.Request.Headers.SetKeyValue("User-Agent", kUserAgent);
    ctx.Request.Path = found.value.rest.empty() ? "/" : found.value.rest;
    return {std::move(ctx), nullptr};
}

}  // namespace hostwarden::pluginmgmt
