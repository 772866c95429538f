/*
 * Converts between UTF-8 bytes and code points, and checks and escapes text for XML. IsXMLCharData
 * walks its input with DecodeRune, while EscapeXMLText works on single bytes and does no checking,
 * so a caller that needs well-formed XML has to ask IsXMLCharData first.
 */
#include "keelkit/utils/text.h"

namespace keelkit::utils {

// `i` must be below s.size(). Every path advances it by at least one, so loops over a text end.
char32_t DecodeRune(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms, so
    // they get length 0.
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (len == 0 || b > 0xF4 || i + len > s.size()) {
        ++i;
        return kReplacementRune;
    }
    // The mask keeps the payload bits of the first byte. For E2 82 AC, len 3 gives mask 0x0F and
    // cp goes 0x2, 0x82, 0x20AC.
    char32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return kReplacementRune;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len: E0 80 AF decodes to 0x2F, below
    // 0x800, and is refused.
    const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacementRune;
    }
    i += len;
    return cp;
}

void AppendRune(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementRune;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsXMLCharData(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        char32_t cp = DecodeRune(s, i);
        // A replacement character is only valid where it was written as such.
        if (cp == kReplacementRune && i - at != 3) return false;
        if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return false;
        if (cp == 0xFFFE || cp == 0xFFFF) return false;
    }
    return true;
}

std::string EscapeXMLText(std::string_view s, XMLBlanks blanks) {
    const bool references = blanks == XMLBlanks::AsReferences;
    std::string out;
    out.reserve(s.size());
    // Bytes of multi-byte sequences are all 0x80 or above, so they never match a case here.
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\t':
                out += references ? "&#x9;" : "\t";
                break;
            case '\n':
                out += references ? "&#xA;" : "\n";
                break;
            case '\r':
                out += references ? "&#xD;" : "\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace keelkit::utils
