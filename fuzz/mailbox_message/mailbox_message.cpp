// The mailbox's readers of the cloud's texts: the notices of a heartbeat
// reply, a fetched message, the schedule a SCHEDULE message carries, and the
// masked form of a message text for the log (input: a byte choosing the
// reader, then the text). What reads is written and read back the same; the
// masked text is JSON or the not-JSON marker, and never holds a value of a
// key it must hide.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "hostwarden/mailbox/mask.h"
#include "hostwarden/mailbox/schedule.h"
#include "hostwarden/mailbox/service.h"
#include "keelkit/json/json.h"

namespace {

namespace mb = hostwarden::mailbox;

void Notices(const std::string& text) {
    auto read = mb::ReadNotices(text);
    if (read.err) return;
    auto written = keelkit::json::Marshal(read.value);
    if (written.err) return;  // a value the writer refuses (invalid UTF-8 kept as read)
    auto again = mb::ReadNotices(written.value);
    if (again.err) std::abort();
    if (keelkit::json::Marshal(again.value).value != written.value) std::abort();
}

void Message(const std::string& text) {
    auto read = mb::ReadMailboxMessage(text);
    if (read.err) return;
    (void)mb::MaskedMessageText(read.value.Message);
    auto schedule = mb::getScheduleMessage(read.value);
    if (!schedule.err && schedule.value.TransactionID != read.value.MessageID) std::abort();
}

// Every string under a secret key of the input, at the top level.
void Masked(const std::string& text) {
    const std::string out = mb::MaskedMessageText(text);
    if (text.empty()) {
        if (!out.empty()) std::abort();
        return;
    }
    auto in = nlohmann::json::parse(text, nullptr, false);
    if (in.is_discarded()) {
        if (out.rfind("<", 0) != 0) std::abort();
        return;
    }
    auto masked = nlohmann::json::parse(out, nullptr, false);
    if (masked.is_discarded()) std::abort();
    if (!in.is_object()) return;
    for (auto it = in.begin(); it != in.end(); ++it) {
        if (!mb::IsSecretKey(it.key()) || !it->is_string()) continue;
        const auto& value = it->get_ref<const std::string&>();
        if (value.empty()) continue;
        if (masked.at(it.key()) != mb::kMasked) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            Notices(text);
            break;
        case 1:
            Message(text);
            break;
        default:
            Masked(text);
    }
    return 0;
}
