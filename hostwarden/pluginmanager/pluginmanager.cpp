/*
 * Chooses the adapter that runs a plugin and forwards plugin replies to the cloud. InvokePlugin
 * has the host build a context for a path, asks the passed factory for an adapter and runs that
 * context through it. Long-running adapters are shared through a map under a mutex, while a
 * one-shot adapter is built per call around a runner obtained from the factory. Replies go out
 * through SendToBroker, which SendResponseToBroker wraps in the host's recovery hook when there is
 * one.
 */
#include "hostwarden/pluginmanager/pluginmanager.h"

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/pluginmanager/piped.h"
#include "keelkit/exception/exception.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/runtime/util/format.h"

namespace hostwarden::pluginmanager {
namespace {

// A host without a validator builder is no error: the result is then a null validator, which is
// handed on to the adapter or runner as it is. Callers test only err, so a null value must not be
// taken for a failure.
keelkit::Result<std::shared_ptr<model::ValidateService>> MakeValidator(const PluginsHost& host,
                                                                       const std::string& path) {
    if (!host.MakeValidator) return {nullptr, nullptr};
    return host.MakeValidator(path);
}

}  // namespace

keelkit::Result<std::shared_ptr<model::PluginAdapter>> FactoryImpl::GetPluginAdapter(
    model::Plugin plugin, model::Factory& f) {
    // Tested before the kind, so an inactive heartbeat entry yields PluginDisabled and not
    // PluginAdapterNotFound.
    if (!plugin.Active) return {nullptr, keelkit::exception::New(kErrPluginDisabled)};
    if (plugin.PluginType == model::PluginTypeInternal) {
        return {nullptr, keelkit::exception::New(kErrPluginAdapterNotFound, nullptr)};
    }
    if (plugin.PluginType == model::PluginTypeLongRunning) {
        // Held from the lookup to the filing. If it were released in between, two callers asking
        // for the same new name could each build an adapter and end up with different ones.
        std::lock_guard lock(m_);
        // The name alone is the key: once an adapter is filed, later changes to the record's path
        // or executable have no effect on it.
        if (auto it = name2PipedAdapter_.find(plugin.Name); it != name2PipedAdapter_.end()) {
            return {it->second, nullptr};
        }
        auto validator = MakeValidator(host_, plugin.PluginBinaryPath);
        // Returning before the map is touched leaves the name free, so the next call tries the
        // validator again.
        if (validator.err) return {nullptr, validator.err};
        auto adapter = NewPipedPluginAdapter(plugin, f, *this, validator.value, host_);
        name2PipedAdapter_[plugin.Name] = adapter;
        return {adapter, nullptr};
    }
    // Long-running records have returned by now, so an empty Path is refused only for the one-shot
    // kinds.
    if (plugin.Path.empty()) return {nullptr, keelkit::exception::New(kErrPluginPathNotAvailable)};
    // The runner is requested through f, not from this object, so the factory passed in decides
    // which runner the adapter gets.
    auto dal = f.GetStreamedPluginDal(plugin);
    if (dal.err) return {nullptr, dal.err};
    return {NewStreamedPluginAdapter(plugin, f, dal.value, host_), nullptr};
}

keelkit::Result<std::shared_ptr<model::StreamedPluginDal>> FactoryImpl::GetStreamedPluginDal(
    model::Plugin plugin) {
    auto validator = MakeValidator(host_, plugin.PluginBinaryPath);
    if (validator.err) return {nullptr, validator.err};
    return {NewCommandPluginDal(plugin, host_, validator.value), nullptr};
}

keelkit::Result<model::IPCResponse> FactoryImpl::InvokePlugin(model::Factory& f,
                                                              const std::string& path,
                                                              const std::string& body,
                                                              const model::IPCRequest& request) {
    if (!host_.NewContext) return {{}, keelkit::exception::New("no plugin context builder")};
    auto ctx = host_.NewContext(path, f, request.TransactionID);
    if (ctx.err) return {{}, ctx.err};
    auto& run = ctx.value;
    // Zero means the plugin sets no limit of its own. A plugin value of 42 gives 42; with 0 the
    // configuration is read and its default applies.
    run.DefaultPluginExecutionTimeoutInSeconds =
        run.Plugin.PluginExecutionTimeoutInSeconds != 0
            ? run.Plugin.PluginExecutionTimeoutInSeconds
            : conf::Get()->AgentPluginConfig()->DefaultPluginExecutionTimeoutInSeconds;
    auto adapter = f.GetPluginAdapter(run.Plugin, f);
    if (adapter.err) return {{}, adapter.err};
    if (!adapter.value) return {{}, keelkit::exception::New(kErrPluginAdapterNotFound, nullptr)};
    // Replaces whatever body the builder put in the context, and has to happen before Do. Of the
    // caller's request only the transaction id has been used.
    run.Request.Body = keelkit::protocol::NewBody(body);
    auto reply = adapter.value->Do(run);
    if (reply.err) return {{}, reply.err};
    return reply;
}

// Failures arrive in two ways: a missing communicator or a returned error is logged as
// PluginError, a thrown std::exception as InvalidBrokerPath.
void SendToBroker(model::Factory& f, const model::IPCResponse& reply,
                  const std::string& pluginName) {
    auto& log = keelkit::logger::Get();
    try {
        auto communicator = f.GetCommunicatorService(f);
        if (!communicator) {
            log.Error(reply.TransactionID, "PluginError",
                      "LRP: %s, Plugin response could not be sent to microservice: %v", pluginName,
                      keelkit::exception::New("no communicator"));
            return;
        }
        auto sent = communicator->SendMessage(reply);
        if (sent.err) {
            log.Error(reply.TransactionID, "PluginError",
                      "LRP: %s, Plugin response could not be sent to microservice: %v", pluginName,
                      sent.err);
        }
        // The cloud's reply body is held in memory; dropping it is reading it
        // to its end and closing it.
    } catch (const std::exception& e) {
        log.Error(reply.TransactionID, "InvalidBrokerPath",
                  "Send To Broker Failed With Error : %v and trace is : %s", e.what(),
                  keelkit::util::Sprintf("%+v", keelkit::exception::Stack::Capture(0)));
    }
}

void FactoryImpl::SendResponseToBroker(model::Factory& f, const model::IPCResponse& reply,
                                       const model::IPCRequest& request,
                                       const std::string& pluginName) {
    auto send = [&] { SendToBroker(f, reply, pluginName); };
    const auto& recover = host_.Common.WithRecover;
    if (!recover) {
        send();
        return;
    }
    // tx and the lambdas refer to locals of this call, so the hook has to finish with them before
    // it returns.
    model::Transaction tx{request.TransactionID};
    recover("SendLRPResponsseToBroker", &tx, send, [&](model::Transaction*, const keelkit::Error&) {
        SendToBroker(f, reply, pluginName);
    });
}

}  // namespace hostwarden::pluginmanager
