// The online send handler: sends a message at once through the cloud
// transport; its Handle offers an offline clearance (a request with a rate
// of 5 seconds on model::ClearOffline, never waited for).
#pragma once

#include <memory>

#include "hostwarden/model/state.h"
#include "hostwarden/model/transport.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::state::handle::online {

class Handler : public model::SendHandler {
  public:
    explicit Handler(std::shared_ptr<model::Communication> transport);

    // Offers a clearance; never an error.
    keelkit::Error Handle(const model::HTTPResponse& reply, model::IPCResponse& message) override;
    // The transport's reply and error; without a transport the error
    // "ErrNoTransport".
    keelkit::Result<model::HTTPResponse> Send(model::IPCResponse& message) override;

  private:
    std::shared_ptr<model::Communication> comm_;
    keelkit::logger::Log& log_;
};

// Offers a clearance request with `rate` seconds; true when it was queued.
bool OfferClearance(int rate);

}  // namespace hostwarden::state::handle::online
