// Fakes for tests of the frame's services.
//
//   auto init = std::make_shared<framefakes::ProductInit>(root.Abs("/opt/Velmora"), cfgPath);
//   auto pm = std::make_shared<framefakes::PackageManager>();
//   pm->inProgress = true;                       // the status store says "installing"
//   pm->processed;                               // APP messages handed to Process
//
// Safe to read from any thread while the code under test runs.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "hostwarden/model/frame.h"
#include "hostwarden/model/packages.h"

namespace framefakes {

namespace model = hostwarden::model;

// A service init that knows the product folder and the core file's path.
class ProductInit : public model::ServiceInit {
  public:
    ProductInit(std::string productDir, std::string configPath)
        : productDir_(std::move(productDir)), configPath_(std::move(configPath)) {}
    std::string GetConfigPath() override { return configPath_; }
    std::string GetExecutablePath() override { return productDir_ + "/hostwarden"; }
    std::string GetVelmoraPath() override { return productDir_; }
    std::string GetLogFilePath() override { return {}; }
    std::string GetRegToken() override { return {}; }
    std::string GetQRVMInstallFlag() override { return {}; }
    std::string GetServiceName() override { return {}; }
    void SetupLogFile(const std::vector<std::string>&) override {}
    void SetupOsArgs(const std::vector<std::string>&) override {}

  private:
    std::string productDir_;
    std::string configPath_;
};

// A package manager whose status store answers what the test set, and that
// records the APP messages it is asked to process.
class PackageManager : public model::PackageManagerService {
  public:
    std::atomic<bool> inProgress{false};
    std::atomic<int> inProgressQuestions{0};
    keelkit::Error inProgressError;  // set before use
    keelkit::Error processError;     // what Process returns

    std::vector<keelschema::agent::AppMessage> Processed() const {
        std::lock_guard<std::mutex> lock(m_);
        return processed_;
    }

    keelkit::Result<model::AutoUpdateRecord> CreateAutoUpdateRecord(
        const std::string&, model::Transaction&,
        const std::vector<keelschema::autoupdate::Package>&,
        const std::vector<keelschema::autoupdate::ProfileInstallationStatuses>&,
        const keelschema::agent::AppMessage&) override {
        return {};
    }
    keelkit::Error InitializeDB() override { return nullptr; }
    keelkit::Result<bool> IsInstallationManagerRunning() override { return {false, nullptr}; }
    keelkit::Result<bool> IsInstallationStatusInProgressSrv(const std::string&) override {
        ++inProgressQuestions;
        return {inProgress.load(), inProgressError};
    }
    keelkit::Error Process(const keelschema::agent::AppMessage& message,
                           model::Transaction&) override {
        std::lock_guard<std::mutex> lock(m_);
        processed_.push_back(message);
        return processError;
    }
    keelkit::Error ProcessInstallationStatus() override { return nullptr; }
    keelkit::Error UpdateInstallationMgrStatus(int) override { return nullptr; }
    keelkit::Error UpdateLocalManifest(model::Transaction&,
                                       const keelschema::autoupdate::InstallationStatus&) override {
        return nullptr;
    }

  private:
    mutable std::mutex m_;
    std::vector<keelschema::agent::AppMessage> processed_;
};

}  // namespace framefakes
