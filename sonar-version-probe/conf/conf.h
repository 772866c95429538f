// The configuration of sonar-version-probe: one JSON file, read once per
// process over built-in defaults, and the status file kept beside it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "keelkit/clar/clar.h"
#include "keelkit/exception/error.h"
#include "keelkit/json/json.h"
#include "keelkit/runtime/logger/logger.h"

namespace sonar::conf {

inline constexpr const char* kConfigFileName = "version_agent_plugin_cfg.json";
inline constexpr const char* kStatusFileName = "version_agent_plugin_status.json";
inline constexpr const char* kDefaultLogFileName = "sonar-version-probe.log";
inline constexpr int kDefaultTimeoutSeconds = 20;

struct Logging {
    // Read with the logger's own rule (any unknown word is INFO); an absent
    // key leaves the zero level.
    keelkit::logger::LogLevel LogLevel;
    int MaxLogFileSizeInMB = 0;
    int OldLogFileToKeep = 0;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&Logging::LogLevel, "LogLevel"),
                          Field(&Logging::MaxLogFileSizeInMB, "MaxLogFileSizeInMB"),
                          Field(&Logging::OldLogFileToKeep, "OldLogFileToKeep")};
    }
};

struct Registry {
    std::string Key;
    std::string Path;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&Registry::Key, "key"), Field(&Registry::Path, "path")};
    }
};

struct VendorPackage {
    std::string Name;
    std::string InstalledSoftware;
    conf::Registry Registry;
    std::string Script;  // a bash script in standard Base64
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&VendorPackage::Name, "name"),
                          Field(&VendorPackage::InstalledSoftware, "installedSoftware"),
                          Field(&VendorPackage::Registry, "registry"),
                          Field(&VendorPackage::Script, "script")};
    }
};

struct Config {
    conf::Logging Logging;
    std::string ModelCreatedBy;
    std::string PluginName;
    std::string PluginType;
    std::string GotoFolderForPlugin;
    std::string BrokerPath;
    std::string LocalAgentManifestLocation;
    int Timeout = 0;  // seconds per vendor package; the built-in default is 20
    std::vector<std::string> FoldersToSkip;
    std::vector<std::string> FilesToSkip;
    bool EnableCkSumValidation = false;
    int TimeIntervalToInvokePluginInMin = 0;
    std::vector<VendorPackage> VendorPackages;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{
            Field(&Config::Logging, "Logging"),
            Field(&Config::ModelCreatedBy, "ModelCreatedBy"),
            Field(&Config::PluginName, "PluginName"),
            Field(&Config::PluginType, "PluginType"),
            Field(&Config::GotoFolderForPlugin, "GotoFolderForPlugin"),
            Field(&Config::BrokerPath, "BrokerPath"),
            Field(&Config::LocalAgentManifestLocation, "LocalAgentManifestLocation"),
            Field(&Config::Timeout, "Timeout"),
            Field(&Config::FoldersToSkip, "FoldersToSkip"),
            Field(&Config::FilesToSkip, "FilesToSkip"),
            Field(&Config::EnableCkSumValidation, "EnableCkSumValidation"),
            Field(&Config::TimeIntervalToInvokePluginInMin, "TimeIntervalToInvokePluginInMin"),
            Field(&Config::VendorPackages, "vendorPackages")};
    }
};

// The record with every built-in default.
Config DefaultConfig();

// The status file: one JSON object; unknown keys are kept as read.
using StatusMap = std::map<std::string, keelkit::json::Value>;

// The status file's path for a configuration path: the first
// "version_agent_plugin_cfg.json" replaced by "version_agent_plugin_status.json";
// for an empty path that name in the working directory; for a path without
// that name, that name in the configuration file's directory.
std::string StatusFilePath(const std::string& configPath);

// Whether the status file would be the configuration file itself (a
// configuration file named "version_agent_plugin_status.json"); the status
// file is then neither read nor written.
bool StatusFileIsConfigFile(const std::string& configPath);

class Service {
  public:
    virtual ~Service() = default;
    // Loads the file on the first call (error code "ErrConfigReading" with the
    // reader's error inside); later calls return the loaded record.
    virtual keelkit::Result<conf::Config> Config() = 0;
    // The loaded record. Calling it before Config() stops the process.
    virtual conf::Config Get() = 0;
    // The status file as a map (empty, never missing, when it cannot be read).
    // Neither operation touches a status file that is the configuration file.
    virtual keelkit::Result<StatusMap> GetSonarVersionProbeStatusMap() = 0;
    // Rewrites the status file (atomically) with the map.
    virtual keelkit::Error SetSonarVersionProbeStatusMap(const StatusMap& status) = 0;
};

class configImpl : public Service {
  public:
    explicit configImpl(std::shared_ptr<keelkit::clar::ServiceInit> init);
    keelkit::Result<conf::Config> Config() override;
    conf::Config Get() override;
    keelkit::Result<StatusMap> GetSonarVersionProbeStatusMap() override;
    keelkit::Error SetSonarVersionProbeStatusMap(const StatusMap& status) override;

  private:
    std::shared_ptr<keelkit::clar::ServiceInit> init_;
    keelkit::json::deserializerJSONImpl reader_;
    keelkit::json::serializerJSONImpl writer_;
};

// A configuration service over the process-wide ServiceInit.
std::shared_ptr<Service> NewService();

// Forgets the process-wide record (tests only).
void ResetForTesting();

}  // namespace sonar::conf
