// Versions of other makers' software that the configuration names as vendor
// packages: looked up among the installed applications, in a registry (not
// available on this platform) or by running a configured bash script.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/platform/canceller.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/version/version.h"
#include "sonar-version-probe/conf/conf.h"

namespace sonar::vendorpackage {

using keelschema::version::Component;

inline constexpr const char* kSystemProfilerPath = "/usr/sbin/system_profiler";
inline constexpr const char* kRegistryNotSupported =
    "get vendor package version by registy is not supported";
inline constexpr const char* kInvalidRequest =
    "Failed to fetch version for Vendor Package - invalid request";

// How long the installed-applications query may run: the query has no limit
// of its own, and a plugin must not hang. Replaceable for tests.
extern std::chrono::milliseconds InstalledSoftwareTimeLimit;
// Output of a vendor script beyond this many bytes is not a version.
inline constexpr std::size_t kScriptOutputLimit = 1u << 20;

// Bounds of one command run.
struct RunLimits {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const keelkit::platform::Canceller* cancel = nullptr;
};

// The output of a script run; `killed` when it was stopped at its deadline or
// cancelled (its output is then not used); `truncated` when it printed more
// than kScriptOutputLimit bytes.
struct ScriptOutput {
    std::string text;
    bool killed = false;
    bool truncated = false;
};

// ---- replaceable steps -------------------------------------------------------

// The raw output of "system_profiler SPApplicationsDataType -xml" run through
// bash (standard output trimmed unless it is a binary property list; only
// standard error: an error with that text; neither: the run's error).
extern std::function<keelkit::Result<std::string>(const RunLimits&)> GetInstalledSoftwares;
// Decodes and runs a Base64 script: "failed to decode;err %v",
// "failed to execute script; err %v", "failed to read script; err ErrVersionNotFound"
// (nothing printed), "failed to read script; err %v" (too much printed).
extern std::function<keelkit::Result<ScriptOutput>(const std::string& command,
                                                   const std::string& option,
                                                   const std::string& script, const RunLimits&)>
    FetchVersionByScript;
extern std::function<keelkit::Result<std::string>(std::string_view)> Base64Decode;
// Runs command, option, text: the standard output when there is any, whatever
// the exit status; else an error made of the standard error text; else the
// run's own error.
extern std::function<keelkit::Result<ScriptOutput>(const std::string& command,
                                                   const std::string& option,
                                                   const std::string& text, const RunLimits&)>
    ExecuteCommand;

// ---- services ----------------------------------------------------------------

class VendorPackageInfo {
  public:
    virtual ~VendorPackageInfo() = default;
    // The installed applications; no list (nullopt) when an entry has the
    // wrong form (logged), an empty list and the error when the query fails.
    virtual keelkit::Result<std::optional<std::vector<Component>>> GetAllInstalledSoftwares(
        const std::string& txn, const RunLimits& limits) = 0;
    virtual Component GetVersionFromRegistry(const std::string& name,
                                             const conf::Registry& registry,
                                             const std::string& txn) = 0;
    virtual keelkit::Result<ScriptOutput> GetVersionFromScript(const std::string& name,
                                                               const std::string& script,
                                                               const std::string& txn,
                                                               const RunLimits& limits) = 0;
};

class vendorPackageInfo : public VendorPackageInfo {
  public:
    explicit vendorPackageInfo(keelkit::logger::Log& log) : log_(log) {}
    keelkit::Result<std::optional<std::vector<Component>>> GetAllInstalledSoftwares(
        const std::string& txn, const RunLimits& limits) override;
    Component GetVersionFromRegistry(const std::string& name, const conf::Registry& registry,
                                     const std::string& txn) override;
    keelkit::Result<ScriptOutput> GetVersionFromScript(const std::string& name,
                                                       const std::string& script,
                                                       const std::string& txn,
                                                       const RunLimits& limits) override;

  private:
    keelkit::logger::Log& log_;
};

// Parses a property list (XML or binary) of installed applications.
// Result: the entries; nullopt when an entry has the wrong form (with the
// reason in `why`); an error when it is not a property list.
keelkit::Result<std::optional<std::vector<Component>>> ParseInstalledSoftwares(
    std::string_view data, std::string* why);

class VendorPackage {
  public:
    virtual ~VendorPackage() = default;
    // Appends one component per configured package that answered within its
    // time limit, in configuration order. Stops early when `cancel` is raised.
    virtual void GetVersionForAllVendorPackages(std::vector<Component>& components,
                                                const std::string& txn,
                                                const keelkit::platform::Canceller* cancel) = 0;
    // One package to exactly one component; nullopt when it was stopped at its
    // deadline or cancelled.
    virtual std::optional<Component> GetVersion(
        const std::optional<std::vector<Component>>& installed, const conf::VendorPackage& package,
        const std::string& txn, const RunLimits& limits) = 0;
};

class vendorPackage : public VendorPackage {
  public:
    vendorPackage(std::shared_ptr<VendorPackageInfo> info, keelkit::logger::Log& log,
                  std::shared_ptr<conf::Service> config)
        : info_(std::move(info)), log_(log), config_(std::move(config)) {}
    void GetVersionForAllVendorPackages(std::vector<Component>& components, const std::string& txn,
                                        const keelkit::platform::Canceller* cancel) override;
    std::optional<Component> GetVersion(const std::optional<std::vector<Component>>& installed,
                                        const conf::VendorPackage& package, const std::string& txn,
                                        const RunLimits& limits) override;

  private:
    std::shared_ptr<VendorPackageInfo> info_;
    keelkit::logger::Log& log_;
    std::shared_ptr<conf::Service> config_;
};

std::shared_ptr<VendorPackage> NewVendorPackage(std::shared_ptr<conf::Service> config);

}  // namespace sonar::vendorpackage
