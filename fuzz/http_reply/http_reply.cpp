// The reply reader of the local message framing: replies of plugins and local
// services, and stored replies. A reply read whole and written again must
// read back with the same status and body.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/support/pieces.h"
#include "keelkit/plugin/protocol/http/http.h"

namespace {

using namespace keelkit::protocol;

std::string BodyOf(const Response& r) {
    if (!r.Body) return {};
    auto all = ReadAll(*r.Body);
    if (all.err) std::abort();
    return all.value;
}

void CheckRewrite(Response res) {
    std::string body = BodyOf(res);
    res.Body = body.empty() ? nullptr : NewBody(body);
    StringWriter w;
    if (http::WriteResponse(w, res)) return;  // refused: fine
    auto [again, err] = http::ReadResponse(std::make_shared<BytesReader>(w.String()));
    if (err) std::abort();
    if (again.Status != res.Status || BodyOf(again) != body) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto [res, err] = http::ReadResponse(std::make_shared<BytesReader>(std::string(input)));
    if (!err) CheckRewrite(std::move(res));
    auto [tight, terr] = http::ReadResponse(std::make_shared<fuzzsupport::PieceReader>(input, 3),
                                            fuzzsupport::TightLimits());
    (void)tight;
    (void)terr;
    return 0;
}
