// The five parts of the agent's configuration, each read from a JSON file of
// its own over complete built-in defaults (the New... functions). Member
// initialisers hold zero values on purpose: a map entry read from a file is
// read into a zero record, so it replaces the default entry whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "keelkit/checksum/checksum.h"
#include "keelkit/exception/error.h"
#include "keelkit/json/binding.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/runtime/util/format.h"
#include "keelkit/webClient/config.h"

namespace hostwarden::conf {

// Default cloud endpoints; an installation writes its real URLs into the core file.
inline constexpr const char* kDefaultHeartbeatServiceURL = "http://agent.velmora.example/agent/v1";
// Both constants point to literals; NewCoreConfig copies them into strings, so the record owns its
// text and can be changed freely.
inline constexpr const char* kDefaultAgentServiceURL = "https://data.velmora.example/agent/v1";

// ---------------------------------------------------------------- value kinds

// A checksum kind as the configuration holds it: the quoted name ("MD5");
// any other value reads as NONE.
struct ChecksumKind {
    // Holds the JSON token, not the bare word: MarshalJSON writes it out unchanged. Code that sets
    // it should use the library's constants, as NewCoreStaticConfig does with MD5.
    keelkit::checksum::Type Type;

    // Lets the record go straight to code that takes the library's type. The reference points into
    // this object, so it must not be kept longer than the object lives.
    operator const keelkit::checksum::Type&() const { return Type; }  // NOLINT: implicit on purpose
    // Compares the wrapped value only, so two kinds are equal exactly when the library's type says
    // so.
    bool operator==(const ChecksumKind&) const = default;
    // Appends to out and does not clear it, because the caller is building a larger document in
    // the same string.
    keelkit::Error MarshalJSON(std::string& out) const;
    // Replaces the current kind whatever the value is; there is no case in which the earlier one
    // is kept.
    keelkit::Error UnmarshalJSON(const keelkit::json::Value& v);
};

// A log level as the configuration holds it: the upper-case level word
// ("INFO"); read as the logger reads a level (the word in any case, blanks
// around the JSON token ignored); anything else is INFO.
struct LogLevelSetting {
    // Zero until set. A record written in that state comes out as "INFO", since the writer
    // substitutes that name for an empty one.
    keelkit::logger::LogLevel Level;

    // Same arrangement as in ChecksumKind: a reference into this object, valid only as long as the
    // object is.
    operator const keelkit::logger::LogLevel&() const { return Level; }  // NOLINT
    bool operator==(const LogLevelSetting&) const = default;
    // Unlike ChecksumKind, adds the quotes itself, because the level's name is the bare word.
    keelkit::Error MarshalJSON(std::string& out) const;
    // Passes on the result of the logger's reader, so whether a bad value counts as an error is
    // decided there.
    keelkit::Error UnmarshalJSON(const keelkit::json::Value& v);
};

// ---------------------------------------------------------------- core record

// A proxy user name or password as stored, remembered with the plain text
// it opened to, so that an unchanged credential is written back as it was
// stored (also one that could not be opened). One in the legacy
// character-code form is sealed by the next save, and kept as stored while
// it cannot be sealed.
struct StoredCredential {
    // The text exactly as the file had it; this is what goes back to the file while the credential
    // is unchanged.
    std::string stored;
    // Compared with the current user name or password to tell whether it was changed. If the
    // record is changed in memory, this must keep the old text, or the change would look like no
    // change.
    std::string plain;
    // Set for a value read in the old form. It makes an exception to writing back the stored text:
    // even an unchanged credential is then sealed anew.
    bool legacy = false;
};

// The configured proxy. In memory the user name and password are plain; in
// the file they are sealed. %v never shows them.
struct ProxySetting {
    // The default proxy is all empty with port 0; no New... function sets one.
    std::string IP;
    int Port = 0;
    // Plain text in memory, so it should not be logged or copied into a file directly; the same
    // holds for the password below.
    std::string UserName;
    std::string Password;
    std::string Protocol;

    // What the file held when the record was read (not part of the JSON).
    std::optional<StoredCredential> storedUserName;
    // Holds no value in a record that was built in memory and not read from a file, such as the
    // one NewCoreConfig returns. There is then no stored form to fall back on.
    std::optional<StoredCredential> storedPassword;

    // Written out and not defaulted, so that the stored forms are left out: two proxies with the
    // same five settings are equal even if one was read from a file and the other typed in.
    // StoredCredential has no comparison of its own, so a defaulted one could not work either.
    bool operator==(const ProxySetting& o) const {
        return IP == o.IP && Port == o.Port && UserName == o.UserName && Password == o.Password &&
               Protocol == o.Protocol;
    }
    // The proxy as the HTTP clients take it.
    keelkit::webClient::ProxySetting ToClientProxy() const {
        // Passes the plain credentials, which a client needs to log on to the proxy. The order has
        // to match the members of the client's record, as these are set by position.
        return {IP, Port, UserName, Password, Protocol};
    }
    // Called when the record itself is formatted. Only the plus flag of the verb is looked at; any
    // other flag makes no difference.
    void Format(std::string& out, const keelkit::util::Verb& v) const {
        // Formats the client's form and not the members here, so how the credentials appear is
        // decided in one place. Printing a member directly would go round that.
        out += keelkit::util::Sprintf(v.plus ? "%+v" : "%v", ToClientProxy());
    }

    static auto Fields() {
        using namespace keelkit::json;
        using M = ProxySetting;
        // Binds the plain members just like the others, with no sealing at this step. Opening
        // after a read and sealing before a write must therefore happen around the JSON
        // conversion.
        return std::tuple{Field(&M::IP, "IP"), Field(&M::Port, "Port"),
                          Field(&M::UserName, "UserName"), Field(&M::Password, "Password"),
                          Field(&M::Protocol, "Protocol")};
    }
};

// Value of the map in VirtualHosts; the device id is the map key and is not repeated in here.
struct VirtualHostDetails {
    std::string EndpointID;
    std::string IPAddress;
    bool operator==(const VirtualHostDetails&) const = default;
    // Pairs each member with its JSON key. It is static because it describes the type and needs no
    // object. A member left out of the tuple would be neither read nor written.
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&VirtualHostDetails::EndpointID, "EndpointID"),
                          Field(&VirtualHostDetails::IPAddress, "IPAddress")};
    }
};

// A record around a single map, so the JSON has one more level than the data seems to need: under
// VirtualHosts, then "EsxiHosts", then "VirtualHostDetailsMap", then the device id, there is the
// EndpointID and IPAddress of one host.
struct VirtualHosts {
    // Keys are unique and kept in sorted order, so walking the map gives the same order each time,
    // whatever the order in which devices were added.
    std::map<std::string, VirtualHostDetails> VirtualHostDetailsMap;  // device id -> host
    bool operator==(const VirtualHosts&) const = default;
    static auto Fields() {
        using namespace keelkit::json;
        // The key must stay, although it is the only one; dropping it would change the nesting of
        // the file.
        return std::tuple{Field(&VirtualHosts::VirtualHostDetailsMap, "VirtualHostDetailsMap")};
    }
};

// Has just the endpoint id today, yet it is a record and not a plain string, so in JSON each
// device is an object: {"EndpointID": "..."}.
struct SNMPDeviceDetails {
    std::string EndpointID;
    bool operator==(const SNMPDeviceDetails&) const = default;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&SNMPDeviceDetails::EndpointID, "EndpointID")};
    }
};

// Built like VirtualHosts, but the core record holds one of these directly and not a map of them
// by kind.
struct SNMPDevices {
    std::map<std::string, SNMPDeviceDetails> DeviceDetailsMap;  // device id -> device
    bool operator==(const SNMPDevices&) const = default;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&SNMPDevices::DeviceDetailsMap, "DeviceDetailsMap")};
    }
};

// Locations of files and folders, kept inside the core record. NewCoreConfig fills all nine, so an
// empty one means that something else cleared it.
struct OtherFileLocation {
    std::string ScheduleConfig;
    std::string EventScheduleConfig;
    std::string ThirdPartyConfig;
    std::string GlobalManifest;
    // The defaults for this and the static configuration begin with "./", while the others begin
    // with "../"; the two groups sit in different folders.
    std::string AgentPluginConfig;
    std::string HostwardenStaticConfig;
    std::string InstallationManager;
    std::string OfflineMessageDBName;
    std::string TempFolder;
    bool operator==(const OtherFileLocation&) const = default;
    static auto Fields() {
        using namespace keelkit::json;
        using M = OtherFileLocation;
        // Binds plain strings; no path is checked or made absolute here.
        return std::tuple{Field(&M::ScheduleConfig, "ScheduleConfig"),
                          Field(&M::EventScheduleConfig, "EventScheduleConfig"),
                          Field(&M::ThirdPartyConfig, "ThirdPartyConfig"),
                          Field(&M::GlobalManifest, "GlobalManifest"),
                          Field(&M::AgentPluginConfig, "AgentPluginConfig"),
                          Field(&M::HostwardenStaticConfig, "HostwardenStaticConfig"),
                          Field(&M::InstallationManager, "InstallationManager"),
                          Field(&M::OfflineMessageDBName, "OfflineMessageDBName"),
                          Field(&M::TempFolder, "TempFolder")};
    }
};

// The per-endpoint core record (written back whole, keys in this order).
struct CoreConfig {
    // Has a default, while the secure URL below starts empty. Code that picks between the two has
    // to allow for an empty secure one.
    std::string HeartbeatServiceURL;
    std::string HeartbeatServiceSecureURL;
    std::string AgentServiceURL;
    std::string EndpointID;
    // The type is written with its namespace because the member has the same name. From here on,
    // the bare name inside this record means the member, not the type. The members below named
    // after their types do the same.
    conf::ProxySetting ProxySetting;
    std::string RegistrationToken;  // sealed
    std::string RegistrationHash;
    // Optional, so that "no hosts recorded" and "an empty map of hosts" stay different states.
    // Check that it holds a value before using the map; the default record has none.
    std::optional<std::map<std::string, conf::VirtualHosts>>
        VirtualHosts;  // "EsxiHosts", "VCenters"
    // Also without a value by default, for the same reason.
    std::optional<conf::SNMPDevices> SNMPDevices;
    std::string UninstallFlag;  // sealed uninstall marker
    std::string SelfID;
    // Held by value, so copying the core record copies the locations too.
    conf::OtherFileLocation OtherFileLocation;
    std::string PrivateKey;  // password-protected PEM
    std::string AgentInstallationMode;
    std::string DCRegID;
    std::string HeartbeatBrokerPath;

    // There is no comparison for this record as a whole; the nested proxy, host, device and
    // location records have their own.
    static auto Fields() {
        using namespace keelkit::json;
        using M = CoreConfig;
        // Since the whole record is written back, a new member needs an entry here: without one,
        // its value is lost from the file at the next save. Moving an entry changes the order of
        // keys in the file.
        return std::tuple{Field(&M::HeartbeatServiceURL, "HeartbeatServiceURL"),
                          Field(&M::HeartbeatServiceSecureURL, "HeartbeatServiceSecureURL"),
                          Field(&M::AgentServiceURL, "AgentServiceURL"),
                          Field(&M::EndpointID, "EndpointID"),
                          Field(&M::ProxySetting, "ProxySetting"),
                          Field(&M::RegistrationToken, "RegistrationToken"),
                          Field(&M::RegistrationHash, "RegistrationHash"),
                          Field(&M::VirtualHosts, "VirtualHosts"),
                          Field(&M::SNMPDevices, "SNMPDevices"),
                          Field(&M::UninstallFlag, "UninstallFlag"),
                          Field(&M::SelfID, "SelfID"),
                          Field(&M::OtherFileLocation, "OtherFileLocation"),
                          Field(&M::PrivateKey, "PrivateKey"),
                          Field(&M::AgentInstallationMode, "AgentInstallationMode"),
                          Field(&M::DCRegID, "DCRegID"),
                          Field(&M::HeartbeatBrokerPath, "HeartbeatBrokerPath")};
    }
};

// ---------------------------------------------------------------- static record

struct APIs {
    // One entry of PathDetails. The default for "registration" has path "/registration", version
    // "/v2" and mode "API"; the slash belongs to the stored version, so code that joins the parts
    // must not add another.
    std::string Path;
    std::string Version;
    std::string Mode;
    bool operator==(const APIs&) const = default;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&APIs::Path, "Path"), Field(&APIs::Version, "Version"),
                          Field(&APIs::Mode, "Mode")};
    }
};

// Part of the static record. The zeros here are not working settings: the defaults are an interval
// of 10 seconds, with 8600 and 3 for the two counters, and come from NewCoreStaticConfig.
struct HeartbeatSettings {
    std::int64_t IntervalInSeconds = 0;
    int HTTPFailCounter = 0;
    int HTTPSFallbackCounter = 0;
    bool SecureHeartbeatEnabled = false;
    std::string BrokerPath;
    static auto Fields() {
        using namespace keelkit::json;
        using M = HeartbeatSettings;
        // Keys match the member names one to one; renaming a member does not rename its key, as
        // the string is separate.
        return std::tuple{Field(&M::IntervalInSeconds, "IntervalInSeconds"),
                          Field(&M::HTTPFailCounter, "HTTPFailCounter"),
                          Field(&M::HTTPSFallbackCounter, "HTTPSFallbackCounter"),
                          Field(&M::SecureHeartbeatEnabled, "SecureHeartbeatEnabled"),
                          Field(&M::BrokerPath, "BrokerPath")};
    }
};

// The proxy of a client's settings as the static file spells it.
struct ClientProxySetting {
    // Same five settings as ProxySetting, but with no memory of a stored form, no comparison and
    // no formatting of its own.
    std::string IP;
    int Port = 0;
    std::string UserName;
    std::string Password;
    std::string Protocol;
    static auto Fields() {
        using namespace keelkit::json;
        using M = ClientProxySetting;
        // User name and password are bound as they stand, in whatever form the file holds them.
        return std::tuple{Field(&M::IP, "IP"), Field(&M::Port, "Port"),
                          Field(&M::UserName, "UserName"), Field(&M::Password, "Password"),
                          Field(&M::Protocol, "Protocol")};
    }
};

// HTTP client settings under their field names; converts to the client's own
// settings record.
struct ClientSettings {
    // These are 64-bit counts and durations with the unit in the name; no conversion between units
    // is done on the way to the client.
    std::int64_t MaxIdleConns = 0;
    std::int64_t MaxIdleConnsPerHost = 0;
    std::int64_t IdleConnTimeoutMinute = 0;
    std::int64_t TimeoutMinute = 0;
    // Passed on next to TimeoutMinute. The download defaults set 30 minutes and leave this at 0,
    // and which of the two counts is up to the client.
    std::int64_t TimeoutMillisecond = 0;
    std::int64_t DialTimeoutSecond = 0;
    std::int64_t DialKeepAliveSecond = 0;
    std::int64_t TLSHandshakeTimeoutSecond = 0;
    std::int64_t ExpectContinueTimeoutSecond = 0;
    bool UseIEProxy = false;
    // Named like the core record's proxy but of another type, so the two cannot be assigned to
    // each other.
    ClientProxySetting ProxySetting;
    // False in a bare record. Code that builds ClientSettings itself, and not through
    // NewCoreStaticConfig, has to set this to true to ask for the check.
    bool ValidateSSLCertificate = false;

    // Returns a new record each time; later changes to these settings do not reach a client record
    // made earlier.
    keelkit::webClient::ClientConfig ToClientConfig() const;
    // Lets the settings be passed where the client's record is expected. Each such use builds a
    // full copy.
    operator keelkit::webClient::ClientConfig() const { return ToClientConfig(); }  // NOLINT

    static auto Fields() {
        using namespace keelkit::json;
        using M = ClientSettings;
        // Covers every member that ToClientConfig copies, so each client setting can be changed
        // from the file. Keep the two lists in step.
        return std::tuple{Field(&M::MaxIdleConns, "MaxIdleConns"),
                          Field(&M::MaxIdleConnsPerHost, "MaxIdleConnsPerHost"),
                          Field(&M::IdleConnTimeoutMinute, "IdleConnTimeoutMinute"),
                          Field(&M::TimeoutMinute, "TimeoutMinute"),
                          Field(&M::TimeoutMillisecond, "TimeoutMillisecond"),
                          Field(&M::DialTimeoutSecond, "DialTimeoutSecond"),
                          Field(&M::DialKeepAliveSecond, "DialKeepAliveSecond"),
                          Field(&M::TLSHandshakeTimeoutSecond, "TLSHandshakeTimeoutSecond"),
                          Field(&M::ExpectContinueTimeoutSecond, "ExpectContinueTimeoutSecond"),
                          Field(&M::UseIEProxy, "UseIEProxy"),
                          Field(&M::ProxySetting, "ProxySetting"),
                          Field(&M::ValidateSSLCertificate, "ValidateSSLCertificate")};
    }
};

// Log settings of the static record: by default level INFO, files of 10 MB and 5 old files.
struct Logging {
    // The wrapper type and not the logger's own, so the level is read and written by the rules of
    // LogLevelSetting.
    LogLevelSetting LogLevel;
    int MaxLogFileSizeInMB = 0;
    int OldLogFileToKeep = 0;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&Logging::LogLevel, "LogLevel"),
                          Field(&Logging::MaxLogFileSizeInMB, "MaxLogFileSizeInMB"),
                          Field(&Logging::OldLogFileToKeep, "OldLogFileToKeep")};
    }
};

// A channel name and two request paths. NewCoreStaticConfig sets the three by position, so a new
// member belongs at the end.
struct DecipherService {
    std::string Name;
    std::string Handshake;
    std::string Data;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&DecipherService::Name, "Name"),
                          Field(&DecipherService::Handshake, "Handshake"),
                          Field(&DecipherService::Data, "Data")};
    }
};

// Also set by position, which ties the order of these members to the list in NewCoreStaticConfig.
struct GatewaySettings {
    std::string DownloadPath;
    int DownloadRetryCount = 0;
    std::int64_t DownloadRetryDelayInSeconds = 0;
    // A plain string, so unlike ChecksumKind it is not checked or mapped to NONE when it is read.
    std::string DefaultHashAlgorithm;
    static auto Fields() {
        using namespace keelkit::json;
        using M = GatewaySettings;
        // These keys begin with a small letter, unlike those of most records here, and the record
        // itself sits under "gatewaySettings".
        return std::tuple{Field(&M::DownloadPath, "downloadPath"),
                          Field(&M::DownloadRetryCount, "downloadRetryCount"),
                          Field(&M::DownloadRetryDelayInSeconds, "downloadRetryDelayInSeconds"),
                          Field(&M::DefaultHashAlgorithm, "defaultHashAlgorithm")};
    }
};

// By default the folder "../log" and 300 seconds, which is 5 minutes between runs.
struct HealtherSettings {
    std::string BaseFolder;
    std::int64_t ScheduleInSeconds = 0;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&HealtherSettings::BaseFolder, "BaseFolder"),
                          Field(&HealtherSettings::ScheduleInSeconds, "ScheduleInSeconds")};
    }
};

// Repeats many names of ClientSettings but is a type of its own, without a conversion to the
// client's record. Code that downloads with it has to carry the values over itself.
struct UninstallExeDownloadConfig {
    std::string URL;
    std::int64_t MaxIdleConns = 0;
    std::int64_t MaxIdleConnsPerHost = 0;
    std::int64_t IdleConnTimeoutMinute = 0;
    std::int64_t TimeoutMinute = 0;
    std::int64_t DialTimeoutSecond = 0;
    std::int64_t DialKeepAliveSecond = 0;
    std::int64_t TLSHandshakeTimeoutSecond = 0;
    std::int64_t ExpectContinueTimeoutSecond = 0;
    std::int64_t RetryCount = 0;
    std::int64_t RetryDelayInSeconds = 0;
    // A number here, whereas the static record's ChecksumType is a name such as "MD5"; the two
    // cannot be exchanged.
    std::int64_t ChecksumType = 0;
    static auto Fields() {
        using namespace keelkit::json;
        using M = UninstallExeDownloadConfig;
        // Only "URL" is in capitals; the other keys begin with a small letter, including
        // "tlsHandshakeTimeoutSecond".
        return std::tuple{Field(&M::URL, "URL"),
                          Field(&M::MaxIdleConns, "maxIdleConns"),
                          Field(&M::MaxIdleConnsPerHost, "maxIdleConnsPerHost"),
                          Field(&M::IdleConnTimeoutMinute, "idleConnTimeoutMinute"),
                          Field(&M::TimeoutMinute, "timeoutMinute"),
                          Field(&M::DialTimeoutSecond, "dialTimeoutSecond"),
                          Field(&M::DialKeepAliveSecond, "dialKeepAliveSecond"),
                          Field(&M::TLSHandshakeTimeoutSecond, "tlsHandshakeTimeoutSecond"),
                          Field(&M::ExpectContinueTimeoutSecond, "expectContinueTimeoutSecond"),
                          Field(&M::RetryCount, "retryCount"),
                          Field(&M::RetryDelayInSeconds, "retryDelayInSeconds"),
                          Field(&M::ChecksumType, "checksumType")};
    }
};

// Static tuning record ("hostwarden_static_cfg.json").
struct CoreStaticConfig {
    // Looked up by the name of the interface; "registration" is the only entry by default. Using
    // [] with an unknown name would add an empty entry, so use find() or at() to read.
    std::map<std::string, APIs> PathDetails;
    HeartbeatSettings Heartbeat;
    std::string ErrorMessageBrokerPath;
    std::string RegisterBrokerPath;
    std::string ManifestPath;
    std::string DownloadBrokerPath;
    std::string AgentErrorAPI;
    int CacheRowsCountToProcess = 0;
    int CacheSizeLimit = 0;
    int OfflineMessagePostDelayInSeconds = 0;
    int MailboxParallelThreads = 0;
    int MaxRetryOnInstallationFailure = 0;
    int DownloadTimeoutMinute = 0;
    int SleepTimeInMinute = 0;
    int DownloadPackageRetryCount = 0;
    // Read and written through ChecksumKind's own two methods, so a wrong name in the file gives
    // NONE and not a failed load.
    ChecksumKind ChecksumType;
    int PeriodScheduleWorkerCount = 0;
    int AgentBatchSize = 0;
    int AgentBatchTimeoutInSeconds = 0;
    int RemoveOldFileTimeHR = 0;
    int SQLiteDBRetryCount = 0;
    int SQLiteDBRetryWaitInSeconds = 0;
    ClientSettings DownloadConfig;
    // As in CoreConfig, the namespace is needed where a member has the name of its type.
    conf::Logging Logging;
    conf::DecipherService DecipherService;
    int SignatureFailureThreshold = 0;
    int UpdateKeyPairRequestTimeout = 0;
    conf::GatewaySettings GatewaySettings;
    int RegistrationInitRetries = 0;
    int RegistrationInitSleepTime = 0;
    conf::HealtherSettings HealtherSettings;
    // The switches from here on are false in a bare record, while the defaults turn several of
    // them on. Start from NewCoreStaticConfig and not from CoreStaticConfig{}, or those would
    // silently be off.
    bool EnableSecDescOnNamedPipe = false;
    bool EnableSecDescOnService = false;
    bool EnableHideUninstall = false;
    bool ValidatePlugin = false;
    bool BlockPluginOnValidationFailure = false;
    bool ValidateSSLCertificate = false;
    int HTTPErrorThreshold = 0;
    std::int64_t DcRegIdUpdateTimeout = 0;
    bool ScheduleResetCheck = false;
    int ScheduleResetCheckIntervalMinutes = 0;
    std::string WebFunctionURL;
    std::vector<std::string> CommonProcess;
    std::string LegacyAgentSetupLocation;
    // Has no value unless something supplies one, as no default is set. Test it before use.
    std::optional<conf::UninstallExeDownloadConfig> UninstallExeDownloadConfig;
    bool UninstallViaUninstallationEXE = false;

    static auto Fields() {
        using namespace keelkit::json;
        using M = CoreStaticConfig;
        // The order here follows the members, which makes a missing entry easy to spot. All keys
        // equal the member names except "gatewaySettings".
        return std::tuple{
            Field(&M::PathDetails, "PathDetails"),
            Field(&M::Heartbeat, "Heartbeat"),
            Field(&M::ErrorMessageBrokerPath, "ErrorMessageBrokerPath"),
            Field(&M::RegisterBrokerPath, "RegisterBrokerPath"),
            Field(&M::ManifestPath, "ManifestPath"),
            Field(&M::DownloadBrokerPath, "DownloadBrokerPath"),
            Field(&M::AgentErrorAPI, "AgentErrorAPI"),
            Field(&M::CacheRowsCountToProcess, "CacheRowsCountToProcess"),
            Field(&M::CacheSizeLimit, "CacheSizeLimit"),
            Field(&M::OfflineMessagePostDelayInSeconds, "OfflineMessagePostDelayInSeconds"),
            Field(&M::MailboxParallelThreads, "MailboxParallelThreads"),
            Field(&M::MaxRetryOnInstallationFailure, "MaxRetryOnInstallationFailure"),
            Field(&M::DownloadTimeoutMinute, "DownloadTimeoutMinute"),
            Field(&M::SleepTimeInMinute, "SleepTimeInMinute"),
            Field(&M::DownloadPackageRetryCount, "DownloadPackageRetryCount"),
            Field(&M::ChecksumType, "ChecksumType"),
            Field(&M::PeriodScheduleWorkerCount, "PeriodScheduleWorkerCount"),
            Field(&M::AgentBatchSize, "AgentBatchSize"),
            Field(&M::AgentBatchTimeoutInSeconds, "AgentBatchTimeoutInSeconds"),
            Field(&M::RemoveOldFileTimeHR, "RemoveOldFileTimeHR"),
            Field(&M::SQLiteDBRetryCount, "SQLiteDBRetryCount"),
            Field(&M::SQLiteDBRetryWaitInSeconds, "SQLiteDBRetryWaitInSeconds"),
            Field(&M::DownloadConfig, "DownloadConfig"),
            Field(&M::Logging, "Logging"),
            Field(&M::DecipherService, "DecipherService"),
            Field(&M::SignatureFailureThreshold, "SignatureFailureThreshold"),
            Field(&M::UpdateKeyPairRequestTimeout, "UpdateKeyPairRequestTimeout"),
            Field(&M::GatewaySettings, "gatewaySettings"),
            Field(&M::RegistrationInitRetries, "RegistrationInitRetries"),
            Field(&M::RegistrationInitSleepTime, "RegistrationInitSleepTime"),
            Field(&M::HealtherSettings, "HealtherSettings"),
            Field(&M::EnableSecDescOnNamedPipe, "EnableSecDescOnNamedPipe"),
            Field(&M::EnableSecDescOnService, "EnableSecDescOnService"),
            Field(&M::EnableHideUninstall, "EnableHideUninstall"),
            Field(&M::ValidatePlugin, "ValidatePlugin"),
            Field(&M::BlockPluginOnValidationFailure, "BlockPluginOnValidationFailure"),
            Field(&M::ValidateSSLCertificate, "ValidateSSLCertificate"),
            Field(&M::HTTPErrorThreshold, "HTTPErrorThreshold"),
            Field(&M::DcRegIdUpdateTimeout, "DcRegIdUpdateTimeout"),
            Field(&M::ScheduleResetCheck, "ScheduleResetCheck"),
            Field(&M::ScheduleResetCheckIntervalMinutes, "ScheduleResetCheckIntervalMinutes"),
            Field(&M::WebFunctionURL, "WebFunctionURL"),
            Field(&M::CommonProcess, "CommonProcess"),
            Field(&M::LegacyAgentSetupLocation, "LegacyAgentSetupLocation"),
            Field(&M::UninstallExeDownloadConfig, "UninstallExeDownloadConfig"),
            Field(&M::UninstallViaUninstallationEXE, "UninstallViaUninstallationEXE")};
    }
};

// ---------------------------------------------------------------- plugin record

struct PluginInfo {
    // Set by position in NewAgentPluginConfig, so the order of the members matters. The default
    // paths carry no file extension.
    std::string Path;
    std::string Type;  // "LongRunning", or anything else for a one-shot plugin
    // False unless stated. As a map entry from the file replaces the default whole, an entry for
    // "version" that gives only a Path ends up inactive, with no type and with timeout 0 in place
    // of 10800.
    bool Active = false;
    std::int64_t PluginExecutionTimeoutInSeconds = 0;  // 0: none
    // 0 in both default entries.
    int ParallelExecutionsCount = 0;
    bool operator==(const PluginInfo&) const = default;
    static auto Fields() {
        using namespace keelkit::json;
        using M = PluginInfo;
        // Every member is listed, so an entry written out and read back is complete.
        return std::tuple{
            Field(&M::Path, "Path"), Field(&M::Type, "Type"), Field(&M::Active, "Active"),
            Field(&M::PluginExecutionTimeoutInSeconds, "PluginExecutionTimeoutInSeconds"),
            Field(&M::ParallelExecutionsCount, "ParallelExecutionsCount")};
    }
};

// Request path patterns of long-running plugins (%s: the plugin name).
struct PluginPath {
    // Each pattern takes one name: for a plugin called "abc", "/%s/shutdown" gives
    // "/abc/shutdown". A pattern changed in the file must keep exactly one %s.
    std::string Shutdown;
    std::string Hello;
    std::string Data;
    std::string Registration;
    std::string Heartbeat;
    std::string Configuration;
    std::string WebFunction;
    static auto Fields() {
        using namespace keelkit::json;
        using M = PluginPath;
        // Note the small first letter of "webFunction"; the other six keys equal their member
        // names.
        return std::tuple{Field(&M::Shutdown, "Shutdown"),
                          Field(&M::Hello, "Hello"),
                          Field(&M::Data, "Data"),
                          Field(&M::Registration, "Registration"),
                          Field(&M::Heartbeat, "Heartbeat"),
                          Field(&M::Configuration, "Configuration"),
                          Field(&M::WebFunction, "webFunction")};
    }
};

// Timings and retry limits for running plugins, with the plugins themselves. By default a restart
// is tried up to 20 times, with 6 seconds as the retry interval.
struct AgentPluginConfig {
    std::int64_t PluginHealthCheckIntervalInSeconds = 0;
    int PluginRestartRetries = 0;
    std::int64_t PluginRetryIntervalInSeconds = 0;
    std::int64_t ExecuteOnStartupRetryIntervalSec = 0;
    int ExecuteOnStartupRetryCount = 0;
    // 600 seconds by default, which is 10 minutes. It is separate from the timeout in each
    // PluginInfo.
    std::int64_t DefaultPluginExecutionTimeoutInSeconds = 0;
    int ServerAcceptRetryCount = 0;
    std::int64_t AcceptWaitTimeInSeconds = 0;
    // Keyed by plugin name, so a name can occur only once. A file can add plugins under new names,
    // and the default ones under other names stay.
    std::map<std::string, PluginInfo> PluginsLocation;
    conf::PluginPath PluginPath;
    static auto Fields() {
        using namespace keelkit::json;
        using M = AgentPluginConfig;
        // PluginsLocation and PluginPath are nested records with their own Fields() lists; the
        // others are plain numbers.
        return std::tuple{
            Field(&M::PluginHealthCheckIntervalInSeconds, "PluginHealthCheckIntervalInSeconds"),
            Field(&M::PluginRestartRetries, "PluginRestartRetries"),
            Field(&M::PluginRetryIntervalInSeconds, "PluginRetryIntervalInSeconds"),
            Field(&M::ExecuteOnStartupRetryIntervalSec, "ExecuteOnStartupRetryIntervalSec"),
            Field(&M::ExecuteOnStartupRetryCount, "ExecuteOnStartupRetryCount"),
            Field(&M::DefaultPluginExecutionTimeoutInSeconds,
                  "DefaultPluginExecutionTimeoutInSeconds"),
            Field(&M::ServerAcceptRetryCount, "ServerAcceptRetryCount"),
            Field(&M::AcceptWaitTimeInSeconds, "AcceptWaitTimeInSeconds"),
            Field(&M::PluginsLocation, "PluginsLocation"),
            Field(&M::PluginPath, "PluginPath")};
    }
};

// ---------------------------------------------------------------- gateways and schedules

struct ThirdPartyConfig {
    // Empty by default, which means no gateway is configured; code that picks one must allow for
    // that.
    std::vector<std::string> GatewayIPList;
    static auto Fields() {
        using namespace keelkit::json;
        // The key is spelled "GatewayIpList", with a small p, unlike the member.
        return std::tuple{Field(&ThirdPartyConfig::GatewayIPList, "GatewayIpList")};
    }
};

// One schedule of the schedule file.
struct Schedule {
    // The zero values of this record are what the defaults leave for whatever they do not set,
    // such as TransactionID.
    std::string Name;
    std::string Type;
    std::string Version;
    std::string TimestampUTC;  // kept as written
    std::string Path;
    std::string TransactionID;
    std::string Task;
    std::string TaskInput;
    // Text and not a bool, unlike ExecuteOnStartup next to it, so compare it with "true"; a test
    // for a non-empty string would also accept "false".
    std::string ExecuteNow;  // "true" or "false"
    bool ExecuteOnStartup = false;
    std::string Expression;  // a cron expression or an "@every" interval
    std::int64_t Timeout = 0;
    bool ExecuteOnReset = false;
    bool SkipLastRunCheck = false;
    // In the order and form the scheduler writes its schedule messages.
    static auto Fields() {
        using namespace keelkit::json;
        using M = conf::Schedule;
        // Two keys are easily confused: "type" holds the kind of message, which is the word
        // "schedule" in the defaults, while the key "schedule" holds the Expression, such as
        // "@every 24h". The OmitEmpty marks belong to the message form, so a key without one, like
        // "transactionID", is written even when empty.
        return std::tuple{Field(&M::Name, "name"),
                          Field(&M::Type, "type"),
                          Field(&M::Version, "version"),
                          Field(&M::TimestampUTC, "timestampUTC", OmitEmpty),
                          Field(&M::Path, "path"),
                          Field(&M::TransactionID, "transactionID"),
                          Field(&M::Task, "task"),
                          Field(&M::TaskInput, "taskInput", OmitEmpty),
                          Field(&M::ExecuteNow, "executeNow"),
                          Field(&M::ExecuteOnStartup, "executeOnStartup", OmitEmpty),
                          Field(&M::Expression, "schedule"),
                          Field(&M::Timeout, "timeout", OmitEmpty),
                          Field(&M::ExecuteOnReset, "executeOnReset", OmitEmpty),
                          Field(&M::SkipLastRunCheck, "skipLastRunCheck", OmitEmpty)};
    }
};

// The list under one key, "schedules". Its order is kept; the defaults put the asset schedule
// before the version schedule.
struct ScheduleConfig {
    std::vector<conf::Schedule> Schedules;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&ScheduleConfig::Schedules, "schedules")};
    }
};

// ---------------------------------------------------------------- defaults

CoreConfig NewCoreConfig();
// The largest set of defaults; a new tuning member with a working value other than zero has to be
// set there as well as declared and bound here.
CoreStaticConfig NewCoreStaticConfig();
// Gives two plugins, "filetransfer" and "version", both active.
AgentPluginConfig NewAgentPluginConfig();
// Equal to a bare record, but callers can treat all five parts alike.
ThirdPartyConfig NewThirdPartyConfig();
// Gives two daily schedules, so a missing schedule file need not mean an empty list.
ScheduleConfig NewScheduleConfig();

}  // namespace hostwarden::conf
