/*
 * Turns the plugin section of the configuration into records and files them in a tree of path
 * segments, from which a request path finds its plugin. RegisterPlugins drives the filling:
 * ConstructPlugin checks the executable, derives the short name and the log and configuration
 * paths, and AddPlugin hangs the result into the tree. ParseName splits both filed names and
 * looked-up paths, so the two sides agree on what a segment is. GetPlugin walks the same tree
 * under the shared side of the lock that AddPlugin takes exclusively.
 */
#include "hostwarden/naming/naming.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "hostwarden/conf/conf.h"
#include "keelkit/env/env.h"
#include "keelkit/platform/paths.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/runtime/util/format.h"

namespace hostwarden::naming {
namespace {

using keelkit::platform::BaseOf;
using keelkit::platform::CleanPath;
using keelkit::platform::DirOf;
using keelkit::platform::JoinPath;

std::string CurrentDir() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// The real path of something that exists; empty when it cannot be resolved.
std::string RealPath(const std::string& path) {
    // With a null buffer realpath allocates the result itself, so it has to be freed here once it
    // is copied.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string out(real);
    std::free(real);
    return out;
}

// The configured executable, checked: a regular file with an execute bit
// that lies, links resolved, below <root>/plugin.
keelkit::Result<std::string> ResolveExecutable(const Layout& layout, const std::string& path) {
    const std::string pluginDir = JoinPath(layout.AgentRoot, "plugin");
    // A bare name such as "sh" is refused before it is joined to the working folder, so it is not
    // even looked for on disk.
    if (path.find('/') == std::string::npos) {
        return {
            {},
            keelkit::Errorf("exec: %q: plugin executable is not a path below %s", path, pluginDir)};
    }
    // The full path serves the checks only; messages and the returned value use the path as
    // configured.
    const std::string full = path.front() == '/' ? CleanPath(path) : JoinPath(layout.WorkDir, path);
    struct stat st {};
    // stat follows links, so the type and mode tested below are those of a link's target.
    if (::stat(full.c_str(), &st) != 0) {
        return {{}, keelkit::exception::NewSystemError("stat", path, errno)};
    }
    if (S_ISDIR(st.st_mode)) return {{}, keelkit::Errorf("exec: %q: is a directory", path)};
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        return {{}, keelkit::Errorf("exec: %q: permission denied", path)};
    }
    const std::string real = RealPath(full);
    const std::string realPluginDir = RealPath(pluginDir);
    // The slash on both sides of the comparison keeps sibling folders out. With "/r/plugin" (9
    // characters) the first 10 are compared to "/r/plugin/", so "/r/plugins/x" fails. An
    // unresolved path on either side counts as outside.
    if (real.empty() || realPluginDir.empty() ||
        real.compare(0, realPluginDir.size() + 1, realPluginDir + "/") != 0) {
        return {
            {},
            keelkit::Errorf("exec: %q: plugin executable is not a file below %s", path, pluginDir)};
    }
    // A relative path stays relative here, so it has meaning only from the agent's working folder.
    return {CleanPath(path), nullptr};
}

// How a record's address prints ("0x0" for none).
std::string Address(const void* p) {
    return keelkit::util::Sprintf("0x%x", reinterpret_cast<std::uintptr_t>(p));
}

// <root>/log, made (one level, 0755) when missing.
keelkit::Error EnsureLogDir(const std::string& root) {
    const std::string dir = JoinPath(root, "log");
    // An existing entry is fine, which makes repeated calls harmless; a missing root still fails,
    // as mkdir creates no parents.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return keelkit::exception::NewSystemError("mkdir", dir, errno);
    }
    return nullptr;
}

}  // namespace

Layout ProcessLayout() {
    Layout layout;
    layout.WorkDir = CurrentDir();
    std::string arg0 = keelkit::env::ProgramArg0();
    std::string exeDir = arg0.empty() ? DirOf(RealPath("/proc/self/exe"))
                                      : keelkit::env::ExeDirOf(arg0, layout.WorkDir);
    layout.AgentRoot = DirOf(exeDir);
    return layout;
}

std::optional<std::string> ShortName(const std::string& baseName) {
    const auto first = baseName.find('-');
    const auto last = baseName.rfind('-');
    // The first test catches names without "-", the second those with exactly one.
    if (first == std::string::npos || first == last) return std::nullopt;
    // For "sonar-file-transfer-probe" the dashes are at 5 and 19, so 13 characters from 6 give
    // "file-transfer". Adjacent dashes, as in "a--b", give an empty name, which is still a value.
    return baseName.substr(first + 1, last - first - 1);
}

std::vector<std::string> ParseName(const std::string& path) {
    std::size_t b = 0, e = path.size();
    while (b < e && path[b] == '/') ++b;
    while (e > b && path[e - 1] == '/') --e;
    std::vector<std::string> out;
    std::size_t pos = b;
    for (;;) {
        const auto slash = path.find('/', pos);
        // A slash at or after e is one of those trimmed from the end. In "/version/" b is 1 and e
        // is 8, the next slash is at 8, and "version" is the last segment. At least one segment
        // comes out, an empty one for "" or "/".
        if (slash == std::string::npos || slash >= e) {
            out.push_back(path.substr(pos, e - pos));
            break;
        }
        out.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

keelkit::Result<std::shared_ptr<model::Plugin>> ConstructPlugin(const Layout& layout,
                                                                const std::string& name,
                                                                const conf::PluginInfo& info) {
    auto plugin = std::make_shared<model::Plugin>();
    plugin->PluginType =
        info.Type == "LongRunning" ? model::PluginTypeLongRunning : model::PluginTypeExternal;
    plugin->Name = name;
    plugin->Path = info.Path;
    plugin->Active = info.Active;
    plugin->PluginExecutionTimeoutInSeconds = info.PluginExecutionTimeoutInSeconds;

    // This check comes before the log folder is made, so a refused entry leaves nothing on disk.
    auto binary = ResolveExecutable(layout, info.Path);
    if (binary.err) return {nullptr, binary.err};
    plugin->PluginBinaryPath = binary.value;

    auto shortName = ShortName(BaseOf(plugin->PluginBinaryPath));
    if (!shortName) {
        keelkit::logger::Get().Error(
            model::MainTransactionID.Get(), "ErrConstructPlugin",
            "Failed to construct plugin %s. Error %+v", name,
            keelkit::Errorf("executable name %q has no short name between two \"-\"",
                            BaseOf(plugin->PluginBinaryPath)));
        return {nullptr, nullptr};
    }
    // An empty root would turn the paths below into "/log/..." and "/plugin/...", at the top of
    // the file system.
    if (layout.AgentRoot.empty()) {
        return {nullptr, keelkit::exception::New("agent root folder unknown")};
    }
    if (auto err = EnsureLogDir(layout.AgentRoot)) return {nullptr, err};
    plugin->LogFilePath = CleanPath(layout.AgentRoot + "/log/" + *shortName + "_agent_plugin.log");
    // Cleaning matters for an empty short name: "/plugin//_agent_plugin_cfg.json" loses its
    // doubled slash.
    plugin->ConfigFilePath = CleanPath(layout.AgentRoot + "/plugin/" + *shortName + "/" +
                                       *shortName + "_agent_plugin_cfg.json");
    return {plugin, nullptr};
}

NameServiceImpl::NameServiceImpl(Layout layout) : layout_(std::move(layout)) {}

void NameServiceImpl::AddPlugin(const std::string& name, const model::Plugin& plugin) {
    keelkit::logger::Get().Debug(
        kNamingTransactionID,
        "AddPlugin: Adding new plugin, Name :- %s, Plugin type %v at path %s ", name,
        static_cast<std::uint32_t>(plugin.PluginType), plugin.Path);
    std::unique_lock lock(m_);
    node* at = &root_;
    for (const auto& segment : ParseName(name)) {
        auto& child = at->children[segment];
        // operator[] leaves a null pointer for a new segment. Nodes created on the way hold no
        // record until their own name is filed.
        if (!child) child = std::make_unique<node>();
        at = child.get();
    }
    // Filing a name again replaces its record and leaves deeper names in place.
    at->plugin = plugin;
}

model::PluginMatch NameServiceImpl::GetPlugin(const std::string& path) {
    auto& log = keelkit::logger::Get();
    log.Debug(kNamingTransactionID, "GetPlugin : Searching for plugin, Name :- %s", path);
    const auto segments = ParseName(path);
    std::shared_lock lock(m_);
    const node* at = &root_;
    std::size_t matched = 0;
    while (matched < segments.size()) {
        auto it = at->children.find(segments[matched]);
        if (it == at->children.end()) break;
        at = it->second.get();
        ++matched;
    }
    // There is no way back up to a shallower record. With "a" and "a/b/c" filed, "/a/b/x" ends at
    // the node for "b", which holds none, and the answer is empty although "a" has one.
    if (matched == 0 || !at->plugin) return {};
    std::string rest;
    // Empty segments survive the joining: "/version//x" leaves "" and "x" after "version", which
    // become "//x".
    for (std::size_t i = matched; i < segments.size(); ++i) rest += "/" + segments[i];
    if (rest.empty()) rest = "/";
    log.Debug(kNamingTransactionID, "GetPlugin: Returning Plugin type %v at path %s, and Path - %s",
              static_cast<std::uint32_t>(at->plugin->PluginType), at->plugin->Path, rest);
    return {at->plugin, rest};
}

keelkit::Error NameServiceImpl::RegisterPlugins() {
    auto plugins = conf::Get()->AgentPluginConfig();
    for (const auto& [name, info] : plugins->PluginsLocation) {
        auto made = ConstructPlugin(layout_, name, info);
        // Both kinds of failure end here: an error, or an empty pointer without one, which prints
        // as a nil error and address 0x0.
        if (made.err || !made.value) {
            keelkit::logger::Get().Error(
                kNamingTransactionID, "PluginError",
                "ErrorRegisterPlugin %v in registering plugin %s, plugin info: %s", made.err, name,
                Address(made.value.get()));
            continue;
        }
        AddPlugin(name, *made.value);
    }
    // Built by hand and not through ConstructPlugin, as no executable stands behind it; its
    // binary, log and configuration paths are not set.
    model::Plugin heartbeat;
    heartbeat.Name = kHeartbeatPlugin;
    heartbeat.PluginType = model::PluginTypeInternal;
    heartbeat.Path = "/heartbeat";
    heartbeat.Active = true;
    AddPlugin(kHeartbeatPlugin, heartbeat);
    return nullptr;
}

}  // namespace hostwarden::naming
