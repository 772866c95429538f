// The heartbeat: one long-lived task ("HeartbeatLoop") that posts a small
// heartbeat through the message service every IntervalInSeconds seconds and
// lets the replies steer the agent.
//
//   heartbeat::ServiceImpl hb(factory, {sendAgentError, removeAgent},   // host: composition root
//                             state::GetHeartbeatStateManager());
//   model::Loop loop("HeartbeatLoop", [&](model::Loop& l) { hb.Init(l); });
//   loop.Start();  ...  loop.Stop();   // prompt: every wait goes through the loop
//
// Replies (a JSON content type is required for any of them to count):
//   200  the body's mailbox notices go to the mailbox service
//   412  body "ErrAgentMappingNotFound": register again with new keys
//   410  "ErrAgentUninstalledOnDC": a confirming GET is sent first; only when
//        the cloud answers it with "UninstallationConfirmedByKVARD" is the
//        agent removed (removal source "HeartbeatResponse")
// Anything else is a failed cycle: it is counted, the next heartbeat says it
// follows a failure ("Halvern-Platform-Heartbeat-Persist" "true"), every
// HTTPSFallbackCounter-th failure in a row moves the heartbeat to the secure
// address for the rest of the process (then up to 3 attempts per cycle), and
// every HTTPFailCounter-th failure sends an "Agent Offline" record. Every
// cycle that sends offers one outcome to the health monitor.
//
// A crash of the loop is caught, logged and followed by a 20-second pause
// (scaled by VELMORA_TIME_SCALE); the counters survive it. A stalled process
// (two cycle starts further apart than ScheduleResetCheckIntervalMinutes, when
// ScheduleResetCheck is on) gets its cron schedules reset in a task of its own,
// joined before the loop returns.
//
// Threads: Init and RunCycle run on one task (the loop's); the counters are
// that task's own. The state manager is shared (see model/heartbeat.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/factory.h"
#include "hostwarden/model/heartbeat.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/model.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/err/err.h"

namespace hostwarden::heartbeat {

// Sends an agent error record (the agent-error service's HandleError):
// record, persist ("false"), force-send ("true"), transaction.
using AgentErrorSender =
    std::function<keelkit::Error(const keelschema::err::Message& record, const std::string& persist,
                                 const std::string& forceSend, model::Transaction& tx)>;

// Starts the removal of the agent (the removal service's RemoveAgent); an
// error when there is no removal to start.
using RemoveAgentFunc =
    std::function<keelkit::Error(model::Transaction& tx, model::RemoveAgentSource source)>;

// What the heartbeat needs of its siblings, filled by the composition root
// (tests put their own). An empty member fails the step that needs it: the
// record is not sent, the agent is not removed, and the cycle says so.
struct HeartbeatHost {
    AgentErrorSender AgentError;
    RemoveAgentFunc RemoveAgent;
};

// Most attempts of one cycle in HTTPS mode.
inline constexpr int kHTTPSAttempts = 3;
// Wait after a failed loop start (crash or missing configuration), before scaling.
inline constexpr std::chrono::seconds kRestartWait{20};
// The counter goes back to 1 after this value was sent.
inline constexpr std::int64_t kMaxHeartbeatCounter = 100000;

class ServiceImpl {
  public:
    ServiceImpl(model::Factory& factory, HeartbeatHost host,
                std::shared_ptr<model::HeartbeatStateManager> hbState);
    ~ServiceImpl();  // joins a schedule reset still running
    ServiceImpl(const ServiceImpl&) = delete;
    ServiceImpl& operator=(const ServiceImpl&) = delete;

    // The loop body: cycles until the loop stops.
    void Init(model::Loop& loop);

    // One cycle (`start`) with a fresh transaction id; the wait between HTTPS
    // attempts goes through the process-wide sleeper unless Init runs.
    // Returns only an error that makes the loop pause (no configuration).
    keelkit::Error RunCycle();

    struct Counters {
        std::int64_t counter = 0;
        std::int64_t failCounter = 1;
        std::int64_t httpFailCounter = 1;
    };
    Counters GetCounters() const;

  private:
    struct Outcome;  // what the attempts of one cycle gave

    keelkit::Error initialize(model::Loop& loop, const std::string& transactionID);
    void checkStalled(const conf::CoreStaticConfig& st, const std::string& transactionID,
                      keelkit::utils::Time now);
    keelkit::Error start();
    keelkit::Error send(model::Transaction& tx, const conf::CoreStaticConfig& st);
    keelkit::Result<model::IPCResponse> createResponse(model::Transaction& tx,
                                                       const conf::HeartbeatSettings& hb);
    keelkit::Error processMessage(model::Transaction& tx, int status, const std::string& body);
    keelkit::Error processPreconditionFailedMessage(model::Transaction& tx,
                                                    const std::string& body);
    keelkit::Error processUninstallationViaHeartbeat(model::Transaction& tx,
                                                     const std::string& body);
    model::HTTPResponse processConfirmGETRequest(model::Transaction& tx,
                                                 const std::string& brokerPath,
                                                 const std::string& endpointID);
    keelkit::Error processFailure(model::Transaction& tx, const Outcome& outcome,
                                  const keelkit::Error& cycleErr);
    keelkit::Error onFailure(model::Transaction& tx, const conf::HeartbeatSettings& hb,
                             const Outcome& outcome);
    void manageCountersAndFlagsOnSuccess();
    void logHeartbeatResponseError(const std::string& transactionID, const Outcome& outcome,
                                   const keelkit::Error& err);
    bool pause(std::chrono::milliseconds d);
    void joinScheduleReset();

    keelkit::logger::Log& log;
    model::Factory& factory;
    std::shared_ptr<model::CommunicatorService> communicatorService;
    HeartbeatHost host;
    std::shared_ptr<model::RegistrationService> registrationService;
    std::shared_ptr<model::MessageSrv> messageService;
    std::int64_t counter = 0;
    std::int64_t failCounter = 1;
    std::int64_t httpFailCounter = 1;
    std::shared_ptr<model::HeartbeatStateManager> hbState;
    bool loggedHTTPSFallback = false;  // the move to HTTPS is logged once

    model::Loop* loop_ = nullptr;  // set while Init runs
    std::optional<keelkit::utils::Time> previousStart_;
    std::thread scheduleReset_;
    std::atomic<bool> scheduleResetDone_{true};
};

// The error a cycle ends with when its reply was a failure: the send error,
// and " : ErrInvalidHeader" (or "ErrInvalidHeader" alone) when a reply came
// with another content type than JSON.
keelkit::Error invalidHeaderError(const keelkit::Error& sendErr,
                                  const keelkit::http::Response* reply);

}  // namespace hostwarden::heartbeat
