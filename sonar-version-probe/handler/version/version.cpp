/*
 * Answers a version request with a JSON report on the agent, the files of its install folder and
 * the vendor packages. Handle starts the vendor look-up on its own thread, fills in the agent's
 * details, walks the folder, then joins the thread and appends its components. With checksum
 * validation on, a digest of the report is compared with the one in the status file, and an
 * unchanged report may be held back. Otherwise the report becomes the reply body and the manifest
 * is brought up to date last. The configuration must be loaded before the first request, because
 * Get() stops the process without it.
 */
#include "sonar-version-probe/handler/version/version.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include "keelkit/checksum/checksum.h"
#include "keelkit/env/env.h"
#include "keelkit/exception/exception.h"
#include "keelkit/platform/fd.h"
#include "keelkit/platform/paths.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/plugin/protocol/transaction.h"
#include "keelkit/productversion/productversion.h"
#include "keelkit/strings/strings.h"
#include "keelkit/utils/time.h"
#include "keelkit/utils/utils.h"
#include "sonar-version-probe/model/model.h"
#include "sonar-version-probe/system/system.h"

namespace sonar::version {
namespace {

using keelkit::Error;
using keelkit::Errorf;
using keelkit::Result;

// Applies to each program the scan starts; they run one after another, so without a limit one that
// hangs would hold up the whole report.
constexpr auto kVersionRunLimit = std::chrono::seconds(1);
constexpr auto kStatusRetryWait = std::chrono::milliseconds(2000);
// 1048576 bytes, the most one read() takes. It must stay above zero, or read() would return 0 at
// once and look like the end of the file.
constexpr std::size_t kChecksumBuffer = 1u << 20;

// The part of a program's version record that the scan uses.
struct BuildInfo {
    std::string ProductVersion;
    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&BuildInfo::ProductVersion, "product_version")};
    }
};

// The base name as the walk names an entry (trailing slashes ignored).
std::string baseName(const std::string& path) {
    // The size check in the loop keeps "/" itself; "/a/b//" becomes "/a/b" and yields "b".
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return keelkit::platform::BaseOf(p);
}

keelkit::utils::Time localTime(const struct timespec& ts) {
    auto t = keelkit::utils::Time::Unix(ts.tv_sec, ts.tv_nsec);
    // The offset is looked up for the given time, not for now, so a file changed in summer gets
    // the summer offset even when the scan runs in winter.
    return t.In(LocalOffsetSeconds(ts.tv_sec));
}

// The entries of a directory in byte order of their names.
Result<std::vector<std::string>> readDirNames(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return {{}, keelkit::exception::NewSystemError("open", path, errno)};
    std::vector<std::string> names;
    // readdir() returns null both at the end and on failure, and only errno tells them apart, so
    // it is cleared before each call.
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    // Saved at once, because closedir() may overwrite errno.
    int readErr = errno;
    ::closedir(dir);
    if (readErr != 0) return {{}, keelkit::exception::NewSystemError("readdirent", path, readErr)};
    // readdir() promises no order. Sorting makes the order of components and files repeatable;
    // without it an unchanged folder could give a different digest.
    std::sort(names.begin(), names.end());
    return {std::move(names), nullptr};
}

// Runs the vendor package task beside the scan; whatever way the handler
// leaves, the task is cancelled when still needed and always joined.
class VendorTask {
  public:
    VendorTask(std::shared_ptr<vendorpackage::VendorPackage> vendor, std::string txn) {
        auto work = [this, vendor = std::move(vendor), txn = std::move(txn)] {
            // An exception that leaves a thread function ends the process, so it is caught inside
            // the task.
            try {
                vendor->GetVersionForAllVendorPackages(components_, txn, &cancel_);
            } catch (const std::exception& e) {
                // The packages collected so far are still reported.
                keelkit::logger::Get().Error(txn, "ErrFailedToQueryVendorPackage",
                                             "vendor package look-up stopped: %v",
                                             std::string(e.what()));
            }
        };
        try {
            // The thread gets a copy of work, which leaves the original callable if no thread can
            // be started.
            thread_ = std::thread(work);
        } catch (const std::system_error&) {
            // No task to be had: look the packages up here instead.
            work();
        }
    }
    // After Wait() the thread is no longer joinable and nothing happens here. On an early return
    // the look-up is told to stop before the join; destroying a std::thread that is still joinable
    // would end the process.
    ~VendorTask() {
        if (thread_.joinable()) {
            cancel_.Cancel();
            thread_.join();
        }
    }
    // The running thread holds a pointer to this object, so it must stay in place.
    VendorTask(const VendorTask&) = delete;
    VendorTask& operator=(const VendorTask&) = delete;

    // The join comes before the read because the thread fills components_ without a lock. The list
    // is moved out, so call this once. If the look-up ran in the constructor there is nothing to
    // join.
    std::vector<Component> Wait() {
        if (thread_.joinable()) thread_.join();
        return std::move(components_);
    }

  private:
    keelkit::platform::Canceller cancel_;
    std::vector<Component> components_;
    std::thread thread_;
};

}  // namespace

// Seconds east of UTC at the given moment, 7200 for UTC+2. A time that cannot be converted gives
// 0, which means UTC.
int LocalOffsetSeconds(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    struct tm tm {};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

// Digest of the report's JSON text, so the order of components counts as well as their content.
// The result is empty when the report cannot be marshalled.
std::string GetMD5OnData(const AgentVersion& report) {
    auto text = keelkit::json::Marshal(report);
    if (text.err) return {};
    return keelkit::utils::GetChecksum(text.value);
}

Handler::Handler(keelkit::logger::Log& log, std::shared_ptr<conf::Service> config,
                 std::shared_ptr<manifest::Handler> manifestHandler,
                 std::shared_ptr<vendorpackage::VendorPackage> vendor,
                 std::function<keelkit::Result<std::string>()> exeDir)
    : log_(log),
      config_(std::move(config)),
      manifest_(std::move(manifestHandler)),
      vendor_(std::move(vendor)),
      exeDir_(std::move(exeDir)) {}

Result<keelkit::protocol::Response> Handler::Handle(const keelkit::protocol::Request& request) {
    auto reply = keelkit::protocol::NewResponse();
    std::string txn = keelkit::protocol::TransactionID(request);
    reply.TransactionID = txn;

    std::string productType = request.Headers.GetKeyValue("Product-Type");
    model::SetProductType(productType.empty() ? std::string(model::kDefaultProductType)
                                              : productType);

    auto cfg = config_->Get();
    // The headers are set before the steps that can fail, because the error returns below hand
    // back this reply as well.
    reply.Headers.SetKeyValue("Content-Type", "text/json");
    reply.Headers.SetKeyValue("Halvern-Plugin-Broker-Path", cfg.BrokerPath);
    reply.Headers.SetKeyValue("X-Request-Id", txn);
    reply.Headers.SetKeyValue("Halvern-Plugin-Persist-Data", "true");
    reply.Headers.SetKeyValue("Halvern-Batch-Send", "true");
    reply.Headers.SetKeyValue("Halvern-Platform-Message", "true");

    AgentVersion report;
    // Started ahead of the scan so that both run at once. It lives until Handle returns, so its
    // destructor also covers the error returns below.
    VendorTask vendorTask(vendor_, txn);

    if (auto err = agentVersion(txn, report)) {
        return {reply, Errorf("%s: %w", "ReadAgentVersionError", err)};
    }
    auto exeDir = exeDir_();
    if (exeDir.err) {
        log_.Error(txn, "ErrFileOperation", "Error while finding the abs Error : %v", exeDir.err);
        return {reply, Errorf("%s: %w", "ReadFilePathError", exeDir.err)};
    }
    auto scan = componentVersion(exeDir.value, txn);
    if (scan.err) return {reply, scan.err};
    report.Components = std::move(scan.value.components);
    report.Files = std::move(scan.value.files);

    // Vendor components follow the scanned ones whichever side finished first, so timing does not
    // affect the digest.
    for (auto& c : vendorTask.Wait()) report.Components.push_back(std::move(c));

    cfg = config_->Get();
    if (cfg.EnableCkSumValidation) {
        AgentVersion copy = report;
        // The timestamp differs between requests and would make each digest new, so it is reset in
        // a copy; the report itself keeps it.
        copy.AgentTimestampUTC = keelkit::utils::Time();
        std::string digest = GetMD5OnData(copy);
        auto status = readStatusWithRetry(
            "Error while fetching  version_agent_plugin_status.json retrying after 2 seconds : %v",
            txn);
        // A status file that could not be read gives an empty map, so the data counts as changed
        // and the report goes out.
        auto last = status.value.find("VersionMD5");
        bool same = last != status.value.end() && last->second.is_string() &&
                    last->second.get<std::string>() == digest;
        // Equal data is held back only until the interval has passed. This return comes before the
        // digest update, so LastVersionInvocation is not moved forward by a report that was held
        // back, and the manifest step is not reached either.
        if (same && !shouldInvokeVersion(status.value, txn)) {
            log_.Info(txn,
                      "Version Data is same as reported last time hence data will not be reported "
                      "to DC");
            return {reply, keelkit::exception::New(kNoChangeInVersionData)};
        }
        // A failed update does not stop the report; the next run may then report the same data
        // again.
        if (auto err = UpdateMD5InCfg(digest, txn)) {
            log_.Error(
                txn, "failed to update version checksum in version_agent_plugin_status.json file ",
                " Error ::, %v", err);
        }
    }

    auto body = writer_.WriteByteStream(report);
    if (body.err) {
        log_.Info(txn, "Response %s, Error : %v", body.value, body.err);
        return {reply, Errorf("%s: %w", "SerializationError", body.err)};
    }
    reply.Body = keelkit::protocol::NewBody(std::move(body.value));
    reply.Status = 200;

    // The reply is complete by now, so a manifest failure is just logged and the caller still gets
    // status 200.
    if (auto err = manifest_->CreateManifestIfNotExist(report, txn)) {
        log_.Error(txn, "ErrCreateLocalManifest",
                   "Error while creating the Local Agent Manifest, Error: %v\n", err);
    }
    return {reply, nullptr};
}

Error Handler::agentVersion(const std::string& txn, AgentVersion& report) {
    auto product = system::GetProductVersion(std::string(model::kDefaultProductType));
    if (product.err) return Errorf("%s: %w", "ReadManifestVersionFailed", product.err);
    auto cfg = config_->Get();
    auto manifest = manifest_->GetAgentManifest(manifest::ManifestPath(cfg), txn);
    log_.Debug(txn, "manifest details : %v error - %v", manifest.value, manifest.err);
    // The manifest's version wins. If it is empty or the manifest cannot be read, the product
    // version stands in as it was read, whereas ProductVersion below takes its semantic form.
    report.ManifestVersion =
        (!manifest.err && !manifest.value.Version.empty()) ? manifest.value.Version : product.value;
    report.CreatedBy = cfg.ModelCreatedBy;
    report.Name = cfg.PluginName;
    report.Type = cfg.PluginType;
    report.AgentTimestampUTC = keelkit::utils::Time::Now();
    report.ProductVersion = keelkit::productversion::GetSemanticVersion(product.value);
    return nullptr;
}

// Makes two attempts at most. The second result is returned as it is, error included, and that
// error is not logged here.
Result<conf::StatusMap> Handler::readStatusWithRetry(const char* message, const std::string& txn) {
    auto status = config_->GetSonarVersionProbeStatusMap();
    if (!status.err) return status;
    log_.Error(txn, "ErrFileOperation", keelkit::logger::Fmt(message), status.err);
    keelkit::platform::SleepScaled(kStatusRetryWait);
    return config_->GetSonarVersionProbeStatusMap();
}

// Tells whether an unchanged report is due again. A missing, non-text or unparsable time counts as
// due. With an interval of 60, 90 minutes since the last report gives true and 45 gives false; the
// built-in interval of 0 holds nothing back once the stored time has passed.
bool Handler::shouldInvokeVersion(const conf::StatusMap& status, const std::string& txn) {
    auto it = status.find("LastVersionInvocation");
    if (it == status.end() || !it->second.is_string()) return true;
    auto last = keelkit::utils::Time::ParseRFC3339(it->second.get<std::string>());
    if (last.err) return true;
    auto elapsed = keelkit::utils::Time::Now().Sub(last.value);
    double minutes = std::chrono::duration<double, std::ratio<60>>(elapsed).count();
    auto cfg = config_->Get();
    log_.Info(txn,
              "elapsed time in minutes since last invoke, %v , minimmum time interval to invoke "
              "sonar-version-probe - TimeIntervalToInvokePluginInMin, %v",
              minutes, cfg.TimeIntervalToInvokePluginInMin);
    return minutes >= static_cast<double>(cfg.TimeIntervalToInvokePluginInMin);
}

Error Handler::UpdateMD5InCfg(const std::string& digest, const std::string& txn) {
    // The file is read again so that its other keys are written back along with the two set here.
    auto status = readStatusWithRetry(
        "Error while reading version_agent_plugin_status.json file. Retrying to read file after "
        "two seconds  : %v",
        txn);
    auto now = keelkit::utils::Time::Now();
    status.value["LastVersionInvocation"] =
        now.In(LocalOffsetSeconds(now.UnixSeconds())).FormatRFC3339();
    status.value["VersionMD5"] = digest;
    if (auto err = config_->SetSonarVersionProbeStatusMap(status.value)) {
        log_.Error(txn, "ErrFileOperation", "Error while writing versionMD5 : %v", err);
        return err;
    }
    return nullptr;
}

// ---- install-folder scan -------------------------------------------------------

Result<ScanResult> Handler::componentVersion(const std::string& exeDir, const std::string& txn) {
    ScanResult out;
    auto cfg = config_->Get();
    // Plain concatenation, so the setting has to bring its own slash: "/opt/x/bin" with "/.."
    // scans "/opt/x", and an empty setting scans the executable's own folder.
    std::string root = exeDir + cfg.GotoFolderForPlugin;
    struct stat st {};
    Error err;
    if (::lstat(root.c_str(), &st) != 0) {
        bool skip = false;
        // Without file information visit() returns an error, so a missing root ends up as
        // PathWalkFailed.
        err = visit(root, root, nullptr, keelkit::exception::NewSystemError("lstat", root, errno),
                    txn, out, skip);
    } else {
        bool skipped = false;
        err = walk(root, root, st, cfg, txn, out, skipped);
    }
    if (err) return {std::move(out), Errorf("%s: %w", "PathWalkFailed", err)};
    return {std::move(out), nullptr};
}

// Walks depth first in name order: a directory is visited before its entries, and the first error
// from visit() ends the whole walk. Entries are examined with lstat(), so a link to a directory is
// not descended into and links cannot make the walk loop.
Error Handler::walk(const std::string& root, const std::string& path, const struct stat& info,
                    const conf::Config& cfg, const std::string& txn, ScanResult& out,
                    bool& skipped) {
    bool skipDir = false;
    if (!S_ISDIR(info.st_mode)) return visit(root, path, &info, nullptr, txn, out, skipDir);
    // Listed before the visit so that a listing failure reaches visit() as walkErr and is
    // reported, even for a folder on the skip list.
    auto names = readDirNames(path);
    if (auto err = visit(root, path, &info, names.err, txn, out, skipDir)) return err;
    if (names.err) return nullptr;
    if (skipDir) {
        skipped = true;
        return nullptr;
    }
    for (const auto& name : names.value) {
        std::string child = keelkit::platform::JoinPath(path, name);
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) {
            bool skip = false;
            auto lerr = keelkit::exception::NewSystemError("lstat", child, errno);
            if (auto err = visit(root, child, nullptr, lerr, txn, out, skip)) return err;
            continue;
        }
        bool childSkipped = false;
        if (auto err = walk(root, child, st, cfg, txn, out, childSkipped)) return err;
    }
    return nullptr;
}

// Handles one entry. hasVersion() goes first and fails when info is null, which is why *info can
// be used once it has answered true. An executable lands in both lists: as a component with a
// version and as a file with a checksum.
Error Handler::visit(const std::string& root, const std::string& path, const struct stat* info,
                     const Error& walkErr, const std::string& txn, ScanResult& out, bool& skipDir) {
    log_.Debug(txn, "Walking : %s", path);
    auto has = hasVersion(path, info, walkErr, txn, skipDir);
    if (has.err) return has.err;
    if (skipDir) return nullptr;
    if (has.value) out.components.push_back(executableVersion(path, *info, txn));
    // Tested again because hasVersion() answers false both for a skipped file and for one that is
    // merely not executable, and the second kind still needs its checksum.
    if (info != nullptr && !S_ISDIR(info->st_mode) && !isFileToBeSkipped(path, *info, txn)) {
        auto file = calculateChecksum(root, path, txn);
        if (file.err) return file.err;
        out.files.push_back(std::move(file.value));
    }
    return nullptr;
}

Result<bool> Handler::hasVersion(const std::string& path, const struct stat* info,
                                 const Error& walkErr, const std::string& txn, bool& skipDir) {
    skipDir = false;
    if (walkErr || info == nullptr) {
        Error inner = walkErr ? walkErr : keelkit::exception::New("no file information");
        return {false, Errorf("%s for Application  %s: %w", "PanicPreventation", path, inner)};
    }
    auto cfg = config_->Get();
    std::string base = baseName(path);
    if (S_ISDIR(info->st_mode)) {
        // The whole base name has to match, ignoring case: "log" skips "Log" but not "logs". The
        // root is tested too, and a match there leaves both result lists empty.
        for (const auto& name : cfg.FoldersToSkip) {
            if (keelkit::strings::EqualFold(base, name)) {
                log_.Info(txn, "Skipping Directory from finding the version: %s", path);
                skipDir = true;
                return {false, nullptr};
            }
        }
        return {false, nullptr};
    }
    if (isFileToBeSkipped(path, *info, txn)) return {false, nullptr};
    return {system::IsExecutableFile(path, *info), nullptr};
}

bool Handler::isFileToBeSkipped(const std::string& path, const struct stat& info,
                                const std::string& txn) {
    if (S_ISDIR(info.st_mode)) return false;
    auto cfg = config_->Get();
    std::string base = keelkit::strings::ToLower(baseName(path));
    for (const auto& text : cfg.FilesToSkip) {
        // Unlike the folder list, this matches anywhere in the name: ".json" skips "a.JSON" and
        // also "a.json.bak".
        if (base.find(keelkit::strings::ToLower(text)) != std::string::npos) {
            log_.Info(txn, "Skipping file from finding the version: %s", path);
            return true;
        }
    }
    return false;
}

Component Handler::executableVersion(const std::string& path, const struct stat& info,
                                     const std::string& txn) {
    Component c;
    c.Name = baseName(path);
    auto version = readApplicationVersion(path, txn);
    // A failed look-up does not drop the program: its version field carries the
    // MissingVersionImplementation text with the path.
    c.Version = version.err ? keelkit::util::Sprintf("%s for Application : %s",
                                                     "MissingVersionImplementation", path)
                            : version.value;
    c.IsVendorComponent = false;
    c.LastModifiedOn = localTime(info.st_mtim);
    return c;
}

// Runs the program with the single argument "Version" and takes product_version from the JSON on
// its standard output. A failed run, unreadable output and exceptions all come back as an error,
// so one odd program costs its own version and not the report.
Result<std::string> Handler::readApplicationVersion(const std::string& path,
                                                    const std::string& txn) {
    try {
        auto cmdSpec = system::NewCommandSpec({path, "Version"});
        cmdSpec.timeout = kVersionRunLimit;
        cmdSpec.stderrMode = keelkit::platform::Stdio::Null;
        cmdSpec.outputLimit = 1u << 20;
        auto run = keelkit::platform::RunProcess(cmdSpec);
        Error runErr = run.err ? run.err : keelkit::platform::ExitError(run.value);
        if (runErr) {
            return {std::string(),
                    Errorf("%s for Application of %s: %w", "InvocationFailed", path, runErr)};
        }
        BuildInfo info;
        if (auto err = reader_.ReadString(&info, run.value.out)) {
            return {std::string(),
                    Errorf("%s for : %s: %w", "DeserializationFailed", run.value.out, err)};
        }
        return {info.ProductVersion, nullptr};
    } catch (const std::exception& e) {
        log_.Info(txn, "executableVersion recovered for Application : %s, Error : %v, Trace : %s",
                  path, std::string(e.what()), std::string());
        return {std::string(), keelkit::exception::New(e.what())};
    } catch (...) {
        log_.Info(txn, "executableVersion recovered for Application : %s, Error : %v, Trace : %s",
                  path, std::string("unknown"), std::string());
        return {std::string(), keelkit::exception::New("unknown failure")};
    }
}

// Works on the text of the paths alone: root "/opt/p" and path "/opt/p/bin/a" give "bin/a", and
// the root itself gives ".".
Result<std::string> Handler::normalizePath(const std::string& root, const std::string& path) {
    std::string r = keelkit::platform::CleanPath(root);
    std::string p = keelkit::platform::CleanPath(path);
    if (p == r) return {".", nullptr};
    // The closing slash stops "/opt/p2/a" from passing as part of "/opt/p". The root "/" already
    // ends in one, and a second would match nothing.
    std::string prefix = r == "/" ? r : r + "/";
    if (r != "." && p.compare(0, prefix.size(), prefix) == 0)
        return {p.substr(prefix.size()), nullptr};
    // Under "." a cleaned path has no prefix to strip, so a relative path that does not climb out
    // with ".." is returned as it is.
    if (r == "." && p.front() != '/' && p.compare(0, 3, "../") != 0 && p != "..") {
        return {p, nullptr};
    }
    return {std::string(), Errorf("normalizing path %s relative to %s: %v", path, root,
                                  std::string("can't make path relative to root"))};
}

namespace {

// The SHA-256 of the regular file open at `fd` (anything else is refused).
Result<std::string> digestOpenFile(int fd, const std::string& path) {
    struct stat st {};
    Error statErr;
    // Asks about the open descriptor rather than the path, so the file checked is the one that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        statErr = keelkit::exception::NewSystemError("fstat", path, errno);
    } else if (!S_ISREG(st.st_mode)) {
        statErr = keelkit::Errorf("read %s: not a regular file", path);
    }
    if (statErr) return {std::string(), statErr};
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    auto service = keelkit::checksum::GetService(keelkit::checksum::SHA256);
    if (service.err) return {std::string(), service.err};
    auto digest = service.value->NewDigest();
    // Allocated once per thread and reused from file to file.
    thread_local std::vector<char> buffer(kChecksumBuffer);
    for (;;) {
        // Data may arrive in pieces of varying size, so the digest grows until read() returns 0.
        // An interrupted call is repeated; another error gives up the digest.
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            digest->Update(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return {std::string(), keelkit::exception::NewSystemError("read", path, errno)};
    }
    return {digest->Final(), nullptr};
}

}  // namespace

Result<File> Handler::calculateChecksum(const std::string& root, const std::string& path,
                                        const std::string& txn) {
    auto rel = normalizePath(root, path);
    if (rel.err) return {{}, Errorf("calculating checksum for %s: %v", path, rel.err)};
    // Non-blocking open: a FIFO in the folder must not stall the report.
    keelkit::platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        auto err = keelkit::exception::NewSystemError("open", path, errno);
        return {{}, Errorf("calculating checksum for %s: %v", path, err)};
    }
    auto digest = digestOpenFile(file.Get(), path);
    // Closed before the digest is judged, so this runs after a failed read too. A close error is
    // only logged, because it does not change the digest.
    if (auto err = file.Close(path)) {
        log_.Error(txn, "ErrFileOperation",
                   "Unable to close file %s after calculating checksum, error : %v", path, err);
    }
    if (digest.err) return {{}, Errorf("calculating checksum for %s: %v", path, digest.err)};
    return {File{rel.value, std::move(digest.value)}, nullptr};
}

// config is passed to the manifest handler and the vendor look-up before it is moved; moving it
// earlier would hand them a null pointer. The executable's folder is looked up on each request, so
// a failure there becomes an error reply.
std::shared_ptr<Handler> GetHandler(std::shared_ptr<conf::Service> config) {
    auto manifestHandler = manifest::GetHandler(config);
    auto vendor = vendorpackage::NewVendorPackage(config);
    return std::make_shared<Handler>(
        keelkit::logger::Get(), std::move(config), std::move(manifestHandler), std::move(vendor),
        [] { return keelkit::env::FactoryEnvImpl{}.GetEnv()->GetExeDir(); });
}

}  // namespace sonar::version
