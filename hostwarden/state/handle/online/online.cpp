/*
 * Passes messages straight to the shared transport and, when told of a reply, queues an offline
 * clearance request without waiting for it to be carried out.
 */
#include "hostwarden/state/handle/online/online.h"

namespace hostwarden::state::handle::online {

Handler::Handler(std::shared_ptr<model::Communication> transport)
    : comm_(std::move(transport)), log_(keelkit::logger::Get()) {}

bool OfferClearance(int rate) {
    return model::ClearOffline.TrySend(model::CleanerSettings{rate, ""});
}

keelkit::Error Handler::Handle(const model::HTTPResponse&, model::IPCResponse& message) {
    // A refused offer changes the log line and nothing else, so the caller gets no error either
    // way.
    if (OfferClearance(5)) {
        log_.Info(message.TransactionID, "Triggering offline message clearance");
    } else {
        log_.Debug(message.TransactionID, "Offline message clearance already in progress");
    }
    return nullptr;
}

keelkit::Result<model::HTTPResponse> Handler::Send(model::IPCResponse& message) {
    if (!comm_) return {nullptr, keelkit::exception::New("ErrNoTransport")};
    return comm_->Send(message);
}

}  // namespace hostwarden::state::handle::online
