// The agent's key pair as texts: a new 2048-bit RSA pair, or the pair of a
// stored private key, made through the process's key manager
// (`model::AgentCryptoMgr`).
//
//   auto keys = keymgr::GetService()->GetNewKeyPair("RSA", txn);
//   if (!keys.err) model::AgentKey.Set(keys.value);
//
// The private key text is the key manager's password-protected PEM form, the
// public key text its "RSA PUBLIC KEY" form. The key manager keeps one cached
// key per process, so every generate-or-load step runs together with the
// encodings that follow it under one process-wide lock: the two halves of a
// result always belong to the same key. Neither text ever reaches a log line
// or an error text.
//
// Errors: "InvalidCryptoType" for a type other than "RSA"; "Failed to
// generate key, Err: %v" (also for a key that does not load), "Failed to
// encode private key, Err: %v", "Failed to encode public key, Err: %v" with
// the key manager's error; "key manager is not set up" without one. A crash
// inside a step is logged with the code "ErrKeyPairRSA" and returned as an
// error, never as an empty pair that looks valid.
//
// Thread-safety: any task may call any value at any time.
#pragma once

#include <memory>
#include <string>

#include "hostwarden/model/registration.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::keymgr {

inline constexpr const char* kInvalidCryptoType = "InvalidCryptoType";
inline constexpr const char* kCryptoTypeRSA = "RSA";
inline constexpr const char* kErrKeyPairRSA = "ErrKeyPairRSA";

class Service : public model::KeyPairService {
  public:
    explicit Service(keelkit::logger::Log& log);

    keelkit::Result<model::AgentKeys> GetNewKeyPair(const std::string& cryptoType,
                                                    const std::string& transactionID) override;
    keelkit::Result<model::AgentKeys> GetNewKeyPairRSA(const std::string& transactionID) override;
    keelkit::Result<model::AgentKeys> GetKeyPair(const std::string& privateKey,
                                                 const std::string& transactionID) override;

  private:
    keelkit::logger::Log& log;
};

// A key-pair service with the default logger.
std::shared_ptr<model::KeyPairService> GetService();

}  // namespace hostwarden::keymgr
