// The route "/version": the version report of the installed agent, with the
// change detection that answers "NoChangeInVersionData" when nothing changed.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/json/json.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/version/version.h"
#include "sonar-version-probe/conf/conf.h"
#include "sonar-version-probe/handler/manifest/manifest.h"
#include "sonar-version-probe/vendorpackage/vendorpackage.h"

namespace sonar::version {

using keelschema::version::AgentVersion;
using keelschema::version::Component;
using keelschema::version::File;

// The text of the error that becomes the 204 reply.
inline constexpr const char* kNoChangeInVersionData = "NoChangeInVersionData";

// The change digest of a value: MD5 of its compact JSON form, 32 lower-case
// hexadecimal digits; "" when it cannot be encoded.
std::string GetMD5OnData(const AgentVersion& report);

// The offset east of UTC of the machine's local zone at `unixSeconds`.
int LocalOffsetSeconds(std::int64_t unixSeconds);

// The lists that the install-folder scan gives.
struct ScanResult {
    std::vector<Component> components;
    std::vector<File> files;
};

class Handler {
  public:
    Handler(keelkit::logger::Log& log, std::shared_ptr<conf::Service> config,
            std::shared_ptr<manifest::Handler> manifestHandler,
            std::shared_ptr<vendorpackage::VendorPackage> vendor,
            std::function<keelkit::Result<std::string>()> exeDir);

    // The route's handler.
    keelkit::Result<keelkit::protocol::Response> Handle(const keelkit::protocol::Request& request);

    // Fills the report's own fields (product and manifest versions, makers).
    keelkit::Error agentVersion(const std::string& txn, AgentVersion& report);
    // The install-folder scan below <exeDir><GotoFolderForPlugin>.
    keelkit::Result<ScanResult> componentVersion(const std::string& exeDir, const std::string& txn);
    // True when an unchanged report is old enough to be sent again.
    bool shouldInvokeVersion(const conf::StatusMap& status, const std::string& txn);
    // Records the digest and the moment in the status file.
    keelkit::Error UpdateMD5InCfg(const std::string& digest, const std::string& txn);

    // Scan steps.
    // Whether the entry is an executable to ask for its version; `skipDir` set
    // for a directory that is left out with everything below it.
    keelkit::Result<bool> hasVersion(const std::string& path, const struct stat* info,
                                     const keelkit::Error& walkErr, const std::string& txn,
                                     bool& skipDir);
    bool isFileToBeSkipped(const std::string& path, const struct stat& info,
                           const std::string& txn);
    Component executableVersion(const std::string& path, const struct stat& info,
                                const std::string& txn);
    // The "product_version" that the program prints for "Version".
    keelkit::Result<std::string> readApplicationVersion(const std::string& path,
                                                        const std::string& txn);
    keelkit::Result<File> calculateChecksum(const std::string& root, const std::string& path,
                                            const std::string& txn);
    static keelkit::Result<std::string> normalizePath(const std::string& root,
                                                      const std::string& path);

  private:
    keelkit::Result<conf::StatusMap> readStatusWithRetry(const char* message,
                                                         const std::string& txn);
    keelkit::Error walk(const std::string& root, const std::string& path, const struct stat& info,
                        const conf::Config& cfg, const std::string& txn, ScanResult& out,
                        bool& skipped);
    keelkit::Error visit(const std::string& root, const std::string& path, const struct stat* info,
                         const keelkit::Error& walkErr, const std::string& txn, ScanResult& out,
                         bool& skipDir);

    keelkit::logger::Log& log_;
    std::shared_ptr<conf::Service> config_;
    std::shared_ptr<manifest::Handler> manifest_;
    std::shared_ptr<vendorpackage::VendorPackage> vendor_;
    std::function<keelkit::Result<std::string>()> exeDir_;
    keelkit::json::serializerJSONImpl writer_;
    keelkit::json::deserializerJSONImpl reader_;
};

// The handler with the process logger, the process-wide configuration
// service, the manifest handler and the vendor package service; the scan root
// starts at the directory of the program's argument 0.
std::shared_ptr<Handler> GetHandler(std::shared_ptr<conf::Service> config);

}  // namespace sonar::version
