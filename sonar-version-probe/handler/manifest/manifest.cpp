/*
 * Creates, checks or rebuilds the local agent manifest after a version report.
 * CreateManifestIfNotExist is the entry: a missing file goes straight to createGlobalManifest,
 * while an existing one is read by checkAndUpdateVelmoraVersion, which may fall back to that same
 * function. A manifest that is kept is not rewritten; its version may instead be passed to
 * SetProductVersion. The path comes from the shared configuration, which must be loaded
 * beforehand.
 */
#include "sonar-version-probe/handler/manifest/manifest.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "keelkit/exception/exception.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/root.h"
#include "keelkit/productversion/productversion.h"
#include "sonar-version-probe/model/model.h"
#include "sonar-version-probe/system/system.h"

namespace sonar::manifest {
namespace {

// Resolves against the working directory without needing the file, so it works for a manifest that
// does not exist yet.
keelkit::Result<std::string> absolutePath(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return {std::string(), keelkit::Errorf("%s: %s", path, ec.message())};
    return {abs.string(), nullptr};
}

}  // namespace

void GlobalManifest::Format(std::string& out, const keelkit::util::Verb& /*v*/) const {
    out += "{ProductVersion:" + ProductVersion + " Version:" + Version + " Packages:[";
    for (std::size_t i = 0; i < Packages.size(); ++i) {
        const auto& p = Packages[i];
        if (i > 0) out += " ";
        out += "{Name:" + p.Name + " Type:" + p.Type + " Version:" + p.Version +
               " Operation:" + p.Operation + "}";
    }
    out += "]}";
}

std::string removeExtension(const std::string& name) {
    auto slash = name.rfind('/');
    auto dot = name.rfind('.');
    // A dot before the last slash belongs to a directory: "a.b/c" has its dot at 1 and its slash
    // at 3 and comes back whole. A leading dot counts as an extension, so ".hidden" gives an empty
    // name.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
    return name.substr(0, dot);
}

std::string ManifestPath(const conf::Config& config) {
    return keelkit::platform::Path(config.LocalAgentManifestLocation);
}

keelkit::Error handler::CreateManifestIfNotExist(const keelschema::version::AgentVersion& report,
                                                 const std::string& txn) {
    log_.Debug(txn, "Came to create agent Manifest if it does not exist with version : %s",
               report.ManifestVersion);
    std::string path = ManifestPath(config_->Get());
    struct stat st {};
    // lstat() does not follow links, so a dangling link counts as present. Only ENOENT means
    // missing; after another failure the check below runs, and its read decides.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        log_.Debug(txn, "Manifest does not exist, so creating new with version : %v",
                   report.ManifestVersion);
        return createGlobalManifest(report, path, txn);
    }
    log_.Info(txn, "Local agent Manifest exist, checking the version if it needs to be update.");
    return checkAndUpdateVelmoraVersion(report, path, txn);
}

keelkit::Error handler::createGlobalManifest(const keelschema::version::AgentVersion& report,
                                             const std::string& path, const std::string& txn) {
    GlobalManifest manifest;
    // Without a reported version the manifest is written with neither version nor packages.
    if (!report.ManifestVersion.empty()) {
        manifest.Version = report.ManifestVersion;
        for (const auto& c : report.Components) {
            // Components lacking a name or a version are left out. The "install" operation matters
            // later: a first package with an empty one would make the next check rebuild the
            // manifest.
            if (c.Name.empty() || c.Version.empty()) continue;
            manifest.Packages.push_back(Package{removeExtension(c.Name), "", c.Version, "install"});
        }
    }
    return createManifestFile(manifest, path, txn);
}

keelkit::Error handler::createManifestFile(const GlobalManifest& manifest, const std::string& path,
                                           const std::string& txn) {
    log_.Debug(txn, "Writing Manifest %+v", manifest);
    auto abs = absolutePath(path);
    if (abs.err) return abs.err;
    log_.Info(txn, "Writing Agent Manifest @Location: %s", abs.value);
    return writer_.WriteFile(abs.value, manifest);
}

keelkit::Error handler::checkAndUpdateVelmoraVersion(
    const keelschema::version::AgentVersion& report, const std::string& path,
    const std::string& txn) {
    log_.Debug(txn, "Came to check and update Velmora version with platform version : %s",
               report.ManifestVersion);
    auto read = GetAgentManifest(path, txn);
    if (read.err) {
        log_.Error(txn, "ErrJSONDeserialize",
                   "Error Deserializing Json, filePath: %s, Error: (%+v)", path, read.err);
        return createGlobalManifest(report, path, txn);
    }
    const auto& manifest = read.value;
    // A manifest with no packages is accepted too, so one built from a report without usable
    // components is not rebuilt on each run. Testing empty() first keeps front() off an empty
    // vector.
    if (manifest.Packages.empty() || !manifest.Packages.front().Operation.empty()) {
        std::string version = keelkit::productversion::GetSemanticVersion(manifest.Version);
        // The manifest wins over the report: with a semantic version of 1.2 from the file and 1.1
        // reported, 1.2 is passed on. An empty semantic version changes nothing.
        if (!version.empty() && version != report.ManifestVersion) {
            log_.Debug(
                txn,
                "Updating Velmora version with platform version : %s and MAnifest version : %s",
                report.ManifestVersion, version);
            auto set =
                system::SetProductVersion(std::string(model::kDefaultProductType), txn, version);
            if (set.err) {
                log_.Debug(txn, "Error while updating Velmora version %s, Error : %v", version,
                           set.err);
                return set.err;
            }
        }
        return nullptr;
    }
    log_.Debug(txn, "Writing Manifest %+v", manifest);
    auto abs = absolutePath(path);
    if (abs.err) return abs.err;
    log_.Info(txn, "Writing Agent Manifest @Location: %s", abs.value);
    // The rebuilt manifest replaces the old one atomically: the agent never
    // finds the file missing or half written.
    return createGlobalManifest(report, path, txn);
}

keelkit::Result<GlobalManifest> handler::GetAgentManifest(const std::string& path,
                                                          const std::string& txn) {
    log_.Debug(txn, "Came to Read agent manifest @location : %s", path);
    GlobalManifest manifest;
    auto err = keelkit::platform::RefuseSpecialFile(path);
    if (!err) err = reader_.ReadFile(&manifest, path);
    if (err) {
        // The record may be partly filled after a failed read, so look at err before using it.
        return {manifest,
                keelkit::Errorf("%s for Manifest %s: %w", "DeserializationFailed", path, err)};
    }
    return {manifest, nullptr};
}

// A function object rather than a plain function, so that another maker can be assigned; handlers
// already made are unaffected.
std::function<std::shared_ptr<Handler>(std::shared_ptr<conf::Service>)> GetHandler =
    [](std::shared_ptr<conf::Service> config) -> std::shared_ptr<Handler> {
    return std::make_shared<handler>(keelkit::logger::Get(), std::move(config));
};

}  // namespace sonar::manifest
