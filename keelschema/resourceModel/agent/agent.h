// Records the agent exchanges with the cloud agent service: mailbox notices
// and messages, schedule, application and download messages, registration
// data with system information, replies of the cloud and the core error
// record.
//
// JSON form (see keelkit/json/binding.h): each record lists its fields in
// the order they are written. Lists and maps that are always written are
// held in std::optional so that an absent one (written as null) stays apart
// from an empty one (written as [] or {}). Times are written as RFC 3339 text;
// a time never set is written as 0001-01-01T00:00:00Z.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "keelkit/json/binding.h"
#include "keelkit/utils/time.h"
#include "keelschema/resourceModel/asset/asset.h"

namespace keelschema::agent {

using Time = keelkit::utils::Time;
using StringMap = std::map<std::string, std::string>;

// Who sent a message (plain text in JSON).
using Originator = std::string;

// A mailbox message as fetched from the cloud. `Message` is the payload: JSON
// text whose record depends on `Type` ("SCHEDULE", "CONFIGURATION", "APP",
// "DOWNLOAD").
struct MailboxMessage {
    std::string Name;
    std::string Type;
    std::string SubType;
    std::string Version;
    // Written even when it was never set, because its entry below has no OmitEmpty.
    Time TimestampUTC;
    std::string Path;
    // Kept as text, not as a nested record. Reading a message therefore takes two steps: parse
    // this record, then parse the string according to Type.
    std::string Message;
    std::string MessageID;
    // The type is written with its namespace because the member has the same name. Inside the
    // struct the plain name would mean the member and no longer the type. The same holds for the
    // other members here that are named after their type.
    agent::Originator Originator;
    std::string TransactionID;
    std::string CallerName;

    // Pairs each member with its JSON key. A member missing from the tuple is not part of the
    // JSON, and moving an entry changes the order in which the keys are written. The other records
    // here work in the same way.
    static auto Fields() {
        using namespace keelkit::json;
        using M = MailboxMessage;
        // The keys follow the wire format and not one style: "MessageID" and "CallerName" start
        // with a capital, the others with a small letter. They must stay as they are for the other
        // side to recognise them.
        return std::tuple{Field(&M::Name, "name"),
                          Field(&M::Type, "type"),
                          Field(&M::SubType, "subType"),
                          Field(&M::Version, "version"),
                          Field(&M::TimestampUTC, "timestampUTC"),
                          Field(&M::Path, "path"),
                          Field(&M::Message, "message"),
                          Field(&M::MessageID, "MessageID"),
                          Field(&M::Originator, "originator"),
                          Field(&M::TransactionID, "transactionID"),
                          Field(&M::CallerName, "CallerName")};
    }
};

// A mailbox notice carried by a heartbeat reply.
struct HeartbeatMessage {
    std::string Name;
    std::string Type;
    Time TimestampUTC;
    // Numbers and flags get a start value because, unlike the strings, they would otherwise hold
    // an undefined value in a record that was only declared.
    std::int64_t Index = 0;
    std::string MessageID;
    std::string MessageURL;  // path of the message, below the endpoint

    static auto Fields() {
        using namespace keelkit::json;
        using M = HeartbeatMessage;
        // The message ID is "messageID" here but "MessageID" in MailboxMessage, so the two lists
        // of keys cannot be swapped or shared.
        return std::tuple{Field(&M::Name, "name"),
                          Field(&M::Type, "type"),
                          Field(&M::TimestampUTC, "timestampUTC"),
                          Field(&M::Index, "index"),
                          Field(&M::MessageID, "messageID"),
                          Field(&M::MessageURL, "messageURL")};
    }
};

// Body of a mailbox acknowledgement.
struct MailboxMessageStatus {
    // Has no OmitEmpty, so a code of 0 is still written and the body always has its one key.
    std::int64_t StatusCode = 0;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&MailboxMessageStatus::StatusCode, "statusCode")};
    }
};

// Credentials a schedule runs with (every field left out when empty).
struct Credentials {
    bool UseCurrentUser = false;
    std::string Username;
    std::string Domain;
    // Listed in Fields like the other members, so JSON made from this record contains the password
    // whenever one is set.
    std::string Password;

    static auto Fields() {
        using namespace keelkit::json;
        using M = Credentials;
        // "use_current_user" is the one key in this record with underscores.
        return std::tuple{Field(&M::UseCurrentUser, "use_current_user", OmitEmpty),
                          Field(&M::Username, "username", OmitEmpty),
                          Field(&M::Domain, "domain", OmitEmpty),
                          Field(&M::Password, "password", OmitEmpty)};
    }
};

// What a schedule runs and when (every field left out when empty).
struct ScheduleTask {
    std::string Task;
    std::string TaskInput;
    // Text, although ExecuteOnStartup and ExecuteOnReset are flags. Making it a bool would change
    // the JSON value from a quoted string to true or false.
    std::string ExecuteNow;
    bool ExecuteOnStartup = false;
    std::string Schedule;  // cron expression
    std::string Event;
    // The key is just "timeout", so the unit can be seen only in the member's name. A value of 0
    // is left out of the JSON.
    std::int64_t TimeoutInSeconds = 0;
    // Optional so that a task without credentials stays distinct from one that has a credentials
    // record. Without one the key is left out.
    std::optional<agent::Credentials> Credentials;
    bool ExecuteOnReset = false;

    static auto Fields() {
        using namespace keelkit::json;
        using M = ScheduleTask;
        return std::tuple{Field(&M::Task, "task", OmitEmpty),
                          Field(&M::TaskInput, "taskInput", OmitEmpty),
                          Field(&M::ExecuteNow, "executeNow", OmitEmpty),
                          Field(&M::ExecuteOnStartup, "executeOnStartup", OmitEmpty),
                          Field(&M::Schedule, "schedule", OmitEmpty),
                          Field(&M::Event, "event", OmitEmpty),
                          Field(&M::TimeoutInSeconds, "timeout", OmitEmpty),
                          Field(&M::Credentials, "credentials", OmitEmpty),
                          Field(&M::ExecuteOnReset, "executeOnReset", OmitEmpty)};
    }
};

// Payload of a "SCHEDULE" message; the task's fields sit at the top level.
struct ScheduleMessage {
    std::string Name;
    std::string Type;
    std::string Version;
    Time TimestampUTC;
    std::string Path;  // the plugin path to run
    std::string TransactionID;
    // Embedded below, so this name never appears as a key. A message looks like {"name": ...,
    // "transactionID": ..., "task": ..., "schedule": ...} with no inner object for the task.
    agent::ScheduleTask ScheduleTask;

    static auto Fields() {
        using namespace keelkit::json;
        using M = ScheduleMessage;
        // The embedded task shares one JSON object with the keys listed here, so a new key in
        // either record must not be used by the other. At present none overlap.
        return std::tuple{Field(&M::Name, "name"),       Field(&M::Type, "type"),
                          Field(&M::Version, "version"), Field(&M::TimestampUTC, "timestampUTC"),
                          Field(&M::Path, "path"),       Field(&M::TransactionID, "transactionID"),
                          Embed(&M::ScheduleTask)};
    }
};

// None of its entries has OmitEmpty, so unlike ScheduleTask it is written with all its keys,
// including empty strings and a timeout of 0.
struct WebhookScheduleTask {
    std::string SubType;
    std::string Action;
    std::string Webhook;
    // Here the key carries the unit, "scheduleTimeoutInSeconds", whereas ScheduleTask uses plain
    // "timeout" for its own limit.
    std::int64_t ScheduleTimeoutInSeconds = 0;
    std::string DataCompressionType;

    static auto Fields() {
        using namespace keelkit::json;
        using M = WebhookScheduleTask;
        return std::tuple{Field(&M::SubType, "subType"), Field(&M::Action, "action"),
                          Field(&M::Webhook, "webhook"),
                          Field(&M::ScheduleTimeoutInSeconds, "scheduleTimeoutInSeconds"),
                          Field(&M::DataCompressionType, "dataCompressionType")};
    }
};

// An application-management request ("update" asks for an update).
struct AppManagement {
    std::string Action;
    std::string PackageName;
    // Written also when false, since the entry has no OmitEmpty.
    bool ForceUpdate = false;
    std::string ManifestVersion;
    std::string AutoUpdateVersion;
    // Its key is "appname", all in small letters, unlike the mixed case of the other keys in this
    // record.
    std::string AppName;

    static auto Fields() {
        using namespace keelkit::json;
        using M = AppManagement;
        return std::tuple{Field(&M::Action, "action"),
                          Field(&M::PackageName, "packageName"),
                          Field(&M::ForceUpdate, "forceUpdate"),
                          Field(&M::ManifestVersion, "manifestVersion"),
                          Field(&M::AutoUpdateVersion, "autoUpdateVersion"),
                          Field(&M::AppName, "appname")};
    }
};

// The fields of an "APP" mailbox message together with its payload.
struct AppMessage {
    // Carries the same outer fields as MailboxMessage except the raw Message text and CallerName.
    // In place of the text stands the application request in parsed form.
    std::string Name;
    std::string Type;
    std::string SubType;
    std::string Version;
    Time TimestampUTC;
    std::string Path;
    agent::Originator Originator;
    agent::AppManagement AppManagement;
    std::string MessageID;
    std::string TransactionID;

    static auto Fields() {
        using namespace keelkit::json;
        using M = AppMessage;
        // The request's keys are written where Embed stands, between "originator" and "MessageID",
        // and not at the end.
        return std::tuple{Field(&M::Name, "name"),
                          Field(&M::Type, "type"),
                          Field(&M::SubType, "subType"),
                          Field(&M::Version, "version"),
                          Field(&M::TimestampUTC, "timestampUTC"),
                          Field(&M::Path, "path"),
                          Field(&M::Originator, "originator"),
                          Embed(&M::AppManagement),
                          Field(&M::MessageID, "MessageID"),
                          Field(&M::TransactionID, "transactionID")};
    }
};

// One file to download. `Header` holds request headers for the download.
struct DownloadMessageItem {
    std::string URL;
    std::string Checksum;
    std::string ChecksumType;  // a checksum kind name of the downloader
    bool KeepOriginName = false;
    // An expiry that was never set is written as the year 1, not left out. Code that compares it
    // with the current time has to tell that value apart from a real date in the past.
    Time ExpiredAt;
    // The one item field that the result record repeats. The item has no ID of its own, so this
    // text is what links a result to its item.
    std::string Metadata;
    // An absent map is written as null and a present but empty one as {}. A plain map could not
    // keep the two apart.
    std::optional<StringMap> Header;

    static auto Fields() {
        using namespace keelkit::json;
        using M = DownloadMessageItem;
        return std::tuple{Field(&M::URL, "url"),
                          Field(&M::Checksum, "checksum"),
                          Field(&M::ChecksumType, "checksumType"),
                          Field(&M::KeepOriginName, "keepOriginName"),
                          Field(&M::ExpiredAt, "expiredAt"),
                          Field(&M::Metadata, "metadata"),
                          Field(&M::Header, "header")};
    }
};

// Payload of a "DOWNLOAD" message.
struct DownloadMessage {
    std::string ExecutionID;
    std::string DownloadFolderPath;
    // A message without a list (null) differs from one with an empty list ([]), so check that the
    // optional holds a value before going through the items.
    std::optional<std::vector<DownloadMessageItem>> Items;

    static auto Fields() {
        using namespace keelkit::json;
        using M = DownloadMessage;
        return std::tuple{Field(&M::ExecutionID, "executionID"),
                          Field(&M::DownloadFolderPath, "downloadFolderPath"),
                          Field(&M::Items, "items")};
    }
};

// Result of one downloaded item. `Status` is "Success" or "Failed".
struct DownloadResultResponseMessage {
    // The same name and key as in DownloadMessage. Since a result stands for one item, several
    // results can carry the same ID.
    std::string ExecutionID;
    std::string Status;
    // Has no OmitEmpty, so the key is present on success too, with an empty string when no error
    // text was set.
    std::string Error;
    std::string FilePath;
    Time TimestampUTC;
    std::string Metadata;  // copied from the item

    static auto Fields() {
        using namespace keelkit::json;
        using M = DownloadResultResponseMessage;
        return std::tuple{Field(&M::ExecutionID, "executionID"),
                          Field(&M::Status, "status"),
                          Field(&M::Error, "error"),
                          Field(&M::FilePath, "filePath"),
                          Field(&M::TimestampUTC, "timestampUTC"),
                          Field(&M::Metadata, "metadata")};
    }
};

// Identity of an endpoint (every field left out when empty).
struct EndpointMapping {
    std::string EndpointID;
    std::string AgentID;
    std::string AgentPublicID;
    std::string PartnerID;
    std::string SiteID;
    std::string ClientID;
    std::string LegacyRegID;
    // False counts as empty here, so the key appears only when the value is true. A reader has to
    // take a missing key as not installed.
    bool Installed = false;
    std::string Mode;
    std::string EndpointType;

    static auto Fields() {
        using namespace keelkit::json;
        using M = EndpointMapping;
        return std::tuple{Field(&M::EndpointID, "endpointID", OmitEmpty),
                          Field(&M::AgentID, "agentID", OmitEmpty),
                          Field(&M::AgentPublicID, "agentPublicID", OmitEmpty),
                          Field(&M::PartnerID, "partnerID", OmitEmpty),
                          Field(&M::SiteID, "siteID", OmitEmpty),
                          Field(&M::ClientID, "clientID", OmitEmpty),
                          Field(&M::LegacyRegID, "legacyRegID", OmitEmpty),
                          Field(&M::Installed, "installed", OmitEmpty),
                          Field(&M::Mode, "mode", OmitEmpty),
                          Field(&M::EndpointType, "endpointType", OmitEmpty)};
    }
};

// System information sent with a registration (every field always written).
struct SystemInfo {
    Time TimestampUTC;
    std::string OSType;
    std::string OSName;
    std::string OSVersion;
    std::string OSSerialNumber;
    std::string HostName;
    std::string MACAddress;
    std::string ProcessorID;
    std::string ProcessorType;
    std::string HardDriveSerialNumber;
    // Held as text, so the JSON value is a quoted string and not a number.
    std::string Memory;
    std::string MotherboardAdapter;
    std::string CDROMSerial;
    std::string LogicalDiskVolumeSerialNumber;
    std::string BiosSerial;
    std::string VirtualMachineUUID;
    std::string SystemManufacturerRef;
    // Mode and EndpointType also exist in EndpointMapping with the same keys. They do not clash in
    // ProvisioningData, because this record is written there as an inner object while the mapping
    // is embedded at the top level.
    std::string Mode;
    std::string EndpointType;

    static auto Fields() {
        using namespace keelkit::json;
        using M = SystemInfo;
        // Some keys cannot be worked out from the member names: "timestamp_utc" has an underscore,
        // "processorid" is all small letters, and VirtualMachineUUID and SystemManufacturerRef are
        // written as "virtualMachineIdentity" and "systemManufacturerReference".
        return std::tuple{Field(&M::TimestampUTC, "timestamp_utc"),
                          Field(&M::OSType, "osType"),
                          Field(&M::OSName, "osName"),
                          Field(&M::OSVersion, "osVersion"),
                          Field(&M::OSSerialNumber, "osSerialNumber"),
                          Field(&M::HostName, "hostName"),
                          Field(&M::MACAddress, "macAddress"),
                          Field(&M::ProcessorID, "processorid"),
                          Field(&M::ProcessorType, "processorType"),
                          Field(&M::HardDriveSerialNumber, "hardDriveSerialNumber"),
                          Field(&M::Memory, "memory"),
                          Field(&M::MotherboardAdapter, "motherboardAdapter"),
                          Field(&M::CDROMSerial, "cdromSerial"),
                          Field(&M::LogicalDiskVolumeSerialNumber, "logicalDiskVolumeSerialNumber"),
                          Field(&M::BiosSerial, "biosSerial"),
                          Field(&M::VirtualMachineUUID, "virtualMachineIdentity"),
                          Field(&M::SystemManufacturerRef, "systemManufacturerReference"),
                          Field(&M::Mode, "mode"),
                          Field(&M::EndpointType, "endpointType")};
    }
};

// The registration record: the endpoint's identity at the top level, then
// its system information.
struct ProvisioningData {
    // Embedded, so "endpointID", "mode" and the rest stand beside "sysInfo" and not inside an
    // object of their own. A new key in this record must not repeat one from the mapping.
    agent::EndpointMapping EndpointMapping;
    SystemInfo SysInfo;
    // The same type as SysInfo under a second key. Neither has OmitEmpty, so both objects are
    // written in full even when nothing has been filled in.
    SystemInfo SysInfoAPI;
    std::string PublicIPAddress;
    std::string Token;
    std::string AgentInstalledVersion;
    // This and DcAgentInstalledTSUTC have no OmitEmpty, so a time that was never set goes out as
    // the year 1 and the key is not missing.
    Time DcTimestampUTC;
    Time DcAgentInstalledTSUTC;
    std::string CollectionMethod;
    std::string AgentPublicKey;
    std::string QRVAUUID;
    // The only string of this record itself that is written when empty; the others have OmitEmpty.
    std::string SubResourceType;
    std::string HyperVisorName;
    std::string VMHostUUID;
    std::string ProbeEndpointID;
    // A plain vector is enough here, unlike the optional lists elsewhere: OmitEmpty leaves the key
    // out when there are no tags, so null and [] need not be told apart.
    std::vector<asset::Tag> Tags;

    static auto Fields() {
        using namespace keelkit::json;
        using M = ProvisioningData;
        return std::tuple{Embed(&M::EndpointMapping),
                          Field(&M::SysInfo, "sysInfo"),
                          Field(&M::SysInfoAPI, "sysInfoAPI"),
                          Field(&M::PublicIPAddress, "publicIPAddress", OmitEmpty),
                          Field(&M::Token, "token", OmitEmpty),
                          Field(&M::AgentInstalledVersion, "agentInstalledVersion", OmitEmpty),
                          Field(&M::DcTimestampUTC, "dcTimestampUTC"),
                          Field(&M::DcAgentInstalledTSUTC, "dcAgentInstalledTSUTC"),
                          Field(&M::CollectionMethod, "collectionMethod", OmitEmpty),
                          Field(&M::AgentPublicKey, "agentPublicKey", OmitEmpty),
                          Field(&M::QRVAUUID, "qrvauuid", OmitEmpty),
                          Field(&M::SubResourceType, "subResourceType"),
                          Field(&M::HyperVisorName, "hyperVisorName", OmitEmpty),
                          Field(&M::VMHostUUID, "vmHostUUID", OmitEmpty),
                          Field(&M::ProbeEndpointID, "probeEndpointID", OmitEmpty),
                          Field(&M::Tags, "tags", OmitEmpty)};
    }
};

// Endpoint-type names. Nothing checks a value against these lists.
inline constexpr std::array<std::string_view, 14> EndpointTypes = {
    "Server",   "Desktop",       "QRVMAppliance",  "QRVAAppliance", "Corvistella",
    "Auvik",    "Vmware-Esxi",   "Vmware-Vcenter", "SNMP",          "ICMP",
    "PublicIP", "NetworkDevice", "CloudDevice",    "Appliance"};

// The endpoint types that are registered through another device.
inline constexpr std::array<std::string_view, 8> EndpointTypeRegistration = {
    "Auvik", "Vmware-Esxi", "Vmware-Vcenter", "SNMP",
    "ICMP",  "PublicIP",    "NetworkDevice",  "CloudDevice"};

// Registration reply (both left out when empty).
struct EndpointIDPair {
    // Both IDs are left out when empty, so a reply without them is an empty object. Check the
    // strings before using them as an identity.
    std::string PrivateID;
    std::string PublicID;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&EndpointIDPair::PrivateID, "privateID", OmitEmpty),
                          Field(&EndpointIDPair::PublicID, "publicID", OmitEmpty)};
    }
};

struct ResponseErr {
    // A text code, not a number, and left out when empty just like the description.
    std::string Code;
    std::string Description;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&ResponseErr::Code, "code", OmitEmpty),
                          Field(&ResponseErr::Description, "description", OmitEmpty)};
    }
};

// Error reply of the cloud.
struct ErrResponse {
    // Written as an inner object: {"error": {"code": ..., "description": ...}}. The "error" key
    // itself has no OmitEmpty, so it stays even when both inner fields are empty.
    agent::ResponseErr ResponseErr;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&ErrResponse::ResponseErr, "error")};
    }
};

// Body of a heartbeat reply with status 410.
struct UninstallViaHeartBeatErrorResponse {
    // Both keys of this record are written even when their strings are empty.
    std::string ErrorCode;
    std::string UninstallConfirmationString;

    static auto Fields() {
        using namespace keelkit::json;
        using M = UninstallViaHeartBeatErrorResponse;
        return std::tuple{Field(&M::ErrorCode, "errorCode"),
                          Field(&M::UninstallConfirmationString, "uninstallConfirmationString")};
    }
};

// Reply to the uninstall confirmation.
struct ConfirmationSuccessResponse {
    // A text status, unlike the numeric StatusCode in MailboxMessageStatus.
    std::string Status;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&ConfirmationSuccessResponse::Status, "status")};
    }
};

// The core error record.
struct ErrorMessage {
    std::string Name;
    std::string Type;
    std::string Version;
    // Plain text like the other identifiers. The moment of the error is in TimestampUTC, which has
    // the Time type.
    std::string TimeUUID;
    Time TimestampUTC;
    std::string Path;
    std::string ErrorTrace;
    // A number that is written even when 0, next to ErrorCode, which is text. The two have
    // separate keys, and setting one does not fill in the other.
    std::int64_t StatusCode = 0;
    std::string ErrorCode;
    // Optional so that an error without extra data (null) differs from one with an empty set of
    // data ({}). Check that it holds a value before looking up a key.
    std::optional<StringMap> ErrorData;

    static auto Fields() {
        using namespace keelkit::json;
        using M = ErrorMessage;
        return std::tuple{Field(&M::Name, "name"),
                          Field(&M::Type, "type"),
                          Field(&M::Version, "version"),
                          Field(&M::TimeUUID, "timeUUID"),
                          Field(&M::TimestampUTC, "timestampUTC"),
                          Field(&M::Path, "path"),
                          Field(&M::ErrorTrace, "errorTrace"),
                          Field(&M::StatusCode, "statusCode"),
                          Field(&M::ErrorCode, "errorCode"),
                          Field(&M::ErrorData, "errorData")};
    }
};

}  // namespace keelschema::agent
