/*
 * Keeps handler factories in a map by message type, filled by registration and read by look-ups.
 * One mutex covers the map accesses, while the factories' own methods are called outside it, so a
 * slow factory does not block other callers.
 */
#include "hostwarden/mailbox/router.h"

#include "keelkit/exception/exception.h"

namespace hostwarden::mailbox {

MsgHndlrRouterImpl::MsgHndlrRouterImpl(keelkit::logger::Log& log) : log_(log) {}

keelkit::Result<std::shared_ptr<model::MessageHandler>> MsgHndlrRouterImpl::GetHandler(
    const std::string& messageType) {
    // This copy keeps the factory alive once the lock is released, even if a registration replaces
    // it in the map meanwhile.
    std::shared_ptr<model::MessageHandlerFactory> factory;
    {
        std::lock_guard lock(m_);
        auto it = strategyMap_.find(messageType);
        if (it != strategyMap_.end()) factory = it->second;
    }
    if (factory) return factory->GetHandler();
    log_.Error("NoTransactionID", kRegisteredHandlerNotAvailable,
               "GetHandler: Error creating Handler for %s type, Error : %s", messageType,
               kRegisteredHandlerNotAvailable);
    return {nullptr, keelkit::exception::New(kRegisteredHandlerNotAvailable, nullptr)};
}

keelkit::Error MsgHndlrRouterImpl::RegisterStrategy(
    std::shared_ptr<model::MessageHandlerFactory> factory) {
    // Null counts as success and changes nothing, so NewRouter can pass its list on unfiltered.
    if (!factory) return nullptr;
    const std::string type = factory->GetMessageType();
    std::lock_guard lock(m_);
    strategyMap_[type] = std::move(factory);
    return nullptr;
}

std::vector<std::string> MsgHndlrRouterImpl::Types() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& [type, factory] : strategyMap_) out.push_back(type);
    return out;
}

std::shared_ptr<MsgHndlrRouterImpl> NewRouter(
    const std::vector<std::shared_ptr<model::MessageHandlerFactory>>& factories) {
    auto router = std::make_shared<MsgHndlrRouterImpl>();
    for (const auto& f : factories) (void)router->RegisterStrategy(f);
    return router;
}

}  // namespace hostwarden::mailbox
