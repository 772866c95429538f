// RSA key manager: one 2048-bit key pair for the agent, its PEM text forms,
// PKCS#1 v1.5 SHA-256 signatures and RSA-OAEP (SHA-256) encryption.
//
// Text forms:
//  * Private key: a PEM block "RSA PRIVATE KEY" whose contents are the PKCS#8
//    DER of the key, protected by the legacy PEM encryption (headers
//    "Proc-Type: 4,ENCRYPTED" and "DEK-Info: AES-256-CBC,<iv in lower-case
//    hex>", key from the password and the first 8 IV bytes by EVP_BytesToKey
//    with MD5 and one round).
//  * Public key: a PEM block "RSA PUBLIC KEY" holding the PKCS#1 DER.
//  * Signatures and encrypted data: Base64, standard alphabet with padding.
//    Encrypted data is a run of k-byte OAEP blocks (k = modulus bytes), each
//    holding at most k - 66 bytes of plain text.
//
// The password comes from the caller (the key-store password of the secrets
// file); there is no built-in one. The manager never logs, and neither the
// password nor key material ever appears in an error text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "keelkit/exception/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace keelkit::cryptomgr {

// Settings of the manager.
struct Config {
    // Password protecting the stored private key (JSON key "Password").
    std::string Password;
};

// An RSA private key value (shared, immutable). Empty when default-made.
struct PrivateKey {
    std::shared_ptr<EVP_PKEY> pkey;
    explicit operator bool() const { return pkey != nullptr; }
};

// An RSA public key value (shared, immutable). Empty when default-made.
struct PublicKey {
    std::shared_ptr<EVP_PKEY> pkey;
    explicit operator bool() const { return pkey != nullptr; }
};

// A key value of any kind, as VerifyDataWithPublicKeyInstance accepts it:
// nothing, a private key or a public key. Only a public key verifies.
using KeyValue = std::variant<std::monostate, PrivateKey, PublicKey>;

class CryptoMgr {
  public:
    virtual ~CryptoMgr() = default;

    // Decrypts Base64 data made by Encrypt with the given private key text.
    virtual Result<std::string> Decrypt(std::string_view data, std::string_view privateKeyPem) = 0;
    // Decrypts one Base64 OAEP block with the cached key.
    virtual Result<std::string> DecryptWithCacheKey(std::string_view data) = 0;
    // The cached key as private key text (fresh IV on every call).
    virtual Result<std::string> EncodePrivateKey() = 0;
    // The public half of the cached key as public key text.
    virtual Result<std::string> EncodePublicKey() = 0;
    // Encrypts data (any length, block-wise) with the given public key text.
    virtual Result<std::string> Encrypt(std::string_view data, std::string_view publicKeyPem) = 0;
    // Encrypts data as one OAEP block with the cached key's public half.
    virtual Result<std::string> EncryptWithCacheKey(std::string_view data) = 0;
    // Makes a new 2048-bit key pair (exponent 65537) the cached key.
    virtual Error GenerateKeys() = 0;
    // Decodes private key text and makes it the cached key.
    virtual Error LoadPrivateKey(std::string_view privateKeyPem) = 0;
    // Decodes private key text into a key value.
    virtual Result<PrivateKey> PrivateKeyInstance(std::string_view privateKeyPem) = 0;
    // Decodes public key text into a key value.
    virtual Result<PublicKey> PublicKeyInstance(std::string_view publicKeyPem) = 0;
    // Base64 PKCS#1 v1.5 signature over the SHA-256 digest of data.
    virtual Result<std::string> SignData(std::string_view data, std::string_view privateKeyPem) = 0;
    // Checks a Base64 signature of data against a public key value.
    virtual Error VerifyDataWithPublicKeyInstance(std::string_view signature, std::string_view data,
                                                  const KeyValue& publicKey) = 0;
    // Checks a Base64 signature of data against public key text.
    virtual Error VerifyDataWithPublicKeyString(std::string_view signature, std::string_view data,
                                                std::string_view publicKeyPem) = 0;
};

// A new manager over `cfg` with no cached key. Safe for use by many threads.
std::shared_ptr<CryptoMgr> GetRSA(Config cfg);

}  // namespace keelkit::cryptomgr
