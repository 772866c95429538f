// The agent's record of what its command line gave it (configuration file,
// log file, registration token, install flag, product type, service name)
// and of the two folders derived from argument 0 (the executable's folder and
// the product root). One record per process, made on the first
// GetServiceInit; filled by the start-up sequence and the uninstall command
// before the tasks that read it start.
//
// Positional arguments (argument 0 is the executable path); an empty or
// missing argument never overwrites a value stored before:
//   1 core configuration file   default "../config/hostwarden_cfg.json"
//   2 log file                  default "../log/hostwarden.log"
//   3 not read here
//   4 registration token        (never logged)
//   5 install flag, and also the product type (default product type "Velmora")
//   6 launchd service name      default "com.Velmora.hostwarden"
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostwarden/model/frame.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::initialize {

inline constexpr const char* kDefaultConfigPath = "../config/hostwarden_cfg.json";
inline constexpr const char* kDefaultLogPath = "../log/hostwarden.log";
inline constexpr const char* kDefaultServiceName = "com.Velmora.hostwarden";
// The path element that names the product root.
inline constexpr const char* kProductFolder = "Velmora";

class serviceInit : public model::ServiceInit {
  public:
    serviceInit();

    std::string GetConfigPath() override;
    std::string GetExecutablePath() override;
    std::string GetVelmoraPath() override;
    std::string GetLogFilePath() override;
    std::string GetRegToken() override;
    std::string GetQRVMInstallFlag() override;
    std::string GetServiceName() override;
    void SetupLogFile(const std::vector<std::string>& args) override;
    void SetupOsArgs(const std::vector<std::string>& args) override;

  private:
    void setupExecutablePath(const std::vector<std::string>& args);
    void setupVelmoraPath();
    void setupConfigFile(const std::vector<std::string>& args);
    void setupLogFileLocked(const std::vector<std::string>& args);
    void setupRegToken(const std::vector<std::string>& args);
    void setupQRVMInstallFlag(const std::vector<std::string>& args);
    void setupProductType(const std::vector<std::string>& args);
    void setupServiceName(const std::vector<std::string>& args);

    std::mutex m_;
    std::string configPath;
    std::string logPath;
    std::string regToken;
    std::string executablePath;
    std::string velmoraPath;
    std::string qrvminstallation;
    std::string productType;
    std::string serviceName;
    keelkit::logger::Log* log;
};

// The product root for an executable folder: the nearest ancestor (the
// folder itself included) whose last element is "Velmora"; "" when none.
std::string FindVelmoraPath(const std::string& executableDir);

// Stateless; the composition root embeds it.
struct ServiceInitFactory {
    // The one record of the process (made on first use, also when two tasks
    // ask first at the same time).
    std::shared_ptr<model::ServiceInit> GetServiceInit() const;
};

}  // namespace hostwarden::initialize
