/*
 * Turns a request path into a ready context for one plugin run. NewPluginExecutionContext settles
 * the transaction id, lets getPlugin find the owner of the path, and fills the context only after
 * both succeed. SetInvalidPath and getPlugin meet in the Factory's shared set, so a mark made by
 * one caller refuses the path for the others.
 */
#include "hostwarden/pluginmgmt/pluginmgmt.h"

#include "hostwarden/model/plugins.h"
#include "hostwarden/model/shared.h"
#include "keelkit/platform/paths.h"
#include "keelkit/plugin/protocol/protocol.h"

namespace hostwarden::pluginmgmt {
namespace {

struct Found {
    model::Plugin plugin;
    std::string rest;
};

keelkit::Result<Found> getPlugin(const std::string& path, model::Factory& f) {
    // Comes before the name service is even fetched, so a marked path keeps its own error when
    // that service is failing.
    if (GetInvalidPath(f, path)) return {{}, keelkit::exception::New(kErrInvalidSchedulePath)};
    auto names = f.GetNameService(f);
    if (names.err) return {{}, names.err};
    if (!names.value) return {{}, keelkit::exception::New(kErrPluginNotAvailableForPath)};
    auto match = names.value->GetPlugin(path);
    if (!match.Plugin) return {{}, keelkit::exception::New(kErrPluginNotAvailableForPath)};
    // Found takes a copy of the record, which lets the caller rewrite Path without touching the
    // match.
    return {{*match.Plugin, match.Rest}, nullptr};
}

}  // namespace

void SetInvalidPath(model::Factory& f, const std::string& path) {
    f.GetSharedValues().InvalidPluginPaths.Add(path);
}

bool GetInvalidPath(model::Factory& f, const std::string& path) {
    return f.GetSharedValues().InvalidPluginPaths.Contains(path);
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
    // An empty Path skips the cleaning and stays empty.
    if (!ctx.Plugin.Path.empty()) ctx.Plugin.Path = keelkit::platform::CleanPath(ctx.Plugin.Path);
    ctx.Request = keelkit::protocol::NewRequest();
    ctx.Request.Headers.SetKeyValue("User-Agent", kUserAgent);
    // A plugin addressed by its bare name still gets a valid request path, "/".
    ctx.Request.Path = found.value.rest.empty() ? "/" : found.value.rest;
    return {std::move(ctx), nullptr};
}

}  // namespace hostwarden::pluginmgmt
