/*
 * Sums heartbeat outcomes in memory and turns each period's sum into the health file. Outcomes
 * come in through model::HealthChannel: Monitor receives them and collate adds them to `a`, while
 * flushToDisk, on a second thread, takes the sum through determineAgentHealth and passes it to
 * updateAgentHealthFile. RunMonitor ties both bodies to one loop, and HealthMonitor gives that
 * loop a thread. InitHealther has to come first, since it loads the settings, makes the channel
 * and empties the sum.
 */
#include "hostwarden/health/health.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <mutex>

#include "hostwarden/conf/conf.h"
#include "keelkit/json/json.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::health {

namespace {

using keelschema::health::AgentHealth;
using Time = keelkit::utils::Time;

constexpr std::chrono::seconds kDefaultCadence{300};

std::mutex settingsMutex;  // guards the two settings below
std::string baseFolder = "../log";
std::int64_t healtherCadenceInSeconds = kDefaultCadence.count();

std::mutex mutex;  // guards `a`
AgentHealth a;

// A failed ID becomes an empty one: it serves only to mark log lines, so the monitor goes on
// without it.
std::string TransactionID() {
    auto id = model::NewTransactionID();
    return id.err ? std::string() : id.value;
}

}  // namespace

// mkdir makes the last level only, so the parent must exist. An existing folder is left as it is,
// and the process umask can take bits away from 0755.
void createDir(const std::string& folder) {
    // A folder that watchers outside the agent must be able to enter.
    ::mkdir(folder.c_str(), 0755);
}

std::string BaseFolder() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return baseFolder;
}

// The setting is stored as configured and judged here, on each read. Without the fallback, a
// period of 0 would leave flushToDisk writing with no wait: 0 or -5 gives 300 seconds, 1 gives 1.
std::chrono::seconds Cadence() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return healtherCadenceInSeconds >= 1 ? std::chrono::seconds(healtherCadenceInSeconds)
                                         : kDefaultCadence;
}

void InitHealther(const HealthHost& host) {
    auto st = conf::Get()->CoreStaticConfig();
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        // Without a static configuration the values already in force stay, at first the built-in
        // ones.
        if (st) {
            baseFolder = st->HealtherSettings.BaseFolder;
            healtherCadenceInSeconds = st->HealtherSettings.ScheduleInSeconds;
        }
    }
    model::MakeHealthChannel();
    {
        std::lock_guard<std::mutex> lock(mutex);
        a = AgentHealth{};
    }
    // Runs outside the settings block above, because BaseFolder takes the same lock and std::mutex
    // must not be locked twice by one thread. The folder has to be there before the file is
    // written.
    createDir(BaseFolder());
    // A separate record, not `a`: the start-up time shows in the file, while the sum stays at zero
    // attempts. If no outcome arrives in the first period, its write recommends a restart.
    AgentHealth fresh;
    fresh.Hostwarden.HeartbeatStatus.TimestampUTC = Time::Now();
    updateAgentHealthFile(true, fresh, TransactionID(), host);
}

void collate(const model::HealthRecord& record) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& hs = a.Hostwarden.HeartbeatStatus;
    // An outcome without a time keeps the last known one instead of wiping it.
    if (!record.TimestampUTC.IsZero()) hs.TimestampUTC = record.TimestampUTC;
    hs.TotalAttempts += record.TotalAttempts;
    hs.Success += record.Success;
    hs.NetworkFailure += record.NetworkFailure;
    hs.OtherFailure += record.OtherFailure;
    keelkit::logger::Get().Debug(
        "", "Collating health {TotalAttempts:%d Success:%d NetworkFailure:%d OtherFailure:%d}",
        hs.TotalAttempts, hs.Success, hs.NetworkFailure, hs.OtherFailure);
}

AgentHealth determineAgentHealth() {
    AgentHealth period;
    {
        // Copying and emptying happen under one lock, so an outcome that arrives meanwhile counts
        // in exactly one period.
        std::lock_guard<std::mutex> lock(mutex);
        period = a;
        a = AgentHealth{};
    }
    // Attempts are judged, not successes: 30 attempts that all failed still prove that the
    // heartbeat runs.
    if (period.Hostwarden.HeartbeatStatus.TotalAttempts == 0) {
        period.RecommendedAction = kRecommendRestart;
        keelkit::logger::Get().Error("", "AgentUnhealthy",
                                     "Agent unhealthy. Heartbeat stuck. Restart recommended");
    }
    return period;
}

keelkit::Result<std::string> EncodeAgentHealth(const AgentHealth& record) {
    keelkit::json::Style style;
    style.indent = " ";
    style.finalNewline = false;
    return keelkit::json::Encode(record, style);
}

void updateAgentHealthFile(bool reset, AgentHealth record, const std::string& transactionID,
                           const HealthHost& host) {
    auto& log = keelkit::logger::Get();
    record.TimestampUTC = Time::Now();
    auto bytes = EncodeAgentHealth(record);
    if (bytes.err) {
        log.Error(transactionID, "ErrJSONMarshal", "Failed to marshal health data %v", bytes.err);
        bytes.value.clear();
    }
    const std::string path = (std::filesystem::path(BaseFolder()) / kHealthFileName).string();
    auto err = host.WriteFile ? host.WriteFile(path, bytes.value, kHealthFileMode)
                              : keelkit::Errorf("no file writer in this build");
    if (err) {
        log.Error(transactionID, "ErrWriteFile", "Failed to write health data to file %s. Error %v",
                  kHealthFileName, err);
    }
    if (reset) {
        log.Info(transactionID, "Agent Health file reset");
    } else {
        log.Trace(transactionID, "Agent Health file updated");
    }
}

void Monitor(model::Loop& loop) {
    auto& log = keelkit::logger::Get();
    const std::string txn = TransactionID();
    try {
        auto channel = model::HealthChannel.Get();
        if (!channel) channel = model::MakeHealthChannel();
        log.Info(txn, "Starting Agent health monitoring thread");
        while (!loop.Stopping()) {
            // Waits here until an outcome arrives or the channel closes. The loop's stop alone
            // does not end this wait; the stop action in RunMonitor does, by closing the channel.
            auto record = channel->Receive();
            if (!record) break;  // closed: the agent stops
            collate(*record);
        }
    } catch (...) {
        log.Error(txn, kErrAgentMonitorRecovered, "Agent health monitor recovered from %v",
                  model::CrashText(std::current_exception()));
    }
}

void flushToDisk(model::Loop& loop, const HealthHost& host) {
    try {
        // Sleeps before it writes, so the first write comes one period after the start. A stop
        // ends the loop without a last write, and the sum of the unfinished period is dropped.
        while (loop.Sleep(Cadence())) {
            updateAgentHealthFile(false, determineAgentHealth(), "PersistAgentHealthToDisk", host);
        }
    } catch (...) {
        keelkit::logger::Get().Error("PersistAgentHealthToDisk", kErrAgentMonitorRecovered,
                                     "Agent health file writer recovered from %v",
                                     model::CrashText(std::current_exception()));
    }
}

void RunMonitor(model::Loop& loop, const HealthHost& host) {
    // The channel exists before the stop action that closes it: a stop that
    // comes first must still end the collector's wait.
    if (!model::HealthChannel.Get()) model::MakeHealthChannel();
    // The channel is looked up when the stop happens, not captured now, so the one in place at
    // that time is closed.
    loop.OnStop([] {
        if (auto channel = model::HealthChannel.Get()) channel->Close();
    });
    // The lambda holds `host` by reference, which works because the writer is stopped before this
    // method returns.
    model::Loop writer("PersistAgentHealthToDisk",
                       [&host](model::Loop& l) { flushToDisk(l, host); });
    writer.Start();
    Monitor(loop);
    // Collecting may have ended by a crash: the writer goes on (and its
    // records recommend a restart) until the loop stops.
    while (loop.Sleep(std::chrono::hours(1))) {
    }
    writer.Stop();
}

// The collector's lambda keeps `this`, hence the deleted copy operations. host_ is declared before
// collector_, so it is ready before the loop exists and outlives it.
HealthMonitor::HealthMonitor(HealthHost host)
    : host_(std::move(host)),
      collector_("AgentHealthLoop", [this](model::Loop& l) { RunMonitor(l, host_); }) {}

// The thread uses host_, so it has to end before the members go.
HealthMonitor::~HealthMonitor() { Stop(); }

void HealthMonitor::Start() { collector_.Start(); }

void HealthMonitor::Stop() { collector_.Stop(); }

}  // namespace hostwarden::health
