// One-shot plugin runs: a plugin started afresh for one request over its
// standard streams.
//
//   auto dal = pluginmanager::NewCommandPluginDal(plugin, host, validator);
//   auto adapter = pluginmanager::NewStreamedPluginAdapter(plugin, f, dal, host);
//   auto reply = adapter->Do(ctx);      // ctx from pluginmgmt::NewPluginExecutionContext
//
// A run (Do):
//   - refused, with no process, while the installer installs a plugin of the
//     same name (ErrInstallInProgress), and when the signature check fails
//     and BlockPluginOnValidationFailure is set ("Not able to Validate Plugin
//     <name>"); the check runs only when ValidatePlugin is set;
//   - the executable is opened once: the signature check reads that open
//     file and the plugin is started from it, so what was checked is what
//     runs (where the platform cannot start a program from an open file, a
//     plugin in a folder that others can write is refused instead);
//   - exactly three arguments (configuration path, log path, decipher socket
//     path), the agent's working folder, environment and process group;
//   - one HTTP/1.1 request on standard input, which is then closed; one
//     HTTP/1.1 reply read from standard output to its end;
//   - every standard-error line is appended unchanged to the agent's log
//     (lines of up to 64 KiB; a longer line is relayed in 64 KiB pieces);
//   - a watchdog, armed from the start until the process has ended, kills the
//     plugin's process (its pid alone, never a group) at the context's limit
//     plus 5 s and ends our reads, also when something the plugin started
//     still holds its pipes;
//   - the reply's "Content-MD5" is checked (a mismatch is only logged) and
//     set, and "PROCESSID" is set to the plugin's pid;
//   - after a failed write of the request the plugin is killed and reaped.
//
// Outcomes of Do:
//   | situation                           | reply              | error                      |
//   | plugin being installed              | none               | "installation in progress" |
//   | check failed and blocking           | none               | "Not able to Validate ..." |
//   | cannot start                        | none               | the start error            |
//   | request cannot be written           | none               | the write error            |
//   | no reply (ended, garbage, killed)   | none               | "ErrPluginResponseNil : .."|
//   | body cut short                      | as far as read     | the read error             |
//   | Content-MD5 mismatch                | the reply          | none (logged)              |
// A status other than 200 is not an error here; the callers decide. With an
// error the reply value carries nothing callers may use.
//
// Threads: the caller's task runs the exchange; the watchdog and the
// standard-error relay are tasks of their own under the recovery wrapper
// ("PluginManagerCheckCommandTimeout", "ScanLogMessages"). An adapter with
// its runner serves one run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/host.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/transport.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::pluginmanager {

// What the plugin runs need of the agent's other parts.
struct PluginsHost {
    // The recovery wrapper of the watchdog and relay tasks (their bodies run
    // unguarded when it is unset).
    model::CommonHost Common;
    // True while the installer installs the plugin of this name (the shared
    // `CurrentPluginInstall`).
    std::function<bool(const std::string& pluginName)> BeingInstalled;
    // The signature validator of an executable (as configured).
    std::function<keelkit::Result<std::shared_ptr<model::ValidateService>>(
        const std::string& binaryPath)>
        MakeValidator;
    // The execution context of a run (the context builder).
    std::function<keelkit::Result<model::PluginContext>(const std::string& path, model::Factory& f,
                                                        const std::string& transactionID)>
        NewContext;
    // The product's plugin folder (<root>/plugin), for the writable-folder
    // check where a program cannot be started from an open file.
    std::string PluginFolder;

    // What long-running plugins need besides (piped.h); a member left empty
    // is a collaborator the build or test lacks, and the step that needs it
    // fails or is skipped with a log line.
    // A new plugin log pipe service (one per long-running plugin).
    std::function<std::shared_ptr<model::LoggingService>()> MakeLoggingService;
    // The signing transport, for web functions.
    model::CommunicationMaker Communication;
    // The proxied devices of the current core record that a request's
    // headers name.
    std::function<bool(const keelkit::protocol::Headers&)> VirtualHostKnown;
    std::function<bool(const keelkit::protocol::Headers&)> SNMPDeviceKnown;
};

// The signature guard of a plugin start: with ValidatePlugin set the
// executable open at `fd` is checked; a failed check is an error only with
// BlockPluginOnValidationFailure ("Not able to Validate Plugin <name>").
keelkit::Error CheckPluginSignature(const model::Plugin& plugin,
                                    const std::shared_ptr<model::ValidateService>& validator,
                                    int fd, const std::string& transactionID,
                                    keelkit::logger::Log& log);

// "installation in progress"
extern const keelkit::Error ErrInstallInProgress;

// Longest standard-error line relayed as one line.
inline constexpr std::size_t kMaxLogLine = 64 * 1024;
// Added to the context's limit.
inline constexpr std::chrono::seconds kTimeoutGrace{5};

// The process runner of one run.
std::shared_ptr<model::StreamedPluginDal> NewCommandPluginDal(
    const model::Plugin& plugin, PluginsHost host,
    std::shared_ptr<model::ValidateService> validator);

// The one-shot adapter of one run.
std::shared_ptr<model::PluginAdapter> NewStreamedPluginAdapter(
    const model::Plugin& plugin, model::Factory& f, std::shared_ptr<model::StreamedPluginDal> dal,
    PluginsHost host);

// Reads the reply's body whole, checks "Content-MD5" (header name matched
// without regard to case; a mismatch is logged "UnsupportedMessage") and sets
// it to the received value, else the body's MD5. The body comes back as a
// fresh reader over the bytes (absent for no body), or the read error.
keelkit::Result<std::shared_ptr<keelkit::protocol::Reader>> ValidateResponse(
    keelkit::logger::Log& log, keelkit::protocol::Response* reply,
    const std::string& transactionID);

// One reply of a plugin as the run reads it.
struct PluginReply {
    bool received = false;              // a status line and header block came
    bool transactionDefaulted = false;  // the reply had no "X-Request-Id"
    model::IPCResponse reply;
    keelkit::Error readErr;   // reading failed: nothing came, or the body was cut short
    keelkit::Error checkErr;  // the body check failed
};

// Makes the client that reads one reply from the given stream.
using ReplyClientMaker = std::function<std::unique_ptr<keelkit::protocol::Client>(
    std::shared_ptr<keelkit::protocol::Reader>)>;

// Reads one reply from a plugin's standard output and checks it: a reply
// without "X-Request-Id" gets `transactionID`, and its body goes through
// ValidateResponse. Bounded by the framing's limits.
PluginReply ReadPluginReply(const ReplyClientMaker& makeClient,
                            std::shared_ptr<keelkit::protocol::Reader> out,
                            const std::string& transactionID, keelkit::logger::Log& log);

// Copies `in` line by line to `out`, one write per line (a line feed
// appended; a carriage return before a line feed dropped; a line longer than
// kMaxLogLine in pieces). A failed write is logged and the relay goes on. Ends
// at the end of `in` or on a read error.
void RelayLines(keelkit::protocol::Reader& in, keelkit::logger::Writer& out,
                const std::string& pluginName, keelkit::logger::Log& log);

// An error when any folder from the file's folder up to `pluginFolder` can be
// written by others than its owner, or is owned by someone other than root
// or us.
keelkit::Error CheckFolderNotWritableByOthers(const std::string& file,
                                              const std::string& pluginFolder);

}  // namespace hostwarden::pluginmanager
