#include "hostwarden/decipherservice/decipherservicesvc/decipherservicesvc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>

#include "hostwarden/conf/conf.h"
#include "keelkit/cryptomgr/cryptomgr.h"
#include "keelkit/platform/root.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/plugin/protocol/stream.h"
#include "keelkit/strings/strings.h"

namespace hostwarden::decipherservice::decipherservicesvc {

namespace protocol = keelkit::protocol;

namespace {

// What a peer may still send after an early reply: read and dropped so that
// closing does not reset the connection before the peer has read our reply.
constexpr std::size_t kLingerBytes = 4u << 20;
constexpr std::chrono::seconds kLingerTimeout{1};

}  // namespace

keelkit::Result<std::string> SocketPath(const std::string& name, const std::string& productType) {
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos || name.find('\0') != std::string::npos) {
        return {{}, keelkit::Errorf("invalid decipher socket name %q", name)};
    }
    std::string file = name;
    if (productType != "Velmora") {
        const std::string lower = keelkit::strings::ToLower(productType);
        if (lower.find('/') != std::string::npos || lower.find("..") != std::string::npos) {
            return {
                {},
                keelkit::Errorf("invalid product type %q for the decipher socket", productType)};
        }
        file = lower + "-" + name;
    }
    return {keelkit::platform::Path(std::string(kSocketFolder) + file), nullptr};
}

keelkit::Result<std::string> OpenDataBody(const std::shared_ptr<protocol::Reader>& body) {
    std::string text;
    if (body) {
        auto all = protocol::ReadAll(*body, kRequestLimits.maxBodyBytes + 1);
        if (all.err) return {{}, all.err};
        if (all.value.size() > kRequestLimits.maxBodyBytes) {
            return {{}, keelkit::exception::New("request body too large")};
        }
        text = std::move(all.value);
    }
    auto mgr = model::AgentCryptoMgr.Get();
    if (!mgr) return {{}, keelkit::exception::New("key manager is not set up")};
    return mgr->Decrypt(keelkit::strings::TrimSpace(text), model::AgentKey.Get().PrivateKey);
}

DecipherService::DecipherService(std::shared_ptr<keelkit::namedpipes::ServerPipe> pipe,
                                 keelkit::logger::Log& l)
    : server(protocol::http::ServerHTTPFactory(kRequestLimits).GetServer(nullptr, nullptr)),
      nserverpipe(std::move(pipe)),
      log(l) {}

DecipherService::~DecipherService() { (void)Stop(); }

keelkit::Error DecipherService::Init() {
    std::lock_guard lock(m_);
    if (started_ || stopService.load()) {
        return keelkit::exception::New("decipher service was started before");
    }
    auto st = conf::Get()->CoreStaticConfig();
    auto path = SocketPath(st->DecipherService.Name, model::ProductType.Get());
    if (path.err) return path.err;
    auto listener = nserverpipe->CreatePipe(path.value, conf::NamedPipesSecurityConfig());
    if (listener.err) return listener.err;
    SvrPipe = std::move(listener.value);
    SvrPipe->SetRefusedPeerHook([this](uid_t uid, pid_t pid) {
        log.Warn(model::MainTransactionID.Get(),
                 "Data service pipe refused a peer of user %d (process %d)", static_cast<int>(uid),
                 static_cast<int>(pid));
    });
    path_ = path.value;
    model::SvrPipeName.Set(path_);

    std::vector<protocol::Route> routes{
        {st->DecipherService.Handshake,
         [](const protocol::Request&) -> keelkit::Result<protocol::Response> {
             return {protocol::NewResponse(), nullptr};
         }},
        {st->DecipherService.Data, [this](const protocol::Request& r) { return decipherData(r); }},
    };
    if (keelkit::Error err = server->RegisterRoutes(routes)) {
        log.Error(model::MainTransactionID.Get(), kErrDataServicePipe,
                  "Data service pipe, route not registered: %v", err);
    }

    loop_ = std::make_unique<model::Loop>("RunDecipherServer",
                                          [this](model::Loop& loop) { acceptLoop(loop); });
    auto listenerRef = SvrPipe;
    loop_->OnStop([listenerRef] { (void)listenerRef->Close(); });
    // Connections are served one at a time, on a task that exists while
    // there are connections to serve.
    serving_ = std::make_unique<model::Workers>(
        model::Workers::Settings{.name = "DecipherServiceGoroutine",
                                 .max = 1,
                                 .queue = kMaxWaitingConnections,
                                 .idle = keelkit::platform::Scaled(kServerIdle)});
    started_ = true;
    loop_->Start();
    return nullptr;
}

void DecipherService::acceptLoop(model::Loop& loop) {
    const std::string txn = "RunDecipherServer";
    auto plugin = conf::Get()->AgentPluginConfig();
    const int retries = plugin->ServerAcceptRetryCount;
    const auto wait = std::chrono::seconds(plugin->AcceptWaitTimeInSeconds);
    std::shared_ptr<keelkit::namedpipes::Listener> listener;
    {
        std::lock_guard lock(m_);
        listener = SvrPipe;
    }
    int failures = 0;
    while (listener) {
        auto conn = listener->Accept();
        if (conn.err) {
            if (stopService.load() || loop.Stopping()) {
                log.Debug(txn,
                          "Data service pipe will be stopped due to agent shutdown. Stop accepting "
                          "reuqests");
                return;
            }
            log.Error(txn, kErrDataServicePipe, "Data service pipe accept failed: %v", conn.err);
            if (++failures > retries) {
                log.Error(txn, kErrDataServicePipe,
                          "Data service pipe accept error limit crossed. Shutdown server: %v",
                          conn.err);
                break;
            }
            if (!loop.Sleep(wait)) break;
            continue;
        }
        if (!enqueue(conn.value)) refuseBusy(conn.value);
    }
    if (!stopService.load()) {
        log.Debug(txn, "Stopping data service pipe server ");
        if (keelkit::Error err = Stop()) {
            log.Error(txn, kErrFailedToProcess, "Failed to stop data service server: %v", err);
        }
    }
}

bool DecipherService::enqueue(const ConnPtr& conn) {
    {
        std::lock_guard lock(qm_);
        if (closing_) return false;
    }
    return serving_->TrySubmit([this, conn] { serveInTurn(conn); });
}

void DecipherService::refuseBusy(const ConnPtr& conn) {
    const std::string txn = model::MainTransactionID.Get();
    if (!stopService.load()) {
        log.Warn(txn, "Data service pipe busy: %d connections wait, refused one",
                 static_cast<int>(kMaxWaitingConnections));
        // A short, fixed answer on a connection of its own; the peer's request
        // is not read.
        conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        protocol::Response r = protocol::NewResponse();
        r.TransactionID = txn;
        r.SetError(503, keelkit::exception::New("decipher service busy"));
        auto busy = protocol::http::ServerHTTPFactory(kRequestLimits).GetServer(conn, conn);
        (void)busy->SendResponse(r);
        (void)conn->CloseWrite();
    }
    (void)conn->Close();
}

void DecipherService::closeConnections() {
    ConnPtr current;
    {
        std::lock_guard lock(qm_);
        closing_ = true;
        current = current_;
    }
    // Ends the exchange under way at once: its read or write returns.
    if (current) (void)current->Close();
}

void DecipherService::serveInTurn(const ConnPtr& conn) {
    {
        std::lock_guard lock(qm_);
        if (closing_) {
            (void)conn->Close();
            return;
        }
        current_ = conn;
    }
    serve(conn);
    std::lock_guard lock(qm_);
    current_.reset();
}

void DecipherService::serve(const std::shared_ptr<keelkit::namedpipes::Conn>& conn) {
    try {
        handle(conn);
    } catch (const std::exception& e) {
        log.Error("DecipherServiceGoroutine", kErrFailedToProcess,
                  "DecipherServiceGoroutineRecovered:%v", std::string(e.what()));
    } catch (...) {
        log.Error("DecipherServiceGoroutine", kErrFailedToProcess,
                  "DecipherServiceGoroutineRecovered:%v", std::string("unknown"));
    }
    server->SetReqRespStream(nullptr, nullptr);
    (void)conn->Close();
}

void DecipherService::handle(const std::shared_ptr<keelkit::namedpipes::Conn>& conn) {
    conn->SetDeadline(std::chrono::steady_clock::now() +
                      keelkit::platform::Scaled(kRequestDeadline));
    server->SetReqRespStream(conn, conn);
    auto req = server->ReceiveRequest();
    if (req.err) {
        log.Error(model::MainTransactionID.Get(), kErrDataServicePipe,
                  "Data service pipe, failed to receive request: %v", req.err);
        // A short while more to hand the peer its error reply, however long
        // it took so far; then let it read the reply before the connection goes.
        conn->SetDeadline(std::chrono::steady_clock::now() + kLingerTimeout);
        sendError(500, req.err, model::MainTransactionID.Get());
        (void)conn->CloseWrite();
        char buf[16384];
        for (std::size_t total = 0; total < kLingerBytes;) {
            auto k = conn->Read(buf, sizeof buf);
            if (k.err || k.value == 0) break;
            total += k.value;
        }
        return;
    }
    const std::string txn = req.value.Headers.GetKeyValue("X-Request-Id");
    req.value.TransactionID = txn;
    if (!req.value.Route) {
        log.Error(txn, kErrDataServicePipe,
                  "Data service pipe, No handler for path %v: ", req.value.Path);
        sendError(404, nullptr, txn);
        return;
    }
    log.Debug(txn, "Data service pipe, request: %v, path: %s", req.value.Route->Path,
              req.value.Path);
    auto reply = req.value.Route->Handle(req.value);
    if (reply.err) {
        log.Error(txn, kErrDataServicePipe, "Data service pipe, Handler error: %v: ", reply.err);
        sendError(500, reply.err, txn);
        return;
    }
    log.Debug(txn, "Data service pipe, response: %v, status: %s", req.value.Path,
              std::to_string(reply.value.Status));
    if (keelkit::Error err = server->SendResponse(reply.value)) {
        log.Error(txn, kErrDataServicePipe,
                  "Data service pipe, Error while sending response: %v: ", err);
    }
}

void DecipherService::sendError(int status, const keelkit::Error& err, const std::string& txn) {
    protocol::Response r = protocol::NewResponse();
    r.TransactionID = txn;
    log.Error(txn, kErrResponseAgentService, "Response failure: Status %d", status);
    r.SetError(status, err);
    if (keelkit::Error werr = server->SendResponse(r)) {
        log.Error(txn, kErrDataServicePipe,
                  "Data service pipe, Error while sending response: %v: ", werr);
    }
}

keelkit::Result<protocol::Response> DecipherService::decipherData(const protocol::Request& r) {
    log.Debug(r.TransactionID, "decipherData, request: %v", r.Path);
    auto plain = OpenDataBody(r.Body);
    if (plain.err) return {{}, plain.err};
    protocol::Response reply = protocol::NewResponse();
    reply.Status = 200;
    reply.TransactionID = r.TransactionID;
    reply.Headers.SetKeyValue("X-Request-Id", r.TransactionID);
    reply.Body = protocol::NewBody(std::move(plain.value));
    return {std::move(reply), nullptr};
}

keelkit::Error DecipherService::destroyPipe(const std::string& path) {
    // Closing the listener normally removed the file already; only a socket
    // left at the path is removed, and a missing file is no failure.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? keelkit::Error()
                               : keelkit::exception::NewSystemError("lstat", path, errno);
    }
    if (!S_ISSOCK(st.st_mode)) return nullptr;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return keelkit::exception::NewSystemError("unlink", path, errno);
    }
    return nullptr;
}

keelkit::Error DecipherService::Stop() {
    try {
        std::shared_ptr<keelkit::namedpipes::Listener> listener;
        std::string path;
        model::Loop* accepting = nullptr;
        model::Workers* serving = nullptr;
        {
            std::lock_guard lock(m_);
            listener = SvrPipe;
            path = path_;
            accepting = loop_.get();
            serving = serving_.get();
        }
        stopService.store(true);
        if (listener) (void)listener->Close();
        closeConnections();
        // Every task ends here (a task that stops the service itself is not
        // waited for by itself), so none outlives the service or the process.
        // The connections still waiting are dropped (and so closed) unserved.
        if (serving) serving->Stop();
        if (accepting) accepting->Stop();
        if (path.empty()) return nullptr;
        return destroyPipe(path);
    } catch (const std::exception& e) {
        log.Error(model::MainTransactionID.Get(), kErrFailedToProcess, "panic occurred: %v",
                  std::string(e.what()));
        return keelkit::exception::New(e.what());
    }
}

std::shared_ptr<DecipherService> GetService() {
    static auto svc = std::make_shared<DecipherService>(
        std::make_shared<keelkit::namedpipes::pipeServer>(), keelkit::logger::Get());
    return svc;
}

}  // namespace hostwarden::decipherservice::decipherservicesvc
