// Content-type sniffing of a reply body (the WHATWG MIME Sniffing rules for a
// resource of unknown type, with the charset that plain text and markup get).
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "keelkit/plugin/protocol/http/http.h"

namespace keelkit::protocol::http {

namespace {

// Vertical tab (0x0B) is left out on purpose of the match: kBinaryBytes counts it as binary, while
// none of these five bytes is binary.
bool IsWS(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Bytes that mark data as binary, as a table (every sniffed byte is checked).
constexpr auto kBinaryBytes = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c <= 0x1F; ++c) {
        // Five control bytes stay false: tab, line feed, form feed, carriage return and escape
        // (0x1B), which ISO-2022 text uses to switch character sets.
        t[static_cast<std::size_t>(c)] =
            c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
    }
    return t;
}();

// Input of nothing but whitespace gives an empty view, so a caller must test for that before it
// looks at the first byte.
std::string_view SkipWS(std::string_view d) {
    std::size_t i = 0;
    while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
    return d.substr(i);
}

// An HTML pattern: the case-insensitive tag followed by a tag-terminating byte.
bool MatchHTML(std::string_view d, std::string_view tag) {
    // The extra byte is the terminator read below; "<B" with nothing after it is no match.
    if (d.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(d[i]);
        unsigned char t = static_cast<unsigned char>(tag[i]);
        // Clearing bit 0x20 turns 'b' (0x62) into 'B' (0x42). It is done only where the tag has a
        // capital, since it would also turn '1' (0x31) into 0x11; tags must therefore be written
        // in upper case.
        if (t >= 'A' && t <= 'Z') c &= 0xDF;
        if (c != t) return false;
    }
    unsigned char end = static_cast<unsigned char>(d[tag.size()]);
    return end == ' ' || end == '>';
}

// Only the data is masked, so a pattern must hold zero wherever its mask does, and the mask must
// be at least as long as the pattern.
bool Masked(std::string_view d, std::string_view pat, std::string_view mask) {
    if (d.size() < pat.size()) return false;
    for (std::size_t i = 0; i < pat.size(); ++i) {
        if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pat[i])) {
            return false;
        }
    }
    return true;
}

// substr stops at the end of d, so data shorter than p compares unequal and needs no length check.
bool Prefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

bool MatchMP4(std::string_view d) {
    if (d.size() < 12) return false;
    // The box size is big-endian: 00 00 00 18 gives 24. The casts to unsigned char keep bytes from
    // 0x80 up from being sign-extended where char is signed.
    std::uint32_t boxSize = (static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
    // The whole box must lie in d, and a multiple of 4 keeps each brand read below inside it. A
    // size of 0 passes here but leaves the loop nothing to visit, so the result is false.
    if (d.size() < boxSize || boxSize % 4 != 0) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    // A box of 24 bytes has its brands checked at offsets 8, 16 and 20.
    for (std::size_t i = 8; i < boxSize; i += 4) {
        if (i == 12) continue;  // the minor version
        if (d.substr(i, 3) == "mp4") return true;
    }
    return false;
}

using namespace std::string_view_literals;

struct Exact {
    std::string_view sig;
    std::string_view type;
};

struct MaskedSig {
    std::string_view pat;
    std::string_view mask;
    std::string_view type;
};

constexpr std::array<std::string_view, 17> kHTML = {"<!DOCTYPE HTML",
                                                    "<HTML",
                                                    "<HEAD",
                                                    "<SCRIPT",
                                                    "<IFRAME",
                                                    "<H1",
                                                    "<DIV",
                                                    "<FONT",
                                                    "<TABLE",
                                                    "<A",
                                                    "<STYLE",
                                                    "<TITLE",
                                                    "<B",
                                                    "<BODY",
                                                    "<BR",
                                                    "<P",
                                                    "<!--"};

constexpr std::array<Exact, 2> kDocs = {
    {{"%PDF-"sv, "application/pdf"sv}, {"%!PS-Adobe-"sv, "application/postscript"sv}}};

constexpr std::array<MaskedSig, 3> kBOM = {{
    {"\xFE\xFF"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, "text/plain; charset=utf-8"sv},
}};

// The sv suffix keeps the zero bytes: built from a plain literal, the icon signatures would end at
// their first byte and be empty.
constexpr std::array<Exact, 7> kImages = {{
    {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"BM"sv, "image/bmp"sv},
    {"GIF87a"sv, "image/gif"sv},
    {"GIF89a"sv, "image/gif"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
}};
// Bytes 4 to 7 hold the RIFF chunk size, which differs from file to file, so their mask is zero.
constexpr MaskedSig kWebP = {"RIFF\x00\x00\x00\x00WEBPVP"sv,
                             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                             "image/webp"sv};

// The letter A is spelled \x41 after a zero byte because a hex escape takes in every hex digit
// that follows: "\x00A" would be the single byte 0x0A.
constexpr std::array<MaskedSig, 6> kMedia = {{
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"sv},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
}};

constexpr std::string_view kWebM = "\x1A\x45\xDF\xA3"sv;

constexpr std::array<Exact, 4> kArchives = {{
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
}};

// The first bytes of the binary signatures above (all of them compare their
// first byte whole), so that data starting with any other byte skips them.
constexpr auto kSignatureStart = [] {
    std::array<bool, 256> t{};
    auto exact = [&t](const auto& list) {
        for (const Exact& e : list) t[static_cast<unsigned char>(e.sig[0])] = true;
    };
    auto masked = [&t](const auto& list) {
        for (const MaskedSig& m : list) {
            // A throw reached during constant evaluation stops the build. With a looser first mask
            // byte, data could match a pattern whose first byte is not in the table, and
            // SignatureType would skip it.
            if (static_cast<unsigned char>(m.mask[0]) != 0xFF) throw "first byte must be exact";
            t[static_cast<unsigned char>(m.pat[0])] = true;
        }
    };
    // Every list that SignatureType searches after its table test has to be entered here, or its
    // entries may never be reached.
    exact(kDocs);
    masked(kBOM);
    exact(kImages);
    masked(std::array<MaskedSig, 1>{kWebP});
    masked(kMedia);
    t[static_cast<unsigned char>(kWebM[0])] = true;
    exact(kArchives);
    return t;
}();

// True when data holds a binary byte. Eight bytes are looked at a time: only
// words that hold a byte below 0x20 (where every binary byte lies) are looked
// at byte by byte.
bool HasBinaryByte(std::string_view data) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data.data() + i, 8);
        // For 0x1B, subtracting 0x20 sets the high bit and ~w keeps it; 0x41 gives 0x21, with the
        // bit clear, and 0xC3 loses it to ~w. A borrow can flag a neighbouring byte wrongly, but
        // only when a byte below 0x20 caused it, so the test of the whole word holds in either
        // byte order.
        if (((w - kOnes * 0x20) & ~w & kHighs) == 0) continue;  // no byte below 0x20
        // A flagged word may hold only tabs or line breaks, so the table decides and the scan goes
        // on if it finds nothing.
        for (std::size_t j = i; j < i + 8; ++j) {
            if (kBinaryBytes[static_cast<unsigned char>(data[j])]) return true;
        }
    }
    for (; i < data.size(); ++i) {
        if (kBinaryBytes[static_cast<unsigned char>(data[i])]) return true;
    }
    return false;
}

// The type of a binary signature that data starts with; empty for none.
std::string_view SignatureType(std::string_view data) {
    if (data.empty() || !kSignatureStart[static_cast<unsigned char>(data[0])]) {
        return MatchMP4(data) ? "video/mp4"sv : std::string_view();
    }
    for (const auto& e : kDocs) {
        if (Prefix(data, e.sig)) return e.type;
    }
    for (const auto& m : kBOM) {
        if (Masked(data, m.pat, m.mask)) return m.type;
    }
    for (std::size_t i = 0; i < kImages.size(); ++i) {
        // Index 5 is the PNG entry. No image signature starts with 'R', so the position does not
        // alter the result, but kImages must keep more than five entries for WebP to be tried.
        if (i == 5 && Masked(data, kWebP.pat, kWebP.mask)) return kWebP.type;
        if (Prefix(data, kImages[i].sig)) return kImages[i].type;
    }
    for (const auto& m : kMedia) {
        if (Masked(data, m.pat, m.mask)) return m.type;
    }
    // A box size that fits in 512 bytes starts with 0x00, which the icon signatures put in
    // kSignatureStart, so such data gets this far.
    if (MatchMP4(data)) return "video/mp4";
    if (Prefix(data, kWebM)) return "video/webm";
    for (const auto& e : kArchives) {
        if (Prefix(data, e.sig)) return e.type;
    }
    return {};
}

}  // namespace

std::string DetectContentType(std::string_view data) { return std::string(SniffContentType(data)); }

// The result views a string literal, so it stays valid after data is gone.
std::string_view SniffContentType(std::string_view data) {
    if (data.size() > 512) data = data.substr(0, 512);

    // Every markup pattern starts with "<".
    if (std::string_view text = SkipWS(data); !text.empty() && text[0] == '<') {
        for (auto tag : kHTML) {
            if (MatchHTML(text, tag)) return "text/html; charset=utf-8";
        }
        if (Prefix(text, "<?xml")) return "text/xml; charset=utf-8";
    }
    // Signatures are matched on data with its leading whitespace kept. This must come before the
    // binary check, which would claim a PNG for its 0x1A byte or UTF-16 text for its zero bytes.
    if (std::string_view type = SignatureType(data); !type.empty()) return type;
    if (HasBinaryByte(data)) return "application/octet-stream";
    // An empty body ends here too, as do bytes from 0x80 up, which the table does not count as
    // binary.
    return "text/plain; charset=utf-8";
}

}  // namespace keelkit::protocol::http
