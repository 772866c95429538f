// The records of structured log entries.
//
// Every record has two JSON forms:
//  - the plain form (`PlainJSON`): the record as the general JSON writer shows
//    it, each key left out when its value is empty (`Event.Date` always
//    written); a text-format logger prints a `LogContent` this way for
//    `LogEvent`;
//  - the record form (`AppendRecord`): the keys that structured records use,
//    in their fixed order, each written only when its value is not empty.
//
// The two spell some keys differently ("Id" and "ID" of `Error`, "ClientID"
// and "ClientId" of `Resource`) and order `Resource` differently; both are
// read by log collectors, so neither may change.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "keelkit/contextutil/contextutil.h"
#include "keelkit/utils/time.h"

namespace keelkit::logger {

// A value that writes itself as a record (an audit trail, a datum with its own
// layout). Both operations may throw; the logger then falls back as its
// contract says.
class RecordMarshaler {
  public:
    virtual ~RecordMarshaler() = default;
    // The record form: members added to `object` (a JSON object).
    virtual void AppendRecord(nlohmann::ordered_json& object) const = 0;
    // The plain JSON form.
    virtual nlohmann::ordered_json PlainJSON() const = 0;
};

// One entry of `Event.Data`: a JSON value, or a value that writes itself.
struct DataValue {
    nlohmann::ordered_json json;
    std::shared_ptr<const RecordMarshaler> record;  // preferred when set

    DataValue() = default;
    DataValue(std::shared_ptr<const RecordMarshaler> r) : record(std::move(r)) {}  // NOLINT
    template <class T>
    requires(!std::is_convertible_v<T, std::shared_ptr<const RecordMarshaler>>)
        DataValue(const T& value)
        : json(value) {}  // NOLINT
};

// An error attached to an event.
struct Error {
    std::string ID;  // plain "Id", record "ID"
    std::string Message;
    std::string Type;
    std::string StackTrace;
};

struct Event {
    utils::Time Date;           // "Date"
    std::string Source;         // "Source"
    std::string LogLevel;       // "Type"
    std::string Message;        // "Message"
    std::string ID;             // "Id"
    std::string Description;    // "Description"
    std::int64_t Duration = 0;  // "Duration"
    std::optional<logger::Error> Error;
    std::map<std::string, DataValue> Data;  // plain: "Data"; record: one key per entry
    std::shared_ptr<const RecordMarshaler> Audit;
};

// Request identifiers of an entry.
struct Resource {
    std::string ClientID;
    std::string PartnerID;
    std::string CorrelationID;
    std::string RequestID;
    std::string UserID;
    std::string CompanyID;
    std::string SiteID;
    std::string AgentID;
    std::string EndpointID;
    bool operator==(const Resource&) const = default;
};

struct Host {
    std::string Name;  // "HostName"
};

struct Service {
    std::string Name;
    std::string Version;
    std::string Owner;
    std::string BuildNumber;
    std::string CommitSHA;  // "CommitId"
    std::string BuildVersion;
    std::string Environment;
};

struct LogContent {
    logger::Event Event;
    logger::Resource Resource;
};

// The Resource that a context's identifiers give; the context's transaction id
// is the correlation id, else `fallbackTransactionID`.
Resource ResourceOf(const contextutil::RequestIdentifiers& ids,
                    const std::string& fallbackTransactionID = {});

// Plain JSON forms (may throw what a RecordMarshaler throws).
nlohmann::ordered_json PlainJSON(const Event& e);
nlohmann::ordered_json PlainJSON(const Resource& r);
nlohmann::ordered_json PlainJSON(const LogContent& c);

// Record forms, appended to a JSON object (may throw what a RecordMarshaler
// throws). Data entries never replace the event's own keys.
void AppendRecord(nlohmann::ordered_json& object, const Event& e);
void AppendRecord(nlohmann::ordered_json& object, const Resource& r);
void AppendRecord(nlohmann::ordered_json& object, const Host& h);
void AppendRecord(nlohmann::ordered_json& object, const Service& s);

// The detailed text form of a content ("{Event:{Date:... Source:...} Resource:{...}}"),
// for when its JSON cannot be made. Never throws.
std::string DetailedText(const LogContent& c);

}  // namespace keelkit::logger
