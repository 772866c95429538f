/*
 * Encrypts, decrypts, signs and verifies with RSA keys through OpenSSL; keys travel as PEM text,
 * cipher texts and signatures as base64. An operation either decodes the key text it is given or
 * uses the cached private key, which is missing until GenerateKeys or LoadPrivateKey has
 * succeeded. The free functions handle single blocks and key encodings, and the class adds key
 * lookup, splitting and the outer text forms. One lock covers the cached key, another the last
 * decoded text, and neither is held while a key is decoded, generated or used.
 */
#include "keelkit/cryptomgr/cryptomgr.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <mutex>
#include <shared_mutex>

#include "keelkit/cryptomgr/pem.h"
#include "keelkit/encoding/base64/base64.h"

namespace keelkit::cryptomgr {
namespace {

// The bytes under the private label are PKCS#8 DER, those under the public label PKCS#1;
// EncodePrivateKey and DecodePrivateKeyText must agree on this.
constexpr std::string_view kPrivateType = "RSA PRIVATE KEY";
constexpr std::string_view kPublicType = "RSA PUBLIC KEY";
constexpr int kKeyBits = 2048;
constexpr int kSha256Size = 32;
// OAEP spends two hash lengths and two bytes of every block: 2 * 32 + 2 = 66. A 2048-bit key has
// 256-byte blocks, which leaves 190 bytes of message.
constexpr int kOaepOverhead = 2 * kSha256Size + 2;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Bytes that must not outlive their use (DER of a private key, plain text).
struct SecretBuffer {
    std::string data;
    // Runs on early error returns too. Data moved out to a caller is no longer covered; the caller
    // owns those bytes.
    ~SecretBuffer() { OPENSSL_cleanse(data.data(), data.size()); }
};

// Takes over the caller's reference. A null `p` gives a pointer that tests false, and freeing null
// does nothing, so callers can check the result afterwards.
std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, PkeyFree{}); }

const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// An error naming `what`, with the reason OpenSSL recorded on this thread (if
// any); the thread's error queue is emptied either way.
Error SslError(std::string_view what) {
    std::string text(what);
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        const char* reason = ERR_reason_error_string(code);
        text.append(": ").append(reason ? reason : buf);
    }
    // Entries left behind would be reported by the next failure on this thread.
    ERR_clear_error();
    return exception::New(std::move(text));
}

const Error& ErrKeyNil() {
    static const Error& e = exception::Constant("Private key is nil");
    return e;
}
const Error& ErrNoPassword() {
    static const Error& e = exception::Constant("key-store password is not set");
    return e;
}

bool IsRsa(const EVP_PKEY* p) { return p != nullptr && EVP_PKEY_get_base_id(p) == EVP_PKEY_RSA; }

// Modulus length in bytes.
int ModulusBytes(EVP_PKEY* p) { return EVP_PKEY_get_size(p); }

// Returns null on failure and leaves OpenSSL's reason queued for the caller's SslError. The init
// call must come before the padding, and the padding before the digests. SHA-256 serves both the
// label hash and the mask; kOaepOverhead relies on it, and with another digest data encrypted so
// far could not be read.
PkeyCtx OaepCtx(EVP_PKEY* key, bool encrypt) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return nullptr;
    int ok = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
        return nullptr;
    }
    return ctx;
}

// One OAEP block; `piece` must hold at most k - 66 bytes.
Error EncryptPiece(EVP_PKEY* key, std::string_view piece, std::string& out) {
    int k = ModulusBytes(key);
    // Testing k first keeps k - kOaepOverhead from going negative, which as size_t would let any
    // piece through.
    if (k < kOaepOverhead || piece.size() > static_cast<std::size_t>(k - kOaepOverhead)) {
        return exception::New("rsa: message too long for RSA key size");
    }
    PkeyCtx ctx = OaepCtx(key, true);
    if (!ctx) return SslError("rsa: encryption set-up failed");
    std::size_t len = static_cast<std::size_t>(k);
    std::size_t at = out.size();
    out.resize(at + len);
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + at), &len,
                         Bytes(piece), piece.size()) != 1) {
        out.resize(at);
        return SslError("rsa: encryption failed");
    }
    out.resize(at + len);
    return nullptr;
}

// One OAEP block of exactly k bytes, appended to `out`.
Error DecryptPiece(EVP_PKEY* key, std::string_view block, std::string& out) {
    int k = ModulusBytes(key);
    if (k <= 0 || block.size() != static_cast<std::size_t>(k))
        return exception::New("rsa: decryption error");
    PkeyCtx ctx = OaepCtx(key, false);
    if (!ctx) return SslError("rsa: decryption set-up failed");
    // k bytes are room enough for the plain text of one block; OpenSSL then sets len to the true
    // size, so with a 2048-bit key a 10-byte message grows `out` by 256 and leaves 10.
    std::size_t len = static_cast<std::size_t>(k);
    std::size_t at = out.size();
    out.resize(at + len);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + at), &len,
                         Bytes(block), block.size()) != 1) {
        // Wipes before shrinking, because resize leaves the old bytes in the string's memory.
        OPENSSL_cleanse(out.data() + at, static_cast<std::size_t>(k));
        out.resize(at);
        ERR_clear_error();
        // No detail: which check failed must not be told apart by callers.
        return exception::New("rsa: decryption error");
    }
    out.resize(at + len);
    return nullptr;
}

// Gives the unencrypted DER, so the caller has to wipe it after use.
Result<std::string> MarshalPkcs8(EVP_PKEY* key) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key));
    if (!p8) return {{}, SslError("pkcs8: encoding failed")};
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    if (len <= 0 || der == nullptr) return {{}, SslError("pkcs8: encoding failed")};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_clear_free(der, static_cast<std::size_t>(len));
    return {std::move(out), nullptr};
}

Result<std::shared_ptr<EVP_PKEY>> ParsePkcs8(std::string_view der) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        return {{}, exception::New("pkcs8: key too long")};
    const unsigned char* p = Bytes(der);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!p8) return {{}, SslError("pkcs8: malformed private key")};
    if (p != Bytes(der) + der.size()) {
        ERR_clear_error();
        return {{}, exception::New("pkcs8: trailing data after private key")};
    }
    auto key = Share(EVP_PKCS82PKEY(p8.get()));
    if (!key) return {{}, SslError("pkcs8: unusable private key")};
    if (!IsRsa(key.get())) return {{}, exception::New("pkcs8: private key is not an RSA key")};
    return {std::move(key), nullptr};
}

// `err` is written only on failure, so it must come in empty. The output is PKCS#1, which
// DecodePublicKey reads back.
std::string PublicKeyPem(EVP_PKEY* key, Error& err) {
    unsigned char* der = nullptr;
    int len = i2d_PublicKey(key, &der);
    if (len <= 0 || der == nullptr) {
        err = SslError("rsa: public key encoding failed");
        return {};
    }
    pem::Block block;
    block.type = std::string(kPublicType);
    block.bytes.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return pem::Encode(block);
}

// Keeps two separate keys: privateKey_, used by the methods that take no key text, and lastKey_, a
// memo for decoding. Passing a key text to Decrypt or SignData does not change the first; only
// GenerateKeys and LoadPrivateKey do.
class rsaManager final : public CryptoMgr {
  public:
    explicit rsaManager(Config cfg) : cfg_(std::move(cfg)) {}
    ~rsaManager() override { OPENSSL_cleanse(cfg_.Password.data(), cfg_.Password.size()); }
    rsaManager(const rsaManager&) = delete;
    rsaManager& operator=(const rsaManager&) = delete;

    // Long input is cut into blocks of the modulus size: 512 bytes under a 2048-bit key are blocks
    // at 0 and 256. With 600 bytes the last piece has 88, which DecryptPiece refuses, and the
    // whole call fails without a partial result. Empty input fails the same way, since it is not a
    // full block.
    Result<std::string> Decrypt(std::string_view data, std::string_view privateKeyPem) override {
        auto raw = base64::Decode(data);
        if (raw.err) return {{}, raw.err};
        auto key = DecodePrivateKey(privateKeyPem);
        if (key.err) return {{}, key.err};
        EVP_PKEY* pkey = key.value.get();
        auto k = static_cast<std::size_t>(ModulusBytes(pkey));
        std::string_view in = raw.value;
        SecretBuffer plain;
        if (in.size() > k || k < static_cast<std::size_t>(kOaepOverhead)) {
            for (std::size_t at = 0; at < in.size(); at += k) {
                if (auto err = DecryptPiece(pkey, in.substr(at, k), plain.data)) return {{}, err};
            }
        } else if (auto err = DecryptPiece(pkey, in, plain.data)) {
            return {{}, err};
        }
        return {std::move(plain.data), nullptr};
    }

    // Handles exactly one block and never splits, unlike Decrypt, so what Encrypt makes of a long
    // text cannot be read here.
    Result<std::string> DecryptWithCacheKey(std::string_view data) override {
        auto raw = base64::Decode(data);
        if (raw.err) return {{}, raw.err};
        auto key = Cached();
        if (!key) return {{}, ErrKeyNil()};
        SecretBuffer plain;
        if (auto err = DecryptPiece(key.get(), raw.value, plain.data)) return {{}, err};
        return {std::move(plain.data), nullptr};
    }

    Result<std::string> EncodePrivateKey() override {
        auto key = Cached();
        if (!key) return {{}, ErrKeyNil()};
        auto der = MarshalPkcs8(key.get());
        if (der.err) return {{}, Errorf("Marshaling private key to bytes, %w", der.err)};
        SecretBuffer plain{std::move(der.value)};
        // Without a password the key is not exported at all; there is no unencrypted form to fall
        // back on.
        if (cfg_.Password.empty())
            return {{}, Errorf("Encoding private key with AES256, %w", ErrNoPassword())};
        auto block = pem::EncryptBlock(kPrivateType, plain.data, cfg_.Password);
        if (block.err) return {{}, Errorf("Encoding private key with AES256, %w", block.err)};
        return {pem::Encode(block.value), nullptr};
    }

    Result<std::string> EncodePublicKey() override {
        auto key = Cached();
        if (!key) return {{}, ErrKeyNil()};
        Error err;
        std::string text = PublicKeyPem(key.get(), err);
        if (err) return {{}, err};
        return {std::move(text), nullptr};
    }

    // Splits the text at 190 bytes for a 2048-bit key and joins the blocks before the base64 step,
    // so Decrypt can cut them again by size alone. Empty data still yields one block.
    Result<std::string> Encrypt(std::string_view data, std::string_view publicKeyPem) override {
        auto key = DecodePublicKey(publicKeyPem);
        if (key.err) return {{}, Errorf("Invalid public key, %w", key.err)};
        EVP_PKEY* pkey = key.value.get();
        int k = ModulusBytes(pkey);
        // At least one message byte per block is needed: a piece of 0 would divide by zero below
        // and never advance the loop.
        if (k < kOaepOverhead + 1)
            return {{}, exception::New("rsa: key too small for OAEP with SHA-256")};
        auto piece = static_cast<std::size_t>(k - kOaepOverhead);
        std::string out;
        if (data.size() > piece) {
            // Rounds up to whole blocks: 400 bytes give (400 + 189) / 190 = 3 pieces of 190, 190
            // and 20, so 3 * 256 = 768 bytes.
            out.reserve((data.size() + piece - 1) / piece * static_cast<std::size_t>(k));
            for (std::size_t at = 0; at < data.size(); at += piece) {
                if (auto err = EncryptPiece(pkey, data.substr(at, piece), out)) return {{}, err};
            }
        } else if (auto err = EncryptPiece(pkey, data, out)) {
            return {{}, err};
        }
        return {base64::Encode(out), nullptr};
    }

    Result<std::string> EncryptWithCacheKey(std::string_view data) override {
        auto key = Cached();
        if (!key) return {{}, ErrKeyNil()};
        std::string out;
        if (auto err = EncryptPiece(key.get(), data, out)) return {{}, err};
        return {base64::Encode(out), nullptr};
    }

    // Builds the key outside the lock, so users of the old key do not wait for the slow search for
    // primes. A failure leaves the old key in place.
    Error GenerateKeys() override {
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* raw = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits) != 1 ||
            EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
            EVP_PKEY_generate(ctx.get(), &raw) != 1) {
            EVP_PKEY_free(raw);
            return SslError("rsa: key generation failed");
        }
        std::unique_lock lock(mu_);
        // A call that took the old key through Cached keeps it alive until it ends.
        privateKey_ = Share(raw);
        return nullptr;
    }

    Error LoadPrivateKey(std::string_view privateKeyPem) override {
        auto key = DecodePrivateKey(privateKeyPem);
        if (key.err) return Errorf("Failed to load private key, %w", key.err);
        std::unique_lock lock(mu_);
        privateKey_ = std::move(key.value);
        return nullptr;
    }

    Result<PrivateKey> PrivateKeyInstance(std::string_view privateKeyPem) override {
        auto key = DecodePrivateKey(privateKeyPem);
        if (key.err) return {{}, key.err};
        return {PrivateKey{std::move(key.value)}, nullptr};
    }

    Result<PublicKey> PublicKeyInstance(std::string_view publicKeyPem) override {
        auto key = DecodePublicKey(publicKeyPem);
        if (key.err) return {{}, key.err};
        return {PublicKey{std::move(key.value)}, nullptr};
    }

    Result<std::string> SignData(std::string_view data, std::string_view privateKeyPem) override {
        auto key = DecodePrivateKey(privateKeyPem);
        if (key.err) return {{}, key.err};
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;  // owned by md
        std::size_t len = 0;
        // The call with a null buffer only asks for the size; the one below signs. The padding is
        // PKCS#1 v1.5 with SHA-256 and has to match Verify.
        if (!md ||
            EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.value.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
            EVP_DigestSign(md.get(), nullptr, &len, Bytes(data), data.size()) != 1) {
            return {{}, SslError("rsa: signing failed")};
        }
        std::string sig(len, '\0');
        if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           Bytes(data), data.size()) != 1) {
            return {{}, SslError("rsa: signing failed")};
        }
        sig.resize(len);
        return {base64::Encode(sig), nullptr};
    }

    Error VerifyDataWithPublicKeyInstance(std::string_view signature, std::string_view data,
                                          const KeyValue& publicKey) override {
        const auto* pub = std::get_if<PublicKey>(&publicKey);
        if (pub == nullptr || !*pub || !IsRsa(pub->pkey.get()))
            return exception::New("Invalid public key");
        return Verify(signature, data, pub->pkey.get());
    }

    Error VerifyDataWithPublicKeyString(std::string_view signature, std::string_view data,
                                        std::string_view publicKeyPem) override {
        auto key = DecodePublicKey(publicKeyPem);
        if (key.err) return Errorf("Invalid public key, %w", key.err);
        return Verify(signature, data, key.value.get());
    }

  private:
    // Returns a counted copy, null before a key is set; the lock covers the copy only, and OpenSSL
    // then works without it.
    std::shared_ptr<EVP_PKEY> Cached() const {
        std::shared_lock lock(mu_);
        return privateKey_;
    }

    static Error Verify(std::string_view signature, std::string_view data, EVP_PKEY* key) {
        auto sig = base64::Decode(signature);
        if (sig.err) return Errorf("Failed to decode signature, %w", sig.err);
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;  // owned by md
        if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
            return SslError("rsa: verification set-up failed");
        }
        // The result is 1 for a match, 0 for a mismatch and may be negative on errors, so only 1
        // is accepted, not any non-zero value.
        int ok = EVP_DigestVerify(md.get(), Bytes(sig.value), sig.value.size(), Bytes(data),
                                  data.size());
        // A failed check queues errors that a later SslError would report as its own.
        ERR_clear_error();
        if (ok != 1) return exception::New("rsa: verification error");
        return nullptr;
    }

    // Decoding a protected key text costs more than a signature with it, and
    // callers sign many bodies with the same text: the last text decoded is
    // remembered with its key.
    Result<std::shared_ptr<EVP_PKEY>> DecodePrivateKey(std::string_view text) const {
        {
            std::lock_guard lock(lastMu_);
            // lastText_ starts empty, so without the lastKey_ test an empty text would match and
            // return a null key with no error.
            if (lastKey_ && text == lastText_) return {lastKey_, nullptr};
        }
        // Runs unlocked, so two threads may decode the same text at once; the later store wins and
        // either key works.
        auto key = DecodePrivateKeyText(text);
        if (!key.err) {
            std::lock_guard lock(lastMu_);
            lastText_ = std::string(text);
            lastKey_ = key.value;
        }
        return key;
    }

    // Reverses EncodePrivateKey: PEM, then password, then PKCS#8. The block must carry the private
    // label with nothing but space after it.
    Result<std::shared_ptr<EVP_PKEY>> DecodePrivateKeyText(std::string_view text) const {
        auto decoded = pem::Decode(text);
        if (!decoded || decoded->block.type != kPrivateType || !pem::OnlySpace(decoded->rest)) {
            return {{}, exception::New("failed to decode PEM block containing private key")};
        }
        if (cfg_.Password.empty()) return {{}, ErrNoPassword()};
        auto der = pem::DecryptBlock(decoded->block, cfg_.Password);
        if (der.err)
            return {{}, exception::New("failed to decrypt PEM block containing private key")};
        SecretBuffer plain{std::move(der.value)};
        return ParsePkcs8(plain.data);
    }

    static Result<std::shared_ptr<EVP_PKEY>> DecodePublicKey(std::string_view text) {
        auto decoded = pem::Decode(text);
        // A block of another type is refused only when nothing follows it;
        // otherwise its bytes must still parse as a PKCS#1 public key.
        if (!decoded || (decoded->block.type != kPublicType && pem::OnlySpace(decoded->rest))) {
            return {{}, exception::New("failed to decode PEM block containing public key")};
        }
        const std::string& der = decoded->block.bytes;
        const unsigned char* p = Bytes(der);
        EVP_PKEY* raw =
            der.size() > static_cast<std::size_t>(LONG_MAX)
                ? nullptr
                : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
        auto key = Share(raw);
        ERR_clear_error();
        // p must have reached the end, which refuses a valid key followed by extra bytes.
        if (!key || p != Bytes(der) + der.size() || !IsRsa(key.get())) {
            return {{}, exception::New("failed to import public key")};
        }
        return {std::move(key), nullptr};
    }

    // Not changed between construction and destruction, so it is read without a lock, and
    // lastText_ alone is enough to recognise a decoded key.
    Config cfg_;
    // Guards privateKey_: shared for reading, exclusive for replacing it.
    mutable std::shared_mutex mu_;
    std::shared_ptr<EVP_PKEY> privateKey_;
    mutable std::mutex lastMu_;  // guards lastText_ and lastKey_
    mutable std::string lastText_;
    mutable std::shared_ptr<EVP_PKEY> lastKey_;
};

}  // namespace

std::shared_ptr<CryptoMgr> GetRSA(Config cfg) {
    return std::make_shared<rsaManager>(std::move(cfg));
}

}  // namespace keelkit::cryptomgr
