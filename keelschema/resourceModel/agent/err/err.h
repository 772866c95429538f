// The agent error report sent to the cloud's agent-error path.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "keelkit/json/binding.h"
#include "keelkit/utils/time.h"

namespace keelschema::err {

// Failure sources the agent reports under (nothing checks a record against them).
struct AgentFailureSource {
    static constexpr const char* Recovery = "Hostwarden-Recovery";
    static constexpr const char* Reporting = "Pavlin-Manager-Reporting";
};

// Failure types the agent reports under (nothing checks a record against them).
struct AgentFailureType {
    static constexpr const char* Recovery = "Recovery";
    static constexpr const char* Reporting = "Reporting";
};

// An agent error report. Every empty text field and an empty metadata map are
// left out of the JSON; the two times are always written
// (0001-01-01T00:00:00Z when not set).
struct Message {
    std::string EndpointID;
    std::string AgentID;
    std::string PartnerID;
    std::string SiteID;
    std::string ClientID;
    std::string LegacyRegID;
    keelkit::utils::Time TimestampUTC;
    keelkit::utils::Time DCTimestampUTC;
    std::string Source;
    std::string Type;
    std::string SubType;
    std::string ErrorCode;
    std::string ErrorTrace;
    std::map<std::string, std::vector<std::string>> Metadata;
    std::string TransactionID;

    static auto Fields() {
        using namespace keelkit::json;
        using M = Message;
        return std::tuple{Field(&M::EndpointID, "endpointID", OmitEmpty),
                          Field(&M::AgentID, "agentID", OmitEmpty),
                          Field(&M::PartnerID, "partnerID", OmitEmpty),
                          Field(&M::SiteID, "siteID", OmitEmpty),
                          Field(&M::ClientID, "clientID", OmitEmpty),
                          Field(&M::LegacyRegID, "legacyRegID", OmitEmpty),
                          Field(&M::TimestampUTC, "timestampUTC", OmitEmpty),
                          Field(&M::DCTimestampUTC, "dcTimestampUTC", OmitEmpty),
                          Field(&M::Source, "source", OmitEmpty),
                          Field(&M::Type, "type", OmitEmpty),
                          Field(&M::SubType, "subType", OmitEmpty),
                          Field(&M::ErrorCode, "errorCode", OmitEmpty),
                          Field(&M::ErrorTrace, "errorTrace", OmitEmpty),
                          Field(&M::Metadata, "metadata", OmitEmpty),
                          Field(&M::TransactionID, "transactionID", OmitEmpty)};
    }
};

}  // namespace keelschema::err
