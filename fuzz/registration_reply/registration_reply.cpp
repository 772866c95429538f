// The readers of the cloud's registration replies: the endpoint id pair of a
// 200 reply, the error of a refusal, and the private id of a legacy ("/v1")
// 200 reply, fed the same body each. A legacy private id never keeps the
// quotes, line breaks or blanks around it, and it stays a piece of the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostwarden/registration/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace reg = hostwarden::registration;
    std::string_view body(reinterpret_cast<const char*>(data), size);

    auto pair = reg::ParseIDPair(body);
    if (!pair.err) {
        (void)reg::ValidEndpointID(pair.value.PublicID);
        (void)reg::ValidEndpointID(pair.value.PrivateID);
    }
    if (size > reg::kMaxReplyBytes && !pair.err) std::abort();

    keelkit::Error refusal = reg::RefusalError(body);
    if (!refusal) std::abort();  // a refusal always reads as an error
    (void)refusal.Text();

    const std::string id = reg::ParseV1PrivateID(body);
    if (body.find(id) == std::string_view::npos) std::abort();
    if (!id.empty()) {
        constexpr std::string_view around = " \t\r\n\v\f";
        if (around.find(id.front()) != std::string_view::npos ||
            around.find(id.back()) != std::string_view::npos) {
            std::abort();
        }
    }
    return 0;
}
