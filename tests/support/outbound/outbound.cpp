/*
 * Puts test state into the shared holders that the outbound code reads: the model's agent keys and
 * the configuration behind conf::Get. Configuration changes follow one path: take a snapshot, copy
 * the parts to change, edit the copies and store the whole set again. The other helpers build
 * messages, replies and gzip data, and a communicator that keeps what it is given instead of
 * sending it.
 */
#include "tests/support/outbound/outbound.h"

#include <zlib.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "hostwarden/model/model.h"
#include "keelkit/cryptomgr/cryptomgr.h"

namespace outboundtest {

namespace conf = hostwarden::conf;
namespace model = hostwarden::model;

// The pair is generated once, but both holders are set again on each call, so a test that replaced
// them gets the same pair back. If generation throws, call_once does not count as done and the
// next call tries again.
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
    // The edit goes to copies because earlier snapshots share these objects. Changing them in
    // place would also change what a RestoreConfig has saved, and its restore would then undo
    // nothing.
    auto core = std::make_shared<conf::CoreConfig>(*parts.Core);
    auto st = std::make_shared<conf::CoreStaticConfig>(*parts.Static);
    change(*core, *st);
    parts.Core = core;
    parts.Static = st;
    cfg->Store(parts);
}

void SetPluginConfig(const std::function<void(conf::AgentPluginConfig&)>& change) {
    auto cfg = conf::Get();
    auto parts = cfg->Snapshot();
    auto plugins = std::make_shared<conf::AgentPluginConfig>(*parts.Plugin);
    change(*plugins);
    parts.Plugin = plugins;
    cfg->Store(parts);
}

RestoreConfig::RestoreConfig() : saved_(conf::Get()->Snapshot()) {}

// Stores the entire saved set, so changes to the plugin part are undone too, which ResetConfig
// leaves alone.
RestoreConfig::~RestoreConfig() { conf::Get()->Store(saved_); }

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

std::string Gzip(const std::string& data) {
    z_stream zs{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size for this stream's settings, so it needs the
    // initialised stream, and the single Z_FINISH call below has room to complete.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string Gunzip(const std::string& data) {
    z_stream zs{};
    inflateInit2(&zs, 15 + 32);
    std::string out;
    char buf[16384];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Goes on until the stream ends or inflate reports an error, which truncated input also causes
    // once no progress is possible; bytes unpacked before that are kept. For example, 40000 bytes
    // arrive as 16384, 16384 and 7232.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    return out;
}

model::HTTPResponse Reply(int status, std::string body) {
    auto r = std::make_shared<keelkit::http::Response>();
    r->StatusCode = status;
    r->Status = std::to_string(status);
    r->Body = std::move(body);
    return r;
}

keelkit::Result<model::HTTPResponse> RecordingCommunicator::SendMessage(
    const model::IPCResponse& message) {
    auto copy = message;
    std::string body;
    // Other kinds of body are recorded as an empty string, so `bodies` and `sent` keep matching
    // indexes.
    if (auto bytes = std::dynamic_pointer_cast<keelkit::protocol::BytesReader>(message.Body)) {
        body = std::string(bytes->Unread());
    }
    bodies.push_back(body);
    sent.push_back(copy);
    // Recording comes first, so the callback already finds this message in `sent`.
    if (answer) return answer(message);
    return {reply, err};
}

keelkit::Result<model::HTTPResponse> RecordingCommunicator::WebPostMailboxMessageData(
    const model::IPCResponse& message, const std::string&) {
    return SendMessage(message);
}

}  // namespace outboundtest
