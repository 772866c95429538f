// Long-running plugins: a plugin started once that runs beside the agent and
// talks to it over three unix-domain sockets under /tmp (root prefix in
// front), one HTTP/1.1 request and one reply per connection.
//
//   socket                  listens       carries
//   /tmp/CoreTo<name>       the plugin    our requests (runs, refresh, shutdown),
//                                         and the health check (connect, close)
//   /tmp/<name>ToCore       this adapter  the plugin's requests: hello, data,
//                                         registration, heartbeat, webfunction
//   /tmp/<name>logger       log pipes     the plugin's log stream, copied into ours
//
// The plugin is started with six arguments: its configuration path, its log
// path, the three socket paths above and the decipher socket path; standard
// streams not connected, our environment and working folder.
//
//   auto adapter = NewPipedPluginAdapter(plugin, f, plugins, validator, host);
//   adapter->Init();          // sockets, plugin running, monitor and accept tasks
//   adapter->Do(ctx);         // one request to the plugin
//   adapter->Destroy(true);   // shutdown request (agent being removed), then the kill
//
// Lifecycle:
//   | state      | entered by                     | left by                          |
//   | created    | the factory                    | Init                             |
//   | running    | Init (plugin listening/started)| three failed checks: restarting; |
//   |            |                                | Destroy: stopped                 |
//   | restarting | three failed health checks     | a start: running; every attempt  |
//   |            |                                | failed: offline, monitor ended   |
//   | stopped    | Destroy                        | Init starts everything afresh    |
// `Do` refuses with "ErrPluginNotReachable" until this adapter started the
// plugin or a health check reached it (a plugin found already listening at
// Init is served from the first check on), and after Destroy.
//
// Safety rules kept here:
//   - a plugin name with "/", a NUL byte, "." or "..", or one that makes a
//     socket path longer than a socket address holds, is refused at Init;
//   - our listener is 0600 and serves only root or our own user (namedpipes);
//     the listener on the plugin socket must be root or our user too, or
//     nothing is sent to it (requests carry the registration token);
//   - a plugin's request cannot steer where our signed traffic goes:
//     "Content-Webhook", "Halvern-Communication-*" and "Halvern-HTTP-Secure"
//     are dropped before anything goes to the cloud (StripRedirectHeaders);
//     web-function names are percent-encoded as path segments;
//   - every process this adapter starts is reaped; each request to the plugin
//     has a time limit (the run's limit plus 5 s; the shutdown request 10 s),
//     so Destroy returns in bounded time and kills what does not end;
//   - log lines show no token, proxy setting or task body.
//
// Threads: Init, Destroy, Do and UpdateConfig may be called from any task.
// Per adapter run an accept task ("RunServerPipe"), a health monitor
// ("monitorLRP"), one task per plugin connection ("handleConnection", at
// most kMaxPluginConnections at once) and the forwarding tasks of data
// requests. The destructor stops all of them and waits for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/pluginmanager/oneshot.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/plugin/protocol/protocol.h"

namespace hostwarden::pluginmanager {

class FactoryImpl;

inline constexpr const char* kErrPluginNotReachable = "ErrPluginNotReachable";
inline constexpr const char* kErrInvalidPluginName = "ErrInvalidPluginName";
inline constexpr const char* kErrUntrustedPluginPeer = "ErrUntrustedPluginPeer";
inline constexpr const char* kErrInvalidInput = "ErrInvalidInput";
inline constexpr const char* kErrInvalidWebFunction = "ErrInvalidWebFunction";
inline constexpr const char* kErrAgentAuthentication = "ErrAgentAuthentication";

// The wait for the plugin socket to take a connection.
inline constexpr std::chrono::seconds kDialTimeout{60};
// How long the shutdown request may take, and how long a plugin that
// answered it has to end before it is killed (both scaled in tests).
inline constexpr std::chrono::seconds kShutdownReplyLimit{10};
inline constexpr std::chrono::seconds kExitGrace{5};
// How long a plugin may take to send its request, and we to write the reply.
inline constexpr std::chrono::seconds kPluginRequestDeadline{60};
// Plugin connections served at once; more are answered 503 at once.
inline constexpr std::size_t kMaxPluginConnections = 64;
// Most bytes of a plugin request's body.
inline constexpr std::size_t kMaxPluginRequestBody = 64u << 20;
// Longest socket path (the smallest socket address among our platforms).
inline constexpr std::size_t kMaxSocketPath = 103;

// The three socket paths of a plugin, root prefix in front.
struct PluginSockets {
    std::string Plugin;  // /tmp/CoreTo<name>
    std::string Agent;   // /tmp/<name>ToCore
    std::string Logger;  // /tmp/<name>logger
};
PluginSockets SocketsOf(const std::string& pluginName);

// An error ("ErrInvalidPluginName: ...") when the name cannot form safe
// socket paths (see above).
keelkit::Error CheckPluginName(const std::string& pluginName);

// Drops, in place, the headers a plugin could use to redirect our signed
// traffic (names compared without regard to case): "Content-Webhook", every
// "Halvern-Communication-*" but, with `keepMethod`, the method, and
// "Halvern-HTTP-Secure".
void StripRedirectHeaders(keelkit::protocol::Headers& headers, bool keepMethod = false);

// `text` percent-encoded as one path segment (everything but A-Z a-z 0-9
// "-._~"; a segment "." or ".." wholly, so that no client resolves it).
std::string PathSegmentEscape(std::string_view text);

// Reads one request of a plugin from `conn`, body and all (bounded by
// kMaxPluginRequestBody and the framing's limits): the body comes back in
// memory, so it outlives the connection; the transaction id is the first
// "X-Request-Id" value.
keelkit::Result<keelkit::protocol::Request> ReadPluginRequest(
    const std::shared_ptr<keelkit::protocol::Reader>& conn);

// The device a plugin request names: "Halvern-Vcenter-Id" or
// "Halvern-Esxi-Host-Id" (a virtual host) and "Halvern-Snmp-Device-Id", each
// counting when its first value is not empty.
struct NamedDevice {
    bool virtualHost = false;
    bool snmp = false;
    bool Any() const { return virtualHost || snmp; }
};
NamedDevice DeviceOf(const keelkit::protocol::Headers& headers);

// The adapter of one long-running plugin. `plugins` (the factory that keeps
// the adapter) and `f` must outlive it.
std::shared_ptr<model::PluginAdapter> NewPipedPluginAdapter(
    const model::Plugin& plugin, model::Factory& f, FactoryImpl& plugins,
    std::shared_ptr<model::ValidateService> validator, PluginsHost host);

}  // namespace hostwarden::pluginmanager
