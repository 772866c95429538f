#include "keelkit/encoding/hex/hex.h"

namespace keelkit::hex {
namespace {

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex texts are mostly sealed secrets, and a text that is no hex may be a
// secret stored in the clear: the error says where, never which character.
Error InvalidAt(std::size_t offset) { return Errorf("hex: invalid byte at offset %d", offset); }

}  // namespace

std::string Encode(std::string_view data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (unsigned char b : data) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

Result<std::string> Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 2);
    std::size_t i = 0;
    for (; i + 1 < text.size(); i += 2) {
        int hi = Nibble(text[i]);
        if (hi < 0) return {{}, InvalidAt(i)};
        int lo = Nibble(text[i + 1]);
        if (lo < 0) return {{}, InvalidAt(i + 1)};
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    if (i < text.size()) {
        if (Nibble(text[i]) < 0) return {{}, InvalidAt(i)};
        return {{}, exception::New("hex: odd length hex string")};
    }
    return {std::move(out), nullptr};
}

}  // namespace keelkit::hex
