// Services of the frame: what the agent's own start-up, shut-down and APP
// messages need.
//
// Implemented by the packages `services/initialize` (`ServiceInit`: the
// command line and the folders derived from it), `services`
// (`ShutDownService`: the orderly stop that waits for running plugin
// executions) and `apps` (`AppService`: the actions of APP messages).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"
#include "keelkit/exception/error.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::model {

// Called after a crash of recovered work with the work's transaction (may be
// null) and the crash error.
using PanicHandler = std::function<void(Transaction* tx, const keelkit::Error& crash)>;
// Runs `work` on the calling task and catches its crash (reported, logged and
// handed to `onPanic` when set). Implemented by the recovery wrapper.
using RecoverFunc = std::function<void(const std::string& name, Transaction* tx,
                                       const std::function<void()>& work, PanicHandler onPanic)>;

class ServiceInit {
  public:
    virtual ~ServiceInit() = default;
    virtual std::string GetConfigPath() = 0;
    virtual std::string GetExecutablePath() = 0;
    virtual std::string GetVelmoraPath() = 0;  // the product root; empty when none was found
    virtual std::string GetLogFilePath() = 0;
    virtual std::string GetRegToken() = 0;  // never logged
    virtual std::string GetQRVMInstallFlag() = 0;
    virtual std::string GetServiceName() = 0;
    virtual void SetupLogFile(const std::vector<std::string>& args) = 0;
    virtual void SetupOsArgs(const std::vector<std::string>& args) = 0;
};

class ShutDownService {
  public:
    virtual ~ShutDownService() = default;
    virtual void ImDone() = 0;
    virtual void Stop(std::optional<bool> agentRemoval) = 0;
    virtual void WaitForMe() = 0;
};

class AppService {
  public:
    virtual ~AppService() = default;
    virtual Error DoAppManagement(const keelschema::agent::AppMessage& message,
                                  Transaction& tx) = 0;
};

}  // namespace hostwarden::model
