// The "uninstall" command: `hostwarden <core config> <log file> uninstall`,
// run by the uninstallation scripts. It tells the cloud that the agent is
// being uninstalled from this endpoint (DELETE with the reason
// "UninstalledOnEndpoint", signed with the endpoint's stored key), stops the
// agent's services in this process and ends with a status for the script:
//
//   0  the cloud confirmed with 200, or no endpoint id is stored (nothing sent)
//   1  the request failed, or the cloud answered with another status
//
// It logs at TRACE whatever level the configuration names. Empty arguments
// take the defaults "../config/hostwarden_cfg.json" and
// "../log/hostwarden.log", relative to the working folder. The uninstall
// script itself is not started: the caller is the uninstallation.
#pragma once

#include <string>
#include <vector>

#include "keelkit/exception/error.h"

namespace hostwarden::agentmain {

// Runs the command with the process arguments (argument 0 included); the
// error, when set, makes the process end with status 1.
keelkit::Error uninstallAgent(const std::vector<std::string>& args);

}  // namespace hostwarden::agentmain
