// The agent's health monitor: it adds up the heartbeat's outcomes and, once
// per period, writes them to the health file "agent_health.json" for watchers
// outside the agent. A period in which no heartbeat was even attempted
// recommends "Restart": the heartbeat task is stuck.
//
//   health::HealthHost host{keelkit::platform::WriteFileAtomic};   // composition root
//   health::InitHealther(host);             // before the heartbeat starts
//   health::HealthMonitor monitor(host);    // "AgentHealthLoop" + "PersistAgentHealthToDisk"
//   monitor.Start();  ...  monitor.Stop();  // prompt: both tasks end their waits
//   health::RunMonitor(loop, host);         // or: collect on a loop the caller runs
//
// The file: one JSON object, one blank of indent per level, no line feed at
// the end, written atomically (a reader sees the old or the new file, never a
// part) with mode 0644 in HealtherSettings.BaseFolder (built-in "../log").
// Counts are those of one period, emptied at each write. A crash of either
// task is caught and logged ("ErrAgentMonitorRecovered") and ends that task
// alone: when collecting stopped, the following writes recommend "Restart".
//
// Threads: the heartbeat offers outcomes on model::HealthChannel without
// waiting; the collecting task and the writing task share the sum under one
// lock. InitHealther runs before either task starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hostwarden/model/loop.h"
#include "hostwarden/model/model.h"
#include "keelkit/exception/error.h"
#include "keelschema/resourceModel/agent/health/health.h"

namespace hostwarden::health {

inline constexpr const char* kHealthFileName = "agent_health.json";
inline constexpr const char* kRecommendRestart = "Restart";
inline constexpr const char* kErrAgentMonitorRecovered = "ErrAgentMonitorRecovered";

// Mode of a new health file: readable by watchers outside the agent.
inline constexpr mode_t kHealthFileMode = 0644;

// What the monitor needs from outside its package, filled by the composition
// root (tests put their own). Without WriteFile every write fails with an
// "ErrWriteFile" line.
struct HealthHost {
    // Writes the whole file atomically (a reader sees the old or the new
    // file); a new file gets `newFileMode`.
    std::function<keelkit::Error(const std::string& path, std::string_view bytes,
                                 mode_t newFileMode)>
        WriteFile;
};

// Creates one folder level (mode 0755); its outcome is ignored.
void createDir(const std::string& folder);

// Reads the settings, makes model::HealthChannel, creates the folder and
// writes a fresh file whose heartbeat time is now.
void InitHealther(const HealthHost& host);

// The folder and period in force (after InitHealther); a period below one
// second falls back to the built-in 300 seconds.
std::string BaseFolder();
std::chrono::seconds Cadence();

// The collecting body: receives outcomes until the loop stops (or the
// channel closes) and adds each one up.
void Monitor(model::Loop& loop);
// The writing body: every period, takes the sum and writes the file.
void flushToDisk(model::Loop& loop, const HealthHost& host);

// Adds one outcome to the sum of the period.
void collate(const model::HealthRecord& record);
// Takes the sum of the period (leaving it empty) and judges it.
keelschema::health::AgentHealth determineAgentHealth();
// Writes the record with its time set to now; `reset` only changes the log line.
void updateAgentHealthFile(bool reset, keelschema::health::AgentHealth record,
                           const std::string& transactionID, const HealthHost& host);
// The file's bytes for a record.
keelkit::Result<std::string> EncodeAgentHealth(const keelschema::health::AgentHealth& record);

// The whole monitor on a loop the caller already runs (the start-up's task
// "AgentHealthLoop"): collects on that loop's thread, writes on a loop of its
// own ("PersistAgentHealthToDisk"), and returns once `loop` stops (its stop
// closes model::HealthChannel) with the writer joined.
void RunMonitor(model::Loop& loop, const HealthHost& host);

// The monitor's two tasks. Stop closes model::HealthChannel (the heartbeat's
// later offers are dropped) and joins both.
class HealthMonitor {
  public:
    explicit HealthMonitor(HealthHost host);
    ~HealthMonitor();
    HealthMonitor(const HealthMonitor&) = delete;
    HealthMonitor& operator=(const HealthMonitor&) = delete;

    void Start();
    void Stop();

  private:
    const HealthHost host_;
    model::Loop collector_;  // runs RunMonitor
};

}  // namespace hostwarden::health
