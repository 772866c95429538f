/*
 * Answers for handler names that match nothing: both calls ignore their arguments and fail with
 * the same error, and Send returns a null response.
 */
#include "hostwarden/state/handle/dflt/dflt.h"

namespace hostwarden::state::handle::dflt {

keelkit::Error DefaultHandler::Handle(const model::HTTPResponse&, model::IPCResponse&) {
    return keelkit::exception::New("UnknownHandler");
}

keelkit::Result<model::HTTPResponse> DefaultHandler::Send(model::IPCResponse&) {
    return {nullptr, keelkit::exception::New("UnknownHandler")};
}

}  // namespace hostwarden::state::handle::dflt
