// The mailbox message router: message type -> the factory of its handler.
//
//   auto router = std::make_shared<mailbox::MsgHndlrRouterImpl>();
//   router->RegisterStrategy(scheduleHandlerFactory);    // "SCHEDULE"
//   auto handler = router->GetHandler("SCHEDULE");       // a new handler per call
//
// A type without a factory gives the coded error
// "RegisteredHandlerNotAvailable" (logged at ERROR). A later factory of the
// same type replaces the earlier one. The composition root makes one router
// per process and registers every handler before the heartbeat starts;
// registering later is safe as well.
//
// Threads: any task.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostwarden/model/mailbox.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::mailbox {

inline constexpr char kRegisteredHandlerNotAvailable[] = "RegisteredHandlerNotAvailable";

class MsgHndlrRouterImpl : public model::MessageHandlerRouter {
  public:
    explicit MsgHndlrRouterImpl(keelkit::logger::Log& log = keelkit::logger::Get());

    keelkit::Result<std::shared_ptr<model::MessageHandler>> GetHandler(
        const std::string& messageType) override;
    keelkit::Error RegisterStrategy(std::shared_ptr<model::MessageHandlerFactory> factory) override;

    // The registered types, in name order.
    std::vector<std::string> Types() const;

  private:
    keelkit::logger::Log& log_;
    mutable std::mutex m_;  // guards strategyMap_
    std::map<std::string, std::shared_ptr<model::MessageHandlerFactory>> strategyMap_;
};

// A router with every given factory registered, in order (null ones skipped).
std::shared_ptr<MsgHndlrRouterImpl> NewRouter(
    const std::vector<std::shared_ptr<model::MessageHandlerFactory>>& factories);

}  // namespace hostwarden::mailbox
