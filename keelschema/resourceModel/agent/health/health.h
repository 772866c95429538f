// The agent health report (the health file). Every field is always written;
// the plugin maps are null when absent and {} when empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "keelkit/json/binding.h"
#include "keelkit/utils/time.h"

namespace keelschema::health {

using Time = keelkit::utils::Time;

// Plain texts in JSON.
using PluginName = std::string;
using Action = std::string;

// The flags are independent, and nothing here derives one from another. Three bools in a row also
// mean that positional initialisation follows declaration order, so swapping two members would
// silently change such callers.
struct State {
    Time TimestampUTC;
    bool Online = false;
    bool ActiveBroker = false;
    bool ActiveHeartbeat = false;

    static auto Fields() {
        using namespace keelkit::json;
        // No field carries OmitEmpty, so a false flag is written as false and a reader can tell it
        // from a missing key.
        return std::tuple{Field(&State::TimestampUTC, "timestampUTC"),
                          Field(&State::Online, "online"),
                          Field(&State::ActiveBroker, "activeBroker"),
                          Field(&State::ActiveHeartbeat, "activeHeartbeat")};
    }
};

// The counters are plain stored values. TotalAttempts is not computed from the other three, so
// whoever records an attempt must update both the total and the matching outcome; for example 10
// attempts with 7 successes and 2 network failures leave 1 for OtherFailure.
struct HeartbeatStatus {
    Time TimestampUTC;
    std::int64_t TotalAttempts = 0;
    std::int64_t Success = 0;
    std::int64_t NetworkFailure = 0;
    std::int64_t OtherFailure = 0;

    static auto Fields() {
        using namespace keelkit::json;
        using M = HeartbeatStatus;
        return std::tuple{Field(&M::TimestampUTC, "timestampUTC"),
                          Field(&M::TotalAttempts, "totalAttempts"), Field(&M::Success, "success"),
                          Field(&M::NetworkFailure, "networkFailure"),
                          Field(&M::OtherFailure, "otherFailure")};
    }
};

struct PendingMailboxMessages {
    // Separate from the times in the enclosing structs: setting one leaves the others at their
    // zero value.
    Time TimestampUTC;
    std::int64_t Count = 0;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&PendingMailboxMessages::TimestampUTC, "timestampUTC"),
                          Field(&PendingMailboxMessages::Count, "count")};
    }
};

struct OfflineMessages {
    Time TimestampUTC;
    std::int64_t Count = 0;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&OfflineMessages::TimestampUTC, "timestampUTC"),
                          Field(&OfflineMessages::Count, "count")};
    }
};

// The agent's own part of the report.
struct Hostwarden {
    Time TimestampUTC;
    // The health:: prefix is needed because the member has the same name as its type and hides it
    // inside this struct. The same holds for the three members below.
    health::State State;
    health::HeartbeatStatus HeartbeatStatus;
    health::PendingMailboxMessages PendingMailboxMessages;
    health::OfflineMessages OfflineMessages;

    static auto Fields() {
        using namespace keelkit::json;
        using M = Hostwarden;
        // Nested structs are written as nested objects through their own Fields(), so a key added
        // there appears here with no change to this list.
        return std::tuple{Field(&M::TimestampUTC, "timestampUTC"), Field(&M::State, "state"),
                          Field(&M::HeartbeatStatus, "heartbeatStatus"),
                          Field(&M::PendingMailboxMessages, "pendingMailboxMessages"),
                          Field(&M::OfflineMessages, "offlineMessages")};
    }
};

struct ShortRunningPlugin {
    // As with the heartbeat counters, no total is worked out here; the four numbers are written
    // just as the caller left them.
    std::int64_t TotalInvocation = 0;
    std::int64_t SuccessfulInvocation = 0;
    std::int64_t FailedInvocation = 0;
    std::int64_t OtherFailures = 0;

    static auto Fields() {
        using namespace keelkit::json;
        using M = ShortRunningPlugin;
        return std::tuple{Field(&M::TotalInvocation, "totalInvocation"),
                          Field(&M::SuccessfulInvocation, "successfulInvocation"),
                          Field(&M::FailedInvocation, "failedInvocation"),
                          Field(&M::OtherFailures, "otherFailures")};
    }
};

// No fields: written as an empty object.
struct LongRunningPlugin {
    // The empty tuple still has to exist, as it is what tells the JSON binding that the type has
    // no members to write.
    static auto Fields() { return std::tuple<>{}; }
};

struct ServiceDetail {
    Time TimestampUTC;
    std::int64_t NumberOfServiceRestarts = 0;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{
            Field(&ServiceDetail::TimestampUTC, "timestampUTC"),
            Field(&ServiceDetail::NumberOfServiceRestarts, "numberOfServiceRestarts")};
    }
};

struct AgentHealth {
    Time TimestampUTC;
    health::Hostwarden Hostwarden;
    // Starts out absent, so it must be given a map before entries are added; dereferencing it
    // while absent is undefined behaviour. Assigning an empty map changes the output from null to
    // {}.
    std::optional<std::map<PluginName, ShortRunningPlugin>> ShortRunningPlugins;
    // Entries have no content of their own, so the keys carry all the information: one plugin
    // named "a" gives {"a":{}}.
    std::optional<std::map<PluginName, LongRunningPlugin>> LongRunningPlugins;
    health::ServiceDetail ServiceDetail;
    // A plain string with no fixed set of values enforced; left unset, it is written as "".
    Action RecommendedAction;

    static auto Fields() {
        using namespace keelkit::json;
        using M = AgentHealth;
        // The JSON keys come from these strings, not from the member names, so renaming a member
        // leaves the report unchanged while editing a string changes what readers see. A new
        // member is written only once it is listed here.
        return std::tuple{Field(&M::TimestampUTC, "timestampUTC"),
                          Field(&M::Hostwarden, "hostwarden"),
                          Field(&M::ShortRunningPlugins, "shortRunningPlugins"),
                          Field(&M::LongRunningPlugins, "longRunningPlugins"),
                          Field(&M::ServiceDetail, "serviceDetail"),
                          Field(&M::RecommendedAction, "recommendedAction")};
    }
};

}  // namespace keelschema::health
