/*
 * Reads and writes PEM text and handles its password-encrypted form. Decode goes from one begin
 * marker to the next and returns the first block that passes its checks, with the text left after
 * it; Encode does the reverse. EncryptBlock and DecryptBlock work on a Block rather than on text,
 * so a protected key goes through EncryptBlock and then Encode, and comes back through Decode and
 * then DecryptBlock. Both run the cipher through RunCbc, and the DEK-Info header carries the
 * cipher name and IV from one to the other.
 */
#include "keelkit/cryptomgr/pem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "keelkit/encoding/base64/base64.h"

namespace keelkit::cryptomgr::pem {
namespace {

// The blank at the end of kBegin and kEnd is part of the marker, so the text right after either
// one is the block type itself.
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its line feed and trailing blanks/CR; `rest` moves past it.
std::string_view GetLine(std::string_view& rest) {
    std::string_view line;
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
        // The last line may lack a line feed. Emptying `rest` then tells the caller that the text
        // is used up.
        line = rest;
        rest = {};
    } else {
        line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

// Unlike GetLine this also drops leading blanks, so "Key:  value" gives a value without the
// padding after its colon. The result is a view into the argument.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Position just after the next "-----BEGIN " that starts a line, or npos.
std::size_t NextBegin(std::string_view text, std::size_t from) {
    for (;;) {
        auto at = text.find(kBegin, from);
        if (at == std::string_view::npos) return at;
        if (at == 0 || text[at - 1] == '\n') return at + kBegin.size();
        // A marker in the middle of a line does not count, so the search goes on one character
        // further.
        from = at + 1;
    }
}

// Lets unique_ptr release the context on each return path of RunCbc.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Matches the exact upper-case names used in DEK-Info. Null means the name is unknown, and
// DecryptBlock turns that into an error.
const EVP_CIPHER* CipherByName(std::string_view name) {
    if (name == "AES-128-CBC") return EVP_aes_128_cbc();
    if (name == "AES-192-CBC") return EVP_aes_192_cbc();
    if (name == "AES-256-CBC") return EVP_aes_256_cbc();
    return nullptr;
}

// Value of one hex digit in either case, for example 'b' gives 11. Any other character gives -1,
// which the caller has to test before shifting.
int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// EVP_BytesToKey with MD5, one round, salt = first 8 IV bytes, then CBC.
Result<std::string> RunCbc(const EVP_CIPHER* cipher, std::string_view iv, std::string_view password,
                           std::string_view in, bool encrypt) {
    unsigned char key[EVP_MAX_KEY_LENGTH];
    // Wipes the derived key on every return. The guard points at a stack array, so its deleter
    // cleanses and must not free.
    auto keyGuard = std::unique_ptr<unsigned char, void (*)(unsigned char*)>(
        key, [](unsigned char* k) { OPENSSL_cleanse(k, EVP_MAX_KEY_LENGTH); });
    const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
    // `iv` must hold a whole cipher block, because it is both the salt here and the IV below. The
    // null last argument means no IV is derived from the password.
    if (EVP_BytesToKey(cipher, EVP_md5(), ivBytes,
                       reinterpret_cast<const unsigned char*>(password.data()),
                       static_cast<int>(password.size()), 1, key, nullptr) <= 0) {
        ERR_clear_error();
        return {{}, exception::New("key derivation failed")};
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, ivBytes, encrypt ? 1 : 0) != 1) {
        ERR_clear_error();
        return {{}, exception::New("cipher set-up failed")};
    }
    // One spare block leaves room for padding. Encrypting 20 bytes gives a 36-byte buffer, of
    // which 32 are used: 16 from the update and 16 from the final step.
    std::string out(in.size() + static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher)), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    int total = 0;
    if (EVP_CipherUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1) {
        // The buffer may already hold decrypted text, so it is wiped before the error return.
        // Clearing the OpenSSL error queue keeps a stale entry from showing up in a later,
        // unrelated check on this thread.
        OPENSSL_cleanse(out.data(), out.size());
        ERR_clear_error();
        return {{}, exception::New("cipher failed")};
    }
    total = len;
    // Decryption checks the RFC 1423 padding here; a wrong password nearly
    // always shows up as bad padding.
    if (EVP_CipherFinal_ex(ctx.get(), o + total, &len) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        ERR_clear_error();
        return {{}, exception::New(encrypt ? "cipher failed" : "bad padding")};
    }
    total += len;
    out.resize(static_cast<std::size_t>(total));
    return {std::move(out), nullptr};
}

}  // namespace

// Names are compared with exact case. The view points into this block's headers, so it lasts only
// as long as they stay unchanged.
std::optional<std::string_view> Block::Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k == name) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<Decoded> Decode(std::string_view text) {
    std::size_t from = 0;
    for (;;) {
        std::size_t start = NextBegin(text, from);
        if (start == std::string_view::npos) return std::nullopt;
        // Set before any check, so each `continue` below resumes the search after this begin
        // marker and the loop always moves forward.
        from = start;
        std::string_view rest = text.substr(start);
        std::string_view typeLine = GetLine(rest);
        if (typeLine.size() < kDashes.size() ||
            typeLine.substr(typeLine.size() - kDashes.size()) != kDashes) {
            continue;
        }
        Block block;
        // For "CERTIFICATE-----" the line has 16 characters; taking off the 5 dashes leaves the 11
        // of the type.
        block.type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));

        // Header lines "Key: Value" up to the first line without a colon.
        for (;;) {
            // The text ended while headers were still being read, so the whole search stops here.
            if (rest.empty()) return std::nullopt;
            std::string_view next = rest;
            std::string_view line = GetLine(next);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) break;
            block.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                       std::string(Trim(line.substr(colon + 1))));
            rest = next;
        }

        // The end line "-----END <type>-----", on a line of its own.
        std::size_t endAt = std::string_view::npos;
        // An empty body without headers puts the end line first, with no line feed before it to
        // search for. After headers an empty line is expected, and its line feed is what the
        // search below finds.
        if (block.headers.empty() && rest.substr(0, kEnd.size()) == kEnd) {
            endAt = 0;
        } else {
            auto nl = rest.find(std::string("\n").append(kEnd));
            if (nl != std::string_view::npos) endAt = nl + 1;
        }
        if (endAt == std::string_view::npos) continue;
        std::string_view after = rest.substr(endAt + kEnd.size());
        std::string_view endLine = GetLine(after);
        // The end line must be exactly the type and five dashes. The size test comes first, so the
        // two substr calls below split the line without a remainder.
        if (endLine.size() != block.type.size() + kDashes.size() ||
            endLine.substr(0, block.type.size()) != block.type ||
            endLine.substr(block.type.size()) != kDashes) {
            continue;
        }

        std::string body;
        body.reserve(endAt);
        // Blanks and tabs are dropped here; line breaks stay in the text handed to base64::Decode.
        for (char c : rest.substr(0, endAt)) {
            if (c != ' ' && c != '\t') body.push_back(c);
        }
        auto decoded = base64::Decode(body);
        if (decoded.err) continue;
        block.bytes = std::move(decoded.value);
        // `after` is a view into the caller's text, which must outlive it, while the block owns
        // its strings. Passing `after` back to Decode reads the next block.
        return Decoded{std::move(block), after};
    }
}

std::string Encode(const Block& block) {
    std::string out;
    out.append(kBegin).append(block.type).append(kDashes).push_back('\n');
    if (!block.headers.empty()) {
        // "Proc-Type" always comes first.
        for (const auto& [k, v] : block.headers) {
            if (k == "Proc-Type") out.append(k).append(": ").append(v).push_back('\n');
        }
        for (const auto& [k, v] : block.headers) {
            if (k != "Proc-Type") out.append(k).append(": ").append(v).push_back('\n');
        }
        // This empty line is what lets Decode find the end line even when the body is empty.
        out.push_back('\n');
    }
    std::string b64 = base64::Encode(block.bytes);
    // The append stops at the end of the string, so 100 characters come out as lines of 64 and 36,
    // and an empty string gives no body line.
    for (std::size_t i = 0; i < b64.size(); i += 64) {
        out.append(b64, i, 64).push_back('\n');
    }
    out.append(kEnd).append(block.type).append(kDashes).push_back('\n');
    return out;
}

// Empty input counts as true.
bool OnlySpace(std::string_view rest) {
    for (char c : rest) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

Result<Block> EncryptBlock(std::string_view type, std::string_view der, std::string_view password) {
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    unsigned char iv[16];
    // The IV also salts the key derivation in RunCbc, so a new IV gives a new key for the same
    // password.
    if (RAND_bytes(iv, sizeof iv) != 1) {
        ERR_clear_error();
        return {{}, exception::New("reading random IV failed")};
    }
    std::string_view ivView(reinterpret_cast<const char*>(iv), sizeof iv);
    auto enc = RunCbc(cipher, ivView, password, der, true);
    if (enc.err) return {{}, enc.err};

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string ivHex;
    // High digit first, so the byte 0xa7 becomes "a7" and the 16 bytes become 32 digits, the
    // length DecryptBlock checks for.
    for (unsigned char b : iv) {
        ivHex.push_back(kDigits[b >> 4]);
        ivHex.push_back(kDigits[b & 0xF]);
    }
    Block block;
    block.type = std::string(type);
    block.headers = {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-256-CBC," + ivHex}};
    block.bytes = std::move(enc.value);
    return {std::move(block), nullptr};
}

// Takes the cipher and IV from DEK-Info alone and checks the shape of both before any key is
// derived.
Result<std::string> DecryptBlock(const Block& block, std::string_view password) {
    auto dek = block.Header("DEK-Info");
    if (!dek) return {{}, exception::New("no DEK-Info header in block")};
    auto comma = dek->find(',');
    if (comma == std::string_view::npos) return {{}, exception::New("malformed DEK-Info header")};
    const EVP_CIPHER* cipher = CipherByName(dek->substr(0, comma));
    if (!cipher) return {{}, exception::New("unknown encryption mode")};
    std::string_view ivHex = dek->substr(comma + 1);
    auto blockSize = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
    // AES has 16-byte blocks, so the IV must be 32 hex digits. The even length also makes reading
    // pairs below stay in range.
    if (ivHex.size() != 2 * blockSize) return {{}, exception::New("incorrect IV size")};
    std::string iv;
    for (std::size_t i = 0; i < ivHex.size(); i += 2) {
        int hi = Nibble(ivHex[i]);
        int lo = Nibble(ivHex[i + 1]);
        if (hi < 0 || lo < 0) return {{}, exception::New("malformed IV")};
        iv.push_back(static_cast<char>(hi << 4 | lo));
    }
    // Padding adds at least one byte on encryption, so valid data is never empty and fills whole
    // blocks.
    if (block.bytes.empty() || block.bytes.size() % blockSize != 0) {
        return {{}, exception::New("encrypted data is not a multiple of the block size")};
    }
    return RunCbc(cipher, iv, password, block.bytes, false);
}

}  // namespace keelkit::cryptomgr::pem
