// The commands of tovrel. Each answers a status: 1 is failure, anything else
// success (the command line turns it into the exit status). Commands log
// what they do; standard output carries only the answers named here.
//
// Files that hold credentials (the proxy settings file, the agent's core
// file, kestrix.xml) are written 0600 when new and atomically; a rewrite of
// the core file keeps its mode and every other key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"
#include "tovrel/model/model.h"

namespace tovrel::handlers {

// ------------------------------------------------------- proxy settings file

// createproxydetailsfile: "Protocol|IP|Port|Username|Password" -> `path`.
int CreateVelmoraProxyCfgFile(const model::Config& cfg, std::string_view details,
                              const std::string& path);
// updateproxydetails: the proxy settings file's record (credentials still
// sealed) becomes "ProxySetting" of the agent's core file.
int UpdateVelmoraProxyCfg(const model::Config& cfg, const std::string& proxyFile,
                          const std::string& coreFile);
// installationmode: "AgentInstallationMode" of the agent's core file.
int UpdateAgentInstallationMode(std::string_view mode, const std::string& coreFile);

// The record of a proxy details text, credentials sealed with the common key.
keelkit::Result<model::VelmoraConfig> getProxySettings(std::string_view details);

// The proxy settings file's text: tab indent, record order, no final line feed.
keelkit::Result<std::string> EncodeVelmoraConfig(const model::VelmoraConfig& cfg);

// ------------------------------------------------------ legacy settings file

// createlegacycfg.
int CreateLegacyCfgFile(const model::Config& cfg, std::string_view env, std::string_view setupType,
                        std::string_view token, std::string_view setupVersion,
                        const std::string& cwd, const std::string& proxyFile);

// ------------------------------------------- token, disk space and reports

int Checktoken(const std::string& cwd, const model::Config& cfg, std::string_view env,
               std::string_view setupType, std::string_view token, std::string_view setupVersion,
               const std::string& proxyFile);
int CheckDiskSpace(const model::Config& cfg, const std::string& location);
int CheckDiskSpaceForBarebone(const model::Config& cfg, const std::string& location,
                              std::string_view env, std::string_view token,
                              std::string_view setupVersion);
// uninstall and deregister (status 0 whatever happens).
int UnInstall(const std::string& cwd, const model::Config& cfg);
int Deregister(const model::Config& cfg);

// Sends a failure report; with a token, for the partner and site it belongs to.
void reportErrorToServer(const model::Config& cfg, const std::string& proxyFile,
                         std::string_view env, std::string_view token,
                         std::string_view setupVersion, const keelkit::Error& failure);
void sendReportToKVARD(const std::string& cwd, const model::Config& cfg,
                       const model::ProxySetting& proxy, const keelkit::Error& failure);
// The legacy id from the legacy agent's ini values ("" when none is known).
extern std::function<keelkit::Result<std::string>(const std::string& cwd)> getRMMData;

// ----------------------------------------------------------------- checkurl

int CheckURL(const model::Config& cfg, std::string_view env, const std::string& proxyFile);

// --------------------------------------------------- legacy file commands

// legacycfgexists: writes "Yes" or "No" (no line feed) to standard output.
int LegacyCfgExists(const model::Config& cfg, const std::string& source, std::string destination,
                    std::string_view backupWord, const std::string& cwd);
// Copies `source` (links followed) to `destination` with the source's mode
// bits. The destination is replaced through a temporary file in its folder,
// never written in place; a link standing at its name is refused.
keelkit::Error copyFileContents(const std::string& source, const std::string& destination);
// envfromlegacycfg: writes "INT", "QA" or "PROD" (no line feed).
void EnvFromLegacyCfg(const std::string& path);
// The update host names envfromlegacycfg looks for.
inline constexpr std::string_view kIntUpdateHost = "update-int.velmora.example";
inline constexpr std::string_view kQaUpdateHost = "update-qa.velmora.example";

// clean_rollback. Refuses (logs, removes nothing) "", "/", a relative path, a
// path outside the product root and a "LOG=" operand. The path is walked from
// the product's parent folder one component at a time without following a
// link, before the wait and again after each wait, and everything is removed
// relative to the folders that walk opened: a link anywhere on the path, put
// there before or during the waits, leads nowhere.
void DeleteFolder(const model::Config& cfg, const std::string& folder);
// Whether the folder `name` of the open folder `parentFd` opens (not through
// a link) and has no entry; `shown` names it in errors.
keelkit::Result<bool> IsEmpty(int parentFd, const std::string& name, const std::string& shown);
// Removes the entry `name` of `parentFd` with everything below it; a link is
// removed itself, never followed.
keelkit::Error DeleteVelmora(int parentFd, const std::string& name, const std::string& shown);
// Removes "DREVOODBKP" of the open folder `parentFd`, whose path is `parent`.
void removeDrevoodBkp(int parentFd, const std::string& parent);
// The product root that clean_rollback stays inside (below the root prefix).
inline constexpr std::string_view kProductRoot = "/opt/Velmora";

}  // namespace tovrel::handlers
