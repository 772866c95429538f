// The send handler of an unknown handler name: sends nothing and answers
// every call with the error "UnknownHandler".
#pragma once

#include "hostwarden/model/state.h"
#include "hostwarden/model/transport.h"

namespace hostwarden::state::handle::dflt {

class DefaultHandler : public model::SendHandler {
  public:
    keelkit::Error Handle(const model::HTTPResponse& reply, model::IPCResponse& message) override;
    keelkit::Result<model::HTTPResponse> Send(model::IPCResponse& message) override;
};

}  // namespace hostwarden::state::handle::dflt
