// The check of a plugin's executable before it starts, when the static
// configuration switches it on (`ValidatePlugin`; off by default).
//
//   auto v = validatePlugin::GetValidationService(plugin.PluginBinaryPath, host);
//   if (!v.value->Validate(txID, fd)) ...          // fd: the file that will run
//
// Per executable (by absolute path) the state moves once, for the life of
// the process:
//   first validation   the plugin's signing team (`codesign -dv <path>`, the
//                      line "TeamIdentifier=...") must equal the agent's own
//                      team; then the file's SHA-256 is pinned. A failure is
//                      logged, reported to the cloud once (an agent error
//                      record of type "Plugin-Validation-Error", sent at once,
//                      never stored) and recorded: every later validation of
//                      that path answers false at once.
//   later validations  the file's SHA-256 must still be the pinned one; a
//                      difference answers false without a report (the caller
//                      logs it), a read failure is reported.
// "TeamIdentifier=not set" (an ad-hoc or unsigned build) matches nothing,
// not even the agent's own "not set".
//
// What was hashed is what runs: the caller opens the executable once, hands
// the descriptor here, and starts the plugin from that same descriptor. The
// file is hashed through it; `codesign` (which takes a path) must see the same
// file: the path still names the open file, unchanged, after the tool ran.
//
// `codesign` runs by its fixed path under the root prefix
// (/usr/bin/codesign), with a time limit and a bound on its output.
//
// Threads: validations run in the tasks that start plugins, several at once.
// Each path has a guard of its own, so a slow first check of one plugin does
// not hold the starts of the others; the map of paths and the agent's own
// team are guarded by short locks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostwarden/model/model.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/transport.h"
#include "keelkit/exception/error.h"

namespace hostwarden::validatePlugin {

// Runs a tool by its absolute macOS path (under the root prefix) and gives
// its standard output and standard error together; the text comes also with
// a failing exit status, as the error's companion.
using ToolRunner = std::function<keelkit::Result<std::string>(
    const std::string& tool, const std::vector<std::string>& args)>;

struct ValidatorHost {
    // The agent's own executable (absolute); relative plugin paths start in
    // its folder.
    std::string AgentExecutable;
    // Runs `codesign`; RunCodesignTool when unset.
    ToolRunner RunTool;
    // Where failure reports go; none sent when unset or when it gives nothing.
    std::function<std::shared_ptr<model::AgentErrorService>()> AgentErrors;
};

inline constexpr const char* kCodesign = "/usr/bin/codesign";
inline constexpr const char* kSourceName = "hostwarden";
inline constexpr const char* kValidationErrorType = "Plugin-Validation-Error";
// The team of a binary that is signed without one.
inline constexpr std::string_view kTeamNotSet = "not set";

// The default tool runner: the platform's bounded tool run (time limit,
// bounded output, no shell) with standard error joined to standard output.
keelkit::Result<std::string> RunCodesignTool(const std::string& tool,
                                             const std::vector<std::string>& args);

// The signing team in `codesign -dv` output: the second "="-separated field
// of the line keyed "TeamIdentifier". Error "InUnable to find TeamIdentifier
// attribute for plugin in path <path> Error <nil>" when there is none.
keelkit::Result<std::string> ParseTeamIdentifier(std::string_view output, const std::string& path);

// The validated file of a configured executable path: an absolute path as it
// stands, a relative one appended to the agent executable's folder; cleaned.
std::string AbsoluteExecutablePath(const std::string& agentExecutable,
                                   const std::string& binaryPath);

// A validator of the executable; fails only when the agent's own path is not
// absolute.
keelkit::Result<std::shared_ptr<model::ValidateService>> GetValidationService(
    const std::string& binaryPath, const ValidatorHost& host);

// Forgets every pinned checksum, recorded failure and the agent's team
// (tests only).
void ResetValidationState();

}  // namespace hostwarden::validatePlugin
