/*
 * Answers the installer's requests on a local socket and keeps long running plugins out of its way
 * meanwhile. Listen must come first; Serve then accepts connections one after another and passes
 * each to handleConnection, which routes it by path and sends one reply. An install request
 * records the package and stops the plugin; the completion request starts the recorded one again
 * and has the schedules reset. The two requests are linked by the shared CurrentPluginInstall
 * record and by recordedType_.
 */
#include "hostwarden/packagemanager/installservice.h"

#include <thread>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/installer.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/root.h"

namespace hostwarden::packagemanager::installservice {

namespace protocol = keelkit::protocol;

// A decoding failure is not reported: the install handler then carries on with empty fields, which
// match no package type, and still echoes the body.
Message ParseMessage(std::string_view body) {
    Message m;
    (void)keelkit::json::ReadString(&m, body);  // what did not decode stays empty
    return m;
}

// Returns the second of at least three parts separated by dashes, otherwise an empty string:
// "a-b-c" and "a-b-c-d" both give "b", while "a-b" gives nothing.
std::string getCompatibleName(std::string_view packageName) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dash = packageName.find('-', start);
        // For the last part dash is npos, and npos - start is still a huge length, which substr
        // cuts to the end of the name.
        parts.push_back(packageName.substr(start, dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    return parts.size() > 2 ? std::string(parts[1]) : std::string();
}

// log is initialized from the parts member, so parts must stay declared before it in the class. A
// logger passed in has to outlive the service. A missing pipe or socket path gets the default.
Service::Service(Parts p)
    : parts(std::move(p)), log(parts.log ? *parts.log : keelkit::logger::Get()) {
    if (!parts.pipe) parts.pipe = std::make_shared<keelkit::namedpipes::pipeServer>();
    if (parts.socketPath.empty())
        parts.socketPath = keelkit::platform::Path(model::kInstallerSocket);
}

Service::~Service() { Close(); }

keelkit::Error Service::Listen() {
    std::lock_guard lock(m_);
    // Works once per object: Close leaves listener_ set, so a further Listen is refused even after
    // closing. A failed CreatePipe leaves it empty and can be repeated.
    if (listener_) return keelkit::exception::New("installer pipe already listens");
    auto created = parts.pipe->CreatePipe(parts.socketPath, conf::NamedPipesSecurityConfig());
    if (created.err) return created.err;
    listener_ = std::move(created.value);
    // The hook captures this, so the listener must not call it after the service is gone.
    listener_->SetRefusedPeerHook([this](uid_t uid, pid_t pid) {
        log.Warn(model::MainTransactionID.Get(),
                 "Installer pipe refused a peer of user %d (process %d)", static_cast<int>(uid),
                 static_cast<int>(pid));
    });
    return nullptr;
}

void Service::Close() {
    std::shared_ptr<keelkit::namedpipes::Listener> l;
    {
        // Just the pointer is copied under the lock. Closing happens outside it, so m_ is not held
        // during a call into the listener.
        std::lock_guard lock(m_);
        l = listener_;
    }
    if (l) (void)l->Close();
}

// Handles each connection to its end before accepting the next. The handlers therefore do not
// overlap within this loop, and recordedType_ is used without a lock.
void Service::Serve(model::Loop& loop) {
    std::shared_ptr<keelkit::namedpipes::Listener> l;
    {
        std::lock_guard lock(m_);
        l = listener_;
    }
    if (!l) return;
    for (;;) {
        auto conn = l->Accept();
        if (conn.err) {
            // Any Accept error ends the loop for good. During a stop it is the expected way out
            // and is not logged.
            if (!loop.Stopping()) log.Error("", "", "%v", conn.err);
            return;
        }
        handleConnection(conn.value);
    }
}

// Fetched anew for each use, and null when there is no shared state or no plugin service; callers
// then skip starting and stopping.
std::shared_ptr<model::LRPService> Service::plugins() const {
    return parts.shared ? parts.shared->LongRunningPlugins.Get() : nullptr;
}

void Service::sendErrorResponse(protocol::Server& server, std::optional<protocol::Response> reply,
                                int status, const keelkit::Error& err) {
    protocol::Response r = reply ? std::move(*reply) : protocol::NewResponse();
    log.Error("", "error on handling request from IM", "%v", err);
    r.SetError(status, err);
    (void)server.SendResponse(r);
}

void Service::handleConnection(const std::shared_ptr<keelkit::namedpipes::Conn>& conn) {
    const std::string txn = model::MainTransactionID.Get();
    log.Info(txn, "Named pipe connection for installation manager started");
    // Connections are served one by one, so a silent peer without a deadline would keep the next
    // one waiting.
    conn->SetDeadline(std::chrono::steady_clock::now() + kConnectionDeadline);
    auto server = protocol::http::ServerHTTPFactory(kRequestLimits).GetServer(conn, conn);
    auto req = server->ReceiveRequest();
    if (req.err) {
        log.Error("", "", "%v", req.err);
        sendErrorResponse(*server, std::nullopt, 500, req.err);
    } else if (req.value.Path == model::kRouteInstallPackage ||
               req.value.Path == model::kRouteInstallComplete) {
        auto reply = req.value.Path == model::kRouteInstallPackage
                         ? handleInstallPackage(req.value)
                         : handleInstallComplete(req.value);
        if (reply.err) {
            log.Error(txn, "failed to resolve route", "%v", reply.err);
            sendErrorResponse(*server, std::nullopt, 500, reply.err);
        } else if (auto err = server->SendResponse(reply.value)) {
            log.Error(txn, "failed sending response", "%v", err);
        }
    } else {
        log.Error("", "", "invalid route");
        sendErrorResponse(*server, std::nullopt, 404, nullptr);
    }
    log.Info(txn, "Named pipe connection for installation manager stopped");
    (void)conn->CloseWrite();
    // A peer still sending (a body we refused) reads our reply before the
    // connection goes: what it sends meanwhile is read and dropped, briefly.
    conn->SetDeadline(std::chrono::steady_clock::now() + kLingerTimeout);
    char sink[4096];
    // The limit is tested before a read, not during it, so up to 4095 bytes beyond kLingerBytes
    // may be dropped. The deadline set above bounds the time.
    for (std::size_t dropped = 0; dropped < kLingerBytes;) {
        auto got = conn->Read(sink, sizeof sink);
        if (got.err || got.value == 0) break;
        dropped += got.value;
    }
    (void)conn->Close();
}

// The order matters: read the body, start the previously recorded plugin, record the new package,
// then stop its plugin. Errors returned here become a 500 reply in handleConnection.
keelkit::Result<protocol::Response> Service::handleInstallPackage(
    const protocol::Request& request) {
    protocol::Response reply = protocol::NewResponse();
    std::string body;
    if (request.Body) {
        // Asks for one byte more than allowed, so a body of exactly the limit passes while a
        // longer one shows up as too large instead of being cut unnoticed.
        auto all = protocol::ReadAll(*request.Body, kRequestLimits.maxBodyBytes + 1);
        if (all.err) return {{}, all.err};
        if (all.value.size() > kRequestLimits.maxBodyBytes) {
            return {{}, keelkit::exception::New("request body too large")};
        }
        body = std::move(all.value);
    }
    Message m = ParseMessage(body);
    auto& record = parts.shared->CurrentPluginInstall;
    const std::string recorded = record.Get();
    auto lrp = plugins();
    if (!recorded.empty() && m.Type == kTypeLRP && lrp) {
        // A failed start returns before the record changes, so the earlier name is still recorded
        // for the next request.
        if (auto err = lrp->Start(recorded, "")) return {{}, err};
    }
    // A name of fewer than three parts records an empty string, and handleInstallComplete then
    // starts nothing for it.
    record.Set(getCompatibleName(m.Name));
    recordedType_ = m.Type;
    log.Info(model::MainTransactionID.Get(), "Installer is installing %s (type %s)", m.Name,
             m.Type);
    if (m.Type == kTypeLRP && lrp) (void)lrp->Stop(m.Name, std::nullopt);
    // The installer gets its own message back. The move comes last because parsing needed the
    // text.
    reply.Body = protocol::NewBody(std::move(body));
    return {std::move(reply), nullptr};
}

// Starts the recorded plugin if its type was LRP, then clears the record. If the start fails, the
// record stays and the schedules are not reset.
keelkit::Result<protocol::Response> Service::handleInstallComplete(const protocol::Request&) {
    auto& record = parts.shared->CurrentPluginInstall;
    const std::string recorded = record.Get();
    if (!recorded.empty() && recordedType_ == kTypeLRP) {
        if (auto lrp = plugins()) {
            if (auto err = lrp->Start(recorded, "")) return {{}, err};
        }
    }
    record.Set("");
    log.Info(model::MainTransactionID.Get(), "Installer completed its run");
    // The thread owns a copy of the callback and touches no member, so it may outlive this
    // service.
    if (parts.resetter) {
        // The installer's connection is not held while the schedules restart.
        std::thread([reset = parts.resetter] { reset(model::MainTransactionID.Get()); }).detach();
    }
    return {protocol::NewResponse(), nullptr};
}

}  // namespace hostwarden::packagemanager::installservice
