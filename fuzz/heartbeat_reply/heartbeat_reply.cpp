// The heartbeat's reader of the cloud's replies: the success test on status
// and content type, the 412 body that asks for registration, the 410 body
// that asks for removal with the confirmation string that becomes a path
// segment, and the confirmation reply.
//
// Input: one byte choosing the status, the content type up to the first line
// feed, then the body. A confirmation string that passes the check must be
// usable as one path segment as it is.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostwarden/heartbeat/reply.h"
#include "keelkit/communication/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr int kStatuses[] = {200, 410, 412, 500, 204, 401};
    const int status = kStatuses[data[0] % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto nl = rest.find('\n');
    const std::string_view contentType = rest.substr(0, nl);
    const std::string_view body =
        nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

    namespace hb = hostwarden::heartbeat;
    keelkit::http::Header header;
    header.Set("Content-Type", std::string(contentType));
    (void)hb::IsHeartbeatSuccess(status, header);
    (void)hb::IsMappingNotFound(body);

    auto removal = hb::ReadUninstallReply(body);
    if (!removal.err && hb::IsSafeConfirmationString(removal.value.UninstallConfirmationString)) {
        const std::string& s = removal.value.UninstallConfirmationString;
        if (s.find_first_of("/?#%.\\ \t\r\n") != std::string::npos) std::abort();
        if (s.size() > hb::kMaxConfirmationStringLength) std::abort();
    }
    (void)hb::ReadConfirmation(body);
    return 0;
}
