// The legacy registration-id watcher ("DCRegIDUpdateMgr"): a legacy agent
// on the machine keeps a registration number of its own, which the
// registration carries. When that number changes, the endpoint registers
// again (forced, same keys), the new number is stored as DCRegID of the core
// configuration, and five minutes later the asset plugin is asked, once, to
// update its mapping. Then the watcher ends for the life of the process.
//
//   regidwatcher::Watcher w(factory, executeHandler);
//   model::Loop task("DCRegIDUpdateMgr",
//                    [&](model::Loop& l) { w.HandleUpdateDCRegID(l, mainTransactionID); });
//
// A round acts only when the legacy ids are complete (member id, site id and
// registration number all decimal numbers above zero) and the number differs
// from the stored DCRegID. A failed registration or save changes nothing
// and is tried again next round, DcRegIdUpdateTimeout seconds later (read
// every round; below one second counts as the built-in 7200). Every wait
// goes through the loop, so a stop ends it at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/factory.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/plugins.h"
#include "keelkit/json/binding.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::regidwatcher {

// The task input of the asset plugin run.
struct TaskInput {
    bool RegIDChangeMappingReq = false;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&TaskInput::RegIDChangeMappingReq, "regIDChangeMappingReq")};
    }
};

// The wait between a stored new number and the asset plugin run (before scaling).
inline constexpr std::chrono::seconds kAssetRunWait{300};

class Watcher {
  public:
    // `save` stores the core record with its new number (the configuration
    // store's UpdateDCRegID; tests watch it). Without `exeHdlr` the schedule
    // handler of the Factory (`GetScheduleHandler`) runs the asset plugin.
    Watcher(model::Factory& factory, std::shared_ptr<model::ExecuteHandler> exeHdlr,
            conf::SaveFunc save = conf::UpdateDCRegID);

    // The task body: rounds until a change was handled or the loop stops.
    void HandleUpdateDCRegID(model::Loop& loop, const std::string& transactionID);
    // The same body on the caller's thread, without a loop: its waits end at
    // the process's shut-down.
    void HandleUpdateDCRegID(const std::string& transactionID);

    // One round: true when the endpoint registered again for a changed
    // number and that number was stored.
    bool Round(const std::string& transactionID);

    // Hands the asset plugin run to the schedule handler and logs the outcome.
    void RunAssetPlugin(const std::string& transactionID);

  private:
    void Watch(const std::string& transactionID,
               const std::function<bool(std::chrono::milliseconds)>& wait,
               const std::function<bool()>& stopping);

    model::Factory& factory;
    std::shared_ptr<model::ExecuteHandler> exeHdlr;
    conf::SaveFunc save;
    keelkit::logger::Log& log;
};

// The schedule message of the asset plugin run.
keelschema::agent::ScheduleMessage AssetScheduleMessage(const std::string& transactionID,
                                                        const std::string& taskInput);
// Base64 of the task input's JSON and one line feed; an encoding failure
// gives its error.
keelkit::Result<std::string> AssetTaskInput();

}  // namespace hostwarden::regidwatcher
