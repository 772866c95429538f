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
keelkit::Error copyFileContents(const std::string& source, const std::string& destination);
// envfromlegacycfg: writes "INT", "QA" or "PROD" (no line feed).
void EnvFromLegacyCfg(const std::string& path);
// The update host names envfromlegacycfg looks for.
inline constexpr std::string_view kIntUpdateHost = "update-int.velmora.example";
inline constexpr std::string_view kQaUpdateHost = "update-qa.velmora.example";

// clean_rollback. Refuses (logs, removes nothing) "", "/", a relative path, a
// path outside the product root, a "LOG=" operand and a folder that is a
// link; removes without ever following a link.
void DeleteFolder(const model::Config& cfg, const std::string& folder);
keelkit::Result<bool> IsEmpty(const std::string& folder);
keelkit::Error DeleteVelmora(const std::string& path);
void removeDrevoodBkp(const std::string& folder);
// The product root that clean_rollback stays inside (below the root prefix).
inline constexpr std::string_view kProductRoot = "/opt/Velmora";

}  // namespace tovrel::handlers
