#include "hostwarden/conf/conf.h"

#include <sys/stat.h>

#include <charconv>
#include <optional>
#include <utility>

#include "hostwarden/conf/unreadable.h"
#include "keelkit/encoding/sealedhex/sealedhex.h"
#include "keelkit/exception/exception.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/paths.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/runtime/util/process.h"
#include "keelkit/strings/strings.h"
#include "keelkit/utils/text.h"
#include "keelkit/uuid/uuid.h"

namespace hostwarden::conf {

using keelkit::Error;
using keelkit::Result;

// ---------------------------------------------------------------- Config

std::shared_ptr<const conf::CoreConfig> Config::CoreConfig() const {
    std::lock_guard<std::mutex> lock(m_);
    return parts_.Core;
}
std::shared_ptr<const conf::CoreStaticConfig> Config::CoreStaticConfig() const {
    std::lock_guard<std::mutex> lock(m_);
    return parts_.Static;
}
std::shared_ptr<const conf::AgentPluginConfig> Config::AgentPluginConfig() const {
    std::lock_guard<std::mutex> lock(m_);
    return parts_.Plugin;
}
std::shared_ptr<const conf::ThirdPartyConfig> Config::ThirdPartyConfig() const {
    std::lock_guard<std::mutex> lock(m_);
    return parts_.ThirdParty;
}
std::shared_ptr<const conf::ScheduleConfig> Config::ScheduleConfig() const {
    std::lock_guard<std::mutex> lock(m_);
    return parts_.Schedule;
}
Parts Config::Snapshot() const {
    std::lock_guard<std::mutex> lock(m_);
    return parts_;
}
void Config::Store(Parts parts) {
    std::lock_guard<std::mutex> lock(m_);
    parts_ = std::move(parts);
}
void Config::StoreCoreConfig(std::shared_ptr<const conf::CoreConfig> core) {
    std::lock_guard<std::mutex> lock(m_);
    parts_.Core = std::move(core);
}

const std::map<std::string, std::string> VmPluginHeaderConfigPathMap{
    {"Halvern-Esxi-Host-Id", "EsxiHosts"},
    {"Halvern-Vcenter-Id", "VCenters"},
};

namespace {

keelkit::logger::Log& Log() { return keelkit::logger::Get(); }

// ---------------------------------------------------------------- package state

std::mutex g_configMutex;
std::shared_ptr<Config> g_config;

std::mutex g_dirMutex;
std::optional<std::string> g_dir;

// One load or ChangeCoreConfig at a time: a reload reads the core file and
// publishes it as one step against changes, so it never puts back a record
// that a change has just replaced.
std::mutex g_coreMutex;
std::mutex g_saveMutex;  // one core file write at a time

Parts DefaultParts() {
    Parts p;
    p.Core = std::make_shared<const conf::CoreConfig>(NewCoreConfig());
    p.Static = std::make_shared<const conf::CoreStaticConfig>(NewCoreStaticConfig());
    p.Plugin = std::make_shared<const conf::AgentPluginConfig>(NewAgentPluginConfig());
    p.ThirdParty = std::make_shared<const conf::ThirdPartyConfig>(NewThirdPartyConfig());
    return p;
}

std::string SaveTransactionID() {
    auto id = keelkit::uuid::NewRandomUUID();
    return id.err ? std::string("FailedToCreateTransaction") : id.value.String();
}

// ---------------------------------------------------------------- credentials

enum class Opened { Sealed, Legacy, Failed };

struct OpenedCredential {
    std::string plain;
    Opened how = Opened::Failed;
};

void AppendUTF8(std::string& out, std::int64_t n) {
    const bool valid = n >= 0 && n <= 0x10FFFF;
    keelkit::utils::AppendRune(out,
                               valid ? static_cast<char32_t>(n) : keelkit::utils::kReplacementRune);
}

// The stand-in for a piece of a stored credential in log lines: the piece
// may be a password stored in the clear or a value sealed under another key.
constexpr const char* kMasked = "******";

// A signed decimal integer (an optional sign, then digits only). The error
// does not quote the piece (see kMasked).
Result<std::int64_t> ParseDecimal(const std::string& piece) {
    std::string_view digits = piece;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (digits.empty() || p != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return {0, keelkit::Errorf("parsing %q: invalid syntax", kMasked)};
    }
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    if (ec == std::errc::result_out_of_range || magnitude > limit) {
        return {0, keelkit::Errorf("parsing %q: value out of range", kMasked)};
    }
    if (negative) return {static_cast<std::int64_t>(0 - magnitude), nullptr};
    return {static_cast<std::int64_t>(magnitude), nullptr};
}

OpenedCredential OpenCredential(const std::string& txn, const std::string& text) {
    if (text.empty()) return {std::string(), Opened::Sealed};
    auto plain = keelkit::sealedhex::OpenProxyCredential(text);
    if (!plain.err) return {std::move(plain.value), Opened::Sealed};
    Log().Error(txn, kErrFailedToParsing,
                "Error Occurred while decrypting proxy details with AES encryption err : %v",
                plain.err);

    // Legacy form: decimal character codes, each followed by "H".
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t h = text.find('H', start);
        std::string piece =
            text.substr(start, h == std::string::npos ? std::string::npos : h - start);
        if (!piece.empty()) {
            auto n = ParseDecimal(piece);
            if (n.err) {
                Log().Error(txn, kErrFailedToParsing,
                            "Error Occurred while decrypting the chr, returning blank,chr : %v & "
                            "err : %v",
                            kMasked, n.err);
                return {std::string(), Opened::Failed};
            }
            AppendUTF8(out, n.value);
        }
        if (h == std::string::npos) break;
        start = h + 1;
    }
    return {std::move(out), Opened::Legacy};
}

// Opens the stored credentials of a freshly read record and remembers what
// was stored.
void OpenProxyCredentials(conf::ProxySetting& proxy, const std::string& txn) {
    auto open = [&](std::string& field, std::optional<StoredCredential>& kept) {
        kept.reset();
        if (field.empty()) return;
        OpenedCredential opened = OpenCredential(txn, field);
        kept = StoredCredential{field, opened.plain, opened.how == Opened::Legacy};
        field = std::move(opened.plain);
    };
    if (!proxy.UserName.empty()) open(proxy.UserName, proxy.storedUserName);
    if (!proxy.Password.empty()) open(proxy.Password, proxy.storedPassword);
}

// The stored forms of the credentials: an unchanged credential as it was
// stored (so one that could not be opened is not lost), a changed one sealed.
// An unchanged legacy form is sealed now, or kept when the proxy-credential
// key cannot be used (a missing secrets file must not erase it).
void ProtectProxyCredentials(conf::ProxySetting& proxy, const std::string& txn) {
    auto protect = [&](const std::string& plain, const std::optional<StoredCredential>& kept,
                       bool sealEmpty) -> std::string {
        if (kept && kept->plain == plain && !kept->stored.empty()) {
            if (!kept->legacy) return kept->stored;
            // Sealing gives 56 characters at least; "" means it failed.
            std::string sealed = EncryptProxyCredentials(txn, plain);
            return sealed.empty() ? kept->stored : sealed;
        }
        if (plain.empty() && !sealEmpty) return std::string();
        return EncryptProxyCredentials(txn, plain);
    };
    const bool hasUser = !proxy.UserName.empty();
    std::string user = protect(proxy.UserName, proxy.storedUserName, false);
    std::string password = protect(proxy.Password, proxy.storedPassword, hasUser);
    proxy.UserName = std::move(user);
    proxy.Password = std::move(password);
}

// ---------------------------------------------------------------- load helpers

std::string Resolve(const std::string& dir, const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    return keelkit::platform::JoinPath(dir, path);
}

// "http://" somewhere with no blank after it up to the end.
bool NeedsSecureURL(const std::string& url) {
    std::size_t at = url.rfind("http://");
    if (at == std::string::npos) return false;
    return url.find_first_of(" \t\n\r\f", at) == std::string::npos;
}

// ---------------------------------------------------------------- unreadable files

// A file that exists but could not be read is about to be written again: a
// copy of it is kept aside first, so what it held stays on disk. An error
// means it could not be kept, and then it must not be written.
Error KeepUnreadable(const std::string& txn, const char* what, const std::string& path) {
    auto moved = KeepUnreadableAside(path);
    if (moved.err) {
        Log().Error(txn, kErrFailedAgentConfiguration,
                    "%s: the file %s could not be read and could not be kept aside, so it is "
                    "not replaced, Error: (%v) ",
                    what, path, moved.err);
        return keelkit::Errorf("%s could not be read and could not be kept aside: %w", path,
                               moved.err);
    }
    if (!moved.value.empty()) {
        Log().Error(txn, kErrFailedAgentConfiguration,
                    "%s: the file %s could not be read; it was kept as %s before being "
                    "written again",
                    what, path, moved.value);
    }
    return nullptr;
}

// True when a regular file stands at `path` that does not read as a core
// record (not JSON, not UTF-8, cut short, a wrong-typed value, unreadable).
bool CoreFileUnreadable(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    conf::CoreConfig probe = NewCoreConfig();
    return static_cast<bool>(keelkit::json::ReadFile(&probe, path));
}

}  // namespace

// ---------------------------------------------------------------- operations

std::string EncryptProxyCredentials(const std::string& transactionID, const std::string& plain) {
    auto sealed = keelkit::sealedhex::SealProxyCredential(plain);
    if (!sealed.err) return std::move(sealed.value);
    Log().Error(transactionID, kErrFailedToParsing,
                "Error Occurred while encrypt proxy details with AES encryption err : %v",
                sealed.err);
    return std::string();
}

std::string DecryptProxyCredentials(const std::string& transactionID, const std::string& text) {
    return OpenCredential(transactionID, text).plain;
}

std::shared_ptr<Config> Get() {
    std::lock_guard<std::mutex> lock(g_configMutex);
    if (!g_config) g_config = std::make_shared<Config>(DefaultParts());
    return g_config;
}

std::string Directory() {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    if (!g_dir) g_dir = keelkit::util::InvocationPath();
    return *g_dir;
}

void SetDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    g_dir = dir;
}

Error UpdateCoreConfig(const conf::CoreConfig& core, const std::string& path) {
    std::lock_guard<std::mutex> lock(g_saveMutex);
    const std::string txn = SaveTransactionID();
    conf::CoreConfig stored = core;
    ProtectProxyCredentials(stored.ProxySetting, txn);
    // A file that cannot be read (written by another tool, cut short) may
    // still hold the only copy of the private key and the endpoint id: it is
    // kept aside, never simply replaced.
    if (CoreFileUnreadable(path)) {
        if (Error err = KeepUnreadable(txn, "Conf:AgentConfiguration", path); err) return err;
    }
    // The file holds the private key and sealed values: never readable by
    // others. An existing file is tightened first, because the rewrite takes
    // over its mode, so the new content is never readable by others.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) {
        ::chmod(path.c_str(), st.st_mode & 0700);
    }
    if (Error err = keelkit::json::WriteFile(path, stored, 0600); err) return err;
    // A file we could not tighten before (another owner) is ours after the rewrite.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) {
        ::chmod(path.c_str(), st.st_mode & 0700);
    }
    return nullptr;
}

namespace {

// The core record in force changed by `change`, not yet published (a record
// of defaults when none is in force). Call with g_coreMutex held.
std::shared_ptr<conf::CoreConfig> ChangedCore(
    const Config& cfg, const std::function<void(conf::CoreConfig&)>& change) {
    auto current = cfg.CoreConfig();
    auto next = std::make_shared<conf::CoreConfig>(current ? *current : NewCoreConfig());
    change(*next);
    return next;
}

}  // namespace

Error ChangeCoreConfig(const std::function<void(conf::CoreConfig&)>& change,
                       const std::string& path) {
    std::lock_guard<std::mutex> lock(g_coreMutex);
    auto cfg = Get();
    auto next = ChangedCore(*cfg, change);
    cfg->StoreCoreConfig(next);
    return UpdateCoreConfig(*next, path);
}

Error ChangeCoreConfigSaved(const std::function<void(conf::CoreConfig&)>& change,
                            const std::string& path, const SaveFunc& save) {
    std::lock_guard<std::mutex> lock(g_coreMutex);
    auto cfg = Get();
    auto next = ChangedCore(*cfg, change);
    if (Error err = save(*next, path)) return err;
    cfg->StoreCoreConfig(next);
    return nullptr;
}

void ChangeCoreConfigInMemory(const std::function<void(conf::CoreConfig&)>& change) {
    std::lock_guard<std::mutex> lock(g_coreMutex);
    auto cfg = Get();
    cfg->StoreCoreConfig(ChangedCore(*cfg, change));
}

keelkit::namedpipes::PipeConfig NamedPipesSecurityConfig() {
    keelkit::namedpipes::PipeConfig pc;
    auto s = Get()->CoreStaticConfig();
    if (s && s->EnableSecDescOnNamedPipe) pc.SecurityDescriptor = kNamedPipeSecurityDescriptor;
    return pc;
}

Result<std::shared_ptr<Config>> Initialize(const std::string& pathIn, const std::string& txn) {
    std::lock_guard<std::mutex> lock(g_coreMutex);
    auto& log = Log();
    const std::string path = Resolve(Directory(), pathIn);

    // Core record.
    auto core = std::make_shared<conf::CoreConfig>(NewCoreConfig());
    if (Error err = keelkit::json::ReadFile(core.get(), path); err) {
        log.Error(txn, kErrFailedAgentConfiguration,
                  "Conf:AgentConfiguration:Initialization: Deserialization failed for filePath: "
                  "%s, Error: (%v) ",
                  path, err);
    }
    OpenProxyCredentials(core->ProxySetting, txn);

    const std::string dir = keelkit::platform::DirOf(path);
    SetDirectory(dir);

    // Static record.
    auto staticCfg = std::make_shared<conf::CoreStaticConfig>(NewCoreStaticConfig());
    const std::string staticPath = Resolve(dir, core->OtherFileLocation.HostwardenStaticConfig);
    if (Error err = keelkit::json::ReadFile(staticCfg.get(), staticPath); err) {
        log.Error(txn, kErrFailedAgentConfiguration,
                  "Conf:CoreConfiguration:Initialization: Deserialization failed for filePath: "
                  "%s, Error: (%v) ",
                  staticPath, err);
    }
    if (staticCfg->DownloadPackageRetryCount < 1) staticCfg->DownloadPackageRetryCount = 75;
    if (staticCfg->MaxRetryOnInstallationFailure < 1) staticCfg->MaxRetryOnInstallationFailure = 10;

    // Plugin record.
    auto plugin = std::make_shared<conf::AgentPluginConfig>(NewAgentPluginConfig());
    const std::string pluginPath = Resolve(dir, core->OtherFileLocation.AgentPluginConfig);
    if (Error err = keelkit::json::ReadFile(plugin.get(), pluginPath); err) {
        log.Error(txn, kErrFailedAgentConfiguration,
                  "Conf:AgentConfiguration:Initialization: Deserialization failed for filePath: "
                  "%s, Error: (%v) ",
                  pluginPath, err);
    }

    // Gateway record (optional file).
    auto thirdParty = std::make_shared<conf::ThirdPartyConfig>(NewThirdPartyConfig());
    const std::string thirdPartyPath = Resolve(dir, core->OtherFileLocation.ThirdPartyConfig);
    struct stat st {};
    if (::stat(thirdPartyPath.c_str(), &st) != 0) {
        log.Info(txn, "The system cannot find the file specified: %s", thirdPartyPath);
    } else if (Error err = keelkit::json::ReadFile(thirdParty.get(), thirdPartyPath); err) {
        log.Error(txn, kErrFailedAgentConfiguration,
                  "Conf:ThirdPartyConfiguration:Initialization: Deserialization failed for "
                  "filePath: %s, Error: (%v) ",
                  thirdPartyPath, err);
    }

    // Schedule record, written with the defaults when it cannot be read.
    auto schedule = std::make_shared<conf::ScheduleConfig>(NewScheduleConfig());
    const std::string schedulePath = Resolve(dir, core->OtherFileLocation.ScheduleConfig);
    if (Error err = keelkit::json::ReadFile(schedule.get(), schedulePath); err) {
        log.Error(txn, kErrFailedAgentConfiguration,
                  "Conf:ScheduleConfiguration:Initialization: Deserialization failed for "
                  "filePath: %s, Error: (%v). Trying to write file with default schedules",
                  schedulePath, err);
        // A file that stands there is kept aside (the new one takes over its
        // mode, which keeping it aside as a second link made private); one
        // that cannot be kept aside is not replaced.
        struct stat sst {};
        const bool existed = ::lstat(schedulePath.c_str(), &sst) == 0 && S_ISREG(sst.st_mode);
        if (!KeepUnreadable(txn, "Conf:ScheduleConfiguration", schedulePath)) {
            if (Error werr = keelkit::json::WriteFile(schedulePath, *schedule, 0666); werr) {
                log.Error(txn, kErrFailedAgentConfiguration,
                          "Conf:ScheduleConfiguration:Initialization: Serialization failed for "
                          "filePath: %s, Error: (%+v) ",
                          schedulePath, werr);
            } else if (existed) {
                ::chmod(schedulePath.c_str(), sst.st_mode & 07777);
            }
        }
    }

    // A write killed mid-way leaves its temporary file beside the file (for
    // the core file, a copy of the private key); nothing else removes them.
    for (const std::string* owned :
         {&path, &staticPath, &pluginPath, &thirdPartyPath, &schedulePath}) {
        keelkit::json::RemoveStaleTemporaries(*owned);
    }

    // Secure heartbeat URL derived from the plain one.
    bool saveSecureURL = false;
    if (core->HeartbeatServiceSecureURL.empty() && NeedsSecureURL(core->HeartbeatServiceURL)) {
        core->HeartbeatServiceSecureURL =
            keelkit::strings::ReplaceAll(core->HeartbeatServiceURL, "http://", "https://");
        saveSecureURL = true;
    }

    if (!staticCfg->ValidateSSLCertificate) {
        log.Warn(txn,
                 "ValidateSSLCertificate is off: server certificates of cloud requests are "
                 "not verified");
    }

    Parts parts{core, staticCfg, plugin, thirdParty, schedule};
    std::shared_ptr<Config> cfg;
    {
        std::lock_guard<std::mutex> cl(g_configMutex);
        if (g_config) {
            g_config->Store(std::move(parts));
        } else {
            g_config = std::make_shared<Config>(std::move(parts));
        }
        cfg = g_config;
    }

    if (saveSecureURL) {
        if (Error err = UpdateCoreConfig(*core, path); err) {
            log.Error(txn, kErrFailedAgentConfiguration,
                      "Conf:AgentConfiguration:Initialization: Serialization failed for "
                      "filePath: %s, Error: (%v) ",
                      path, err);
        }
    }
    return {cfg, nullptr};
}

Error UpdateDCRegID(const conf::CoreConfig& core, const std::string& path) {
    return UpdateCoreConfig(core, path);
}

}  // namespace hostwarden::conf
