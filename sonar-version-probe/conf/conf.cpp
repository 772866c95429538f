#include "sonar-version-probe/conf/conf.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "keelkit/exception/exception.h"
#include "keelkit/platform/paths.h"

namespace sonar::conf {
namespace {

std::mutex& loadedMutex() {
    static std::mutex mu;
    return mu;
}

std::optional<conf::Config>& loaded() {
    static std::optional<conf::Config> value;
    return value;
}

}  // namespace

keelkit::Error LevelSetting::MarshalJSON(std::string& out) const {
    if (Level.value.empty()) return keelkit::exception::New("json: unset log level");
    out.append(Level.value);
    return nullptr;
}

keelkit::Error LevelSetting::UnmarshalJSON(const keelkit::json::Value& v) {
    Level = keelkit::logger::ParseLogLevel(v.dump());
    return nullptr;
}

Config DefaultConfig() {
    conf::Config c;
    c.Timeout = kDefaultTimeoutSeconds;
    return c;
}

std::string StatusFilePath(const std::string& configPath) {
    if (configPath.empty()) return kStatusFileName;
    std::string path = configPath;
    auto pos = path.find(kConfigFileName);
    if (pos != std::string::npos) {
        path.replace(pos, std::string_view(kConfigFileName).size(), kStatusFileName);
        return path;
    }
    return keelkit::platform::JoinPath(keelkit::platform::DirOf(configPath), kStatusFileName);
}

configImpl::configImpl(std::shared_ptr<keelkit::clar::ServiceInit> init) : init_(std::move(init)) {}

keelkit::Result<conf::Config> configImpl::Config() {
    std::lock_guard lock(loadedMutex());
    if (loaded()) return {*loaded(), nullptr};
    loaded() = DefaultConfig();
    auto err = reader_.ReadFile(&*loaded(), init_->GetConfigPath());
    if (err) return {*loaded(), keelkit::exception::New("ErrConfigReading", err)};
    return {*loaded(), nullptr};
}

conf::Config configImpl::Get() {
    std::lock_guard lock(loadedMutex());
    if (!loaded()) {
        std::fputs("Read Configuration before calling Get Config\n", stderr);
        std::abort();
    }
    return *loaded();
}

keelkit::Result<StatusMap> configImpl::GetSonarVersionProbeStatusMap() {
    StatusMap status;
    auto err = reader_.ReadFile(&status, StatusFilePath(init_->GetConfigPath()));
    if (err) status.clear();
    return {std::move(status), err};
}

keelkit::Error configImpl::SetSonarVersionProbeStatusMap(const StatusMap& status) {
    return writer_.WriteFile(StatusFilePath(init_->GetConfigPath()), status);
}

std::shared_ptr<Service> NewService() {
    return std::make_shared<configImpl>(keelkit::clar::ServiceInitFactoryImpl{}.GetServiceInit());
}

void ResetForTesting() {
    std::lock_guard lock(loadedMutex());
    loaded().reset();
}

}  // namespace sonar::conf
