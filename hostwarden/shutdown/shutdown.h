// The stop command: the way out of an agent whose start-up failed fatally or
// whose main task crashed.
//
// A sender puts a `Command` on the process-wide queue `StopService` (no
// buffer: the send waits until the listener takes it). The one listener,
// started at start-up as the task "ShutdownListener", takes the commands one
// at a time and for each:
//   1. reports it to the cloud as a crash record (subType "<Name> Crashed",
//      errorTrace the command's trace) and waits until the report returns;
//   2. opens the agent's own service by name through the service manager
//      (launchd on macOS, the folder stand-in elsewhere), asks whether it
//      runs and, when it does, asks the service manager to stop it.
// Every failure of step 2 is logged with the code "ErrFailedToStopAgent" and
// the listener waits for the next command. No orderly shut-down runs on this
// way: the service manager ends the process.
//
// The listener ends when its queue is closed (the process shuts down), so it
// fits the agent's loop shape: the owner closes the queue on stop.
//
// Log lines show a command without its configuration record: the record
// holds the agent's secrets.
#pragma once

#include <functional>
#include <string>

#include "hostwarden/model/channel.h"
#include "hostwarden/model/fwd.h"
#include "keelkit/exception/error.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/runtime/util/format.h"

namespace hostwarden::shutdown {

// What failed and why.
struct Command {
    std::string Name;           // what failed; the agent's own senders leave it empty
    std::string Trace;          // as a rule the stack trace of the failing task
    model::ConfigPtr Conf;      // the configuration record when the sender had one; not read here
    std::string TransactionID;  // the agent's own senders leave it empty

    // %+v: {Name:... Trace:... Conf:<present|nil> TransactionID:...}; the
    // record itself is never written out.
    void Format(std::string& out, const keelkit::util::Verb& v) const;
};

// The process-wide stop-command queue (unbuffered).
extern model::Channel<Command> StopService;

// Sends the crash record of a command: the failing task's name, the
// transaction id ("" for none) and an error whose text is the trace. Returns
// when the report was sent or given up.
using CrashReporter = std::function<void(const std::string& name, const std::string& transactionID,
                                         const keelkit::Error& err)>;

// The agent's service name as the command line gave it.
using ServiceNameFunc = std::function<std::string()>;

class Listener {
  public:
    Listener(model::Channel<Command>& queue, ServiceNameFunc serviceName, CrashReporter report,
             keelkit::logger::Log& log);

    // Reads the service name once, then handles commands until the queue is
    // closed. A crash while a command is handled is logged, and after 3
    // seconds (scaled) passed on to the caller.
    void Run();

    // The handling of one command (steps 1 and 2 above).
    void Handle(const Command& command);

  private:
    // Read once, on first use.
    const std::string& ServiceName();

    model::Channel<Command>& queue;
    ServiceNameFunc serviceNameFunc;
    CrashReporter report;
    keelkit::logger::Log& log;
    std::string serviceName;
};

// The service name when none was given: "com.Velmora.hostwarden".
inline constexpr const char* kDefaultServiceName = "com.Velmora.hostwarden";

}  // namespace hostwarden::shutdown
