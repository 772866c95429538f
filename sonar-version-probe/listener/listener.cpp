/*
 * Turns one request into one reply: Process registers the route, handleRequest reads and
 * dispatches, and the server sends the result. Failures in reading, routing or handling become
 * error replies, so what Process returns is a registration or send error. The transaction id taken
 * from the request follows it into the handler, the log and the error reply.
 */
#include "sonar-version-probe/listener/listener.h"

#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/plugin/protocol/transaction.h"
#include "sonar-version-probe/handler/version/version.h"
#include "sonar-version-probe/model/model.h"

namespace sonar::listener {

ListenImpl::ListenImpl(std::unique_ptr<keelkit::protocol::Server> server, keelkit::logger::Log& log,
                       std::shared_ptr<conf::Service> config)
    : server_(std::move(server)), log_(log), config_(std::move(config)) {}

keelkit::Error ListenImpl::Process() {
    // A failed registration returns before any input is read, so no reply is sent in that case.
    if (auto err = registerRoutes()) return err;
    return server_->SendResponse(handleRequest());
}

keelkit::Error ListenImpl::registerRoutes() {
    auto handler = version::GetHandler(config_);
    keelkit::protocol::Route route;
    route.Path = kVersionRoute;
    // The capture by value shares ownership, which keeps the handler alive after registerRoutes
    // returns.
    route.Handle = [handler](const keelkit::protocol::Request& request) {
        return handler->Handle(request);
    };
    return server_->RegisterRoutes({route});
}

keelkit::protocol::Response ListenImpl::handleRequest() {
    auto request = server_->ReceiveRequest();
    if (request.err) {
        // The id is empty because no request was obtained to take one from.
        return createErrorResponse(400, "",
                                   keelkit::Errorf("%s: %w", "ReadRequestFailed", request.err));
    }
    auto& req = request.value;
    std::string txn = keelkit::protocol::TransactionID(req);
    // The handler applies the same rule; a fresh id is made only once.
    req.TransactionID = txn;
    if (!req.Route) {
        return createErrorResponse(
            500, txn,
            keelkit::exception::New(std::string("UnsupportedPluginPath") + " not supported"));
    }
    auto reply = req.Route->Handle(req);
    if (reply.err) {
        // The handler signals an unchanged report as an error with this code; it has to be picked
        // out before the general case, which would answer 500.
        if (reply.err.HasCode(version::kNoChangeInVersionData)) {
            return createErrorResponse(204, txn, reply.err);
        }
        return createErrorResponse(500, txn,
                                   keelkit::Errorf("%s: %w", "RequestHandlingFailed", reply.err));
    }
    // The value is a member of a local, so without the move it would be copied.
    return std::move(reply.value);
}

keelkit::protocol::Response ListenImpl::createErrorResponse(int status, const std::string& txn,
                                                            const keelkit::Error& err) {
    log_.Error(txn, "ErrHandleRequest", "Unable to handle request; status %v and %v", status, err);
    auto reply = keelkit::protocol::NewResponse();
    reply.Headers.SetKeyValue("Content-Type", "text/json");
    reply.Headers.SetKeyValue("X-Request-Id", txn);
    reply.TransactionID = txn;
    reply.SetError(status, err);
    // HTTP/1.1 allows no body in a 204 reply; the code stays in its header.
    if (status == 204) reply.Body.reset();
    return reply;
}

std::unique_ptr<ListenImpl> GetListener(std::shared_ptr<conf::Service> config) {
    // Descriptors 0 and 1 are standard input and output; anything else written to 1 would mix with
    // the reply.
    auto in = std::make_shared<keelkit::protocol::FdReader>(0);
    auto out = std::make_shared<keelkit::protocol::FdWriter>(1);
    auto server = keelkit::protocol::http::ServerHTTPFactory{}.GetServer(in, out);
    return std::make_unique<ListenImpl>(std::move(server), keelkit::logger::Get(),
                                        std::move(config));
}

}  // namespace sonar::listener
