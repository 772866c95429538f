// The decipher service's handling of one local request: the request reader
// under the service's bounds (whole and 3-byte reads, as a socket hands them
// out), the routing to the handshake and data paths, the opening of a data
// body with the agent's key, and the reply written for each outcome.
//
// Input: one mode byte, then the rest. Mode bits 0-2 all 1 (one input in
// eight, as opening is slow): the rest is a plain text that is sealed with
// the agent's public key and sent as a well-formed data request, whose body
// must open to that same text. Otherwise the rest is the byte stream a local
// client sent. Bit 3 chooses 3-byte reads.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/support/pieces.h"
#include "hostwarden/conf/records.h"
#include "hostwarden/decipherservice/decipherservicesvc/decipherservicesvc.h"
#include "hostwarden/model/model.h"
#include "keelkit/cryptomgr/cryptomgr.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/plugin/protocol/stream.h"

namespace {

namespace protocol = keelkit::protocol;
namespace svc = hostwarden::decipherservice::decipherservicesvc;

// Plain texts longer than this are cut (several cipher blocks still).
constexpr std::size_t kMaxPlain = 1024;

// The agent's key pair, made once per process.
const hostwarden::model::AgentKeys& Keys() {
    static const hostwarden::model::AgentKeys keys = [] {
        auto mgr = keelkit::cryptomgr::GetRSA({"fuzz key-store password"});
        if (mgr->GenerateKeys()) std::abort();
        auto priv = mgr->EncodePrivateKey();
        auto pub = mgr->EncodePublicKey();
        if (priv.err || pub.err) std::abort();
        hostwarden::model::AgentKeys k{priv.value, pub.value};
        hostwarden::model::AgentCryptoMgr.Set(mgr);
        hostwarden::model::AgentKey.Set(k);
        return k;
    }();
    return keys;
}

struct Outcome {
    bool received = false;
    bool opened = false;
    std::string plain;
};

// Reads one request as the service does and answers it into a string.
Outcome Serve(const std::shared_ptr<protocol::Reader>& stream) {
    static const auto paths = hostwarden::conf::NewCoreStaticConfig().DecipherService;
    Outcome out;
    auto sink = std::make_shared<protocol::StringWriter>();
    auto server = protocol::http::ServerHTTPFactory(svc::kRequestLimits).GetServer(stream, sink);
    std::vector<protocol::Route> routes{
        {paths.Handshake,
         [](const protocol::Request&) -> keelkit::Result<protocol::Response> {
             return {protocol::NewResponse(), nullptr};
         }},
        {paths.Data,
         [&out](const protocol::Request& r) -> keelkit::Result<protocol::Response> {
             auto plain = svc::OpenDataBody(r.Body);
             if (plain.err) return {{}, plain.err};
             out.opened = true;
             out.plain = plain.value;
             protocol::Response reply = protocol::NewResponse();
             reply.Headers.SetKeyValue("X-Request-Id", r.TransactionID);
             reply.Body = protocol::NewBody(std::move(plain.value));
             return {std::move(reply), nullptr};
         }},
    };
    if (server->RegisterRoutes(routes)) std::abort();

    auto fail = [&](int status, const keelkit::Error& err) {
        protocol::Response r = protocol::NewResponse();
        r.SetError(status, err);
        (void)server->SendResponse(r);
    };
    auto req = server->ReceiveRequest();
    if (req.err) {
        fail(500, req.err);
        return out;
    }
    out.received = true;
    req.value.TransactionID = req.value.Headers.GetKeyValue("X-Request-Id");
    if (!req.value.Route) {
        fail(404, nullptr);
        return out;
    }
    auto reply = req.value.Route->Handle(req.value);
    if (reply.err) {
        fail(500, reply.err);
        return out;
    }
    (void)server->SendResponse(reply.value);
    return out;
}

std::shared_ptr<protocol::Reader> Stream(std::string text, bool pieces) {
    if (pieces) return std::make_shared<fuzzsupport::PieceReader>(text, 3);
    return std::make_shared<protocol::BytesReader>(std::move(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& keys = Keys();
    const std::uint8_t mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool pieces = (mode & 8) != 0;
    if ((mode & 7) != 7) {
        (void)Serve(Stream(std::string(rest), pieces));
        return 0;
    }
    const std::string plain(rest.substr(0, kMaxPlain));
    auto sealed = hostwarden::model::AgentCryptoMgr.Get()->Encrypt(plain, keys.PublicKey);
    if (sealed.err) std::abort();
    const std::string body = "\r\n" + sealed.value + " \n";
    const std::string request = "POST /data HTTP/1.1\r\nX-Request-Id: fuzz\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    auto out = Serve(Stream(request, pieces));
    if (!out.received || !out.opened || out.plain != plain) std::abort();
    return 0;
}
