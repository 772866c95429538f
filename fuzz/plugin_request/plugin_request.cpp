// The reading of a long-running plugin's request on the agent's socket: the
// request reader under the adapter's bounds (whole and 3-byte reads, as a
// socket hands them out), the device the headers name, the removal of the
// headers that could redirect signed traffic, the encoding of web-function
// names as path segments, and the error reply written back.
//
// Input: one mode byte (bit 0: 3-byte reads; bit 1: keep the heartbeat
// method), then the byte stream the plugin sent.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/support/pieces.h"
#include "hostwarden/pluginmanager/piped.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/plugin/protocol/stream.h"
#include "keelkit/strings/strings.h"

namespace {

namespace protocol = keelkit::protocol;
namespace pm = hostwarden::pluginmanager;

bool Unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// An escaped segment holds unreserved bytes and %XX only, and is never a
// segment of dots that a client would resolve.
void CheckSegment(const std::string& raw) {
    const std::string s = pm::PathSegmentEscape(raw);
    if (s == "." || s == ".." || (s.empty() != raw.empty())) std::abort();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size()) std::abort();
            i += 2;
            continue;
        }
        if (!Unreserved(s[i])) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::shared_ptr<protocol::Reader> stream;
    if (mode & 1) {
        stream = std::make_shared<fuzzsupport::PieceReader>(rest, 3);
    } else {
        stream = std::make_shared<protocol::BytesReader>(rest);
    }
    auto req = pm::ReadPluginRequest(stream);
    protocol::StringWriter sink;
    if (req.err) {
        protocol::Response r = protocol::NewResponse();
        r.SetError(500, req.err);
        (void)protocol::http::WriteResponse(sink, r);
        return 0;
    }
    auto& r = req.value;
    if (r.Body) {
        auto body = protocol::ReadAll(*r.Body);
        if (body.err || body.value.size() > pm::kMaxPluginRequestBody) std::abort();
    }
    if (r.TransactionID != r.Headers.GetKeyValue("X-Request-Id")) std::abort();
    (void)pm::DeviceOf(r.Headers);
    const bool keepMethod = (mode & 2) != 0;
    pm::StripRedirectHeaders(r.Headers, keepMethod);
    for (const auto& [name, values] : r.Headers) {
        const std::string lower = keelkit::strings::ToLower(name);
        if (lower == "content-webhook" || lower == "halvern-http-secure") std::abort();
        if (lower.rfind("halvern-communication-", 0) == 0 &&
            !(keepMethod && lower == "halvern-communication-method")) {
            std::abort();
        }
    }
    CheckSegment(r.Headers.GetKeyValue("Halvern-Plugin-Provider-Name"));
    CheckSegment(r.Headers.GetKeyValue("Halvern-Plugin-Web-Function-Name"));
    (void)pm::CheckPluginName(r.Path);
    protocol::Response reply = protocol::NewResponse();
    reply.TransactionID = r.TransactionID;
    reply.SetError(404, nullptr);
    (void)protocol::http::WriteResponse(sink, reply);
    return 0;
}
