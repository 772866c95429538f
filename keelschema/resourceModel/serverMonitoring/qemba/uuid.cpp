/*
 * Turns UUID text into 16 bytes in one pass over the characters and hands the reverse direction to
 * the keelkit UUID type.
 */
#include "keelschema/resourceModel/serverMonitoring/qemba/uuid.h"

namespace keelschema::serverMonitoring::qemba {

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

keelkit::Result<UUID> UUID::Parse(std::string_view text) {
    UUID u;
    // With exactly 32 digits required below, this limit leaves room for at most four hyphens.
    if (text.size() > 36) {
        return {u, keelkit::Errorf("uuid: incorrect UUID length %d in string %q",
                                   static_cast<int>(text.size()), text)};
    }
    std::size_t digits = 0;
    for (char c : text) {
        if (c == '-') continue;
        int h = HexValue(c);
        // The digit count is tested before the write, since a 33rd digit would index bytes[16],
        // past the end of the array.
        if (h < 0 || digits >= 32) {
            return {UUID{}, keelkit::Errorf("uuid: invalid UUID format %q", text)};
        }
        std::uint8_t& b = u.bytes[digits / 2];
        // The first digit of a pair fills the high half of the byte: for "6c", 6 gives 0x60 and c
        // makes it 0x6c.
        b = static_cast<std::uint8_t>(digits % 2 == 0 ? h << 4 : b | h);
        ++digits;
    }
    // Catches text that is too short, including empty text and text made of hyphens alone.
    if (digits != 32) return {UUID{}, keelkit::Errorf("uuid: invalid UUID format %q", text)};
    return {u, nullptr};
}

std::string UUID::String() const { return keelkit::uuid::UUID{bytes}.String(); }

// The verb is ignored, so every format verb gives the same text.
void UUID::Format(std::string& out, const keelkit::util::Verb&) const { out += String(); }

}  // namespace keelschema::serverMonitoring::qemba
