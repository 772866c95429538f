#include "tests/support/outbound/outbound.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "hostwarden/model/model.h"
#include "keelkit/cryptomgr/cryptomgr.h"

namespace outboundtest {

namespace conf = hostwarden::conf;
namespace model = hostwarden::model;

std::string InstallAgentKeys() {
    static std::once_flag once;
    static std::shared_ptr<keelkit::cryptomgr::CryptoMgr> mgr;
    static model::AgentKeys keys;
    std::call_once(once, [] {
        mgr = keelkit::cryptomgr::GetRSA({"test-key-passwd1"});
        if (mgr->GenerateKeys()) throw std::runtime_error("cannot make a test key pair");
        keys.PrivateKey = mgr->EncodePrivateKey().value;
        keys.PublicKey = mgr->EncodePublicKey().value;
    });
    model::AgentCryptoMgr.Set(mgr);
    model::AgentKey.Set(keys);
    return keys.PublicKey;
}

void InstallAgentKeys(const std::string& privatePem, const std::string& publicPem) {
    model::AgentCryptoMgr.Set(keelkit::cryptomgr::GetRSA({"test-key-passwd1"}));
    model::AgentKey.Set({privatePem, publicPem});
}

void SetConfig(const std::function<void(conf::CoreConfig&, conf::CoreStaticConfig&)>& change) {
    auto cfg = conf::Get();
    auto parts = cfg->Snapshot();
    auto core = std::make_shared<conf::CoreConfig>(*parts.Core);
    auto st = std::make_shared<conf::CoreStaticConfig>(*parts.Static);
    change(*core, *st);
    parts.Core = core;
    parts.Static = st;
    cfg->Store(parts);
}

void ResetConfig() {
    auto cfg = conf::Get();
    auto parts = cfg->Snapshot();
    parts.Core = std::make_shared<conf::CoreConfig>(conf::NewCoreConfig());
    parts.Static = std::make_shared<conf::CoreStaticConfig>(conf::NewCoreStaticConfig());
    cfg->Store(parts);
}

keelkit::protocol::Response Message(
    const std::string& body, std::initializer_list<std::pair<std::string, std::string>> headers,
    const std::string& transactionID) {
    auto msg = keelkit::protocol::NewResponse();
    for (const auto& [k, v] : headers) msg.Headers.SetKeyValue(k, v);
    if (!body.empty()) msg.Body = keelkit::protocol::NewBody(body);
    msg.TransactionID = transactionID;
    return msg;
}

}  // namespace outboundtest
