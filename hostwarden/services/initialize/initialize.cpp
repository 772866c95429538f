/*
 * Stores what the command line supplied and hands out copies of it. SetupOsArgs runs the private
 * setup steps in a fixed order, because the product root is derived from the executable folder
 * stored just before. The public methods take the mutex and the private steps rely on it being
 * held, so a step must not call a public method: std::mutex cannot be locked twice by one thread.
 * Setup may run again, and values that a later call does not supply stay as they were.
 */
#include "hostwarden/services/initialize/initialize.h"

#include "keelkit/platform/paths.h"

namespace hostwarden::initialize {
namespace {

// Argument `index` when present and not empty.
const std::string* Arg(const std::vector<std::string>& args, std::size_t index) {
    // The size test comes first, so a short list is never indexed past its end. The result points
    // into `args` and is valid only while that vector is unchanged.
    if (index < args.size() && !args[index].empty()) return &args[index];
    return nullptr;
}

std::string Txn() { return model::MainTransactionID.Get(); }

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        // On the last element `slash` is npos; the count is then larger than what remains and
        // substr stops at the end. "/opt/Velmora" gives "", "opt", "Velmora", and an empty path
        // gives one empty element.
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

std::string FindVelmoraPath(const std::string& executableDir) {
    std::vector<std::string> elements = SplitPath(executableDir);
    std::string candidate = executableDir;
    // Elements are taken from the last to the first while `candidate` climbs one folder per step,
    // so the two must stay level. For "/opt/Velmora/x/y", "y" and "x" do not match and the
    // candidate becomes "/opt/Velmora", which is returned when "Velmora" matches. The comparison
    // takes whole elements and is case-sensitive.
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        if (*it == kProductFolder) return candidate;
        candidate = keelkit::platform::CleanPath(candidate + "/..");
    }
    return std::string();
}

serviceInit::serviceInit()
    : configPath(kDefaultConfigPath), logPath(kDefaultLogPath), log(&keelkit::logger::Get()) {}

std::string serviceInit::GetConfigPath() {
    std::lock_guard<std::mutex> lock(m_);
    log->Debug(Txn(), "GetConfigPath: Returning config file Path: %s", configPath);
    return configPath;
}

std::string serviceInit::GetExecutablePath() {
    std::lock_guard<std::mutex> lock(m_);
    log->Info(Txn(), "GetExecutablePath: Returning Executable Path");
    return executablePath;
}

std::string serviceInit::GetVelmoraPath() {
    std::lock_guard<std::mutex> lock(m_);
    log->Info(Txn(), "GetVelmoraPath: Returning Velmora Path");
    return velmoraPath;
}

std::string serviceInit::GetLogFilePath() {
    std::lock_guard<std::mutex> lock(m_);
    return logPath;
}

std::string serviceInit::GetRegToken() {
    std::lock_guard<std::mutex> lock(m_);
    log->Info(Txn(), "GetRegToken: Returning registration token");
    return regToken;
}

std::string serviceInit::GetQRVMInstallFlag() {
    std::lock_guard<std::mutex> lock(m_);
    return qrvminstallation;
}

std::string serviceInit::GetServiceName() {
    std::lock_guard<std::mutex> lock(m_);
    log->Debug(Txn(), "GetServiceName: Returning Service name");
    // Fills in the default when the name is asked for before any setup. This getter can write, so
    // it needs the lock for more than reading.
    if (serviceName.empty()) serviceName = kDefaultServiceName;
    return serviceName;
}

void serviceInit::SetupLogFile(const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> lock(m_);
    setupLogFileLocked(args);
}

void serviceInit::SetupOsArgs(const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> lock(m_);
    setupExecutablePath(args);
    setupVelmoraPath();
    setupConfigFile(args);
    setupLogFileLocked(args);
    setupRegToken(args);
    setupQRVMInstallFlag(args);
    setupProductType(args);
    setupServiceName(args);
}

void serviceInit::setupExecutablePath(const std::vector<std::string>& args) {
    if (args.empty()) return;
    // Drops the program name: "/opt/Velmora/bin/hostwarden" gives "/opt/Velmora/bin", and a bare
    // "hostwarden" gives ".".
    std::string dir = keelkit::platform::DirOf(args[0]);
    log->Info(Txn(), "setupExecutablePath: Setting executable Path: %s", dir);
    executablePath = dir;
}

void serviceInit::setupVelmoraPath() {
    std::string root = FindVelmoraPath(executablePath);
    // Without a product folder above the executable, the root found by an earlier call is kept, or
    // stays empty if there was none.
    if (root.empty()) {
        log->Error(Txn(), "ErrFailedToProcess", "Unable to find %s in %s", kProductFolder,
                   executablePath);
        return;
    }
    velmoraPath = root;
    log->Debug(Txn(), "setupVelmoraPath: Setting Velmora Path: %s", velmoraPath);
}

void serviceInit::setupConfigFile(const std::vector<std::string>& args) {
    if (const std::string* a = Arg(args, 1)) {
        log->Debug(Txn(), "setupConfigFile: Setting Config file Path: %s", *a);
        configPath = *a;
    }
}

// Shared by SetupLogFile and SetupOsArgs, which both hold the mutex already; locking here would
// deadlock.
void serviceInit::setupLogFileLocked(const std::vector<std::string>& args) {
    if (const std::string* a = Arg(args, 2)) logPath = *a;
}

void serviceInit::setupRegToken(const std::vector<std::string>& args) {
    if (const std::string* a = Arg(args, 4)) {
        // The message leaves the value out on purpose; keep the token out of any log line added
        // here.
        log->Debug(Txn(), "setupRegToken: Setting Token ");
        regToken = *a;
    }
}

void serviceInit::setupQRVMInstallFlag(const std::vector<std::string>& args) {
    if (const std::string* a = Arg(args, 5)) {
        log->Debug(Txn(), "setupQRVMInstallFlag: Setting QRVM flag %s", *a);
        qrvminstallation = *a;
    }
}

void serviceInit::setupProductType(const std::vector<std::string>& args) {
    if (const std::string* a = Arg(args, 5)) {
        log->Debug(Txn(), "setupProductType: Setting Product Type %s", *a);
        productType = *a;
        // Also published process-wide, since this record has no getter for the product type. The
        // same argument sets the install flag, so "QRVM" ends up in both.
        model::ProductType.Set(*a);
    }
}

void serviceInit::setupServiceName(const std::vector<std::string>& args) {
    if (const std::string* a = Arg(args, 6)) {
        log->Debug(Txn(), "setupServiceName: Setting Service name %s", *a);
        serviceName = *a;
    }
    // Applies only if neither this call nor an earlier one gave a name.
    if (serviceName.empty()) serviceName = kDefaultServiceName;
}

std::shared_ptr<model::ServiceInit> ServiceInitFactory::GetServiceInit() const {
    // C++ initialises a local static once even when threads arrive together, so callers share one
    // record, which lives until the process ends.
    static const std::shared_ptr<model::ServiceInit> instance = std::make_shared<serviceInit>();
    return instance;
}

}  // namespace hostwarden::initialize
