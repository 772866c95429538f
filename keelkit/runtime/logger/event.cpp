/*
 * Turns log entries into ordered JSON in a plain and a record form, with a text form to fall back
 * on. Keys come out in the order they are inserted, so the order of the statements here is part of
 * the output format. Both forms of an event share one head; after it the plain form nests the data
 * entries under "Data", while the record form puts them beside the event's own keys. Values that
 * write themselves are called through RecordMarshaler, and what they throw passes through to the
 * caller, except in the text form, which never calls them.
 */
#include "keelkit/runtime/logger/event.h"

namespace keelkit::logger {
namespace {

using ojson = nlohmann::ordered_json;

// A new key goes to the end of the object; an existing key keeps its place and takes the new
// value. An empty value leaves the object untouched.
void Put(ojson& o, const char* key, const std::string& value) {
    if (!value.empty()) o[key] = value;
}

// The two forms differ only in the spelling of the id key.
enum class Form { Plain, Record };

// An error whose fields are all empty gives {}, and the caller still writes it, because it tests
// only whether an error is attached.
ojson ErrorJSON(const logger::Error& e, Form form) {
    ojson o = ojson::object();
    Put(o, form == Form::Plain ? "Id" : "ID", e.ID);
    Put(o, "Message", e.Message);
    Put(o, "Type", e.Type);
    Put(o, "StackTrace", e.StackTrace);
    return o;
}

// The event's own keys, "Date" to "Error", in either form.
void PutEventHead(ojson& o, const Event& e, Form form) {
    o["Date"] = e.Date.FormatRFC3339Nano();
    Put(o, "Source", e.Source);
    Put(o, "Type", e.LogLevel);
    Put(o, "Message", e.Message);
    Put(o, "Id", e.ID);
    Put(o, "Description", e.Description);
    // Zero stands for no duration; a negative value is still written.
    if (e.Duration != 0) o["Duration"] = e.Duration;
    if (e.Error) o["Error"] = ErrorJSON(*e.Error, form);
}

ojson PlainOf(const DataValue& v) { return v.record ? v.record->PlainJSON() : v.json; }

// The record adds its members to a fresh object, so its keys cannot collide with those of the
// event. One that adds nothing gives {}.
ojson RecordOf(const DataValue& v) {
    if (!v.record) return v.json;
    ojson o = ojson::object();
    v.record->AppendRecord(o);
    return o;
}

// The match is exact and ignores whether the event wrote the key: an entry "Duration" is dropped
// even when the event's duration is 0. "Data" is not listed, as the record form has no such key of
// its own.
bool IsEventKey(const std::string& key) {
    for (const char* k :
         {"Date", "Source", "Type", "Message", "Id", "Description", "Duration", "Error", "Audit"}) {
        if (key == k) return true;
    }
    return false;
}

}  // namespace

Resource ResourceOf(const contextutil::RequestIdentifiers& ids,
                    const std::string& fallbackTransactionID) {
    Resource r;
    r.ClientID = ids.ClientID;
    r.PartnerID = ids.PartnerID;
    // The context's transaction id wins over the fallback. With both empty the id stays empty and
    // is left out of the JSON.
    r.CorrelationID = ids.TransactionID.empty() ? fallbackTransactionID : ids.TransactionID;
    r.RequestID = ids.RequestID;
    r.UserID = ids.UserID;
    r.CompanyID = ids.CompanyID;
    r.SiteID = ids.SiteID;
    r.AgentID = ids.AgentID;
    r.EndpointID = ids.EndpointID;
    return r;
}

ojson PlainJSON(const Event& e) {
    ojson o = ojson::object();
    PutEventHead(o, e, Form::Plain);
    if (!e.Data.empty()) {
        ojson data = ojson::object();
        for (const auto& [key, value] : e.Data) data[key] = PlainOf(value);  // std::map: sorted
        o["Data"] = std::move(data);
    }
    if (e.Audit) o["Audit"] = e.Audit->PlainJSON();
    return o;
}

ojson PlainJSON(const Resource& r) {
    ojson o = ojson::object();
    Put(o, "ClientID", r.ClientID);
    Put(o, "PartnerID", r.PartnerID);
    Put(o, "CorrelationID", r.CorrelationID);
    Put(o, "RequestID", r.RequestID);
    Put(o, "UserID", r.UserID);
    Put(o, "CompanyID", r.CompanyID);
    Put(o, "SiteID", r.SiteID);
    Put(o, "AgentID", r.AgentID);
    Put(o, "EndpointID", r.EndpointID);
    return o;
}

// Both keys are always present; a resource without identifiers shows as {}.
ojson PlainJSON(const LogContent& c) {
    ojson o = ojson::object();
    o["Event"] = PlainJSON(c.Event);
    o["Resource"] = PlainJSON(c.Resource);
    return o;
}

void AppendRecord(ojson& o, const Event& e) {
    PutEventHead(o, e, Form::Record);
    for (const auto& [key, value] : e.Data) {
        // An entry "Path" becomes a key of the event itself, while an entry "Message" is dropped
        // without notice, so it cannot overwrite the event's message.
        if (!IsEventKey(key)) o[key] = RecordOf(value);
    }
    if (e.Audit) {
        // Filled apart from the event, so a throw leaves no partial "Audit" in the object, though
        // the keys added before it remain.
        ojson audit = ojson::object();
        e.Audit->AppendRecord(audit);
        o["Audit"] = std::move(audit);
    }
}

// The request id comes last here but fourth in the plain form, so the two key lists cannot be
// merged into one.
void AppendRecord(ojson& o, const Resource& r) {
    Put(o, "ClientId", r.ClientID);
    Put(o, "PartnerId", r.PartnerID);
    Put(o, "CorrelationId", r.CorrelationID);
    Put(o, "UserId", r.UserID);
    Put(o, "CompanyId", r.CompanyID);
    Put(o, "SiteId", r.SiteID);
    Put(o, "AgentId", r.AgentID);
    Put(o, "EndpointId", r.EndpointID);
    Put(o, "RequestId", r.RequestID);
}

void AppendRecord(ojson& o, const Host& h) { Put(o, "HostName", h.Name); }

void AppendRecord(ojson& o, const Service& s) {
    Put(o, "Name", s.Name);
    Put(o, "Version", s.Version);
    Put(o, "Owner", s.Owner);
    Put(o, "BuildNumber", s.BuildNumber);
    Put(o, "CommitId", s.CommitSHA);
    Put(o, "BuildVersion", s.BuildVersion);
    Put(o, "Environment", s.Environment);
}

// Unlike the JSON forms, this shows empty fields too, as a name with nothing after the colon.
std::string DetailedText(const LogContent& c) {
    const Event& e = c.Event;
    const Resource& r = c.Resource;
    std::string out = "{Event:{Date:" + e.Date.FormatRFC3339Nano() + " Source:" + e.Source +
                      " LogLevel:" + e.LogLevel + " Message:" + e.Message + " ID:" + e.ID +
                      " Description:" + e.Description + " Duration:" + std::to_string(e.Duration);
    if (e.Error) {
        out += " Error:&{ID:" + e.Error->ID + " Message:" + e.Error->Message +
               " Type:" + e.Error->Type + " StackTrace:" + e.Error->StackTrace + "}";
    } else {
        out += " Error:<nil>";
    }
    out += " Data:map[";
    bool first = true;
    for (const auto& [key, value] : e.Data) {
        // Entries are parted by one blank, so a = 1 and b = 2 give "map[a:1 b:2]".
        if (!first) out += ' ';
        first = false;
        out += key + ":";
        try {
            // A value that writes itself is only marked, since calling it could throw again.
            // Invalid UTF-8 in a JSON value is replaced instead of throwing.
            out += value.record ? std::string("{...}")
                                : value.json.dump(-1, ' ', false, ojson::error_handler_t::replace);
        } catch (...) {
            // The key is already in the text, so a failed value shows as "key:?" and the remaining
            // entries still follow.
            out += "?";
        }
    }
    out += "] Audit:";
    out += e.Audit ? "{...}" : "<nil>";
    out += "} Resource:{ClientID:" + r.ClientID + " PartnerID:" + r.PartnerID +
           " CorrelationID:" + r.CorrelationID + " RequestID:" + r.RequestID +
           " UserID:" + r.UserID + " CompanyID:" + r.CompanyID + " SiteID:" + r.SiteID +
           " AgentID:" + r.AgentID + " EndpointID:" + r.EndpointID + "}}";
    return out;
}

}  // namespace keelkit::logger
