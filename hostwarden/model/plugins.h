// Plugins and schedules: finding the plugin of a request path, running it
// (one-shot over its standard streams, long-running over its sockets) and the
// cron, event and execute-now schedules that start plugin runs.
//
// Implemented by the packages `naming` (`NameService`), `pluginmanager`
// (`PluginAdapter`, `StreamedPluginDal`), `scheduler` (`Scheduler`,
// `ScheduleService`, `ExecuteHandler`) and `services` (the long-running
// plugin service `LRPService` and the plugin log pipes `LoggingService`).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"
#include "keelkit/config/config.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::model {

// The plugin record that owns a path, and the rest of the path.
struct PluginMatch {
    std::optional<model::Plugin> Plugin;  // absent: no plugin owns the path
    std::string Rest;
};

class NameService {
  public:
    virtual ~NameService() = default;
    virtual void AddPlugin(const std::string& name, const Plugin& plugin) = 0;
    virtual PluginMatch GetPlugin(const std::string& path) = 0;
    virtual Error RegisterPlugins() = 0;
};

class PluginAdapter {
  public:
    virtual ~PluginAdapter() = default;
    virtual Error Destroy(std::optional<bool> agentRemoval) = 0;
    virtual Result<IPCResponse> Do(PluginContext& ctx) = 0;
    virtual Error Init() = 0;
    virtual std::string PluginName() = 0;
    virtual Error UpdateConfig(PluginContext& ctx, const keelschema::agent::MailboxMessage& message,
                               const std::vector<keelkit::config::UpdatedConfig>& changes) = 0;
};

// The standard streams of a started one-shot plugin.
struct PluginStreams {
    std::shared_ptr<keelkit::protocol::Writer> Input;
    std::shared_ptr<keelkit::protocol::Reader> Output;
    std::shared_ptr<keelkit::protocol::Reader> ErrorStream;
};

// The check of a plugin's executable before it starts (the code-signing team
// at its first start in the process, then its pinned SHA-256). One per process
// runner; the state behind it is shared by every checker of the same file.
class ValidateService {
  public:
    virtual ~ValidateService() = default;
    // True when the executable open at `executableFd` may be started. The
    // descriptor is the one the plugin is then started from, so what was
    // checked is what runs; it is read with pread and left open.
    virtual bool Validate(const std::string& transactionID, int executableFd) = 0;
};

class StreamedPluginDal {
  public:
    virtual ~StreamedPluginDal() = default;
    virtual void Close(PluginContext& ctx) = 0;
    virtual void KillCommand(PluginContext& ctx) = 0;
    virtual Result<PluginStreams> Start(PluginContext& ctx) = 0;
};

class LRPService {
  public:
    virtual ~LRPService() = default;
    virtual Error Start(const std::string& pluginName, const std::string& transactionID) = 0;
    virtual Error Stop(const std::string& pluginName, std::optional<bool> agentRemoval) = 0;
};

class LoggingService {
  public:
    virtual ~LoggingService() = default;
    virtual Error Close() = 0;
    virtual Error CreateLoggingPipe(const std::string& name) = 0;
};

class Scheduler {
  public:
    virtual ~Scheduler() = default;
    virtual void Schedule(bool reset) = 0;
    virtual void Stop() = 0;
};

class ScheduleService {
  public:
    virtual ~ScheduleService() = default;
    virtual std::shared_ptr<ScheduleMessages> GetScheduleMessages() = 0;
    virtual void ResetSchedules(const std::string& transactionID, ConfigPtr config) = 0;
    virtual Error Start(bool reset) = 0;
    virtual void Stop() = 0;
    virtual Error UpdateScheduleMessages(const ScheduleMessages& messages, Transaction& tx) = 0;
};

class ExecuteHandler {
  public:
    virtual ~ExecuteHandler() = default;
    virtual Error ExecuteNow(const keelschema::agent::ScheduleMessage& message,
                             const std::string& transactionID) = 0;
};

}  // namespace hostwarden::model
