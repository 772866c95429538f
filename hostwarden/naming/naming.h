// The plugin name service: which plugin serves a request path, and the
// identity of every configured plugin (kind, executable, short name, and the
// paths of its configuration file and log file that each plugin process gets).
//
//   naming::NameServiceImpl names(naming::ProcessLayout());
//   (void)names.RegisterPlugins();                 // once, after the configuration loaded
//   auto match = names.GetPlugin("/version/report");  // the "version" record, rest "/report"
//
// Identity of one entry of `PluginsLocation` (ConstructPlugin):
//   - kind: 3 (long-running) for the type "LongRunning" exactly, else 1;
//   - executable: the configured `Path`, relative to the agent's working
//     folder, must name a regular file with an execute bit that lies, links
//     resolved, below the product's plugin folder (<root>/plugin). Anything
//     else, an absolute path elsewhere or a bare name that a PATH search
//     would find, is refused: the configuration can be rewritten from the
//     cloud and the agent runs as root. `PluginBinaryPath` is the configured
//     path cleaned lexically;
//   - short name: the text between the first and the last "-" of the
//     executable's file name ("version" for sonar-version-probe); fewer than
//     two "-" and the entry is skipped;
//   - `LogFilePath` <root>/log/<short>_agent_plugin.log (the log folder is
//     made, one level, 0755) and `ConfigFilePath`
//     <root>/plugin/<short>/<short>_agent_plugin_cfg.json.
// An entry that fails is logged ("ErrorRegisterPlugin") and skipped; the
// others still register. The built-in "heartbeat" entry (kind 2, path
// "/heartbeat", active) is filed last and replaces a configured one.
//
// Lookup walks the path's segments ("/" trimmed at both ends, split at every
// "/", empty segments kept) as deep as filed names go; the deepest node
// reached decides. Its record comes back with the rest of the path ("/" and
// the remaining segments, "/" alone when none remain); no record when not
// even the first segment matched or that node holds none.
//
// Threads: filled once at start-up, then read by many tasks at once. Filing
// and lookup share a reader/writer lock, so a late AddPlugin is safe too.
// Records are handed out as copies.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hostwarden/conf/records.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/plugins.h"
#include "keelkit/exception/error.h"

namespace hostwarden::naming {

// Where the agent runs.
struct Layout {
    std::string WorkDir;    // the agent's working folder: relative plugin paths start here
    std::string AgentRoot;  // the product root (/opt/Velmora): parent of the agent's folder
};

// The layout of this process: the working folder, and the parent of the
// folder of argument 0 made absolute (the running executable when argument 0
// is unknown).
Layout ProcessLayout();

// Transaction id of the service's log lines.
inline constexpr const char* kNamingTransactionID = "NAMING-SERVICE-INIT";
// Name and path of the built-in entry.
inline constexpr const char* kHeartbeatPlugin = "heartbeat";

// The short name of an executable's file name: strictly between the first and
// the last "-"; none with fewer than two "-".
std::optional<std::string> ShortName(const std::string& baseName);

// The segments of a path ("/" trimmed at both ends, split at every "/").
std::vector<std::string> ParseName(const std::string& path);

// The record of one configured entry; an empty pointer without error when the
// executable's name gives no short name (logged as "ErrConstructPlugin").
keelkit::Result<std::shared_ptr<model::Plugin>> ConstructPlugin(const Layout& layout,
                                                                const std::string& name,
                                                                const conf::PluginInfo& info);

class NameServiceImpl : public model::NameService {
  public:
    explicit NameServiceImpl(Layout layout);

    void AddPlugin(const std::string& name, const model::Plugin& plugin) override;
    model::PluginMatch GetPlugin(const std::string& path) override;
    // Files every entry of the configuration in force, then "heartbeat".
    // Never fails.
    keelkit::Error RegisterPlugins() override;

  private:
    struct node {
        std::optional<model::Plugin> plugin;
        std::map<std::string, std::unique_ptr<node>> children;
    };

    Layout layout_;
    std::shared_mutex m_;  // guards root_ and everything below it
    node root_;            // never holds a plugin itself
};

}  // namespace hostwarden::naming
