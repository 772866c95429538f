// The agent's side of the installer socket (model::kInstallerSocket under the
// root prefix): while the installer works it announces each package before it
// installs it and says when it is done, one HTTP/1.1 request per connection.
//
//   route              body                  effect                                reply
//   "/installpackage"  {"Name":..,"Type":..} restarts the recorded long-running    200, the body
//                      (keys in any case)    plugin when the new package is one,   echoed
//                                            records the new package's short name,
//                                            stops the new package's long-running
//                                            plugin (its result is not judged)
//   "/installcomplete" not read              restarts the recorded long-running    200, no body
//                                            plugin, clears the record, resets the
//                                            cron schedules (in a task of its own)
//   any other path     not read              none                                  404
//   a failing handler                        record, plugins, schedules unchanged  500 + error
//
// Any method is accepted; paths match exactly. A body that is not JSON counts
// as a message with empty fields (the record's name becomes empty, nothing is
// stopped).
//
// The record is `SharedValues::CurrentPluginInstall`: the short name of the
// package (the second "-"-separated part of a name with more than two parts:
// "sonar-version-probe" -> "version"), which the plugin runner and the cron
// jobs read. A long-running plugin is stopped when its package is announced
// and started again by the next long-running announcement or by
// "/installcomplete" while it is still the recorded package.
//
// Safety: the socket is 0600 and only a peer running as root or as our own
// user is served (keelkit/namedpipes). A request is bounded (kRequestLimits)
// and one connection may take at most kConnectionDeadline, so a stuck peer
// cannot hold the socket. A socket file left by an earlier process is
// replaced at Listen.
//
// Threads: Serve runs on one task and handles one connection at a time, so the
// two handlers never run at once. The long-running plugin service is read
// from its slot at each use (start-up sets it after the first installer
// start may already have happened); without it nothing is stopped or started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "hostwarden/model/loop.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/shared.h"
#include "keelkit/namedpipes/namedpipes.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::packagemanager::installservice {

// The package type of a long-running plugin, exactly.
inline constexpr const char* kTypeLRP = "LRP";
// What one request may hold.
inline constexpr keelkit::protocol::http::Limits kRequestLimits{.maxHeaderBytes = 16 << 10,
                                                                .maxHeaderCount = 64,
                                                                .maxLineLength = 8 << 10,
                                                                .maxBodyBytes = 64 << 10};
// How long one connection may take, from accept to the reply.
inline constexpr std::chrono::seconds kConnectionDeadline{10};
// After the reply: what a peer may still send, read and dropped so that it
// reads the reply before the connection closes, and for how long.
inline constexpr std::size_t kLingerBytes = 1u << 20;
inline constexpr std::chrono::seconds kLingerTimeout{1};

// The body of "/installpackage".
struct Message {
    std::string Name;
    std::string Type;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&Message::Name, "Name"), Field(&Message::Type, "Type")};
    }
};

// The body read as a Message: keys in any case, other keys ignored; a body
// that does not decode leaves what was not decoded empty. Never fails.
Message ParseMessage(std::string_view body);

// The short name of a package: the second "-"-separated part when there are
// more than two, else "".
std::string getCompatibleName(std::string_view packageName);

// Resets the cron schedules (the cron schedule service's ResetSchedules).
using ScheduleResetter = std::function<void(const std::string& transactionID)>;

class Service {
  public:
    struct Parts {
        std::shared_ptr<keelkit::namedpipes::ServerPipe> pipe;  // default: the unix socket server
        model::SharedValues* shared = nullptr;  // the install record and the plugin service slot
        ScheduleResetter resetter;              // none: schedules are not reset
        std::string socketPath;                 // default: kInstallerSocket under the root prefix
        keelkit::logger::Log* log = nullptr;    // default: the process logger
    };
    explicit Service(Parts parts);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Makes the listening socket (replacing a socket file left at the path).
    // Fails when it cannot listen; may be called once.
    keelkit::Error Listen();
    // Accepts and serves connections one after the other until the loop
    // stops or accepting fails (logged). Call after a successful Listen.
    void Serve(model::Loop& loop);
    // Closes the socket: a Serve in another task returns.
    void Close();

    // The exchange on one accepted connection (also for tests).
    void handleConnection(const std::shared_ptr<keelkit::namedpipes::Conn>& conn);
    keelkit::Result<keelkit::protocol::Response> handleInstallPackage(
        const keelkit::protocol::Request& request);
    keelkit::Result<keelkit::protocol::Response> handleInstallComplete(
        const keelkit::protocol::Request& request);

  private:
    void sendErrorResponse(keelkit::protocol::Server& server,
                           std::optional<keelkit::protocol::Response> reply, int status,
                           const keelkit::Error& err);
    std::shared_ptr<model::LRPService> plugins() const;

    Parts parts;
    keelkit::logger::Log& log;
    std::mutex m_;  // guards listener_
    std::shared_ptr<keelkit::namedpipes::Listener> listener_;
    // The type of the recorded package (its name lives in the shared record).
    // Only the serving task touches it.
    std::string recordedType_;
};

}  // namespace hostwarden::packagemanager::installservice
