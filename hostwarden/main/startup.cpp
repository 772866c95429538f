#include "hostwarden/main/startup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "hostwarden/conf/conf.h"
#include "hostwarden/main/lifetime.h"
#include "hostwarden/main/uninstall.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/model.h"
#include "hostwarden/model/packages.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/registration.h"
#include "hostwarden/superfactory/superfactory.h"
#include "keelkit/app/app.h"
#include "keelkit/exception/exception.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/root.h"
#include "keelkit/platform/sleeper.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::agentmain {

namespace {

namespace sf = superfactory;
using namespace std::chrono_literals;

constexpr const char* kLegacySettingsPath = "/opt/local/share/halvern_mac/config/settings.plist";

std::vector<std::string> processArgs;
// The process logger; Update re-configures it in place, so every call
// sees the current settings.
keelkit::logger::Log& Lg() { return keelkit::logger::Get(); }

// ---------------------------------------------------------------- shut-down

std::mutex downM;  // guards down
std::condition_variable downCv;
bool down = false;

bool ShuttingDown() {
    std::lock_guard<std::mutex> lock(downM);
    return down;
}

// Ends every wait of the process; the main task then tears the tasks down.
void BeginShutdown() {
    {
        std::lock_guard<std::mutex> lock(downM);
        if (down) return;
        down = true;
    }
    keelkit::platform::InterruptAll();
    sf::CloseStopCommands();
    model::UpdateKeysAndReregister.Close();
    model::ClearOffline.Close();
    downCv.notify_all();
}

// Every task the sequence started, oldest first.
std::mutex tasksM;  // guards tasks
std::vector<std::unique_ptr<model::Loop>> tasks;
std::shared_ptr<model::LRPService> startedLRP;

// Runs `body` as the long-lived task `name`. With `restart`, a crash of the
// body is logged and the body runs again (after a second, so that a body
// that crashes at once does not spin), until the process shuts down.
void StartTask(const std::string& name, sf::TaskBody body, bool restart = false,
               std::function<void()> onStop = nullptr) {
    if (ShuttingDown()) return;
    auto run = [name, body = std::move(body), restart](model::Loop& loop) {
        for (;;) {
            try {
                body(loop);
                return;
            } catch (...) {
                if (!restart) throw;
                Lg().Error(model::MainTransactionID.Get(), "ErrFailedToProcess",
                           "%s Recovered and Handler called: %s", name,
                           model::CrashText(std::current_exception()));
            }
            if (!loop.Sleep(1s)) return;
        }
    };
    auto loop = std::make_unique<model::Loop>(name, std::move(run));
    if (onStop) loop->OnStop(std::move(onStop));
    loop->Start();
    std::lock_guard<std::mutex> lock(tasksM);
    tasks.push_back(std::move(loop));
}

void StopTasks() {
    std::vector<std::unique_ptr<model::Loop>> running;
    {
        std::lock_guard<std::mutex> lock(tasksM);
        running.swap(tasks);
    }
    // The long-running plugins are our children: they go before we do.
    if (startedLRP) (void)startedLRP->Stop("", false);  // each plugin logs its own failure
    // No scheduled run starts once the loops and the outbound road go.
    sf::StopSchedules();
    (void)sf::StopDecipherService();  // the process ends next; its socket goes with it
    for (auto it = running.rbegin(); it != running.rend(); ++it) (*it)->Stop();
    sf::StopOutbound();
}

// ---------------------------------------------------------------- helpers

std::string StackTrace() {
    return keelkit::util::Sprintf("%+v", keelkit::exception::Stack::Capture(1));
}

// The fatal-failure protocol: a stop command with the trace (and the record
// for the database and service steps), then the pause unless told not to.
void Fatal(model::ConfigPtr record, bool pause) {
    if (!sf::SendStopCommand(StackTrace(), std::move(record))) return;
    if (pause)
        keelkit::platform::SleepScaled(std::chrono::seconds(windowsServiceInitWaitTimeSeconds));
}

std::string NewTx() {
    auto id = model::NewTransactionID();
    return id.err ? std::string() : id.value;
}

// Keys whose values are secrets wherever they appear in the record.
bool SecretKey(const std::string& key) {
    static const std::set<std::string> keys = {"RegistrationToken", "RegistrationHash",
                                               "PrivateKey",        "UninstallFlag",
                                               "UserName",          "Password"};
    return keys.count(key) != 0;
}

void Mask(nlohmann::ordered_json& j) {
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (SecretKey(it.key()) && it.value().is_string() &&
                !it.value().get<std::string>().empty()) {
                it.value() = "******";
            } else {
                Mask(it.value());
            }
        }
    } else if (j.is_array()) {
        for (auto& e : j) Mask(e);
    }
}

template <class T>
nlohmann::ordered_json MaskedPart(const std::shared_ptr<const T>& part) {
    if (!part) return nullptr;
    auto text = keelkit::json::Marshal(*part);
    if (text.err) return "<unreadable>";
    auto j = nlohmann::ordered_json::parse(text.value, nullptr, false);
    Mask(j);
    return j;
}

}  // namespace

// The whole configuration as one JSON text with every secret shown as
// "******" (registration token and hash, private key, uninstall flag, every
// proxy user name and password).
std::string MaskedConfigText(const conf::Config& cfg) {
    auto parts = cfg.Snapshot();
    nlohmann::ordered_json all;
    all["CoreConfig"] = MaskedPart(parts.Core);
    all["CoreStaticConfig"] = MaskedPart(parts.Static);
    all["AgentPluginConfig"] = MaskedPart(parts.Plugin);
    all["ThirdPartyConfig"] = MaskedPart(parts.ThirdParty);
    all["ScheduleConfig"] = MaskedPart(parts.Schedule);
    return all.dump();
}

namespace {

// A stop request ended the registration (its pause, or an attempt cut short):
// an orderly stop, not a failed registration. The sequence sees the shut-down
// and ends.
keelkit::Error RegistrationPauseEnded(const std::string& tx) {
    Lg().Info(tx, "Registration ended by the stop request");
    return nullptr;
}

// Without a key manager the agent can neither make nor load its key pair: it
// would register without one, send unsigned requests and use up a one-time
// registration token. A fatal failure, before any registration; false when
// the sequence must end.
bool KeyManagerReady(const keelkit::Error& err, const std::string& tx) {
    if (!err) return true;
    Lg().Error(tx, "ErrFailedToProcess", "main: Key manager setup failed with Error %+v", err);
    Fatal(nullptr, true);
    return false;
}

// ---------------------------------------------------------------- steps

std::function<void()> setupPath = [] {
    const std::string arg0 = processArgs.empty() ? std::string() : processArgs[0];
    std::error_code ec;
    auto dir = std::filesystem::absolute(std::filesystem::path(arg0).parent_path(), ec);
    if (ec) {
        keelkit::logger::Get().Error(
            model::MainTransactionID.Get(), "ErrChdir", "Failed to chdir %+v",
            keelkit::Errorf("Error in getting absolute path for %s", arg0));
        return;
    }
    std::filesystem::current_path(dir, ec);
    // What reads argument 0 from here on (the service init) sees the absolute path.
    if (!processArgs.empty())
        processArgs[0] = (dir / std::filesystem::path(arg0).filename()).string();
    if (ec) {
        keelkit::logger::Get().Error(model::MainTransactionID.Get(), "ErrChdir",
                                     "Failed to chdir %+v", keelkit::exception::New(ec.message()));
    }
};

keelkit::logger::Config LoggerConfig(model::ServiceInit& init) {
    keelkit::logger::Config c;
    const std::string arg0 = processArgs.empty() ? std::string("hostwarden") : processArgs[0];
    c.Name = std::filesystem::path(arg0).filename().string();
    c.FileName = init.GetLogFilePath();
    c.ServiceName = "HOSTWARDEN";
    return c;
}

keelkit::Error initLogger(model::ServiceInit& init, const std::string& tx) {
    auto loaded = conf::Initialize(init.GetConfigPath(), tx);
    auto cfg = loaded.value ? loaded.value : conf::Get();
    const auto& logging = cfg->CoreStaticConfig()->Logging;
    auto c = LoggerConfig(init);
    c.LogLevel = logging.LogLevel.Level;
    c.MaxSize = logging.MaxLogFileSizeInMB;
    c.MaxBackups = logging.OldLogFileToKeep;
    auto updated = keelkit::logger::Update(c);
    if (updated.err) {
        keelkit::logger::Get().Error(tx, "ConfigUpdateFailed",
                                     "Error while updating log configuration, Error: %v",
                                     updated.err);
        return updated.err;
    }
    return loaded.err;
}

struct LegacyProxy {
    std::string ip;
    int port = 0;
    std::string user;
    std::string password;
    std::string protocol;
};

std::function<keelkit::Result<LegacyProxy>(const std::string&, const std::string&)>
    readLegacyForProxyValues =
        [](const std::string& path, const std::string& tx) -> keelkit::Result<LegacyProxy> {
    Lg().Debug(tx, "Reading the Legacy INI file for values, file Loc: %v", path);
    if (path.empty())
        return {{}, keelkit::exception::New("Drevood mobile ini file Location not found")};
    auto values = sf::GetTarnelValues(path, tx);
    if (values.err) {
        return {
            {},
            keelkit::Errorf("Failed to read DrevoMobile INI file %s. Error %v", path, values.err)};
    }
    auto get = [&](const char* k) {
        auto it = values.value.find(k);
        return it == values.value.end() ? std::string() : it->second;
    };
    if (get("ProxyIP").empty() || get("ProxyPort").empty()) return {};
    LegacyProxy p;
    try {
        std::size_t used = 0;
        p.port = std::stoi(get("ProxyPort"), &used, 10);
        if (used != get("ProxyPort").size()) throw std::invalid_argument("trailing text");
    } catch (const std::exception&) {
        auto err = keelkit::Errorf("strconv.Atoi: parsing %q: invalid syntax", get("ProxyPort"));
        Lg().Info(tx, "Error Occurred while reading proxy port, err: %v", err);
        return {{}, keelkit::Errorf("Error occurred while converting port, Error : %v", err)};
    }
    p.ip = get("ProxyIP");
    p.user = get("ProxyUserName");
    p.password = get("ProxyPassword");
    p.protocol = get("Protocol").empty() ? "http" : get("Protocol");
    return {p, nullptr};
};

void getProxyDetails(model::ServiceInit& init, const std::string& tx) {
    auto core = conf::Get()->CoreConfig();
    if (!core->ProxySetting.IP.empty()) {
        Lg().Info(tx, "Proxy available in agent config file: %+v", core->ProxySetting);
        return;
    }
    Lg().Info(tx, "Checking for rmm data in %s", kLegacySettingsPath);
    auto legacy = readLegacyForProxyValues(keelkit::platform::Path(kLegacySettingsPath), tx);
    if (legacy.err) {
        Lg().Error(tx, "ErrFailedToProcess", "Failed to read DREVOMobile.ini. Error : %v",
                   legacy.err);
        return;
    }
    if (legacy.value.ip.empty()) return;
    auto updated = std::make_shared<conf::CoreConfig>(*core);
    updated->ProxySetting.IP = legacy.value.ip;
    updated->ProxySetting.Port = legacy.value.port;
    updated->ProxySetting.UserName = legacy.value.user;
    updated->ProxySetting.Password = legacy.value.password;
    updated->ProxySetting.Protocol = legacy.value.protocol;
    updated->ProxySetting.storedUserName.reset();
    updated->ProxySetting.storedPassword.reset();
    conf::Get()->StoreCoreConfig(updated);
    Lg().Info(tx, "Proxy detected for the agent from Legacy config file, config : %+v",
              updated->ProxySetting);
    if (auto err = conf::UpdateCoreConfig(*updated, init.GetConfigPath())) {
        Lg().Info(
            tx,
            "Failed to setup proxy details from Legacy config file: %v. Contining without proxy",
            err);
    }
}

std::function<keelkit::Error(model::RegistrationService&)> registerAgent =
    [](model::RegistrationService& reg) -> keelkit::Error {
    auto id = model::NewTransactionID();
    if (id.err) return id.err;
    model::Transaction tx{id.value};
    const auto st = conf::Get()->CoreStaticConfig();
    keelkit::Error last;
    for (int attempt = 1; attempt <= st->RegistrationInitRetries; ++attempt) {
        auto r = reg.InitRegistration(tx, false, false, nullptr);
        if (!r.err) return nullptr;
        if (ShuttingDown()) return RegistrationPauseEnded(tx.TransactionID);
        last = r.err;
        Lg().Error(tx.TransactionID, "ErrRegistrationFailed",
                   "Regsitration failed due to Error: %v, retrying after %v mins", r.err,
                   st->RegistrationInitSleepTime);
        if (r.err.HasCode("ErrRegistrationAgentUninstall")) return r.err;
        if (!conf::Get()->CoreConfig()->EndpointID.empty()) {
            Lg().Info(tx.TransactionID,
                      "EndpointID is present in config, marking registration successful so that "
                      "agent can start collecting plugin data while offline.");
            return nullptr;
        }
        Lg().Info(tx.TransactionID, "Retrying registration after %v mins",
                  st->RegistrationInitSleepTime);
        if (!keelkit::platform::SleepScaled(std::chrono::minutes(st->RegistrationInitSleepTime))) {
            return RegistrationPauseEnded(tx.TransactionID);
        }
    }
    return last;
};

std::function<keelkit::Error(const std::string&)> registerStep =
    [](const std::string& tx) -> keelkit::Error {
    auto cfg = conf::Get();
    if (cfg->CoreStaticConfig()->MailboxParallelThreads == 0) {
        auto parts = cfg->Snapshot();
        auto st = std::make_shared<conf::CoreStaticConfig>(*parts.Static);
        st->MailboxParallelThreads = 8;
        parts.Static = st;
        cfg->Store(parts);
    }
    model::HostwardenVersion.Set(sf::GetHostwardenVersion());
    auto version = sf::GetVelmoraVersion();
    if (version.err) {
        Lg().Error(tx, "ErrFailedToProcess", "Failed to get product version %+v", version.err);
    }
    model::ProductVersion.Set(version.value);

    auto& f = sf::Instance();
    auto reg = f.GetRegistrationService(f);
    keelkit::Error err =
        reg ? registerAgent(*reg) : keelkit::exception::New("registration service not available");
    if (err.Contains("ErrClientOffline")) {
        Lg().Error(tx, "ErrRegistrationFailed", "Registration failed. Error %v.", err);
    } else if (err.HasCode("ErrRegistrationAgentUninstall")) {
        Lg().Error(tx, "ErrRegistrationFailed", "Registration failed with Error %v. Uninstalling..",
                   err);
        auto id = model::NewTransactionID();
        if (id.err) {
            Lg().Error(tx, "ErrFailedToGenerate", "Unable to generate transaction, Error: %v",
                       id.err);
        }
        model::Transaction removal{id.err ? model::DefaultTransactionID : id.value};
        if (auto dereg = f.GetDeRegisterService(f)) {
            dereg->RemoveAgent(removal, model::RemoveAgentSourceRegistrationFailure);
        }
    }
    return err;
};

std::function<keelkit::Error(const std::string&)> infraReady =
    [](const std::string& tx) -> keelkit::Error {
    Lg().Info(tx, "Initialize sqlite database");
    auto& f = sf::Instance();
    auto mailbox = f.GetMailboxMessageDb(f);
    if (auto err = mailbox ? mailbox->InitDB() : keelkit::exception::New("no mailbox store")) {
        Lg().Error(tx, "UnknownConfiguration", "InitDB fails with Error %v", err);
        return err;
    }
    if (auto err = sf::GetPackageManagerService()->InitializeDB()) {
        Lg().Error(tx, "ErrFailedToProcess",
                   "Error initializing Package Installation Sqlite Table, Error: %v", err);
        return err;
    }
    return nullptr;
};

std::function<keelkit::Error(const std::string&)> initServices =
    [](const std::string& tx) -> keelkit::Error {
    Lg().Info(tx, ": Setting up naming");
    auto& f = sf::Instance();
    if (auto names = f.GetNameService(f); names.err) {
        Lg().Error(tx, "UnknownConfiguration", "Failed to get name service with Error %v",
                   names.err);
        return names.err;
    }
    if (auto router = f.GetMessageHandlerRouter(f); router.err) {
        Lg().Error(tx, "ErrFailedToProcess", "Failed to get message handle router with Error %v",
                   router.err);
        return router.err;
    }
    return nullptr;
};

std::function<void(const std::string&)> checkInstallationManagerStatus = [](const std::string& tx) {
    auto pm = sf::GetPackageManagerService();
    auto running = pm->IsInstallationManagerRunning();
    if (running.err) {
        if (running.err.Contains("database is locked")) {
            Lg().Info(tx, "DB is lock .. Sleeping for 5 minutes start");
            keelkit::platform::SleepScaled(std::chrono::minutes(dbLockTimeoutMinutes));
            Lg().Info(tx, "DB is lock .. Sleeping for 5 minutes end");
        } else {
            Lg().Error(tx, "ErrFailedToProcess",
                       "Getting error for fetching Installation Manager Status: %v", running.err);
        }
        return;
    }
    if (!running.value) return;
    const int minutes = conf::Get()->CoreStaticConfig()->SleepTimeInMinute;
    Lg().Info(tx, "Installation in Progress..Sleeping for %d minutes", minutes);
    if (!keelkit::platform::SleepScaled(std::chrono::minutes(minutes))) return;
    Lg().Info(tx, "Timeout Exhausted, Resuming Hostwarden...");
    if (auto err = pm->UpdateInstallationMgrStatus(1)) {
        Lg().Error(tx, "ErrFailedToProcess",
                   "Error Updating Installation Manager Status, Error: %v", err);
    }
};

// Offers a clearance request every AgentBatchTimeoutInSeconds (read anew on
// each pass); a request already waiting makes this one a no-op.
void triggerOfflineMessagesClearance(model::Loop& loop, const std::string& tx) {
    for (;;) {
        const int seconds = conf::Get()->CoreStaticConfig()->AgentBatchTimeoutInSeconds;
        if (!loop.Sleep(std::chrono::seconds(seconds > 0 ? seconds : 1))) return;
        Lg().Debug(tx, "Trigger offline clearance");
        model::ClearOffline.TrySend(model::CleanerSettings{5, ""});
    }
}

// ---------------------------------------------------------------- start-up

// What the steps of the start-up hand on to each other.
struct StartContext {
    std::shared_ptr<model::ServiceInit> init;
    std::string tx;        // the main transaction id
    model::ConfigPtr cfg;  // the configuration once proxy settings are in
};

// Each step returns false when the start-up ends there (the process shuts
// down); the steps run in the order of StartAgent.

// The pause that lets the system settle after boot.
bool WaitForTheSystem(StartContext&) {
    keelkit::platform::SleepScaled(std::chrono::seconds(windowsServiceInitWaitTimeSeconds));
    return !ShuttingDown();
}

// Working folder, log file, main transaction id, the stop-command listener
// and the logger's settings from the configuration.
bool SetUpLogging(StartContext& c) {
    setupPath();
    auto& f = sf::Instance();
    c.init = f.GetServiceInit();
    c.init->SetupLogFile(processArgs);
    // INFO, 20 MB, 5 old files: the defaults. Failing that, the logger keeps its
    // standard-error writer, which launchd keeps for us.
    (void)keelkit::logger::Update(LoggerConfig(*c.init));
    model::MainTransactionID.Set(NewTx());
    c.tx = model::MainTransactionID.Get();
    // Argument 4 is the registration token: never written out.
    auto shown = processArgs;
    if (shown.size() > 4 && !shown[4].empty()) shown[4] = "******";
    Lg().Info(c.tx, "-----------Agent Execution Started with args %+v--------", shown);
    StartTask("ShutdownListener", sf::StopCommandListener(), false,
              [] { sf::CloseStopCommands(); });

    c.init->SetupOsArgs(processArgs);
    if (auto err = initLogger(*c.init, c.tx)) {
        Lg().Error(c.tx, "ErrFailedToProcess", "main: Logger setup failed with Error %+v", err);
        Fatal(nullptr, true);
    }
    return true;
}

// The composition root's wiring; names every stand-in in place.
bool WireServices(StartContext& c) {
    if (!KeyManagerReady(sf::Init(), c.tx)) return false;
    for (const auto& s : sf::StandIns()) Lg().Info(c.tx, "Stand-in in place: %s", s);
    return !ShuttingDown();
}

// Proxy settings (from the legacy agent when the configuration has none)
// and the health monitor.
bool SetUpProxyAndHealth(StartContext& c) {
    getProxyDetails(*c.init, c.tx);
    c.cfg = conf::Get();
    if (Lg().Enabled(keelkit::logger::DEBUG)) {
        Lg().Debug(c.tx, "Updated agent configuration: %+v", MaskedConfigText(*c.cfg));
    }
    StartTask("AgentHealthLoop", sf::HealthMonitor(), true);
    return true;
}

// Registration with the cloud; a failure that should have removed the agent
// is a stop command.
bool Register(StartContext& c) {
    if (auto err = registerStep(c.tx)) {
        Lg().Error(c.tx, "ErrRegistrationFailed", "Registration fails with Error %+v", err);
        Fatal(nullptr, true);
        if (ShuttingDown()) return false;
        Lg().Error(c.tx, "ErrRegistrationFailed",
                   "Unexpected behaviour!!! Registration failed, agent should have been "
                   "uninstalled by now. Error %+v",
                   err);
    }
    return !ShuttingDown();
}

// The registration-id watcher, the key-renewal task and the decipher service.
bool StartKeyServices(StartContext& c) {
    Lg().Info(c.tx, "Starting registration id updater");
    StartTask("DCRegIDUpdateMgr", sf::RegistrationIDWatcher(c.tx));
    Lg().Info(c.tx, "Starting key request handler");
    StartTask(
        "AgentKeyService",
        [](model::Loop&) {
            auto& fac = sf::Instance();
            if (auto reg = fac.GetRegistrationService(fac)) reg->HandleUpdateKeyRequests();
        },
        false, [] { model::UpdateKeysAndReregister.Close(); });
    Lg().Info(c.tx, "Starting decryption request handler");
    if (auto err = sf::StartDecipherService()) {
        Lg().Error(c.tx, "ErrFailedToStartService", "Failed to start decipher service %v", err);
    }
    return true;
}

// The mailbox store and the package status database.
bool PrepareStores(StartContext& c) {
    if (auto err = infraReady(c.tx)) {
        Lg().Error(c.tx, "ErrSqliteSetupFailed", "Sqlite setup failed. Error: %+v", err);
        Fatal(c.cfg, false);
    }
    return !ShuttingDown();
}

// Plugin naming and the mailbox message router.
bool InitServices(StartContext& c) {
    if (auto err = initServices(c.tx)) {
        Lg().Error(c.tx, "ErrFailedToStartService", "Service initilaization failed. Error: %+v",
                   err);
        Fatal(c.cfg, true);
    }
    return !ShuttingDown();
}

// The heartbeat, then a wait while the installer runs.
bool StartHeartbeat(StartContext& c) {
    StartTask("HeartbeatLoop", sf::HeartbeatLoop(), true);
    checkInstallationManagerStatus(c.tx);
    return !ShuttingDown();
}

// The offline backlog: its trigger and its sender.
bool StartOfflineBacklog(StartContext& c) {
    // The offline clearance trigger. It carries the heartbeat's task name
    // "HeartbeatLoop" in its logs and crash reports, as it always has, but
    // it is not the heartbeat: it only offers a clearance request now and then.
    StartTask(
        "HeartbeatLoop",
        [tx = c.tx](model::Loop& loop) { triggerOfflineMessagesClearance(loop, tx); }, true);
    StartTask("ClearOfflineMessages", sf::OfflineSender(c.tx), false,
              [] { model::ClearOffline.Close(); });
    return keelkit::platform::SleepScaled(3s);
}

// The temporary-folder cleaner and the reconciliation of installation statuses.
bool StartPackageTasks(StartContext& c) {
    StartTask("startFolderCleaner", sf::FolderCleaner(c.tx));
    StartTask("ProcessInstallationStatus", [](model::Loop&) {
        if (auto err = sf::GetPackageManagerService()->ProcessInstallationStatus()) {
            Lg().Error("MAIN", "ErrFailedToProcess",
                       "Failed to ProcessInstallationStatus Manifest Status %v", err);
        }
    });
    return true;
}

// The cron and event schedule services.
bool StartSchedules(StartContext& c) {
    auto& f = sf::Instance();
    Lg().Info(c.tx, "Starting scheduler");
    if (auto cron = f.GetService(f, c.cfg, "cron")) {
        if (auto err = cron->Start(false)) {
            Lg().Error(c.tx, "ErrFailedToStartService", "Failed to start cron scheduler %v", err);
        }
    }
    Lg().Info(c.tx, "Reading eventSchedules");
    if (auto event = f.GetService(f, c.cfg, "event")) {
        if (auto err = event->Start(false)) {
            Lg().Error(c.tx, "ErrFailedToStartService", "Failed to start event scheduler %v", err);
        }
    }
    return true;
}

// The long-running plugins (stopped first at shut-down).
bool StartLongRunningPlugins(StartContext& c) {
    Lg().Info(c.tx, "starting long running plugins");
    auto lrp = sf::NewLRPService();
    sf::SetLrpService(lrp);
    startedLRP = lrp;
    if (auto err = lrp->Start("", c.tx)) {
        Lg().Error(c.tx, "ErrFailedToStartService", "Failed to start LRP %v", err);
    }
    model::IsLRPRunning = true;
    return true;
}

// The start-up: its steps in order, then the main task waits for shut-down.
// A new domain that must start something adds its step here.
void StartAgent() {
    using Step = bool (*)(StartContext&);
    static constexpr Step steps[] = {
        WaitForTheSystem,        SetUpLogging,      WireServices,
        SetUpProxyAndHealth,     Register,          StartKeyServices,
        PrepareStores,           InitServices,      StartHeartbeat,
        StartOfflineBacklog,     StartPackageTasks, StartSchedules,
        StartLongRunningPlugins,
    };
    StartContext c;
    for (Step step : steps) {
        if (!step(c)) return;
    }
    Lg().Info(c.tx, "Agent started");
    wait();
}

}  // namespace

void wait() {
    std::unique_lock<std::mutex> lock(downM);
    downCv.wait(lock, [] { return down; });
}

void svcmain() {
    try {
        StartAgent();
    } catch (...) {
        const std::string trace = model::CrashText(std::current_exception()) + "\n" + StackTrace();
        if (sf::SendStopCommand(trace, nullptr)) {
            keelkit::platform::SleepScaled(std::chrono::seconds(windowsServiceInitWaitTimeSeconds));
        }
    }
    if (ShuttingDown()) Lg().Info(model::MainTransactionID.Get(), "Agent stopping");
    BeginShutdown();
    StopTasks();
}

void SetProcessArgs(int argc, const char* const* argv) { processArgs.assign(argv, argv + argc); }

keelkit::Error executeMain(const std::vector<std::string>&) {
    if (processArgs.size() == 4 && processArgs[3] == "uninstall")
        return uninstallAgent(processArgs);
    if (!HoldAgentLock()) return nullptr;
    svcmain();
    return nullptr;
}

namespace {
std::thread signalThread;
}  // namespace

void InstallShutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalThread = std::thread([set] {
        int sig = 0;
        sigwait(&set, &sig);
        BeginShutdown();
    });
}

void StopShutdownSignals() {
    if (!signalThread.joinable()) return;
    // A signal aimed at the thread itself ends its wait when no outside one
    // came; joined, it can no longer touch what exit destroys.
    pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();
}

}  // namespace hostwarden::agentmain
