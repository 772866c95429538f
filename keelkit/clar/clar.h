// The process-wide record of the configuration file path, the log file path
// and the executable folder, taken from given positions of the command line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace keelkit::clar {

class ServiceInit {
  public:
    virtual ~ServiceInit() = default;
    virtual std::string GetConfigPath() const = 0;
    virtual std::string GetExecutablePath() const = 0;
    virtual std::string GetLogFilePath() const = 0;
    // args[0] is the program path; indexes count from 0.
    // The config path is args[configIndex] when that exists and is not empty,
    // else defaultConfigPath; the same for the log path. When args[0] exists
    // and is not empty, the executable path becomes its folder ("." for a
    // bare name); otherwise it keeps its value.
    virtual void SetupOsArgs(const std::string& defaultConfigPath,
                             const std::string& defaultLogPath,
                             const std::vector<std::string>& args, int configIndex,
                             int logIndex) = 0;
};

class serviceInit : public ServiceInit {
  public:
    std::string GetConfigPath() const override;
    std::string GetExecutablePath() const override;
    std::string GetLogFilePath() const override;
    void SetupOsArgs(const std::string& defaultConfigPath, const std::string& defaultLogPath,
                     const std::vector<std::string>& args, int configIndex, int logIndex) override;

  private:
    mutable std::mutex mu_;
    std::string configFilePath;
    int configIndex = 0;
    std::string logFilePath;
    int logIndex = 0;
    std::string executablePath;
};

struct ServiceInitFactoryImpl {
    // The process-wide record (made on first use; always the same object).
    std::shared_ptr<ServiceInit> GetServiceInit() const;
};

}  // namespace keelkit::clar
