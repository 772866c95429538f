// Records of the component-update path: the package manifest (also the form of
// the local manifest file), the installation status reports sent to the cloud,
// and the rows of the package status database that the agent shares with the
// installer.
//
// Database form: each stored record declares its table through Schema() (see
// keelkit/db/sqlite/table.h). Tables and columns keep the names the installer
// uses; `PackageStatus` of `InstallationStatus` is no column but the
// package_installation_statuses rows whose manifest_version is the row's
// version (saved with the parent row, not filled when it is read).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "keelkit/db/sqlite/table.h"
#include "keelkit/db/sqlite/value.h"
#include "keelkit/exception/error.h"
#include "keelkit/json/binding.h"
#include "keelkit/utils/time.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace keelschema::autoupdate {

using Time = keelkit::utils::Time;

// An installation state (plain text in JSON).
struct Status : std::string {
    using std::string::string;
    Status() = default;
    Status(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit on purpose

    // Database value: the text as it is.
    keelkit::sqlite::Value Value() const;
    // Database reading: NULL reads as "FAILURE", text or bytes as that text,
    // any other value as its plain text form. Never fails.
    keelkit::Error Scan(const keelkit::sqlite::Value& v);
};

// Installation variables of a package: a map from text to text.
struct InstallVariables : std::map<std::string, std::string> {
    using Base = std::map<std::string, std::string>;
    using Base::Base;
    InstallVariables() = default;
    InstallVariables(Base m) : Base(std::move(m)) {}  // NOLINT: implicit on purpose

    // Database value: the map as compact JSON bytes, keys in ascending order.
    keelkit::sqlite::Value Value() const;
    // Database reading: NULL gives an empty map; bytes are read as a JSON object
    // into a new map (a JSON error is returned); any other value gives the error
    // "Failed to scan Install Variables".
    keelkit::Error Scan(const keelkit::sqlite::Value& v);
};

}  // namespace keelschema::autoupdate

namespace keelkit::json {

template <>
struct Codec<keelschema::autoupdate::Status> {
    static void Write(Encoder& enc, const keelschema::autoupdate::Status& v, unsigned options) {
        Codec<std::string>::Write(enc, v, options);
    }
    static void Read(Decoder& dec, const Value& v, keelschema::autoupdate::Status& out,
                     unsigned options) {
        Codec<std::string>::Read(dec, v, out, options);
    }
    static bool IsEmpty(const keelschema::autoupdate::Status& v) { return v.empty(); }
};

template <>
struct Codec<keelschema::autoupdate::InstallVariables> {
    using Base = keelschema::autoupdate::InstallVariables::Base;
    static void Write(Encoder& enc, const keelschema::autoupdate::InstallVariables& v,
                      unsigned options) {
        Codec<Base>::Write(enc, v, options);
    }
    static void Read(Decoder& dec, const Value& v, keelschema::autoupdate::InstallVariables& out,
                     unsigned options) {
        Codec<Base>::Read(dec, v, out, options);
    }
    static bool IsEmpty(const keelschema::autoupdate::InstallVariables& v) { return v.empty(); }
};

}  // namespace keelkit::json

namespace keelschema::autoupdate {

// Text form of a time as stored in a datetime column
// ("2006-01-02 15:04:05.999999999+00:00", UTC); the zero time is
// "0001-01-01 00:00:00+00:00".
std::string FormatDBTime(const Time& t);
// Reads a stored time: the form above, with "T" or a zone of "Z" or an offset,
// without a fraction, without zone or clock time, or whole seconds since 1970
// (years 0 to 9999; an integer beyond is an error). NULL reads as the zero time.
keelkit::Error ScanDBTime(const keelkit::sqlite::Value& v, Time& out);

// Package manifest ---------------------------------------------------------

// Every field left out when empty.
struct OS {
    std::string Name;
    std::string Type;
    std::string Version;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&OS::Name, "name", OmitEmpty), Field(&OS::Type, "type", OmitEmpty),
                          Field(&OS::Version, "version", OmitEmpty)};
    }
};

// A download location (every field left out when empty).
struct URL {
    std::vector<std::string> Schemes;
    std::string BaseURL;
    std::string ResourcePath;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&URL::Schemes, "schemes", OmitEmpty),
                          Field(&URL::BaseURL, "baseUrl", OmitEmpty),
                          Field(&URL::ResourcePath, "resourcePath", OmitEmpty)};
    }
};

// Every field left out when empty. `Type` is a checksum kind name of the downloader.
struct Checksum {
    std::string Type;
    std::string Value;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&Checksum::Type, "type", OmitEmpty),
                          Field(&Checksum::Value, "value", OmitEmpty)};
    }
};

// One component. "skipRestart" is always written; "cacheable" only when true.
struct Package {
    std::string Name;
    std::string Type;
    bool SkipRestart = false;
    std::string OperatingSystem;
    std::string Version;
    std::string SourceURL;
    std::vector<URL> URLs;
    std::string Operation;
    std::string Arch;
    std::vector<autoupdate::Checksum> Checksum;
    bool Cacheable = false;

    static auto Fields() {
        using namespace keelkit::json;
        using M = Package;
        return std::tuple{Field(&M::Name, "name", OmitEmpty),
                          Field(&M::Type, "type", OmitEmpty),
                          Field(&M::SkipRestart, "skipRestart"),
                          Field(&M::OperatingSystem, "operating_system", OmitEmpty),
                          Field(&M::Version, "version", OmitEmpty),
                          Field(&M::SourceURL, "sourceUrl", OmitEmpty),
                          Field(&M::URLs, "urls", OmitEmpty),
                          Field(&M::Operation, "operation", OmitEmpty),
                          Field(&M::Arch, "arch", OmitEmpty),
                          Field(&M::Checksum, "checksum", OmitEmpty),
                          Field(&M::Cacheable, "cacheable", OmitEmpty)};
    }
};

// The package manifest; also the local manifest file (every field left out
// when empty).
struct GlobalManifest {
    std::string ProductVersion;
    std::string Version;
    std::vector<OS> SupportedOS;
    std::vector<std::string> SupportedArch;
    std::vector<Package> Packages;

    static auto Fields() {
        using namespace keelkit::json;
        using M = GlobalManifest;
        return std::tuple{Field(&M::ProductVersion, "productVersion", OmitEmpty),
                          Field(&M::Version, "version", OmitEmpty),
                          Field(&M::SupportedOS, "supportedOS", OmitEmpty),
                          Field(&M::SupportedArch, "supportedArch", OmitEmpty),
                          Field(&M::Packages, "packages", OmitEmpty)};
    }
};

// Installation statuses and database rows ----------------------------------

// One package of an update (table package_installation_statuses).
struct PackageInstallationStatus {
    std::string ManifestVersion;
    std::string Name;
    std::string Type;
    autoupdate::Status Status;
    bool SkipRestart = false;
    std::string Version;
    std::string ErrorCode;
    std::string SubErrorCode;
    std::string StackTrace;
    InstallVariables InstallationVariables;
    Time TimestampUTC;
    std::string InstallerPath;
    std::string SourceURL;
    std::string AvailableURLs;  // several addresses joined by "|"
    std::string Operation;
    std::int64_t DownloadRetryCount = 0;
    std::string ChecksumType;
    std::string ChecksumValue;
    std::string InstallerLogs;  // stored as bytes (blob column)

    static auto Fields() {
        using namespace keelkit::json;
        using M = PackageInstallationStatus;
        return std::tuple{Field(&M::ManifestVersion, "manifestversion", OmitEmpty),
                          Field(&M::Name, "name", OmitEmpty),
                          Field(&M::Type, "type", OmitEmpty),
                          Field(&M::Status, "status", OmitEmpty),
                          Field(&M::SkipRestart, "skipRestart"),
                          Field(&M::Version, "version", OmitEmpty),
                          Field(&M::ErrorCode, "errorCode", OmitEmpty),
                          Field(&M::SubErrorCode, "subErrorCode", OmitEmpty),
                          Field(&M::StackTrace, "stackTrace", OmitEmpty),
                          Field(&M::InstallationVariables, "installationVariables", OmitEmpty),
                          Field(&M::TimestampUTC, "timestampUTC"),
                          Field(&M::InstallerPath, "installerPath", OmitEmpty),
                          Field(&M::SourceURL, "sourceURL", OmitEmpty),
                          Field(&M::AvailableURLs, "availableURLs", OmitEmpty),
                          Field(&M::Operation, "operation", OmitEmpty),
                          Field(&M::DownloadRetryCount, "downloadRetryCount", OmitEmpty),
                          Field(&M::ChecksumType, "checksumType", OmitEmpty),
                          Field(&M::ChecksumValue, "checksumValue", OmitEmpty),
                          Field(&M::InstallerLogs, "installerLogs", OmitEmpty)};
    }
    static const keelkit::sqlite::Table<PackageInstallationStatus>& Schema();
};

// One update, by manifest version (table installation_statuses).
struct InstallationStatus {
    std::string Version;
    autoupdate::Status Status;
    std::string ErrorCode;
    std::string SubErrorCode;
    std::string StatusMessage;
    std::string MessageID;
    agent::Originator Originator;
    std::vector<PackageInstallationStatus> PackageStatus;
    Time AgentTimestampUTC;
    std::int64_t InstallRetryCount = 0;
    std::string TransactionID;
    bool ForceUpdate = false;
    std::string ManifestTypeVersion;

    static auto Fields() {
        using namespace keelkit::json;
        using M = InstallationStatus;
        return std::tuple{Field(&M::Version, "version", OmitEmpty),
                          Field(&M::Status, "status", OmitEmpty),
                          Field(&M::ErrorCode, "errorCode", OmitEmpty),
                          Field(&M::SubErrorCode, "subErrorCode", OmitEmpty),
                          Field(&M::StatusMessage, "statusMessage", OmitEmpty),
                          Field(&M::MessageID, "messageID", OmitEmpty),
                          Field(&M::Originator, "originator", OmitEmpty),
                          Field(&M::PackageStatus, "packageStatus", OmitEmpty),
                          Field(&M::AgentTimestampUTC, "agentTimestampUTC"),
                          Field(&M::InstallRetryCount, "installRetryCount", OmitEmpty),
                          Field(&M::TransactionID, "transactionID", OmitEmpty),
                          Field(&M::ForceUpdate, "forceUpdate"),
                          Field(&M::ManifestTypeVersion, "manifestTypeVersion", OmitEmpty)};
    }
    static const keelkit::sqlite::Table<InstallationStatus>& Schema();
};

// The installation status report sent to the cloud: the endpoint's identity,
// then the update's status at the top level.
struct ManifestStatus {
    std::string PartnerID;
    std::string ClientID;
    std::string SiteID;
    std::string EndpointID;
    std::string AgentID;
    std::string RegID;
    std::string OSName;
    std::string OSType;
    std::string OSVersion;
    std::string OSArch;
    Time DCTimestampUTC;
    autoupdate::InstallationStatus InstallationStatus;

    static auto Fields() {
        using namespace keelkit::json;
        using M = ManifestStatus;
        return std::tuple{Field(&M::PartnerID, "partnerID", OmitEmpty),
                          Field(&M::ClientID, "clientID", OmitEmpty),
                          Field(&M::SiteID, "siteID", OmitEmpty),
                          Field(&M::EndpointID, "endpointID", OmitEmpty),
                          Field(&M::AgentID, "agentID", OmitEmpty),
                          Field(&M::RegID, "regID", OmitEmpty),
                          Field(&M::OSName, "osName", OmitEmpty),
                          Field(&M::OSType, "osType", OmitEmpty),
                          Field(&M::OSVersion, "osVersion", OmitEmpty),
                          Field(&M::OSArch, "osArch", OmitEmpty),
                          Field(&M::DCTimestampUTC, "dcTimestampUTC"),
                          Embed(&M::InstallationStatus)};
    }
};

// One configuration profile of an update (table profile_installation_statuses).
// `ModifiedTime` travels in JSON only and is not stored.
struct ProfileInstallationStatuses {
    std::string ManifestVersion;
    std::string ProfileID;
    std::string ProfileDetails;
    std::string Status;
    std::string ErrorCode;
    std::string SubErrorCode;
    std::string StackTrace;
    Time TimestampUTC;
    std::string Operation;
    Time ModifiedTime;

    static auto Fields() {
        using namespace keelkit::json;
        using M = ProfileInstallationStatuses;
        return std::tuple{Field(&M::ManifestVersion, "manifestVersion", OmitEmpty),
                          Field(&M::ProfileID, "profileID", OmitEmpty),
                          Field(&M::ProfileDetails, "profileDetails", OmitEmpty),
                          Field(&M::Status, "status", OmitEmpty),
                          Field(&M::ErrorCode, "errorCode", OmitEmpty),
                          Field(&M::SubErrorCode, "subErrorCode", OmitEmpty),
                          Field(&M::StackTrace, "stackTrace", OmitEmpty),
                          Field(&M::TimestampUTC, "timestampUTC"),
                          Field(&M::Operation, "operation", OmitEmpty),
                          Field(&M::ModifiedTime, "modifiedTime")};
    }
    static const keelkit::sqlite::Table<ProfileInstallationStatuses>& Schema();
};

// A profile that is installed (table installed_profiles).
struct InstalledProfiles {
    std::string ProfileID;
    std::string ProfileDetails;
    Time CreateTimestampUTC;
    Time UpdateTimestampUTC;

    static auto Fields() {
        using namespace keelkit::json;
        using M = InstalledProfiles;
        return std::tuple{Field(&M::ProfileID, "profileID", OmitEmpty),
                          Field(&M::ProfileDetails, "profileDetails", OmitEmpty),
                          Field(&M::CreateTimestampUTC, "createTimestampUTC"),
                          Field(&M::UpdateTimestampUTC, "updateTimestampUTC")};
    }
    static const keelkit::sqlite::Table<InstalledProfiles>& Schema();
};

// The installer's busy flag, one row per application name (table
// installation_manager_statuses). The installer sets what `InProgress` means.
struct InstallationManagerStatus {
    std::string ApplicationName;
    std::int64_t InProgress = 0;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&InstallationManagerStatus::ApplicationName, "appname"),
                          Field(&InstallationManagerStatus::InProgress, "inprogress")};
    }
    static const keelkit::sqlite::Table<InstallationManagerStatus>& Schema();
};

}  // namespace keelschema::autoupdate
