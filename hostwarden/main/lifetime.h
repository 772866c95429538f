// The agent's lifetime lock: one agent per machine (per root prefix). The
// service takes it before it does anything else; a second copy started by
// hand says so on standard error and ends with status 1, having touched
// nothing: no log line, no socket, no configuration, no cloud request.
#pragma once

#include <string>

namespace hostwarden::agentmain {

// The lock file: its content is the process id of the running agent.
inline constexpr const char* kAgentLockFile = "/var/run/hostwarden.pid";

// Takes the lock for the rest of the process's life. False, after one line
// on standard error, when another copy holds it or it cannot be taken.
bool HoldAgentLock();

// The status the process ends with: 1 after a refused start, else 0.
int ExitStatus();

}  // namespace hostwarden::agentmain
