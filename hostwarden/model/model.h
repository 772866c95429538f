// What every service of the agent shares: the small records passed between
// services, the key-refresh and agent-removal reasons, the HTTP status sets
// that decide how a cloud reply is treated, the process-wide values set at
// start-up and the process-wide channels.
//
// Process-wide values are written by start-up and registration while other
// tasks read them, so each sits behind a lock (`SharedValue`) or is atomic;
// a reader always gets a whole value (both halves of `AgentKey` together).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "hostwarden/model/channel.h"
#include "keelkit/db/sqlite/table.h"
#include "keelkit/exception/error.h"
#include "keelkit/json/binding.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/utils/time.h"
#include "keelschema/resourceModel/agent/agent.h"
#include "keelschema/resourceModel/agent/health/health.h"

namespace keelkit::cryptomgr {
class CryptoMgr;
}

// A time of the agent's records is stored as the database's own times are.
template <>
struct keelkit::sqlite::FieldCodec<keelkit::utils::Time> {
    static const char* SqlType() { return "datetime"; }
    static Value ToValue(const keelkit::utils::Time& f) {
        return f.IsZero() ? Value(Null{}) : FormatTime(f.TimePoint());
    }
    static Error Read(const Value& v, keelkit::utils::Time& f) {
        Time t{};
        Error err = FromValue(v, t);
        if (!err) {
            f = t.time_since_epoch().count() == 0 ? keelkit::utils::Time()
                                                  : keelkit::utils::Time::FromTimePoint(t);
        }
        return err;
    }
    static bool IsEmpty(const keelkit::utils::Time& f) { return f.IsZero(); }
};

namespace hostwarden::model {

using Time = keelkit::utils::Time;

// ---------------------------------------------------------------- records

// The correlation id handed to nearly every service operation; written into
// every log line and most message headers ("X-Request-Id"). Passed by
// reference, so a callee's new id is seen by the caller.
struct Transaction {
    std::string TransactionID;
};

// Kind of a configured plugin.
enum PluginType : std::uint32_t {
    PluginTypeExternal = 1,     // one-shot plugin: every configured type but "LongRunning"
    PluginTypeInternal = 2,     // the built-in "heartbeat" entry (no plugin process)
    PluginTypeLongRunning = 3,  // configured type "LongRunning"
};

// One configured plugin.
struct Plugin {
    std::string Name;
    std::string Path;  // request path prefix that selects the plugin
    model::PluginType PluginType{};
    bool Active = false;
    std::string LogFilePath;
    std::string ConfigFilePath;
    std::string PluginBinaryPath;
    std::int64_t PluginExecutionTimeoutInSeconds = 0;
};

// One plugin execution.
struct PluginContext : Transaction {
    model::Plugin Plugin;
    keelkit::protocol::Request Request;
    std::int64_t DefaultPluginExecutionTimeoutInSeconds = 0;
    int ProcessID = 0;
    std::shared_ptr<keelschema::agent::Credentials> Credentials;  // absent: none
};

struct ScheduleMessages {
    std::vector<keelschema::agent::ScheduleMessage> Schedules;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&ScheduleMessages::Schedules, "schedules")};
    }
};

using ResponseQueue = Channel<std::shared_ptr<keelkit::protocol::Response>>;

// Capacity of the scheduler's reply queue.
inline constexpr std::size_t kScheduleReplyQueueCapacity = 1000;

// Input of the scheduler.
struct ScheduleContext {
    std::shared_ptr<ScheduleMessages> Messages;
    std::shared_ptr<ResponseQueue> Queue;
    std::string TransactionID;
};

// One stored mailbox notice (row of "mailbox_messages" in "../db/mailboxmsg.db").
struct MailboxMessage {
    std::string MessageID;  // primary key
    std::string URL;
    Time TimeStampUTC;
    bool IsProcessed = false;
    int Status = 0;

    // The table "mailbox_messages": message_id (primary key), url,
    // time_stamp_utc, is_processed, status.
    static const keelkit::sqlite::Table<MailboxMessage>& Schema();
};

// One stored outbound message (row of "agent_messages" in "../db/agent_db.db").
struct AgentMessage {
    std::int64_t ID = 0;         // auto-increment primary key; lower is older
    keelkit::sqlite::Blob Data;  // the whole message as the response serializer writes it
    std::string Path;            // "Halvern-Plugin-Path" at storing time
    keelkit::sqlite::Time CreatedOn;
    int Priority = 0;
    std::string UnixNanoTimeHash;  // storing time in nanoseconds since 1970, decimal

    static const keelkit::sqlite::Table<AgentMessage>& Schema();
};

// The agent's RSA key pair (PEM texts).
struct AgentKeys {
    std::string PrivateKey;
    std::string PublicKey;
    bool operator==(const AgentKeys&) const = default;
};

// A request to drain the offline store.
struct CleanerSettings {
    int ClearanceRateInSeconds = 0;
    std::string RateLimiterType;
};

// Why new keys are asked for.
enum RefreshKeySource : int {
    RefreshKeySourceEndpointChanged = 0,  // registration got another endpoint id
    RefreshKeySourceAppAction = 1,        // APP action "generateKeyPair"
    RefreshKeySourceAuthFailures = 2,     // authentication failures reached their threshold
};

// A request to make a new key pair and register again.
struct RefreshKeys {
    RefreshKeySource Source = RefreshKeySourceEndpointChanged;
    std::string TransactionID;
};

// The heartbeat sent to the cloud.
struct Heartbeat {
    std::string RegID;
    Time DcDateTimeUTC;
    Time AgentDateTimeUTC;
    std::int64_t HeartbeatCounter = 0;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&Heartbeat::RegID, "RegID"),
                          Field(&Heartbeat::DcDateTimeUTC, "DcDateTimeUTC"),
                          Field(&Heartbeat::AgentDateTimeUTC, "AgentDateTimeUTC"),
                          Field(&Heartbeat::HeartbeatCounter, "HeartbeatCounter")};
    }
};

// Payload of an agent notification; `ActionPayload` may hold any value.
using ActionPayloadInterface = nlohmann::json;

struct AgentNotificationPayload {
    std::string EndpointID;
    std::string LegacyRegID;
    Time InvocationTime;
    std::string Action;
    ActionPayloadInterface ActionPayload;

    static auto Fields() {
        using namespace keelkit::json;
        using M = AgentNotificationPayload;
        return std::tuple{Field(&M::EndpointID, "endpointID"),
                          Field(&M::LegacyRegID, "legacyRegID"),
                          Field(&M::InvocationTime, "invocationTimeUTC"),
                          Field(&M::Action, "action"), Field(&M::ActionPayload, "actionPayload")};
    }
};

// ---------------------------------------------------------------- agent removal

// Who asks for the agent's removal. Sources 1 to 3 mean the uninstallation is
// already running, so the removal does not start the uninstall script.
enum RemoveAgentSource : int {
    RemoveAgentSourceMailbox = 0,
    RemoveAgentSourceInstaller = 1,
    RemoveAgentSourceInstallerReadConfigFailed = 2,
    RemoveAgentSourceInstallerBlankEndpointID = 3,
    RemoveAgentSourceRegistrationFailure = 4,
    RemoveAgentSourceHeartbeatResponse = 5,
};

// The text of each removal source.
extern const std::map<RemoveAgentSource, std::string> RemoveAgentSourceMap;

// The text of a source ("" for a value outside the map).
std::string RemoveAgentSourceText(RemoveAgentSource source);

// ---------------------------------------------------------------- status sets

using StatusSet = std::set<int>;

extern const StatusSet SuccessStatuses;           // 200-208, 226
extern const StatusSet ServerErrors;              // 500-508, 510, 511
extern const StatusSet ClientErrors;              // 400-418, 422-424, 426, 428, 429, 431, 451
extern const StatusSet OfflineStatuses;           // 502, 504
extern const StatusSet HeartbeatSuccessStatuses;  // 200, 410, 412

// ---------------------------------------------------------------- process-wide values

// A value that one task writes while others read it.
template <class T>
class SharedValue {
  public:
    SharedValue() = default;
    explicit SharedValue(T initial) : value_(std::move(initial)) {}
    SharedValue(const SharedValue&) = delete;
    SharedValue& operator=(const SharedValue&) = delete;

    T Get() const {
        std::lock_guard<std::mutex> lock(m_);
        return value_;
    }
    void Set(T value) {
        std::lock_guard<std::mutex> lock(m_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex m_;
    T value_{};
};

// Counts running work; Wait returns once the count is back to zero.
class WaitGroup {
  public:
    void Add(int n);
    void Done() { Add(-1); }
    void Wait();

  private:
    std::mutex m_;
    std::condition_variable zero_;
    int count_ = 0;
};

// A new transaction id: the 36-character lower-case text of a random
// (version 4) UUID, or the random source's error with an empty text.
keelkit::Result<std::string> NewRandomTransactionID();

// Replaceable operation; callers always go through the variable.
extern std::function<keelkit::Result<std::string>()> NewTransactionID;

// Transaction id of work outside any request: "MAIN" until start-up sets a new one.
extern SharedValue<std::string> MainTransactionID;
// Fallback when no id can be made.
inline constexpr const char* DefaultTransactionID = "FailedToCreateTransaction";
// The legacy id ("P<partner>S<site>R<legacy reg id>") once registration made it.
extern SharedValue<std::string> LegacyRegID;
// "Velmora" unless argument 5 of the command line names another product type.
extern SharedValue<std::string> ProductType;
// Content of the product version file, set at start-up.
extern SharedValue<std::string> ProductVersion;
// The product version of the program's own version record, set at start-up.
extern SharedValue<std::string> HostwardenVersion;
// The process-wide RSA key manager, made by the process initialisation.
extern SharedValue<std::shared_ptr<keelkit::cryptomgr::CryptoMgr>> AgentCryptoMgr;
// The agent's key pair in use; empty until registration sets it.
extern SharedValue<AgentKeys> AgentKey;
// Pause after a failed accept on a local socket.
inline constexpr int DefaultAcceptWaitTimeInSeconds = 10;
// Set once the long-running plugins were started.
extern std::atomic<bool> IsLRPRunning;
// The key-renewal task is counted here by the start-up sequence.
extern WaitGroup AgentServiceWaitGroup;

// ---------------------------------------------------------------- channels

// Requests to drain the offline store. Capacity 1; senders use TrySend and
// drop the request when one is already waiting.
extern Channel<CleanerSettings> ClearOffline;

// Key-renewal requests. Capacity 100; senders use Send (blocking).
extern Channel<RefreshKeys> UpdateKeysAndReregister;

// Heartbeat outcomes for the health monitor. Made (capacity 5) by the health
// monitor's set-up; absent before. The heartbeat offers each record with
// OfferHealth and drops it when the channel is full or not made yet.
using HealthRecord = keelschema::health::HeartbeatStatus;
extern SharedValue<std::shared_ptr<Channel<HealthRecord>>> HealthChannel;
inline constexpr std::size_t kHealthChannelCapacity = 5;

// Makes HealthChannel (replacing an older one) and returns it.
std::shared_ptr<Channel<HealthRecord>> MakeHealthChannel();
// Offers a record to HealthChannel without waiting; false when dropped.
bool OfferHealth(const HealthRecord& record);

}  // namespace hostwarden::model
