#include "hostwarden/keymgr/keymgr.h"

#include <exception>
#include <mutex>

#include "keelkit/cryptomgr/cryptomgr.h"

namespace hostwarden::keymgr {

namespace {

// The key manager caches one key for the whole process: a generate or load
// and the encodings that read the cached key back must not interleave with
// another task's.
std::mutex& KeyLock() {
    static std::mutex m;
    return m;
}

keelkit::Error NoManager() { return keelkit::exception::New("key manager is not set up"); }

// Runs one step and turns a crash into a logged error.
template <class F>
keelkit::Result<model::AgentKeys> Guarded(keelkit::logger::Log& log, const std::string& txn,
                                          const char* name, F&& step) {
    try {
        return step();
    } catch (const std::exception& e) {
        log.Error(txn, kErrKeyPairRSA, "%s crashed with : %v error and trace is : %s", name,
                  std::string(e.what()), std::string("-"));
    } catch (...) {
        log.Error(txn, kErrKeyPairRSA, "%s crashed with : %v error and trace is : %s", name,
                  std::string("unknown"), std::string("-"));
    }
    return {{}, keelkit::Errorf("%s crashed", name)};
}

}  // namespace

Service::Service(keelkit::logger::Log& l) : log(l) {}

keelkit::Result<model::AgentKeys> Service::GetNewKeyPair(const std::string& cryptoType,
                                                         const std::string& transactionID) {
    if (cryptoType != kCryptoTypeRSA) return {{}, keelkit::exception::New(kInvalidCryptoType)};
    return GetNewKeyPairRSA(transactionID);
}

keelkit::Result<model::AgentKeys> Service::GetNewKeyPairRSA(const std::string& transactionID) {
    return Guarded(
        log, transactionID, "GetNewKeyPairRSA", [&]() -> keelkit::Result<model::AgentKeys> {
            auto mgr = model::AgentCryptoMgr.Get();
            if (!mgr) return {{}, NoManager()};
            std::lock_guard lock(KeyLock());
            if (keelkit::Error err = mgr->GenerateKeys()) {
                return {{}, keelkit::Errorf("Failed to generate key, Err: %v", err)};
            }
            model::AgentKeys keys;
            auto priv = mgr->EncodePrivateKey();
            if (priv.err) {
                return {keys, keelkit::Errorf("Failed to encode private key, Err: %v", priv.err)};
            }
            keys.PrivateKey = std::move(priv.value);
            auto pub = mgr->EncodePublicKey();
            if (pub.err) {
                return {keys, keelkit::Errorf("Failed to encode public key, Err: %v", pub.err)};
            }
            keys.PublicKey = std::move(pub.value);
            return {keys, nullptr};
        });
}

keelkit::Result<model::AgentKeys> Service::GetKeyPair(const std::string& privateKey,
                                                      const std::string& transactionID) {
    return Guarded(log, transactionID, "GetKeyPair", [&]() -> keelkit::Result<model::AgentKeys> {
        auto mgr = model::AgentCryptoMgr.Get();
        if (!mgr) return {{}, NoManager()};
        std::lock_guard lock(KeyLock());
        if (keelkit::Error err = mgr->LoadPrivateKey(privateKey)) {
            return {{}, keelkit::Errorf("Failed to generate key, Err: %v", err)};
        }
        auto pub = mgr->EncodePublicKey();
        if (pub.err) {
            return {{}, keelkit::Errorf("Failed to encode public key, Err: %v", pub.err)};
        }
        // The stored text stays as it is: a new encoding would differ (fresh
        // IV) and the stored text changes only when a new pair is made.
        return {model::AgentKeys{privateKey, std::move(pub.value)}, nullptr};
    });
}

std::shared_ptr<model::KeyPairService> GetService() {
    return std::make_shared<Service>(keelkit::logger::Get());
}

}  // namespace hostwarden::keymgr
