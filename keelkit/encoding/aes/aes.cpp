/*
 * Seals and opens byte strings with AES-GCM through OpenSSL's EVP interface. Both directions pick
 * the cipher from the key length, then set up a context in two steps, cipher and nonce length
 * before key and nonce, and push the body through in one update. Encrypt fills a single buffer
 * with nonce, body and tag; Decrypt slices that layout apart and hands out plain text only once
 * the final call has accepted the tag. Failed OpenSSL calls clear the library's error queue, so
 * nothing stale is left for later code on the thread.
 */
#include "keelkit/encoding/aes/aes.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>

namespace keelkit::aes {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Lets Ctx release the context on each return path; freeing it also clears the key material it
// holds.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Shared by the Decrypt failures that follow the key-size and nonce-length checks, so a wrong key
// and a damaged value look the same to the caller.
const Error& ErrOpen() {
    static const Error& e = exception::Constant("aes: message authentication failed");
    return e;
}

Result<const EVP_CIPHER*> CipherFor(std::string_view key) {
    switch (key.size()) {
        case 16:
            return {EVP_aes_128_gcm(), nullptr};
        case 24:
            return {EVP_aes_192_gcm(), nullptr};
        case 32:
            return {EVP_aes_256_gcm(), nullptr};
        default:
            return {nullptr,
                    Errorf("aes: invalid key size %d", static_cast<long long>(key.size()))};
    }
}

const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// OpenSSL takes lengths as int; refuse anything that does not fit.
bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT32_MAX) - 64; }

}  // namespace

Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
    auto [cipher, err] = CipherFor(key);
    if (err) return {{}, err};
    if (!FitsInt(plaintext.size())) return {{}, exception::New("aes: plain text too long")};

    // Sized once and never resized, so the nonce and body pointers stay valid. An 18-byte text
    // gets 12 + 18 + 16 = 46 bytes.
    std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
    unsigned char* nonce = Bytes(out);
    // GCM breaks down if a nonce repeats under one key, so a failed draw must stop here rather
    // than seal with the zero fill.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
        ERR_clear_error();
        return {{}, exception::New("aes: reading random nonce failed")};
    }
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int total = 0;
    unsigned char* body = nonce + kNonceSize;
    // The nonce length has to be set between the two init calls; the null cipher in the second
    // keeps the one already chosen.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
        ERR_clear_error();
        return {{}, exception::New("aes: sealing failed")};
    }
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), body + total, &len) != 1) {
        ERR_clear_error();
        return {{}, exception::New("aes: sealing failed")};
    }
    total += len;
    // The tag exists only after the final call, and its place is right only if the body filled its
    // exact length.
    if (static_cast<std::size_t>(total) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            body + total) != 1) {
        ERR_clear_error();
        return {{}, exception::New("aes: sealing failed")};
    }
    return {std::move(out), nullptr};
}

Result<std::string> Decrypt(std::string_view ciphertext, std::string_view key) {
    auto [cipher, err] = CipherFor(key);
    if (err) return {{}, err};
    if (ciphertext.size() < kNonceSize) return {{}, ErrCiphertextTooShort};
    // Lengths 12 to 27 hold a nonce but no full tag. This check also keeps the subtraction for the
    // body length from wrapping.
    if (ciphertext.size() < kNonceSize + kTagSize) return {{}, ErrOpen()};
    if (!FitsInt(ciphertext.size())) return {{}, ErrOpen()};

    std::string_view nonce = ciphertext.substr(0, kNonceSize);
    std::string_view body =
        ciphertext.substr(kNonceSize, ciphertext.size() - kNonceSize - kTagSize);
    // Copied because the control call takes a non-const pointer and the input is a read-only view.
    std::string tag(ciphertext.substr(ciphertext.size() - kTagSize));

    std::string out(body.size(), '\0');
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                            nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, Bytes(body),
                          static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            Bytes(tag)) != 1) {
        // The update may already have written unverified plain text; OPENSSL_cleanse is not
        // optimised away as a plain memset could be.
        OPENSSL_cleanse(out.data(), out.size());
        ERR_clear_error();
        return {{}, ErrOpen()};
    }
    int total = len;
    if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + total, &len) != 1) {
        // Tag mismatch: the plain text must not leave this function.
        OPENSSL_cleanse(out.data(), out.size());
        ERR_clear_error();
        return {{}, ErrOpen()};
    }
    return {std::move(out), nullptr};
}

}  // namespace keelkit::aes
