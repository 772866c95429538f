// Failure reports to the cloud's agent-error path.
//
// One agent error record (source "Pavlin-Manager-Reporting", type
// "Reporting", subType "<reporter> Reporting", the failure's text as
// errorTrace) is POSTed to <base>/<legacy id>/<error path>, the legacy id
// escaped as one path segment. The base is AgentMSURL (default
// model::kDefaultAgentMSURL), the error path AgentMSErrorURL (default
// "agentError"). A report never fails its caller: every failure, a crash
// included, ends in the log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"
#include "keelkit/json/json.h"
#include "tovrel/model/model.h"

namespace tovrel::clients::reporterror {

// The reporter's name in the record's subType.
inline constexpr std::string_view kReporterName = "Pavlin_Manager";

// Sends the report; `proxy` may be null, `failure` may be empty.
void ReportToDataCenter(std::string_view legacyID, const model::Config& cfg,
                        const model::ProxySetting* proxy, const keelkit::Error& failure);

keelkit::Error send(std::string_view reporterName, std::string_view transactionID,
                    std::string_view legacyID, std::string_view baseURL,
                    const model::ProxySetting* proxy, const keelkit::Error& failure,
                    std::string_view errorPath);

// The record as JSON (three-blank indent).
keelkit::Result<std::string> serializeMessage(std::string_view reporterName,
                                              std::string_view legacyID,
                                              std::string_view transactionID,
                                              const keelkit::Error& failure);

// The JSON serializer the reports use (replaceable).
extern std::function<const keelkit::json::SerializerJSON&()> serializer;

}  // namespace tovrel::clients::reporterror
