// A one-shot plugin for the IPC tests: reads one request from standard input,
// answers on standard output and exits 0 whatever came in.
//   /echo            200 with the request body and the request's headers
//                    echoed as "Echo-<name>"
//   /items/{id}      200 with the path parameter as body
//   anything else    404 through SetError without an error
// A request that cannot be read, or a body that cannot, gives 400.
#include "keelkit/plugin/pluginUtils/pluginUtils.h"
#include "keelkit/plugin/protocol/http/http.h"

using namespace keelkit;
using namespace keelkit::protocol;

int main() {
    auto in = pluginUtils::StandardIOReaderImpl().GetReader();
    auto out = pluginUtils::StandardIOWriterImpl().GetWriter();
    http::Limits limits;
    limits.maxHeaderBytes = 64 << 10;
    limits.maxHeaderCount = 100;
    limits.maxLineLength = 8 << 10;
    limits.maxBodyBytes = 1 << 20;
    auto server = http::ServerHTTPFactory(limits).GetServer(in, out);
    (void)server->RegisterRoutes({
        {"/echo",
         [](const Request& req) -> Result<Response> {
             Response res = NewResponse();
             if (req.Body) {
                 auto body = ReadAll(*req.Body);
                 if (body.err) return {res, Errorf("reading body: %w", body.err)};
                 res.Body = NewBody(std::move(body.value));
             }
             for (const auto& [key, values] : req.Headers)
                 res.Headers.SetKeyValues("Echo-" + key, values);
             return {res, nullptr};
         }},
        {"/items/{id:[0-9]+}",
         [](const Request& req) -> Result<Response> {
             Response res = NewResponse();
             res.Body = NewBody("item " + req.PathParams->at("id"));
             return {res, nullptr};
         }},
    });

    auto [req, err] = server->ReceiveRequest();
    Response res = NewResponse();
    if (err) {
        res.SetError(400, Errorf("ReadRequestFailed: %w", err));
    } else {
        res.TransactionID = req.Headers.GetKeyValue("X-Request-Id");
        if (!req.Route) {
            res.SetError(404, Error());
        } else {
            auto [handled, herr] = req.Route->Handle(req);
            if (herr) {
                res.SetError(400, Errorf("ReadRequestFailed: %w", herr));
            } else {
                handled.TransactionID = res.TransactionID;
                res = std::move(handled);
            }
        }
    }
    (void)server->SendResponse(res);
    return 0;
}
