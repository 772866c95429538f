/*
 * Turns bytes into padded Base64 text and back in groups of 24 bits: three bytes on one side, four
 * 6-bit values on the other. Encode looks characters up in kAlphabet, and Decode uses kReverse,
 * which is built from that same table, so the two directions cannot disagree. Decode makes one
 * pass and gathers values in an accumulator until a group is full or padding ends the text.
 * Neither function keeps state between calls.
 */
#include "keelkit/encoding/base64/base64.h"

#include <array>
#include <cstdint>

namespace keelkit::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeReverse() {
    std::array<int8_t, 256> r{};
    // Zero is the value of 'A', so characters outside the alphabet need a mark of their own.
    for (auto& v : r) v = -1;
    // Stops at 64 because the array also holds the closing NUL, which must stay illegal.
    for (int i = 0; i < 64; ++i)
        r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return r;
}
constexpr auto kReverse = MakeReverse();

Error Illegal(std::size_t at) {
    return Errorf("illegal base64 data at input byte %d", static_cast<long long>(at));
}

}  // namespace

std::string Encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) {
        // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
        // neighbouring bits.
        return static_cast<uint32_t>(static_cast<unsigned char>(data[k]));
    };
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        // One byte fills 8 of 12 bits: 'f' (0x66) gives 25 and 32, hence "Zg==".
        uint32_t v = byte(i) << 16;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out += "==";
    } else if (rest == 2) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back('=');
    }
    return out;
}

Result<std::string> Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int have = 0;     // sextets in the current quantum
    int padding = 0;  // '=' seen in the current quantum
    std::size_t lastQuantumStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') continue;
        // Line breaks are skipped above, so in "Zm9v\nZg" the unfinished group is reported at byte
        // 5, its 'Z'.
        if (have == 0 && padding == 0) lastQuantumStart = i;
        if (c == '=') {
            // Padding only in the last two places of a quantum, after at least two sextets.
            if (have < 2) return {{}, Illegal(i)};
            ++padding;
            if (have + padding == 4) {
                // End of data: only line breaks may follow.
                for (std::size_t j = i + 1; j < text.size(); ++j) {
                    if (text[j] != '\r' && text[j] != '\n') return {{}, Illegal(j)};
                }
                // Bits below the last whole byte are dropped, as the standard
                // (non-strict) decoders of our peers do.
                if (have == 2) {
                    // Two values hold 12 bits: "Zh==" gives 25 * 64 + 33 = 1633, and 1633 >> 4 is
                    // 102, 'f'.
                    out.push_back(static_cast<char>(acc >> 4));
                } else {
                    out.push_back(static_cast<char>(acc >> 10));
                    out.push_back(static_cast<char>(acc >> 2 & 0xFF));
                }
                return {std::move(out), nullptr};
            }
            continue;
        }
        // A group that has begun its padding takes no more values: "Zg=A" fails at byte 3.
        if (padding) return {{}, Illegal(i)};
        int8_t v = kReverse[static_cast<unsigned char>(c)];
        if (v < 0) return {{}, Illegal(i)};
        acc = acc << 6 | static_cast<uint32_t>(v);
        if (++have == 4) {
            out.push_back(static_cast<char>(acc >> 16));
            out.push_back(static_cast<char>(acc >> 8 & 0xFF));
            out.push_back(static_cast<char>(acc & 0xFF));
            acc = 0;
            have = 0;
        }
    }
    if (have != 0 || padding != 0) return {{}, Illegal(have ? lastQuantumStart : text.size())};
    return {std::move(out), nullptr};
}

}  // namespace keelkit::base64
