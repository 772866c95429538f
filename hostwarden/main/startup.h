// The agent's process: the choice between the service and the "uninstall"
// command, and the fixed start-up sequence that brings every service up in
// order, starts the long-lived tasks and then holds the main task until the
// service manager stops the process.
//
// Every task the sequence starts is a model loop kept by the sequence: on
// SIGTERM, SIGINT or SIGHUP every wait of the process ends (the platform
// sleepers, the stop-command queue, the key-renewal queue, the clearance
// queue), every loop is stopped and joined, the long-running plugins are
// destroyed, and the process ends with status 0 leaving no child behind.
//
// The steps are replaceable operation variables, so that each can be swapped
// on its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "keelkit/exception/error.h"

namespace hostwarden::agentmain {

// The start pause and the pause after a stop command.
inline constexpr int windowsServiceInitWaitTimeSeconds = 20;
// The wait when the package status database is locked.
inline constexpr int dbLockTimeoutMinutes = 5;

// Blocks SIGTERM, SIGINT and SIGHUP in this thread (so in every thread made
// after it) and starts the thread that turns them into the process's
// shut-down. Call first in main.
void InstallShutdownSignals();
// Ends and joins the signal thread; call last in main.
void StopShutdownSignals();

// The shell's default action: "uninstall" as the fourth of exactly four
// process arguments runs the uninstall command, anything else the service.
keelkit::Error executeMain(const std::vector<std::string>& args);

// The process arguments as main received them.
void SetProcessArgs(int argc, const char* const* argv);

void svcmain();
void wait();

}  // namespace hostwarden::agentmain
