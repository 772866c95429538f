/*
 * Turns one configuration message into a file update and then makes the running agent or plugin
 * take it up. HandleMessage picks the target from the normalised path. For the agent's own files,
 * handleAgentFile writes and then reloads the configuration from the core path. Other paths go to
 * handlePluginConfig, which needs a plugin context before it writes and tells the plugin's adapter
 * afterwards. Both branches hold updateMutex from the write until they return, so the write and
 * its follow-up form one step.
 */
#include "hostwarden/conf/handler/handler.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/plugins.h"
#include "keelkit/exception/exception.h"

namespace hostwarden::conf::handler {

namespace {

// Serialises every configuration update with the reload or plugin refresh
// that follows it (all handler values share it).
std::mutex updateMutex;

// Text made only of blanks gives an empty string, which HandleMessage rejects. For "  core_proxy "
// first is 2 and last is 11, so ten characters are kept and become "CORE_PROXY".
std::string TrimUpper(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\v\f");
    std::string out = s.substr(first, last - first + 1);
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Joining with the path operator means that an absolute name replaces the configuration directory
// instead of being appended to it.
std::string Beside(const std::string& name) {
    return (std::filesystem::path(conf::Directory()) / name).string();
}

// Gives an empty path when the factory has no service init.
std::string CoreConfigPath(model::Factory& f) {
    auto init = f.GetServiceInit();
    return init ? init->GetConfigPath() : std::string();
}

}  // namespace

// Every failure returns an empty context with the error set, so the caller must test err before it
// uses the value.
keelkit::Result<model::PluginContext> PluginContextFromNames(const std::string& path,
                                                             model::Factory& f,
                                                             const std::string& transactionID) {
    model::PluginContext ctx;
    ctx.TransactionID = transactionID;
    if (ctx.TransactionID.empty()) {
        auto id = model::NewTransactionID();
        if (id.err) return {{}, id.err};
        ctx.TransactionID = id.value;
    }
    auto names = f.GetNameService(f);
    if (names.err) return {{}, names.err};
    // A null name service is reported with the same error as an unowned path, so callers have one
    // case to handle.
    if (!names.value) return {{}, keelkit::exception::New("PluginNotAvailableForPath")};
    auto match = names.value->GetPlugin(path);
    if (!match.Plugin) return {{}, keelkit::exception::New("PluginNotAvailableForPath")};
    ctx.Plugin = *match.Plugin;
    // Normalising works on the text alone and does not touch the disk: "a/./b/../c" becomes "a/c".
    ctx.Plugin.Path = std::filesystem::path(ctx.Plugin.Path).lexically_normal().string();
    ctx.Request = keelkit::protocol::NewRequest();
    ctx.Request.Path = match.Rest;
    ctx.Request.Headers.SetKeyValue("User-Agent", "Hostwarden");
    return {std::move(ctx), nullptr};
}

// Each call makes a new handler with its own updater and asks the maker for the transport again.
// Without a maker the transport is null, which handleAgentFile checks before a reset.
keelkit::Result<std::shared_ptr<model::MessageHandler>> ConfigHandlerFactoryImpl::GetHandler() {
    return {
        std::make_shared<configHandlerImpl>(
            factory, keelkit::logger::Get(), std::make_shared<keelkit::config::configurationImpl>(),
            host.Communication ? host.Communication() : nullptr,
            host.NewPluginContext ? host.NewPluginContext : PluginContextFromNames),
        nullptr};
}

// The factory and the log are kept as references, so both must outlive the handler.
configHandlerImpl::configHandlerImpl(model::Factory& f, keelkit::logger::Log& l,
                                     std::shared_ptr<keelkit::config::ConfigurationService> svc,
                                     std::shared_ptr<model::Communication> comm,
                                     PluginContextMaker maker)
    : factory(f),
      log(l),
      confService(std::move(svc)),
      communicate(std::move(comm)),
      newPluginContext(std::move(maker)) {}

keelkit::Error configHandlerImpl::HandleMessage(const keelschema::agent::MailboxMessage& message,
                                                model::Transaction& tx) {
    const std::string path = TrimUpper(message.Path);
    // The error quotes the path as received, not the trimmed one.
    if (path.empty()) return keelkit::Errorf("Invalid path : %s", message.Path);
    if (path == "CORE") return handleAgentFile(message, tx, Target::Core);
    if (path == "CORE_PROXY") return handleAgentFile(message, tx, Target::Proxy);
    if (path == "CORE_STATIC") return handleAgentFile(message, tx, Target::Static);
    if (path == "AGENT_PLUGIN") return handleAgentFile(message, tx, Target::Plugin);
    if (path == "INSTALLATIOMANAGER") return keelkit::Errorf("Not implemented : %s", message.Path);
    // Only the comparisons above use the upper-case copy; the plugin lookup gets the message with
    // its path untouched, so letter case still counts there. The comparisons are exact, so
    // "CORE/x" also ends up here.
    return handlePluginConfig(message, tx);
}

keelkit::Error configHandlerImpl::handleAgentFile(const keelschema::agent::MailboxMessage& message,
                                                  model::Transaction& tx, Target target) {
    const std::string& txid = tx.TransactionID;
    const std::string corePath = CoreConfigPath(factory);
    // These defaults serve both Core and Proxy, which write the same file under the same log
    // prefix. A proxy change therefore logs its own line and then the general one.
    std::string file = corePath;
    std::string prefix = "handleCoreConfig";
    const auto files = conf::Get()->CoreConfig()->OtherFileLocation;
    switch (target) {
        case Target::Proxy:
            log.Info(txid, "handleProxyConfig: Update Agent Configuration, Message : %s",
                     message.Name);
            break;
        case Target::Static:
            prefix = "handleCoreStaticConfig";
            file = Beside(files.HostwardenStaticConfig);
            break;
        case Target::Plugin:
            prefix = "handleAgentPluginConfig";
            file = Beside(files.AgentPluginConfig);
            break;
        case Target::Core:
            break;
    }
    log.Info(txid, "%s: Update Agent Configuration, Message : %s", prefix, message.Name);

    // Taken before the write and held to the return, so no other handler can write between this
    // update and the reload that publishes it.
    std::lock_guard<std::mutex> lock(updateMutex);
    auto changes = confService->Update({file, message.Message, txid, true});
    if (changes.err) return changes.err;
    log.Info(txid, "%s: Updated Agent Configurations are : %v", prefix, changes.value);
    // The reload starts from the core path even when the static or plugin file was the one
    // written.
    auto reloaded = conf::Initialize(corePath, txid);
    if (reloaded.err) return reloaded.err;
    // Comes after the reload so that the transport is reset with the new proxy settings in force.
    // A failed update or reload returns earlier and leaves the transport alone.
    if (target == Target::Proxy && communicate) communicate->ResetConfiguration();
    return nullptr;
}

// Errors are returned up to and including the file update; after that they are only logged,
// because the change is already on disk.
keelkit::Error configHandlerImpl::handlePluginConfig(
    const keelschema::agent::MailboxMessage& message, model::Transaction& tx) {
    auto made = newPluginContext(message.Path, factory, tx.TransactionID);
    if (made.err) return made.err;
    auto& ctx = made.value;
    const std::string& txid = ctx.TransactionID;
    log.Info(txid, "handlePluginConfig: Plugin Path : %s, Plugin Name : %s \n", ctx.Plugin.Path,
             message.Name);

    // The context lookup above runs outside the lock, but the adapter call below runs inside it,
    // so a slow plugin delays every other configuration update.
    std::lock_guard<std::mutex> lock(updateMutex);
    // A one-shot plugin reads its file at its next start, so a merge is
    // enough; a long-running plugin is sent its whole configuration.
    const bool merge = ctx.Plugin.PluginType == model::PluginTypeExternal;
    auto changes =
        confService->Update({ctx.Plugin.ConfigFilePath, message.Message, tx.TransactionID, merge});
    if (changes.err) return changes.err;
    auto adapter = factory.GetPluginAdapter(ctx.Plugin, factory);
    // A null adapter without an error also counts as a failure, and the log line then supplies an
    // error text of its own.
    if (adapter.err || !adapter.value) {
        log.Error(txid, "PluginError",
                  "handlePluginConfig: Failed to get plugin adapter for %s, path = %s. Error: %v",
                  ctx.Plugin.Name, ctx.Plugin.Path,
                  adapter.err ? adapter.err : keelkit::exception::New("PluginAdapterNotFound"));
        return nullptr;
    }
    if (auto err = adapter.value->UpdateConfig(ctx, message, changes.value)) {
        log.Error(txid, "PluginError", "handlePluginConfig: Received error from Plugin:- %v", err);
    }
    return nullptr;
}

}  // namespace hostwarden::conf::handler
