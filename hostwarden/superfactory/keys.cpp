// The agent's RSA key manager.
#include "hostwarden/model/model.h"
#include "hostwarden/superfactory/root.h"
#include "keelkit/cryptomgr/cryptomgr.h"
#include "keelkit/platform/secrets.h"

namespace hostwarden::superfactory {

// The private key is stored protected by the key-store password of the
// installation's secrets file; without it no key manager is made and what
// needs the key fails on its own.
keelkit::Error WireKeys() {
    auto secrets = keelkit::platform::LoadSecrets();
    if (secrets.err) return secrets.err;
    auto password = keelkit::platform::RequireSecret(secrets.value, "KeyStorePassword");
    if (password.err) return password.err;
    model::AgentCryptoMgr.Set(keelkit::cryptomgr::GetRSA({password.value}));
    return nullptr;
}

}  // namespace hostwarden::superfactory
