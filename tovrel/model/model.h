// The records tovrel reads and exchanges: its configuration
// ("appManager_cfg.json" beside the executable), the proxy settings, the
// answers of the installation-token request, and the rules that pick the
// cloud URLs of an environment name.
//
// Config is read with the JSON reader (keys matched without regard to case,
// unknown keys ignored, missing keys leave "" or 0). A value of the wrong
// type fails the whole read, and so does any value other than null under
// "Mode": the merge mode is never taken from a file.
//
// Credentials are never shown: %v of a ProxySetting prints "******" for a set
// user name or password.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "keelkit/exception/error.h"
#include "keelkit/json/binding.h"
#include "keelkit/runtime/util/format.h"

namespace tovrel::model {

// Merge mode of the configuration merge; no type of this program implements it.
class IMergeMode {
  public:
    virtual ~IMergeMode() = default;
    virtual void IfArray(nlohmann::json& source, nlohmann::json& delta, const std::string& key) = 0;
    virtual void SourceWithKey(nlohmann::json& source, nlohmann::json& delta,
                               const std::string& key, const nlohmann::json& value) = 0;
    virtual void SourceWithoutKey(nlohmann::json& source, nlohmann::json& delta,
                                  const std::string& key, const nlohmann::json& value) = 0;
};

// The member that holds an IMergeMode: null reads as empty, any other value
// is refused.
struct MergeMode {
    std::shared_ptr<IMergeMode> mode;
    keelkit::Error UnmarshalJSON(const keelkit::json::Value& v);
    keelkit::Error MarshalJSON(std::string& out) const;
};

// The content of "appManager_cfg.json". Most members are part of the one
// file the installation writes for every platform and are read by nothing on
// macOS; the record accepts them all.
struct Config {
    std::string RMMAgentEXEFilePath;
    std::string RMMAgentBackupINIFilePath;
    std::string RMMAgentINIFilePath;
    std::string AppManagerLogFilePath;  // the log, relative to the working folder
    std::string HostwardenPath;
    std::string AgentConfigFilePath;
    std::string AgentLogFilePath;
    std::string PavlinAgentURL;
    std::string BackupPavlinAgentURL;
    std::string PavlinAgentExeLocation;
    std::string DrevoMobileIniLocation;
    std::string PavlinAgentMD5URL;
    std::string BackupPavlinAgentMD5URL;
    std::string PavlinAgentMd5Location;
    std::int64_t RequiredDiscSpaceMB = 0;
    std::string UnsupportedOS;
    std::string Environment;
    std::int64_t MaxLogSizeInMB = 0;  // the log is emptied at start beyond this many MiB
    std::string CurrentVersion;
    std::string PavlinMd5Value;
    std::string LastUpdatedTime;
    std::int64_t UpdateIntervalInHours = 0;
    std::string UnwantedVersions;
    MergeMode Mode;
    std::string AgentMSURL;       // base URL of error reports; "" = kDefaultAgentMSURL
    std::string AgentMSErrorURL;  // last path part of error reports; "" = "agentError"
    std::string ProdURL;
    std::string IntURL;
    std::string QaURL;
    std::string SandboxURL;
    std::string SandboxDevURL;
    std::string PrimaryWebPostURL_INT;
    std::string SecondaryWebPostURL_INT;
    std::string UpdateURL_INT;
    std::string PrimaryWebPostURL_QA;
    std::string SecondaryWebPostURL_QA;
    std::string UpdateURL_QA;
    std::string PrimaryWebPostURL_SANDBOX;
    std::string PrimaryWebPostURL_SANDBOXDEV;
    std::string SecondaryWebPostURL_SANDBOX;
    std::string SecondaryWebPostURL_SANDBOXDEV;
    std::string UpdateURL_SANDBOX;
    std::string UpdateURL_SANDBOXDEV;
    std::string PrimaryWebPostURL_PROD;
    std::string SecondaryWebPostURL_PROD;
    std::string UpdateURL_PROD;
    std::string TempLocation;
    std::string TarnelInstallationDirLinux;
    std::string TarnelInstallationDirDarwin;
    std::string TarnelInstallationDirWindows;
    std::string VelmoraInstallationDirLinux;
    std::string VelmoraInstallationDirDarwin;
    std::string VelmoraInstallationDirWindows;
    std::string VelmoraProxyFile;
    std::string VelmoraInstallationTokenFile;
    std::string TarnelSetup32LinuxURL;
    std::string TarnelSetup64LinuxURL;
    std::string TarnelSetupPLIXURL;
    std::string TarnelSetupZOVAURL;
    std::string TarnelSetupDarwinURL;
    // The public web site that checkurl asks, after a failed probe, to tell a
    // blocked endpoint from a machine without internet access; "" =
    // kDefaultReferenceSiteURL.
    std::string ReferenceSiteURL;

    static auto Fields() {
        using namespace keelkit::json;
        using M = Config;
        return std::tuple{
            Field(&M::RMMAgentEXEFilePath, "RMMAgentEXEFilePath"),
            Field(&M::RMMAgentBackupINIFilePath, "RMMAgentBackupINIFilePath"),
            Field(&M::RMMAgentINIFilePath, "RMMAgentINIFilePath"),
            Field(&M::AppManagerLogFilePath, "AppManagerLogFilePath"),
            Field(&M::HostwardenPath, "HostwardenPath"),
            Field(&M::AgentConfigFilePath, "AgentConfigFilePath"),
            Field(&M::AgentLogFilePath, "AgentLogFilePath"),
            Field(&M::PavlinAgentURL, "PavlinAgentURL"),
            Field(&M::BackupPavlinAgentURL, "BackupPavlinAgentURL"),
            Field(&M::PavlinAgentExeLocation, "PavlinAgentExeLocation"),
            Field(&M::DrevoMobileIniLocation, "DrevoMobileIniLocation"),
            Field(&M::PavlinAgentMD5URL, "PavlinAgentMD5URL"),
            Field(&M::BackupPavlinAgentMD5URL, "BackupPavlinAgentMD5URL"),
            Field(&M::PavlinAgentMd5Location, "PavlinAgentMd5Location"),
            Field(&M::RequiredDiscSpaceMB, "RequiredDiscSpaceMB"),
            Field(&M::UnsupportedOS, "UnsupportedOS"),
            Field(&M::Environment, "Environment"),
            Field(&M::MaxLogSizeInMB, "MaxLogSizeInMB"),
            Field(&M::CurrentVersion, "CurrentVersion"),
            Field(&M::PavlinMd5Value, "PavlinMd5Value"),
            Field(&M::LastUpdatedTime, "LastUpdatedTime"),
            Field(&M::UpdateIntervalInHours, "UpdateIntervalInHours"),
            Field(&M::UnwantedVersions, "UnwantedVersions"),
            Field(&M::Mode, "Mode"),
            Field(&M::AgentMSURL, "AgentMSURL"),
            Field(&M::AgentMSErrorURL, "AgentMSErrorURL"),
            Field(&M::ProdURL, "ProdURL"),
            Field(&M::IntURL, "IntURL"),
            Field(&M::QaURL, "QaURL"),
            Field(&M::SandboxURL, "SandboxURL"),
            Field(&M::SandboxDevURL, "SandboxDevURL"),
            Field(&M::PrimaryWebPostURL_INT, "PrimaryWebPostURL_INT"),
            Field(&M::SecondaryWebPostURL_INT, "SecondaryWebPostURL_INT"),
            Field(&M::UpdateURL_INT, "UpdateURL_INT"),
            Field(&M::PrimaryWebPostURL_QA, "PrimaryWebPostURL_QA"),
            Field(&M::SecondaryWebPostURL_QA, "SecondaryWebPostURL_QA"),
            Field(&M::UpdateURL_QA, "UpdateURL_QA"),
            Field(&M::PrimaryWebPostURL_SANDBOX, "PrimaryWebPostURL_SANDBOX"),
            Field(&M::PrimaryWebPostURL_SANDBOXDEV, "PrimaryWebPostURL_SANDBOXDEV"),
            Field(&M::SecondaryWebPostURL_SANDBOX, "SecondaryWebPostURL_SANDBOX"),
            Field(&M::SecondaryWebPostURL_SANDBOXDEV, "SecondaryWebPostURL_SANDBOXDEV"),
            Field(&M::UpdateURL_SANDBOX, "UpdateURL_SANDBOX"),
            Field(&M::UpdateURL_SANDBOXDEV, "UpdateURL_SANDBOXDEV"),
            Field(&M::PrimaryWebPostURL_PROD, "PrimaryWebPostURL_PROD"),
            Field(&M::SecondaryWebPostURL_PROD, "SecondaryWebPostURL_PROD"),
            Field(&M::UpdateURL_PROD, "UpdateURL_PROD"),
            Field(&M::TempLocation, "TempLocation"),
            Field(&M::TarnelInstallationDirLinux, "TarnelInstallationDirLinux"),
            Field(&M::TarnelInstallationDirDarwin, "TarnelInstallationDirDarwin"),
            Field(&M::TarnelInstallationDirWindows, "TarnelInstallationDirWindows"),
            Field(&M::VelmoraInstallationDirLinux, "VelmoraInstallationDirLinux"),
            Field(&M::VelmoraInstallationDirDarwin, "VelmoraInstallationDirDarwin"),
            Field(&M::VelmoraInstallationDirWindows, "VelmoraInstallationDirWindows"),
            Field(&M::VelmoraProxyFile, "VelmoraProxyFile"),
            Field(&M::VelmoraInstallationTokenFile, "VelmoraInstallationTokenFile"),
            Field(&M::TarnelSetup32LinuxURL, "TarnelSetup32LinuxURL"),
            Field(&M::TarnelSetup64LinuxURL, "TarnelSetup64LinuxURL"),
            Field(&M::TarnelSetupPLIXURL, "TarnelSetupPLIXURL"),
            Field(&M::TarnelSetupZOVAURL, "TarnelSetupZOVAURL"),
            Field(&M::TarnelSetupDarwinURL, "TarnelSetupDarwinURL"),
            Field(&M::ReferenceSiteURL, "ReferenceSiteURL")};
    }
};

// The base URL of error reports when AgentMSURL is empty.
inline constexpr std::string_view kDefaultAgentMSURL = "https://agent.velmora.example/agent/v1";
// The last path part of error reports when AgentMSErrorURL is empty.
inline constexpr std::string_view kDefaultAgentMSErrorURL = "agentError";
// The reference site when ReferenceSiteURL is empty.
inline constexpr std::string_view kDefaultReferenceSiteURL = "https://www.google.com";

// A configured proxy. The same keys as the agent's own proxy record, so one
// can be copied into the other's file unchanged.
struct ProxySetting {
    std::string IP;
    std::int64_t Port = 0;
    std::string UserName;
    std::string Password;
    std::string Protocol;

    bool operator==(const ProxySetting&) const = default;

    // %v {IP Port ****** ****** Protocol}, %+v with the member names.
    void Format(std::string& out, const keelkit::util::Verb& v) const;

    static auto Fields() {
        using namespace keelkit::json;
        using M = ProxySetting;
        return std::tuple{Field(&M::IP, "IP"), Field(&M::Port, "Port"),
                          Field(&M::UserName, "UserName"), Field(&M::Password, "Password"),
                          Field(&M::Protocol, "Protocol")};
    }
};

// The content of the proxy settings file ("velmora-proxy.json").
struct VelmoraConfig {
    model::ProxySetting ProxySetting;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&VelmoraConfig::ProxySetting, "ProxySetting")};
    }
};

// The answer of the installation-token request.
struct PartnerDetails {
    std::string PartnerID;
    std::string SiteID;

    void Format(std::string& out, const keelkit::util::Verb& v) const {
        keelkit::util::FormatRecord(out, v, keelkit::util::Field("PartnerID", PartnerID),
                                    keelkit::util::Field("SiteID", SiteID));
    }
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&PartnerDetails::PartnerID, "partnerID"),
                          Field(&PartnerDetails::SiteID, "siteID")};
    }
};

// The cloud's error answer.
struct ResponseErr {
    std::string Code;
    std::string Description;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&ResponseErr::Code, "code", OmitEmpty),
                          Field(&ResponseErr::Description, "description", OmitEmpty)};
    }
};

struct ErrResponse {
    model::ResponseErr ResponseErr;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&ErrResponse::ResponseErr, "error")};
    }
};

// ---------------------------------------------------------------- environments
// Names are compared exactly ("INT", "QA", "PROD", "SANDBOX", "SANDBOXDEV");
// the command line upper-cases them first.

// The platform base URL of the installation-token request (any other name:
// ProdURL) and the case taken, as the request logs it ("CASE=QA", ...,
// "CASE=default, using ProdURL").
struct TokenBase {
    std::string URL;
    std::string Case;
};
TokenBase TokenBaseURL(const Config& cfg, std::string_view env);

// The URLs that checkurl probes (any other name: those of PROD).
struct ReachabilityURLs {
    std::string Base;
    std::string PrimaryWebPost;
    std::string SecondaryWebPost;
};
ReachabilityURLs ReachabilityURLsOf(const Config& cfg, std::string_view env);

// The legacy settings URLs of an environment; false for any other name.
struct LegacyURLs {
    std::string PrimaryWebPost;
    std::string SecondaryWebPost;
    std::string Update;
};
bool LegacyURLsOf(const Config& cfg, std::string_view env, LegacyURLs& out);

}  // namespace tovrel::model
