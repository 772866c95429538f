/*
 * Loads the JSON configuration once per process and derives the status file's path from the
 * configuration path. Config() fills a record shared by every service object and Get() hands out
 * copies of it, so Config() has to run first. The status methods bypass that record: each call
 * works out the path anew and goes to the file itself.
 */
#include "sonar-version-probe/conf/conf.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "keelkit/exception/exception.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/paths.h"

namespace sonar::conf {
namespace {

// Guards the record in loaded(); hold it around each access.
std::mutex& loadedMutex() {
    static std::mutex mu;
    return mu;
}

std::optional<conf::Config>& loaded() {
    static std::optional<conf::Config> value;
    return value;
}

}  // namespace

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

bool StatusFileIsConfigFile(const std::string& configPath) {
    std::string status = StatusFilePath(configPath);
    // Comparing the text also covers files that do not exist yet, for which stat() below would
    // fail.
    if (keelkit::platform::CleanPath(status) == keelkit::platform::CleanPath(configPath)) {
        return true;
    }
    // Another spelling of the same file (a link, "a/../cfg/..."): compare
    // the files themselves.
    struct stat a {
    }, b{};
    // stat() follows links. An inode number is unique only within one device, so both fields must
    // match; if either file is missing the answer is false.
    return ::stat(status.c_str(), &a) == 0 && ::stat(configPath.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

configImpl::configImpl(std::shared_ptr<keelkit::clar::ServiceInit> init) : init_(std::move(init)) {}

keelkit::Result<conf::Config> configImpl::Config() {
    std::lock_guard lock(loadedMutex());
    if (loaded()) return {*loaded(), nullptr};
    // The defaults go in first, so keys absent from the file keep them. The record stays set after
    // a failed read too: Get() then works, and a later Config() returns it without an error.
    loaded() = DefaultConfig();
    auto err = keelkit::platform::RefuseSpecialFile(init_->GetConfigPath());
    if (!err) err = reader_.ReadFile(&*loaded(), init_->GetConfigPath());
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
    std::string configPath = init_->GetConfigPath();
    if (StatusFileIsConfigFile(configPath)) {
        return {std::move(status), keelkit::Errorf("status file %s is the configuration file",
                                                   StatusFilePath(configPath))};
    }
    auto err = keelkit::platform::RefuseSpecialFile(StatusFilePath(configPath));
    if (!err) err = reader_.ReadFile(&status, StatusFilePath(configPath));
    // A read that fails midway may leave entries behind; the caller gets an empty map instead.
    if (err) status.clear();
    return {std::move(status), err};
}

keelkit::Error configImpl::SetSonarVersionProbeStatusMap(const StatusMap& status) {
    std::string configPath = init_->GetConfigPath();
    if (StatusFileIsConfigFile(configPath)) {
        return keelkit::Errorf("status file %s is the configuration file",
                               StatusFilePath(configPath));
    }
    return writer_.WriteFile(StatusFilePath(configPath), status);
}

std::shared_ptr<Service> NewService() {
    return std::make_shared<configImpl>(keelkit::clar::ServiceInitFactoryImpl{}.GetServiceInit());
}

void ResetForTesting() {
    std::lock_guard lock(loadedMutex());
    loaded().reset();
}

}  // namespace sonar::conf
