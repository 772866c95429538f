// The local agent manifest and the product version kept in step with it.
//
// After each version report the manifest is created from the report when it
// is missing, rebuilt when it cannot be read or was not written in the
// expected form (its first package has no "operation"), and otherwise the
// product version file and the package receipt are set to the manifest's
// version when that differs from the reported one. The agent reads and writes
// the same file; every write replaces it atomically.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/json/json.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/version/version.h"
#include "sonar-version-probe/conf/conf.h"

namespace sonar::manifest {

// The part of a manifest package this program reads and writes; other keys
// of the file are ignored when reading.
struct Package {
    std::string Name;
    std::string Type;
    std::string Version;
    std::string Operation;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&Package::Name, "name", OmitEmpty),
                          Field(&Package::Type, "type", OmitEmpty),
                          Field(&Package::Version, "version", OmitEmpty),
                          Field(&Package::Operation, "operation", OmitEmpty)};
    }
};

// The manifest as this program sees it.
struct GlobalManifest {
    std::string ProductVersion;
    std::string Version;
    std::vector<manifest::Package> Packages;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&GlobalManifest::ProductVersion, "productVersion", OmitEmpty),
                          Field(&GlobalManifest::Version, "version", OmitEmpty),
                          Field(&GlobalManifest::Packages, "packages", OmitEmpty)};
    }
    void Format(std::string& out, const keelkit::util::Verb& v) const;
};

// The name without its extension (from the last "." of the last
// "/"-separated element): tool.sh -> tool, Suite 2.0 -> Suite 2.
std::string removeExtension(const std::string& name);

class Handler {
  public:
    virtual ~Handler() = default;
    virtual keelkit::Error CreateManifestIfNotExist(const keelschema::version::AgentVersion& report,
                                                    const std::string& txn) = 0;
    // Error: "DeserializationFailed for Manifest <path>" wrapping the reader's error.
    virtual keelkit::Result<GlobalManifest> GetAgentManifest(const std::string& path,
                                                             const std::string& txn) = 0;
};

class handler : public Handler {
  public:
    handler(keelkit::logger::Log& log, std::shared_ptr<conf::Service> config)
        : log_(log), config_(std::move(config)) {}
    keelkit::Error CreateManifestIfNotExist(const keelschema::version::AgentVersion& report,
                                            const std::string& txn) override;
    keelkit::Result<GlobalManifest> GetAgentManifest(const std::string& path,
                                                     const std::string& txn) override;

  private:
    keelkit::Error createGlobalManifest(const keelschema::version::AgentVersion& report,
                                        const std::string& path, const std::string& txn);
    keelkit::Error checkAndUpdateVelmoraVersion(const keelschema::version::AgentVersion& report,
                                                const std::string& path, const std::string& txn);
    keelkit::Error createManifestFile(const GlobalManifest& manifest, const std::string& path,
                                      const std::string& txn);

    keelkit::logger::Log& log_;
    std::shared_ptr<conf::Service> config_;
    keelkit::json::deserializerJSONImpl reader_;
    keelkit::json::serializerJSONImpl writer_;
};

// Makes the manifest handler (replaceable).
extern std::function<std::shared_ptr<Handler>(std::shared_ptr<conf::Service>)> GetHandler;

// The manifest path of the configuration, with the root prefix applied.
std::string ManifestPath(const conf::Config& config);

}  // namespace sonar::manifest
