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
// file is removed with unlink, never through a shell. Each connection has
// time limits for reading and writing, so one silent peer cannot hold the
// service; requests are bounded in size. Neither plain texts nor keys ever
// reach a log line.
//
// Connections are served one at a time, in the order accepted, on the
// service's own task; `Stop` may be called from any task, also more than once.
// A stopped service does not start again.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "hostwarden/model/decipher.h"
#include "hostwarden/model/loop.h"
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
// Longest wait for a peer's next bytes, and for it to take ours.
inline constexpr std::chrono::seconds kConnTimeout{10};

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
    void acceptLoop(model::Loop& loop);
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
    std::unique_ptr<model::Loop> loop_;
    bool started_ = false;
};

// The process's one decipher service (made on first use).
std::shared_ptr<DecipherService> GetService();

}  // namespace hostwarden::decipherservice::decipherservicesvc
