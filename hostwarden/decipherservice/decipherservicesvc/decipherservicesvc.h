// The decipher service: a unix-domain socket on which local programs (the
// agent's plugins) have data opened with the agent's private key, without
// ever seeing the key.
//
//   auto svc = decipherservicesvc::GetService();    // the process's one service
//   if (auto err = svc->Init()) log(...);            // listens, serves on a task
//   ... model::SvrPipeName.Get() is the socket path ...
//   svc->Stop();                                     // no more connections
//
// Wire: one HTTP/1.1 request per connection (keelkit/plugin/protocol/http),
// answered and then closed; the method is not looked at.
//   "/handshake" (setting DecipherService.Handshake): 200, no body.
//   "/data" (DecipherService.Data): the body is the Base64 of an RSA-OAEP
//       (SHA-256) ciphertext made with the agent's public key; the reply is
//       200 with the plain text and the request's "X-Request-Id".
//   any other path: 404. A request that cannot be read (malformed, over the
//       limits below, too slow) or data that does not open: 500 with
//       "Halvern-Plugin-Error-Code" holding the error.
//
// Safety: the socket lies in "/tmp" under the root prefix and is named only
// by the configured name (no "/" and no ".." in it; a name that breaks this
// is refused by Init). It is 0600, and a peer that runs neither as root nor
// as our own user is disconnected unanswered. A stale socket at the path is
// replaced; any other file there is left alone and Init fails. The socket
// file is removed with unlink, never through a shell. Each exchange (reading
// the request, answering it) has one deadline, kRequestDeadline from the
// moment its connection is taken up, however the peer paces its bytes; at
// most kMaxWaitingConnections accepted connections wait their turn, and a
// peer beyond them gets 503 at once. So a slow or idle peer holds the service
// for one deadline at most, and requests are bounded in size. Neither plain
// texts nor keys ever reach a log line.
//
// Connections are served one at a time, in the order accepted, on a task of
// the service's own that exists while there are connections to serve (it
// ends after kServerIdle without one); another task accepts them. `Stop` may be called from any
// task, also more than once: it closes the listener, the connection being
// served and those waiting, and returns once both tasks have ended (when
// called from outside them). A stopped service does not start again.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "hostwarden/model/decipher.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/workers.h"
#include "keelkit/namedpipes/namedpipes.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::decipherservice::decipherservicesvc {

inline constexpr const char* kErrDataServicePipe = "ErrDataServicePipe";
inline constexpr const char* kErrResponseAgentService = "ErrResponseAgentService";
inline constexpr const char* kErrFailedToProcess = "ErrFailedToProcess";
inline constexpr const char* kSocketFolder = "/tmp/";

// Bounds on one request.
inline constexpr keelkit::protocol::http::Limits kRequestLimits{
    64u << 10,  // header block
    64,         // header lines
    16u << 10,  // one line
    1u << 20,   // body
};
// Longest time one exchange may take, from taking up its connection to the
// last byte of the reply (scaled by VELMORA_TIME_SCALE).
inline constexpr std::chrono::seconds kRequestDeadline{5};
// Most accepted connections waiting for their turn.
inline constexpr std::size_t kMaxWaitingConnections = 8;
// The serving task ends after this long without a connection (scaled by
// VELMORA_TIME_SCALE); the next connection starts it again.
inline constexpr std::chrono::seconds kServerIdle{60};

// The socket path for a configured name and the product type:
// "/tmp/<name>" for "Velmora", else "/tmp/<lower-case type>-<name>", under
// the root prefix. A name that is empty or holds "/" or ".." is refused.
keelkit::Result<std::string> SocketPath(const std::string& name, const std::string& productType);

// The plain text of a data request's body: the Base64 of a cipher text made
// with the agent's public key (blanks around it ignored), at most
// kRequestLimits.maxBodyBytes, opened with the agent's private key
// (model::AgentCryptoMgr, model::AgentKey). A missing body reads as empty.
keelkit::Result<std::string> OpenDataBody(const std::shared_ptr<keelkit::protocol::Reader>& body);

class DecipherService : public model::DecipherService {
  public:
    DecipherService(std::shared_ptr<keelkit::namedpipes::ServerPipe> pipe,
                    keelkit::logger::Log& log);
    ~DecipherService() override;

    keelkit::Error Init() override;
    keelkit::Error Stop() override;

  private:
    using ConnPtr = std::shared_ptr<keelkit::namedpipes::Conn>;

    void acceptLoop(model::Loop& loop);
    // Queues an accepted connection; false when the queue is full or stopped.
    bool enqueue(const ConnPtr& conn);
    // One queued connection's turn (skipped once the service closes).
    void serveInTurn(const ConnPtr& conn);
    void refuseBusy(const ConnPtr& conn);
    void closeConnections();
    void serve(const std::shared_ptr<keelkit::namedpipes::Conn>& conn);
    void handle(const std::shared_ptr<keelkit::namedpipes::Conn>& conn);
    void sendError(int status, const keelkit::Error& err, const std::string& txn);
    keelkit::Result<keelkit::protocol::Response> decipherData(const keelkit::protocol::Request& r);
    keelkit::Error destroyPipe(const std::string& path);

    std::unique_ptr<keelkit::protocol::Server> server;  // bound to one connection at a time
    std::shared_ptr<keelkit::namedpipes::ServerPipe> nserverpipe;
    keelkit::logger::Log& log;
    std::atomic<bool> stopService{false};

    std::mutex m_;  // guards the fields below
    std::shared_ptr<keelkit::namedpipes::Listener> SvrPipe;
    std::string path_;
    std::unique_ptr<model::Loop> loop_;        // accepts
    std::unique_ptr<model::Workers> serving_;  // serves, the connections waiting queued
    bool started_ = false;

    std::mutex qm_;    // guards the fields below
    ConnPtr current_;  // the connection being served
    bool closing_ = false;
};

// The process's one decipher service (made on first use).
std::shared_ptr<DecipherService> GetService();

}  // namespace hostwarden::decipherservice::decipherservicesvc
