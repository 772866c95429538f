// A one-shot plugin's standard output as the agent reads it: one HTTP/1.1
// reply, its body checked against "Content-MD5" and stamped. Whatever the
// bytes, the read ends with a reply or an error, never a crash; a reply that
// came carries exactly one checksum header, under "Content-MD5", and a
// transaction id.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hostwarden/pluginmanager/oneshot.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/strings/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hostwarden::pluginmanager;
    static auto& log = []() -> keelkit::logger::Log& {
        keelkit::logger::Config cfg;
        cfg.LogLevel = keelkit::logger::OFF;
        cfg.Destination = keelkit::logger::Destination::DISCARD;
        (void)keelkit::logger::Update(cfg);
        return keelkit::logger::Get();
    }();
    keelkit::protocol::http::Limits limits;
    limits.maxBodyBytes = 1 << 20;
    auto out = keelkit::protocol::NewBody(std::string(reinterpret_cast<const char*>(data), size));
    auto got = ReadPluginReply(
        [&](std::shared_ptr<keelkit::protocol::Reader> r) {
            return keelkit::protocol::http::ClientHTTPFactory(limits).GetClient(nullptr,
                                                                                std::move(r));
        },
        out, "fuzz-tx", log);
    if (!got.received) {
        if (!got.readErr) std::abort();
        return 0;
    }
    int sums = 0;
    for (const auto& [key, values] : got.reply.Headers) {
        if (keelkit::strings::EqualFold(key, "Content-MD5")) {
            ++sums;
            if (key != "Content-MD5" || values.size() != 1 || values[0].empty()) std::abort();
        }
    }
    if (sums != 1 || got.reply.TransactionID.empty()) std::abort();
    if (got.reply.Body) (void)keelkit::protocol::ReadAll(*got.reply.Body);
    return 0;
}
