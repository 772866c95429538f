/*
 * Encrypts and decrypts short texts with AES-256-CBC under a key derived from a password.
 * EncryptString converts UTF-8 to Windows-1252, pads to whole blocks, runs Cbc and encodes the
 * result as Base64; DecryptString goes the other way but reads the bytes as ISO-8859-1. Both get
 * their key from DeriveKey, and both leave the padding to themselves, not to OpenSSL. No state is
 * kept between calls, and failures come back as errors in the Result.
 */
#include "veilcrypt/cipher/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "keelkit/encoding/base64/base64.h"

namespace veilcrypt::cipher {

namespace {

using keelkit::Error;
using keelkit::Result;
using keelkit::exception::New;

// The AES block size, which is also the length of the initialisation vector and the longest
// possible pad.
constexpr std::size_t kBlock = 16;
// Two MD5 digests of 16 bytes, side by side.
constexpr std::size_t kKeyLength = 32;

// Unicode code points of the Windows-1252 bytes 0x80..0x9F. The five bytes
// that the code page leaves undefined map to the C1 control of the same value.
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Wipes a buffer that held key material when it goes out of scope.
struct Wipe {
    // A reference, not a copy: declare the Wipe after the string it guards, so that it is
    // destroyed first and clears memory that still exists.
    std::string& s;
    ~Wipe() {
        if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
};

// Decodes the next code point of a UTF-8 text; nullopt for malformed input
// (overlong forms, surrogates, values above U+10FFFF, truncated sequences).
std::optional<char32_t> NextCodePoint(std::string_view s, std::size_t& i) {
    // The caller guarantees i < s.size(). On failure i stays where it was; on success it moves
    // past the whole sequence.
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte's high bits tell how many bytes follow, and min is the smallest value that
    // needs that length. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    int extra;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    // The last byte needed is at i + extra, so this check must precede the reads below. A lone C3
    // at the end stops here.
    if (i + extra >= s.size()) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // C0 AF decodes to 0x2F, which is below its min of 0x80 and is therefore refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += extra + 1;
    return cp;
}

// The reverse of NextCodePoint, without its checks: U+00E9 becomes C0 | 3 and 80 | 0x29, that is
// C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Answers the 16 raw digest bytes, not hex. A failure gives an empty string, which DeriveKey
// notices by the total length.
std::string Md5(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(digest), len);
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-CBC with a zero vector and no padding of its own; input is whole blocks.
Result<std::string> Cbc(std::string_view input, const std::string& key, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return {{}, New("cannot create the cipher context")};
    const unsigned char iv[kBlock] = {};
    // OpenSSL takes the key as a bare pointer and reads 32 bytes, so the key must have that
    // length. Padding is switched off because EncryptString adds the pad and DecryptString checks
    // it.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()), iv,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return {{}, New("cannot set up AES-256-CBC")};
    }
    // One spare block beyond the input leaves room for what the calls may write; the resize below
    // cuts the buffer to the true length.
    std::string out(input.size() + kBlock, '\0');
    int len1 = 0;
    int len2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &len1, reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + len1, &len2) != 1) {
        // A decryption that fails part way may already have written plain text here.
        OPENSSL_cleanse(out.data(), out.size());
        return {{}, New("AES-256-CBC failed")};
    }
    out.resize(static_cast<std::size_t>(len1 + len2));
    return {std::move(out), nullptr};
}

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Result<std::string> Utf8ToWindows1252(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        auto cp = NextCodePoint(utf8, i);
        if (!cp) return {{}, New("the text is not valid UTF-8")};
        // ASCII and 0xA0..0xFF have the same value in Windows-1252. Others are looked up in the
        // table, where the index gives the byte: U+20AC at index 0 becomes 0x80, U+0178 at index
        // 31 becomes 0x9F.
        if (*cp < 0x80 || (*cp >= 0xA0 && *cp <= 0xFF)) {
            out.push_back(static_cast<char>(*cp));
            continue;
        }
        bool found = false;
        for (std::size_t b = 0; b < kWindows1252High.size(); ++b) {
            if (kWindows1252High[b] == *cp) {
                out.push_back(static_cast<char>(0x80 + b));
                found = true;
                break;
            }
        }
        if (!found) return {{}, New("the text holds a character outside Windows-1252")};
    }
    return {std::move(out), nullptr};
}

Result<std::string> Utf8ToLatin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        auto cp = NextCodePoint(utf8, i);
        if (!cp) return {{}, New("the text is not valid UTF-8")};
        // ISO-8859-1 bytes equal the first 256 code points, so no table is needed. Unlike
        // Utf8ToWindows1252, this refuses the euro sign and accepts U+0080.
        if (*cp > 0xFF) return {{}, New("the text holds a character outside ISO-8859-1")};
        out.push_back(static_cast<char>(*cp));
    }
    return {std::move(out), nullptr};
}

std::string Latin1ToUtf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size() * 2);
    // The cast keeps bytes from 0x80 up from turning negative where char is signed. Each byte
    // yields at most two, hence the doubled reserve.
    for (char c : latin1) AppendUtf8(out, static_cast<unsigned char>(c));
    return out;
}

std::string Base64Encode(std::string_view bytes) { return keelkit::base64::Encode(bytes); }

Result<std::string> Base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // Collects six bits per digit and gives out a byte once eight are there. "QUI" brings 16, 20
    // and 8: twelve bits give 0x41 and leave four, then ten give 0x42 and leave two. Older bits
    // fall off the top of the unsigned value harmlessly.
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t digits = 0;
    std::size_t pads = 0;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++pads;
            continue;
        }
        int v = Base64Value(c);
        // Once a "=" has been seen, a further digit is an error, so "QQ=A" fails here.
        if (v < 0 || pads > 0) return {{}, New("invalid Base64 text")};
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        ++digits;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // One digit left over carries only six bits and cannot form a byte. Padding may be missing,
    // but if present it must complete a group of four: "QUI" passes, "QUI==" (3 + 2) does not.
    if (digits % 4 == 1 || pads > 2 || (pads > 0 && (digits + pads) % 4 != 0)) {
        return {{}, New("invalid Base64 text")};
    }
    return {std::move(out), nullptr};
}

Result<std::string> DeriveKey(std::string_view password) {
    auto p = Utf8ToLatin1(password);
    if (p.err) return {{}, keelkit::Errorf("cannot use the password: %w", p.err)};
    Wipe wipeP{p.value};
    std::string encoded = Base64Encode(p.value);
    Wipe wipeEncoded{encoded};
    // The second digest covers the Base64 text, not the password bytes, and swapping the halves
    // would make stored values unreadable.
    std::string key = Md5(p.value) + Md5(encoded);
    if (key.size() != kKeyLength) {
        OPENSSL_cleanse(key.data(), key.size());
        return {{}, New("MD5 is not available")};
    }
    return {std::move(key), nullptr};
}

Result<std::string> EncryptString(std::string_view utf8Text, std::string_view password) {
    auto plain = Utf8ToWindows1252(utf8Text);
    if (plain.err) return {{}, plain.err};
    Wipe wipePlain{plain.value};
    // The empty text returns before the key is derived, so an unusable password goes unnoticed
    // here.
    if (plain.value.empty()) return {std::string(), nullptr};
    auto key = DeriveKey(password);
    if (key.err) return {{}, key.err};
    Wipe wipeKey{key.value};
    // The pad is 1 to 16 bytes, never 0: 11 bytes get five of value 5, and 16 bytes get a whole
    // block of value 16. Decryption can therefore always read the pad length from the last byte.
    std::size_t pad = kBlock - plain.value.size() % kBlock;
    plain.value.append(pad, static_cast<char>(pad));
    auto sealed = Cbc(plain.value, key.value, true);
    if (sealed.err) return {{}, sealed.err};
    return {Base64Encode(sealed.value), nullptr};
}

Result<std::string> DecryptString(std::string_view base64Text, std::string_view password) {
    auto bytes = Base64Decode(base64Text);
    if (bytes.err) return {{}, bytes.err};
    if (bytes.value.empty()) return {std::string(), nullptr};
    // Cbc needs whole blocks. With the empty case gone, at least 16 bytes remain, so reading the
    // last byte and up to 16 pad bytes stays in range.
    if (bytes.value.size() % kBlock != 0) {
        return {{}, New("the cipher text is not a whole number of blocks")};
    }
    auto key = DeriveKey(password);
    if (key.err) return {{}, key.err};
    Wipe wipeKey{key.value};
    auto plain = Cbc(bytes.value, key.value, false);
    if (plain.err) return {{}, plain.err};
    Wipe wipePlain{plain.value};
    // The pad bytes all hold the pad length (1 to 16). Anything else means a
    // wrong password or a damaged text, which must not pass as a plain text.
    auto pad = static_cast<unsigned char>(plain.value.back());
    // A pad value of 0 or above 16 fails before the loop, which keeps the index inside the text.
    bool padOk = pad >= 1 && pad <= kBlock;
    for (std::size_t k = 1; padOk && k <= pad; ++k) {
        padOk = static_cast<unsigned char>(plain.value[plain.value.size() - k]) == pad;
    }
    if (!padOk) return {{}, New("bad padding: wrong password or damaged text")};
    // Read as ISO-8859-1 although encryption wrote Windows-1252: a euro sign stored as 0x80
    // returns as U+0080.
    return {Latin1ToUtf8(std::string_view(plain.value).substr(0, plain.value.size() - pad)),
            nullptr};
}

}  // namespace veilcrypt::cipher
