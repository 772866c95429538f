// The backlog sender's readers of the cloud's replies: a batch reply (JSON
// object of message hash -> code word, possibly gzip-encoded) and the code
// word of a single re-send, judged against a stored message.
//
// Input: one byte choosing whether the reply says it is gzip-encoded, then
// the reply body up to the first "\n\n", then the stored message's bytes.
// A batch reply never unpacks beyond kMaxBatchReplyBytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostwarden/offline/offline.h"
#include "keelkit/communication/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto cut = rest.find("\n\n");
    const std::string_view body = rest.substr(0, cut);
    const std::string_view stored =
        cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);

    keelkit::http::Response reply;
    reply.StatusCode = 200;
    reply.Body = std::string(body);
    if (data[0] & 1) reply.Header.Set("Content-Encoding", "gzip");
    auto status = hostwarden::offline::ParseBatchStatus(reply);
    std::size_t total = 0;
    for (const auto& [hash, code] : status.value) total += hash.size() + code.size();
    if (total > hostwarden::offline::kMaxBatchReplyBytes) std::abort();
    for (const auto& [hash, code] : status.value) {
        (void)hostwarden::offline::isErrorRecoverable(code, std::string(stored), "fuzz");
    }
    (void)hostwarden::offline::isErrorRecoverable(std::string(body), std::string(stored), "fuzz");
    return 0;
}
