/*
 * Finds a version for each configured vendor package. GetVersionForAllVendorPackages queries the
 * installed applications once, then gives that list to GetVersion for one package after another.
 * GetVersion tries the list, then the registry, then the script, and turns a failed lookup into a
 * component with a status text. Commands run through replaceable function objects that take a
 * deadline and a canceller; a killed script travels back as a flag, not as a plain error, so that
 * the package can be left out.
 */
#include "sonar-version-probe/vendorpackage/vendorpackage.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "keelkit/encoding/base64/base64.h"
#include "keelkit/exception/exception.h"
#include "keelkit/platform/process.h"
#include "keelkit/platform/root.h"
#include "keelkit/plist/plist.h"
#include "keelkit/strings/strings.h"
#include "keelkit/utils/time.h"
#include "sonar-version-probe/system/system.h"

namespace sonar::vendorpackage {
namespace {

using Clock = std::chrono::steady_clock;

// system_profiler's answer can be large on a Mac with many applications.
constexpr std::size_t kMaxProfilerOutput = 256u << 20;

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// is written as close, escaped quote, reopen: a'b becomes 'a'\''b'.
std::string shellQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Both kinds of run, the profiler query and the scripts, get their limits here; they differ only
// in how much output is kept.
keelkit::platform::ProcessSpec specFor(std::vector<std::string> argv, const RunLimits& limits,
                                       std::size_t outputLimit) {
    keelkit::platform::ProcessSpec cmdSpec = system::NewCommandSpec(std::move(argv));
    cmdSpec.deadline = limits.deadline;
    cmdSpec.cancel = limits.cancel;
    cmdSpec.outputLimit = outputLimit;
    return cmdSpec;
}

// A string entry of a dictionary: "" when absent, an error when it is not a text.
bool stringEntry(plist_t dict, const char* key, std::string& out, std::string* why) {
    // Cleared first, so that an absent key leaves "" and not an earlier value.
    out.clear();
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr) return true;
    if (plist_get_node_type(node) != PLIST_STRING) {
        if (why != nullptr) *why = std::string("value of \"") + key + "\" is not a string";
        return false;
    }
    std::string value;
    keelkit::plist::StringValue(node, value);  // by length: a NUL inside is kept
    out = keelkit::strings::TrimSpace(value);
    return true;
}

}  // namespace

// Read at the start of each GetVersionForAllVendorPackages call, so a change applies from the next
// call on.
std::chrono::milliseconds InstalledSoftwareTimeLimit = std::chrono::minutes(2);

std::function<keelkit::Result<std::string>(const RunLimits&)> GetInstalledSoftwares =
    [](const RunLimits& limits) -> keelkit::Result<std::string> {
    // The path becomes part of a bash command line, where an unquoted blank in it would split it
    // into two words.
    std::string command = shellQuote(keelkit::platform::ToolPath(kSystemProfilerPath)) +
                          " SPApplicationsDataType -xml";
    auto run =
        keelkit::platform::RunProcess(specFor({"bash", "-c", command}, limits, kMaxProfilerOutput));
    if (run.err) return {std::string(), run.err};
    const auto& p = run.value;
    // Tested before the output is looked at: a killed run may have printed half a list, which must
    // not be parsed.
    if (run.value.timedOut || run.value.cancelled) {
        return {std::string(), keelkit::platform::ExitError(run.value)};
    }
    // A list cut at the limit is incomplete, so it is reported as an error and not handed to the
    // parser.
    if (p.outputTruncated) {
        return {std::string(), keelkit::Errorf("system_profiler: output larger than %d bytes",
                                               static_cast<long long>(kMaxProfilerOutput))};
    }
    // Any standard output wins over the exit status and over warnings on standard error.
    if (!p.out.empty()) {
        // A binary property list ends in offsets that may look like blanks.
        if (p.out.rfind("bplist", 0) == 0) return {p.out, nullptr};
        return {std::string(keelkit::strings::TrimSpace(p.out)), nullptr};
    }
    if (!p.err.empty()) return {std::string(), keelkit::exception::New(p.err)};
    // A silent run with exit status 0 gives empty text and no error, which ParseInstalledSoftwares
    // turns into an empty list.
    return {std::string(), keelkit::platform::ExitError(run.value)};
};

std::function<keelkit::Result<std::string>(std::string_view)> Base64Decode =
    [](std::string_view text) { return keelkit::base64::Decode(text); };

std::function<keelkit::Result<ScriptOutput>(const std::string&, const std::string&,
                                            const std::string&, const RunLimits&)>
    ExecuteCommand = [](const std::string& command, const std::string& option,
                        const std::string& text,
                        const RunLimits& limits) -> keelkit::Result<ScriptOutput> {
    auto run =
        keelkit::platform::RunProcess(specFor({command, option, text}, limits, kScriptOutputLimit));
    if (run.err) return {{}, run.err};
    ScriptOutput out;
    // The partial output is left out of the result; the flag is what later makes GetVersion return
    // nullopt.
    if (run.value.timedOut || run.value.cancelled) {
        out.killed = true;
        return {out, keelkit::platform::ExitError(run.value)};
    }
    const auto& p = run.value;
    // Truncation is only recorded here; FetchVersionByScript makes an error of it.
    out.truncated = p.outputTruncated;
    if (!p.out.empty()) {
        out.text = p.out;
        return {out, nullptr};
    }
    if (!p.err.empty()) return {out, keelkit::exception::New(p.err)};
    return {out, keelkit::platform::ExitError(run.value)};
};

std::function<keelkit::Result<ScriptOutput>(const std::string&, const std::string&,
                                            const std::string&, const RunLimits&)>
    FetchVersionByScript = [](const std::string& command, const std::string& option,
                              const std::string& script,
                              const RunLimits& limits) -> keelkit::Result<ScriptOutput> {
    auto decoded = Base64Decode(script);
    if (decoded.err) return {{}, keelkit::Errorf("failed to decode;err %v", decoded.err)};
    auto run = ExecuteCommand(command, option, decoded.value, limits);
    // Must come before the error test: a killed run carries an error too, and the wrapping below
    // would return a fresh ScriptOutput with `killed` false. GetVersion would then report a failed
    // script instead of a stopped one.
    if (run.value.killed) return run;
    if (run.err) return {{}, keelkit::Errorf("failed to execute script; err %v", run.err)};
    // The limit is 1 << 20, so the message names 1048576 bytes.
    if (run.value.truncated) {
        return {{},
                keelkit::Errorf("failed to read script; err output larger than %d bytes",
                                static_cast<long long>(kScriptOutputLimit))};
    }
    // Reached when the script ended without an error but printed nothing on either output.
    if (run.value.text.empty()) {
        return {{}, keelkit::exception::New("failed to read script; err ErrVersionNotFound")};
    }
    return run;
};

// Callers must tell three outcomes apart: a list, possibly empty; nullopt without an error for a
// malformed entry; and an empty list with an error for data that does not parse.
keelkit::Result<std::optional<std::vector<Component>>> ParseInstalledSoftwares(
    std::string_view data, std::string* why) {
    using Out = std::optional<std::vector<Component>>;
    if (data.empty()) return {Out(std::vector<Component>{}), nullptr};
    auto parsed = keelkit::plist::ParsePlist(data);
    if (parsed.err) return {Out(std::vector<Component>{}), parsed.err};
    // The nodes used below are borrowed from this tree, so `parsed` has to stay alive until the
    // loop is done.
    const keelkit::plist::PlistPtr& root = parsed.value;
    plist_t list = root.get();
    // The profiler wraps its entries: the root array's first dictionary holds them under "_items".
    // An array that starts with something else is walked directly.
    if (plist_get_node_type(list) == PLIST_ARRAY && plist_array_get_size(list) > 0) {
        plist_t first = plist_array_get_item(list, 0);
        if (plist_get_node_type(first) == PLIST_DICT) list = plist_dict_get_item(first, "_items");
    }
    std::vector<Component> entries;
    // A missing "_items" or a root of another type counts as no applications, not as an error.
    if (list == nullptr || plist_get_node_type(list) != PLIST_ARRAY) return {Out(entries), nullptr};
    uint32_t n = plist_array_get_size(list);
    for (uint32_t i = 0; i < n; ++i) {
        plist_t item = plist_array_get_item(list, i);
        // Items that are not dictionaries are skipped, whereas a dictionary with a bad field
        // discards the whole list.
        if (plist_get_node_type(item) != PLIST_DICT) continue;
        Component c;
        c.IsVendorComponent = true;
        if (!stringEntry(item, "_name", c.Name, why)) return {Out(), nullptr};
        if (!stringEntry(item, "version", c.Version, why)) return {Out(), nullptr};
        // The date is required, unlike the name and version, which may be absent and then stay
        // empty.
        auto date = keelkit::plist::DateValue(plist_dict_get_item(item, "lastModified"));
        if (!date) {
            if (why != nullptr) *why = "value of \"lastModified\" is missing or not a date";
            return {Out(), nullptr};
        }
        // Microseconds become nanoseconds: 250000 turns into 250000000.
        c.LastModifiedOn = keelkit::utils::Time::Unix(
            date->unixSeconds, static_cast<std::int64_t>(date->microseconds) * 1000);
        entries.push_back(std::move(c));
    }
    return {Out(std::move(entries)), nullptr};
}

keelkit::Result<std::optional<std::vector<Component>>> vendorPackageInfo::GetAllInstalledSoftwares(
    const std::string& txn, const RunLimits& limits) {
    using Out = std::optional<std::vector<Component>>;
    keelkit::Result<Out> parsed;
    std::string why;
    try {
        auto raw = GetInstalledSoftwares(limits);
        // Not logged here, since GetVersionForAllVendorPackages logs the error it gets back.
        if (raw.err) return {Out(std::vector<Component>{}), raw.err};
        parsed = ParseInstalledSoftwares(raw.value, &why);
    } catch (const std::exception& e) {
        // Running out of memory on a huge answer, and the like.
        log_.Error(txn, "ErrFailedToQueryVendorPackage",
                   "Error while fetching Raw Installed Software Info from system_profiler command, "
                   "Error is %v, stack trace is %s",
                   std::string(e.what()), "vendorpackage.GetAllInstalledSoftwares");
        // The empty list without an error lets the caller go on to registry and script lookups.
        return {Out(std::vector<Component>{}), nullptr};
    }
    if (parsed.err) return parsed;
    // nullopt carries no error for the caller to log, so the reason in `why` is logged here.
    if (!parsed.value) {
        log_.Error(txn, "ErrFailedToQueryVendorPackage",
                   "Error while fetching Installed Softwares Info, Error is %v, stack trace is %s",
                   why, "vendorpackage.GetAllInstalledSoftwares");
    }
    return parsed;
}

// The refusal is an ordinary component with a status and no version, so the package still appears
// in the results.
Component vendorPackageInfo::GetVersionFromRegistry(const std::string& name,
                                                    const conf::Registry& /*registry*/,
                                                    const std::string& txn) {
    log_.Error(txn, "ErrFailedToQueryVendorPackage", "%s, package: %s", kRegistryNotSupported,
               name);
    Component c;
    c.Name = name;
    c.IsVendorComponent = true;
    c.Status = kRegistryNotSupported;
    return c;
}

keelkit::Result<ScriptOutput> vendorPackageInfo::GetVersionFromScript(const std::string& /*name*/,
                                                                      const std::string& script,
                                                                      const std::string& /*txn*/,
                                                                      const RunLimits& limits) {
    return FetchVersionByScript("bash", "-c", script, limits);
}

void vendorPackage::GetVersionForAllVendorPackages(std::vector<Component>& components,
                                                   const std::string& txn,
                                                   const keelkit::platform::Canceller* cancel) {
    RunLimits query;
    query.cancel = cancel;
    // This deadline covers the query alone; each package below gets a new one.
    query.deadline = Clock::now() + InstalledSoftwareTimeLimit;
    auto installed = info_->GetAllInstalledSoftwares(txn, query);
    // Not fatal: the list is empty in this case, and packages with a registry entry or a script
    // can still be answered.
    if (installed.err) {
        log_.Error(txn, "ErrFailedToQueryVendorPackage",
                   "Failed to fetch version for Vendor Package from installed softwares %v",
                   installed.err);
    }
    auto config = config_->Get();
    for (const auto& package : config.VendorPackages) {
        // Components appended before the cancellation stay in the caller's vector.
        if (cancel != nullptr && cancel->Cancelled()) return;
        RunLimits limits;
        limits.cancel = cancel;
        // The time starts anew for each package: with a Timeout of 5, three slow scripts may take
        // about 15 seconds together. A negative value is raised to 0.
        limits.deadline = Clock::now() + std::chrono::seconds(std::max(config.Timeout, 0));
        std::optional<Component> component;
        // With a Timeout of 0 or less GetVersion is not called, and the package takes the timeout
        // path below, even if it is among the installed applications.
        if (config.Timeout > 0) component = GetVersion(installed.value, package, txn, limits);
        if (!component) {
            // nullopt also stands for a cancelled run, which must not be logged as a timeout.
            if (cancel != nullptr && cancel->Cancelled()) return;
            log_.Error(txn, "ErrFailedToQueryVendorPackage",
                       "Failed to fetch version for Vendor Package %s due to timeout ",
                       package.Name);
            continue;
        }
        components.push_back(std::move(*component));
    }
}

// The first source that applies decides. Only a missed list lookup moves on to the next one; a
// configured registry ends the search, so a script beside it is not run.
std::optional<Component> vendorPackage::GetVersion(
    const std::optional<std::vector<Component>>& installed, const conf::VendorPackage& package,
    const std::string& txn, const RunLimits& limits) {
    std::string failure;
    if (!package.InstalledSoftware.empty() && !package.Name.empty() && installed &&
        !installed->empty()) {
        for (const auto& entry : *installed) {
            // The match is exact, including case, and the first of several equal names wins.
            if (entry.Name == package.InstalledSoftware) {
                Component c = entry;
                // The result carries the configured name, while version and date stay those of the
                // installed application.
                c.Name = package.Name;
                return c;
            }
        }
        // Kept only as a fallback: a registry answer or a script's version discards it, and a
        // script failure replaces it.
        failure = keelkit::util::Sprintf(
            "Failed to fetch version for Vendor Package : %s  from InstalledSoftware",
            package.Name);
    }
    if (!package.Registry.Key.empty() && !package.Registry.Path.empty()) {
        return info_->GetVersionFromRegistry(package.Name, package.Registry, txn);
    }
    Component c;
    c.Name = package.Name;
    c.IsVendorComponent = true;
    if (!package.Script.empty()) {
        auto out = info_->GetVersionFromScript(package.Name, package.Script, txn, limits);
        // Tested before the error, because a killed run has both set and must give no component.
        if (out.value.killed) return std::nullopt;
        if (!out.err) {
            c.Version = out.value.text;
            return c;
        }
        failure = keelkit::util::Sprintf(
            "Failed to fetch version for Vendor Package : %s from Script, Err %v", package.Name,
            out.err);
    }
    // The general text is used when no lookup left a reason, for example when only
    // InstalledSoftware is configured and the installed list is empty.
    c.Status = failure.empty() ? kInvalidRequest : failure;
    return c;
}

// Both objects keep a reference to the same logger, which must outlive them; the configuration is
// shared and asked again on each full run.
std::shared_ptr<VendorPackage> NewVendorPackage(std::shared_ptr<conf::Service> config) {
    auto& log = keelkit::logger::Get();
    return std::make_shared<vendorPackage>(std::make_shared<vendorPackageInfo>(log), log,
                                           std::move(config));
}

}  // namespace sonar::vendorpackage
