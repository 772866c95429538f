/*
 * Makes random UUIDs, prints them and reads them back. The 16 bytes are the whole state, in the
 * order in which they appear in the text, so String and Parse are inverses apart from letter case.
 * Failures are returned as an error beside an all-zero UUID.
 */
#include "keelkit/uuid/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "keelkit/exception/exception.h"

namespace keelkit::uuid {

std::string UUID::String() const {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Two digits are written per byte, so hyphens before bytes 4, 6, 8 and 10 fall after
        // digits 8, 12, 16 and 20.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

void UUID::Format(std::string& out, const util::Verb& v) const {
    util::FormatText(out, String(), v);
}

Result<UUID> NewRandomUUID() {
    UUID u;
    if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
        unsigned long code = ERR_get_error();
        // This text stays in place when OpenSSL has queued no error code to describe.
        char buf[256] = "random source failed";
        if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
        return {UUID{}, exception::New("UUIDRandomSourceFailed", exception::New(buf))};
    }
    // The low four bits stay random: 0xa7 becomes 0x47. The next line likewise keeps six bits, so
    // 0xff becomes 0xbf.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return {u, nullptr};
}

Result<UUID> Parse(std::string_view text) {
    UUID u;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The fixed length keeps every index in the loop within the text, including the look-ahead to
    // i + 1.
    if (text.size() != 36) return {UUID{}, exception::New("invalid UUID length")};
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return {UUID{}, exception::New("invalid UUID format")};
            ++i;
            continue;
        }
        int hi = nibble(text[i]);
        // Each group has an even number of digits, so a pair never straddles a hyphen position;
        // the last pair is at 34 and 35. The 32 digits fill exactly 16 bytes.
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return {UUID{}, exception::New("invalid UUID format")};
        u.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return {u, nullptr};
}

}  // namespace keelkit::uuid
