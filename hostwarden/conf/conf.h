// The agent's one configuration record, `Config`, made of five parts, each
// read from a JSON file of its own over built-in defaults (records.h):
//
//   core      "../config/hostwarden_cfg.json" (or argument 1), per endpoint
//   static    OtherFileLocation.HostwardenStaticConfig, beside the core file
//   plugins   OtherFileLocation.AgentPluginConfig, beside the core file
//   gateways  OtherFileLocation.ThirdPartyConfig (optional)
//   schedules OtherFileLocation.ScheduleConfig (written with the three default
//             schedules when it cannot be read)
//
// Relative paths of the files are resolved against Directory().
//
// Reading: every part is an immutable snapshot. A reload publishes the five
// new parts in one step, so a reader sees either the old or the new part,
// never a half-replaced one; take the parts you need from one Snapshot() when
// they must belong together:
//
//   auto cfg = conf::Get();
//   std::string id = cfg->CoreConfig()->EndpointID;
//
// Saving the core record: UpdateCoreConfig(record, path) writes it (credentials
// sealed, 0600, atomically; saves are serialised, the last one wins). A core
// file that cannot be read is kept aside before it is written again, and so
// is a schedule file before the defaults replace it (unreadable.h).
// ChangeCoreConfig(change, path) changes the record in force, publishes it and
// saves it, as one step against other changes.
//
// The operations are replaceable operation variables; callers (this package
// too) always go through them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hostwarden/conf/records.h"
#include "keelkit/exception/error.h"
#include "keelkit/namedpipes/namedpipes.h"

namespace hostwarden::conf {

// The five parts of one configuration.
struct Parts {
    std::shared_ptr<const conf::CoreConfig> Core;
    std::shared_ptr<const conf::CoreStaticConfig> Static;
    std::shared_ptr<const conf::AgentPluginConfig> Plugin;
    std::shared_ptr<const conf::ThirdPartyConfig> ThirdParty;
    std::shared_ptr<const conf::ScheduleConfig> Schedule;  // absent until the first load
};

// The one configuration record of the process. Made once and never
// replaced: a reload stores new parts into it.
class Config {
  public:
    explicit Config(Parts parts) : parts_(std::move(parts)) {}
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    std::shared_ptr<const conf::CoreConfig> CoreConfig() const;
    std::shared_ptr<const conf::CoreStaticConfig> CoreStaticConfig() const;
    std::shared_ptr<const conf::AgentPluginConfig> AgentPluginConfig() const;
    std::shared_ptr<const conf::ThirdPartyConfig> ThirdPartyConfig() const;
    std::shared_ptr<const conf::ScheduleConfig> ScheduleConfig() const;  // null before a load
    // All five parts as published together.
    Parts Snapshot() const;

    // Publishes new parts (all five in one step).
    void Store(Parts parts);
    // Publishes a new core part, keeping the others.
    void StoreCoreConfig(std::shared_ptr<const conf::CoreConfig> core);

  private:
    mutable std::mutex m_;
    Parts parts_;
};

// Error code of every load failure line.
inline constexpr const char* kErrFailedAgentConfiguration = "ErrFailedAgentConfiguration";
// Error code of the credential sealing and opening lines.
inline constexpr const char* kErrFailedToParsing = "ErrFailedToParsing";
// Security descriptor of local sockets when EnableSecDescOnNamedPipe is set.
inline constexpr const char* kNamedPipeSecurityDescriptor = "D:P(A;OICI;GA;;;SY)";

// Loads the five files (path of the core file, transaction id of the log
// lines) and installs them as the parts of the process-wide Config. Never
// fails: every failure is logged and answered with defaults. Temporary files
// that writes of the five files killed mid-way left behind are removed.
keelkit::Result<std::shared_ptr<Config>> Initialize(const std::string& path,
                                                    const std::string& transactionID);
// The process-wide Config; before the first Initialize one holding the
// built-in defaults (no schedule part), which a later Initialize fills.
std::shared_ptr<Config> Get();
// The folder the files are resolved against: the core file's folder after a
// load; before that the folder of the program's argument 0 (then remembered).
std::string Directory();
// Saves the core record to `path` (created 0600, or rewritten keeping 0600),
// the proxy user name and password sealed. The path is used as given. A file
// at `path` that does not read as a core record is kept aside first; when it
// cannot be kept, nothing is written and the error is returned.
keelkit::Error UpdateCoreConfig(const conf::CoreConfig& core, const std::string& path);
// The same save, used after a new DCRegID was recorded.
keelkit::Error UpdateDCRegID(const conf::CoreConfig& core, const std::string& path);
// Pipe settings: the security descriptor when EnableSecDescOnNamedPipe is on.
keelkit::namedpipes::PipeConfig NamedPipesSecurityConfig();

// Sets the remembered folder (the start-up sequence does this through the
// first load; tests set it directly).
void SetDirectory(const std::string& dir);

// Changes the core record in force: a copy of it is given to `change`, then
// published and saved to `path` through UpdateCoreConfig. Changes are applied
// one at a time; the save's error is returned (the published record stays).
keelkit::Error ChangeCoreConfig(const std::function<void(conf::CoreConfig&)>& change,
                                const std::string& path);

// The same step with the save first: the changed record is saved with `save`
// (UpdateCoreConfig, UpdateDCRegID, ...) and published only when the save
// succeeded, so a failed save leaves the record in force as it was. The
// save's error is returned.
keelkit::Error ChangeCoreConfigSaved(const std::function<void(conf::CoreConfig&)>& change,
                                     const std::string& path, const SaveFunc& save);

// Changes the core record in force in memory only (nothing is saved), one
// step against every other change and reload.
void ChangeCoreConfigInMemory(const std::function<void(conf::CoreConfig&)>& change);

// The plain text of a stored proxy user name or password: the lower-case hex
// of a sealed value, or the legacy character-code form ("72H105H"). A text
// that is neither gives "" after ERROR lines.
std::string DecryptProxyCredentials(const std::string& transactionID, const std::string& text);

// The sealed, hex-encoded form of a proxy credential under the proxy
// credential key of the secrets file; "" (after an ERROR line) when it cannot
// be sealed.
std::string EncryptProxyCredentials(const std::string& transactionID, const std::string& plain);

// Device header of a proxied virtual host -> its group in CoreConfig.VirtualHosts.
extern const std::map<std::string, std::string> VmPluginHeaderConfigPathMap;

}  // namespace hostwarden::conf
