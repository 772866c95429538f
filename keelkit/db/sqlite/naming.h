// Table and column names derived from record and field names.
//
// Stored tables are shared with other programs (the installer reads and writes
// the package status database) and with databases left by earlier versions, so
// the names must come out exactly the same every time:
//   column: the field name in lower snake case, with a run of capitals kept as
//           one word and common initialisms taken as one word
//           (`EndpointID` -> `endpoint_id`, `DcTimestampUTC` -> `dc_timestamp_utc`,
//           `AvailableURLs` -> `available_urls`, `URL` -> `url`);
//   table:  the record name in lower snake case, made plural
//           (`AgentMessage` -> `agent_messages`, `InstallationStatus` ->
//           `installation_statuses`).
#pragma once

#include <string>
#include <string_view>

namespace keelkit::sqlite {

// Lower snake case of a record or field name.
std::string ToColumnName(std::string_view fieldName);

// English plural of the last word of a lower snake case name.
std::string Pluralize(std::string_view snakeName);

// Plural lower snake case of a record name.
std::string ToTableName(std::string_view recordName);

}  // namespace keelkit::sqlite
