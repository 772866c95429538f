/*
 * Takes stop commands off a queue one at a time, reports each as a crash and then has the service
 * manager stop the agent's own service. Run is the blocking loop and hands every received command
 * to Handle, which works in a fixed order: report, open the manager, ask for the state, stop. A
 * failure in the service manager steps ends only the current command, while an exception leaves
 * Run altogether. The service name is fetched once and shared by both methods.
 */
#include "hostwarden/shutdown/shutdown.h"

#include <chrono>
#include <exception>

#include "hostwarden/model/loop.h"
#include "hostwarden/model/model.h"
#include "keelkit/exception/exception.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/servicemanager/servicemanager.h"

namespace hostwarden::shutdown {

namespace {

constexpr const char* kErrFailedToStopAgent = "ErrFailedToStopAgent";
// The pause before a crash of the listener is passed on, so that the log
// line above it reaches the file first.
constexpr std::chrono::seconds kCrashPassOnWait{3};

}  // namespace

void Command::Format(std::string& out, const keelkit::util::Verb& v) const {
    using keelkit::util::Field;
    const std::string conf = Conf ? "<present>" : "<nil>";
    keelkit::util::FormatRecord(out, v, Field("Name", Name), Field("Trace", Trace),
                                Field("Conf", conf), Field("TransactionID", TransactionID));
}

model::Channel<Command> StopService(0);

Listener::Listener(model::Channel<Command>& queue, ServiceNameFunc serviceName,
                   CrashReporter report, keelkit::logger::Log& log)
    : queue(queue), serviceNameFunc(std::move(serviceName)), report(std::move(report)), log(log) {}

// Caches the first answer, so serviceNameFunc is called at most once; a missing function and an
// empty answer both lead to the default. The cache has no lock, so Run and Handle of one listener
// must not run on two threads at once.
const std::string& Listener::ServiceName() {
    if (serviceName.empty()) {
        serviceName = serviceNameFunc ? serviceNameFunc() : std::string();
        if (serviceName.empty()) serviceName = kDefaultServiceName;
    }
    return serviceName;
}

void Listener::Run() {
    // Fills serviceName before the loop, whose log line reads the field directly.
    ServiceName();
    for (;;) {
        log.Debug(model::MainTransactionID.Get(), "ServiceName: %s ", serviceName);
        auto command = queue.Receive();
        if (!command) return;  // closed: the process shuts down
        try {
            Handle(*command);
        } catch (...) {
            // Caught only to log: the rethrow keeps the exception's type for the caller, and no
            // further command is taken.
            log.Error(command->TransactionID, kErrFailedToStopAgent,
                      "StopService: Failed to stop Agent Gracefully %v, trace is %s",
                      model::CrashText(std::current_exception()),
                      keelkit::util::Sprintf("%+v", keelkit::exception::Stack::Capture()));
            keelkit::platform::SleepScaled(kCrashPassOnWait);
            throw;
        }
    }
}

void Listener::Handle(const Command& command) {
    namespace sm = keelkit::servicemanager;
    ServiceName();
    log.Info(command.TransactionID,
             "StopService: Stopping %s service as received stop signal. Command: %+v", serviceName,
             command);
    // The cloud learns the reason before the service manager is asked, since
    // a successful stop may end this process at once.
    if (report) {
        report(command.Name, command.TransactionID, keelkit::exception::New(command.Trace));
    } else {
        log.Warn(command.TransactionID, "StopService: no crash reporter, stop not reported");
    }

    auto manager = sm::Manager(serviceName);
    if (manager.err) {
        log.Error(command.TransactionID, kErrFailedToStopAgent,
                  "StopService: Failed to open service manager %v", manager.err);
        return;
    }
    auto running = sm::Running(manager.value);
    if (running.err) {
        log.Error(command.TransactionID, kErrFailedToStopAgent,
                  "StopService: Failed to Find %s service Status %v", serviceName, running.err);
    }
    if (!running.value) return;
    auto stopped = sm::Stop(manager.value);
    // A stop that the manager did not carry out counts as failed even without an error; the line
    // then shows a null error.
    if (stopped.err || !stopped.value) {
        log.Error(command.TransactionID, kErrFailedToStopAgent,
                  "StopService: Failed to stop %s service %v", serviceName, stopped.err);
    }
}

}  // namespace hostwarden::shutdown
