// The request reader of the local message framing: requests that plugins and
// local services send over pipes and unix sockets, one after another on a
// stream. A request read whole and written again must read back the same.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/support/pieces.h"
#include "keelkit/plugin/protocol/http/http.h"

namespace {

using namespace keelkit::protocol;

constexpr int kMaxRequests = 8;

void CheckRewrite(Request req, const std::string& body) {
    req.Body = body.empty() ? nullptr : NewBody(body);
    StringWriter w;
    if (http::WriteRequest(w, req)) return;  // refused before writing: fine
    auto [again, err] = http::ReadRequest(std::make_shared<BytesReader>(w.String()));
    if (err) std::abort();
    std::string bodyAgain;
    if (again.Body) {
        auto all = ReadAll(*again.Body);
        if (all.err) std::abort();
        bodyAgain = std::move(all.value);
    }
    if (again.Path != req.Path || bodyAgain != body) std::abort();
}

void ReadStream(const std::shared_ptr<Reader>& stream, const http::Limits& limits, bool rewrite) {
    auto br = std::make_shared<BufferedReader>(stream);
    for (int i = 0; i < kMaxRequests; ++i) {
        auto [req, err] = http::ReadRequest(br, limits);
        if (err) return;
        std::string body;
        if (req.Body) {
            auto all = ReadAll(*req.Body, limits.maxBodyBytes);
            if (all.err) return;
            body = std::move(all.value);
        }
        if (rewrite) CheckRewrite(std::move(req), body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ReadStream(std::make_shared<BytesReader>(std::string(input)), http::Limits{}, true);
    ReadStream(std::make_shared<fuzzsupport::PieceReader>(input, 3), fuzzsupport::TightLimits(),
               false);
    return 0;
}
