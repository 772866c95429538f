/*
 * Assembles the agent from its packages: one process-wide factory hands out the services, Init
 * connects packages through hooks, and the remaining functions give the start-up code task bodies
 * and stop calls. Instance makes the factory on first use, and Init calls it before setting up the
 * key manager, the hooks and the outbound road. Init has to follow the loading of the
 * configuration, because the outbound wiring fetches the offline handler at once. The task makers
 * return a body to be run later, and some already do part of their work while making it.
 */
#include "hostwarden/superfactory/superfactory.h"

#include <mutex>

#include "hostwarden/agenterr/agenterr.h"
#include "hostwarden/arbiter/arbiter.h"
#include "hostwarden/communicate/communicate.h"
#include "hostwarden/communication/communication.h"
#include "hostwarden/conf/conf.h"
#include "hostwarden/coreerr/coreerr.h"
#include "hostwarden/decipherservice/decipherservicesvc/decipherservicesvc.h"
#include "hostwarden/deregister/deregister.h"
#include "hostwarden/execute/execute.h"
#include "hostwarden/health/health.h"
#include "hostwarden/heartbeat/heartbeat.h"
#include "hostwarden/heartbeat/state/state.h"
#include "hostwarden/keymgr/keymgr.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/packages.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/registration.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/offline/offline.h"
#include "hostwarden/regidwatcher/regidwatcher.h"
#include "hostwarden/registration/exchange.h"
#include "hostwarden/registration/service.h"
#include "hostwarden/services/initialize/initialize.h"
#include "hostwarden/services/lrp.h"
#include "hostwarden/services/shutdownsvc.h"
#include "hostwarden/shutdown/shutdown.h"
#include "hostwarden/state/handle/dflt/dflt.h"
#include "hostwarden/state/handle/offline/offline.h"
#include "hostwarden/state/handle/online/online.h"
#include "hostwarden/state/state.h"
#include "hostwarden/superfactory/standins.h"
#include "hostwarden/utility/devices.h"
#include "hostwarden/utility/host.h"
#include "hostwarden/utility/legacy.h"
#include "keelkit/cryptomgr/cryptomgr.h"
#include "keelkit/env/env.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/process.h"
#include "keelkit/platform/secrets.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelkit/webClient/webClient.h"

namespace hostwarden::superfactory {

namespace {

// One value of each singleton the Factory hands out; made on first use.
template <class T>
class Once {
  public:
    // Callers that arrive while the value is being made wait for it and then get the same pointer.
    // If make throws, the flag stays unset and the next caller tries again. A make that asks the
    // same Once for its value would block itself.
    template <class Make>
    std::shared_ptr<T> Get(Make make) {
        std::call_once(once_, [&] { value_ = make(); });
        // Reading without a lock is sound here: call_once orders the write of the value before
        // every return from it, and nothing writes it later.
        return value_;
    }

  private:
    std::once_flag once_;
    std::shared_ptr<T> value_;
};

// What registration uses of its sibling packages.
model::RegistrationHost RegistrationHost() {
    // Built anew for each registration getter. The hooks capture nothing, so copies of the host
    // may outlive this call.
    model::RegistrationHost host;
    host.KeyPairs = [] { return keymgr::GetService(); };
    host.ReadAgentPublicID = [] { return arbiter::ReadAgentPublicID(); };
    host.WriteAgentPublicID = [](const std::string& version, const std::string& publicID,
                                 const std::string& privateID) {
        return arbiter::WriteAgentPublicID(version, publicID, privateID);
    };
    host.ReadLegacyIDs =
        [](const std::string& transactionID) -> keelkit::Result<model::LegacyAgentIDs> {
        auto values = utility::GetTarnelValuesFromLegacyKestrixXML(transactionID);
        // The ids are empty when the read fails, so the error has to be checked first.
        if (values.err) return {{}, values.err};
        // An absent key gives an empty string instead of an error: a map with only siteid = "7"
        // yields {"", "7"} and a null error.
        auto get = [&](const char* key) {
            auto it = values.value.find(key);
            return it == values.value.end() ? std::string() : it->second;
        };
        return {{get("memberid"), get("siteid")}, nullptr};
    };
    return host;
}

// The message service over the signing transport and the connectivity
// state's routing point.
std::shared_ptr<model::CommunicatorService> NewCommunicator(model::Factory& f) {
    // GetCommunication is passed as a function, not called here, so the transport is obtained by
    // the service when it needs one.
    return communication::CommunicatorFactoryImpl(
               communicate::GetCommunication, state::Router(),
               {utility::GetVirtualHostDetails, utility::GetSNMPDeviceDetails})
        .GetCommunicatorService(f);
}

// The record behind Instance(): no state of its own beyond the singletons;
// each getter forwards to the factory of the package that owns the service.
class schedulerDepFactories : public model::Factory {
  public:
    std::shared_ptr<model::AgentNotificationService> GetAgentNotificationService(
        model::Factory&) override {
        return nullptr;  // no caller in this system
    }
    std::shared_ptr<model::AppService> GetAppService(model::Factory&) override { return nullptr; }
    std::unique_ptr<keelkit::protocol::Client> GetClient(
        std::shared_ptr<keelkit::protocol::Writer> writer,
        std::shared_ptr<keelkit::protocol::Reader> reader) override {
        return keelkit::protocol::http::ClientHTTPFactory().GetClient(std::move(writer),
                                                                      std::move(reader));
    }
    std::shared_ptr<keelkit::webClient::ClientService> GetClientService(
        std::shared_ptr<keelkit::webClient::HTTPClientFactory> factory,
        const keelkit::webClient::ClientConfig& config) override {
        return keelkit::webClient::ClientFactoryImpl().GetClientService(std::move(factory), config);
    }
    std::shared_ptr<keelkit::webClient::HTTPClientService> GetClientServiceByType(
        keelkit::webClient::ClientType type,
        const keelkit::webClient::ClientConfig& config) override {
        return keelkit::webClient::ClientFactoryImpl().GetClientServiceByType(type, config);
    }
    std::shared_ptr<model::CommunicatorService> GetCommunicatorService(model::Factory& f) override {
        // Only the first call's factory is used to build the communicator; later calls get the
        // same service whatever they pass.
        return communicator.Get([&] { return NewCommunicator(f); });
    }
    std::shared_ptr<model::UnRegisterService> GetDeRegisterService(model::Factory& f) override {
        // A new factory is made per call, so the lock against parallel removals cannot live in it.
        // Every removal service is given the address of the one mutex in utility instead.
        return deregister::UnRegisterServiceFactoryImpl(
                   {services::GetShutDownService(f), &utility::UninstallMutex})
            .GetDeRegisterService(f);
    }
    // The JSON factory is a temporary, so the returned reference has to name something that
    // outlives it.
    const keelkit::json::DeserializerJSON& GetDeserializerJSON() override {
        return keelkit::json::FactoryJSONImpl().GetDeserializerJSON();
    }
    std::shared_ptr<keelkit::env::Env> GetEnv() override {
        return keelkit::env::FactoryEnvImpl().GetEnv();
    }
    std::shared_ptr<model::ErrorMessageDal> GetErrorMessageDal(model::Factory& f) override {
        return coreerr::ErrorMessageDalFactoryImpl().GetErrorMessageDal(f);
    }
    std::shared_ptr<model::ErrorMessageService> GetErrorMessageService(model::Factory& f) override {
        return coreerr::ErrorMessageServiceFactoryImpl().GetErrorMessageService(f);
    }
    std::shared_ptr<keelkit::webClient::HTTPClientService> GetHTTPClient(
        const keelkit::webClient::ClientConfig& config) override {
        return keelkit::webClient::HTTPClientFactoryImpl().GetHTTPClient(config);
    }
    std::shared_ptr<model::MailboxMessageDb> GetMailboxMessageDb(model::Factory&) override {
        // Every caller shares this one store, while GetMessageSrv below makes a new object per
        // call.
        return mailboxDb.Get([] { return std::make_shared<standin::MailboxMessageDb>(); });
    }
    model::Result<std::shared_ptr<model::MessageHandlerRouter>> GetMessageHandlerRouter(
        model::Factory&) override {
        return {router.Get([] { return std::make_shared<standin::MessageHandlerRouter>(); }),
                nullptr};
    }
    std::shared_ptr<model::MessageSrv> GetMessageSrv(model::Factory&) override {
        return std::make_shared<standin::MessageSrv>();
    }
    model::Result<std::shared_ptr<model::NameService>> GetNameService(model::Factory&) override {
        keelkit::Error err;
        auto names = nameService.Get([&] {
            auto made = std::make_shared<standin::NameService>();
            // Registering inside the maker means that callers waiting in Once see the service only
            // after RegisterPlugins has returned.
            err = made->RegisterPlugins();
            return made;
        });
        return {names, err};
    }
    model::Result<std::shared_ptr<model::PluginAdapter>> GetPluginAdapter(
        model::Plugin plugin, model::Factory&) override {
        // The adapter is null whenever this error is set, and it is set for every plugin, so
        // callers have to test the error before using the value.
        return {nullptr, keelkit::Errorf("PluginAdapterNotFound: %s", plugin.Name)};
    }
    std::shared_ptr<model::RegistrationDal> GetRegistrationDal(model::Factory& f) override {
        return registration::RegDalFactoryImpl(RegistrationHost()).GetRegistrationDal(f);
    }
    std::shared_ptr<model::RegistrationService> GetRegistrationService(model::Factory& f) override {
        return registration::RegServiceFactoryImpl(RegistrationHost()).GetRegistrationService(f);
    }
    std::shared_ptr<model::RegistrationServiceDal> GetRegistrationServiceDal(
        model::Factory& f) override {
        return registration::RegServiceDalFactoryImpl(RegistrationHost())
            .GetRegistrationServiceDal(f);
    }
    std::unique_ptr<keelkit::protocol::ResponseSerializer> GetResponseSerializer() override {
        return keelkit::protocol::http::ClientHTTPFactory().GetResponseSerializer();
    }
    std::shared_ptr<model::MessageHandler> GetScheduleHandler(model::Factory&) override {
        return nullptr;  // no schedule-handler factory is part of the composition root
    }
    std::shared_ptr<model::Scheduler> GetScheduler(model::ScheduleContext,
                                                   model::Factory&) override {
        return std::make_shared<standin::Scheduler>();
    }
    const keelkit::json::SerializerJSON& GetSerializerJSON() override {
        return keelkit::json::FactoryJSONImpl().GetSerializerJSON();
    }
    std::shared_ptr<model::ScheduleService> GetService(model::Factory&, model::ConfigPtr,
                                                       const std::string& kind) override {
        // Both names lead to the same singleton, so asking for "cron" and then "SCHEDULE" gives
        // one service. The comparison is exact: "Cron" falls through to the null at the end.
        if (kind == "cron" || kind == "SCHEDULE") {
            return cron.Get([] { return std::make_shared<standin::ScheduleService>("cron"); });
        }
        if (kind == "event") {
            return event.Get([] { return std::make_shared<standin::ScheduleService>("event"); });
        }
        return nullptr;
    }
    std::shared_ptr<model::ServiceInit> GetServiceInit() override {
        return initialize::ServiceInitFactory().GetServiceInit();
    }
    model::Result<std::shared_ptr<model::StreamedPluginDal>> GetStreamedPluginDal(
        model::Plugin plugin) override {
        // As with GetPluginAdapter, every plugin gets a null value and an error that carries its
        // name.
        return {nullptr, keelkit::Errorf("PluginPathNotAvailable: %s", plugin.Name)};
    }

  private:
    Once<model::CommunicatorService> communicator;
    Once<model::MailboxMessageDb> mailboxDb;
    Once<model::MessageHandlerRouter> router;
    Once<model::NameService> nameService;
    Once<model::ScheduleService> cron;
    Once<model::ScheduleService> event;
};

// Set at most once inside the initOnce call and read by Init after it, so the error needs no lock
// of its own.
std::once_flag initOnce;
keelkit::Error initError;
std::shared_ptr<model::Factory> instance;

std::mutex lrpM;  // guards lrpService
std::shared_ptr<model::LRPService> lrpService;

std::once_flag outboundOnce;

// The outbound road: the signing transport, the connectivity state with its
// online, offline-store and default handlers, and crash reports through the
// recovery wrapper. Made once the configuration is loaded, since the offline
// store's file is a setting.
void WireOutbound() {
    // The transport is set before the connectivity state is installed, so it is already in place
    // for the handlers installed next.
    execute::SetTransport(communicate::GetCommunication);
    // The online handler comes from a function, which asks for the transport each time it is run.
    // The offline and default handlers are built right here, which is why the settings have to be
    // loaded by now.
    state::Install({[] {
                        return std::make_shared<state::handle::online::Handler>(
                            communicate::GetCommunication());
                    },
                    state::handle::offline::GetHandler(),
                    std::make_shared<state::handle::dflt::DefaultHandler>(), execute::Recoverer()});
    // A long-lived task that ends by a crash is reported to the cloud.
    model::SetDefaultLoopCrashHandler([](const std::string& name, std::exception_ptr crash) {
        // The task's name runs straight into the marker: a task named "health" gives a text
        // starting with "healthRecovered:", followed by the crash value.
        const auto err = keelkit::Errorf("%sRecovered:%v", name, execute::CrashValue(crash));
        keelkit::logger::Get().Error(model::MainTransactionID.Get(), "Panic-Handled", "%v", err);
        execute::ReportToDataCenter(name, model::MainTransactionID.Get(), err);
    });
}

}  // namespace

// Can be called repeatedly: each step runs once and every call returns the same key error, or
// null. A missing secret does not stop the hooks and the outbound road from being wired, so an
// error from here means that the key manager is absent, not that nothing was set up.
keelkit::Error Init() {
    Instance();
    std::call_once(initOnce, [] {
        // The private key is stored protected by the key-store password of
        // the installation's secrets file; without it no key manager is made
        // and what needs the key fails on its own.
        auto secrets = keelkit::platform::LoadSecrets();
        if (secrets.err) {
            initError = secrets.err;
            return;
        }
        // Reached only when the secrets file could be loaded. A file without this entry is an
        // error of its own and also leaves AgentCryptoMgr unset.
        auto password = keelkit::platform::RequireSecret(secrets.value, "KeyStorePassword");
        if (password.err) {
            initError = password.err;
            return;
        }
        model::AgentCryptoMgr.Set(keelkit::cryptomgr::GetRSA({password.value}));
    });
    static std::once_flag wired;
    std::call_once(wired, [] {
        // The hooks are handed over at run time, so that those packages can call the decipher
        // service, the watcher and the process starter without depending on this one.
        services::SetDecipherStop(StopDecipherService);
        registration::legacyRegIDWatcher = [](model::Factory& f, const std::string& txn) {
            regidwatcher::Watcher(f, nullptr).HandleUpdateDCRegID(txn);
        };
        // The removal starts the uninstall script through the host utilities'
        // privileged starter and waits for it.
        deregister::funcStartExecCommand =
            [](bool group, const std::string& command,
               const std::vector<std::string>& args) -> keelkit::Result<deregister::ProcessWait> {
            // A failed start returns an empty wait function, so the caller must check the error
            // before calling it.
            auto started = utility::StartExecCommand(group, command, args);
            if (started.err) return {nullptr, started.err};
            auto process = started.value;
            // The process is captured by copy, which keeps it available until the wait function is
            // dropped. Waiting happens when that function is called, and its result is the exit
            // status turned into an error.
            return {[process] { return keelkit::platform::ExitError(process->Wait()); }, nullptr};
        };
    });
    // This step has its own flag, apart from the two above, and comes last, when the key manager
    // and the hooks have been dealt with.
    std::call_once(outboundOnce, WireOutbound);
    return initError;
}

model::Factory& Instance() {
    static std::once_flag made;
    // The flag makes concurrent first callers agree on one factory. The returned reference is
    // valid as long as the namespace-level pointer that owns it, so it must not be used once
    // static objects are being destroyed.
    std::call_once(made, [] { instance = std::make_shared<schedulerDepFactories>(); });
    return *instance;
}

void StopOutbound() { state::StopPauses(); }

std::vector<std::string> StandIns() {
    return {
        "mailbox message store, router and message service (mailbox)",
        "plugin name service (naming)",
        "plugin adapters and one-shot plugin runner (pluginmanager)",
        "cron and event schedule services, scheduler (scheduler)",
        "package manager service (packagemanager)",
        "temporary-folder cleaner (clean)",
    };
}

TaskBody StopCommandListener() {
    // Setup runs while the body is being made, so the stop handling is prepared before the task is
    // started. The service name is looked up only when the callback is called.
    shutdown::Setup([] { return Instance().GetServiceInit()->GetServiceName(); },
                    execute::ReportToDataCenter);
    // Listen is not given the loop, so it has to return by its own means before the task can end.
    return [](model::Loop&) { shutdown::Listen(); };
}

bool SendStopCommand(const std::string& trace, model::ConfigPtr config) {
    // The outcome of Send is handed back, so the caller learns whether the command was taken. The
    // trace is copied, while the configuration pointer is moved in.
    return shutdown::StopService.Send(shutdown::Command{"", trace, std::move(config), ""});
}

void CloseStopCommands() { shutdown::StopService.Close(); }

TaskBody HealthMonitor() {
    // Done at once, on the caller's thread, so that the health service is set up before the task's
    // first step.
    health::InitHealther();
    return [](model::Loop& loop) {
        health::HealthMonitor monitor;
        monitor.Start();
        // The monitor works between Start and Stop without help from this loop, whose hourly sleep
        // only keeps the task alive. When Sleep returns false the loop ends and the monitor is
        // stopped before it goes out of scope.
        while (loop.Sleep(std::chrono::hours(1))) {
        }
        monitor.Stop();
    };
}

TaskBody HeartbeatLoop() {
    // The error service and the heartbeat service are built here and not in the task, so this call
    // also makes the shared communicator if nobody has asked for it yet.
    auto errors = agenterr::GetAgentErrorService(Instance().GetCommunicatorService(Instance()));
    // The sender holds its own copy of the service pointer, which keeps the error service alive
    // after this function returns.
    heartbeat::AgentErrorSender sender =
        [errors](const keelschema::err::Message& record, const std::string& persist,
                 const std::string& forceSend, model::Transaction& tx) {
            return errors->HandleError(record, persist, forceSend, tx);
        };
    // Held by a shared pointer because the body may be copied: each copy then drives the same
    // heartbeat service.
    auto hb = std::make_shared<heartbeat::ServiceImpl>(
        Instance(), sender, heartbeat::state::GetHeartbeatStateManager());
    return [hb](model::Loop& loop) { hb->Init(loop); };
}

TaskBody RegistrationIDWatcher(const std::string& transactionID) {
    // The id is copied into the body, since the caller's string may be gone by the time the task
    // runs.
    return [transactionID](model::Loop& loop) {
        regidwatcher::Watcher(Instance(), nullptr).HandleUpdateDCRegID(loop, transactionID);
    };
}

TaskBody OfflineSender(const std::string& transactionID) {
    return [transactionID](model::Loop& loop) {
        // Unlike the heartbeat, the cleaner is fetched inside the task, so making the body touches
        // neither the communicator nor the offline store.
        auto cleaner = offline::GetCleaner(Instance().GetCommunicatorService(Instance()));
        // If the start fails the task logs it and ends, without calling Stop on a cleaner that
        // never started.
        if (auto err = cleaner->Init(transactionID)) {
            keelkit::logger::Get().Error(transactionID, "ErrOfflineMessage",
                                         "Unable to start the offline backlog sender: %v", err);
            return;
        }
        // Waits for the end of the task, as in HealthMonitor; the sending is not driven from here.
        while (loop.Sleep(std::chrono::hours(1))) {
        }
        cleaner->Stop();
    };
}

TaskBody FolderCleaner(const std::string&) {
    // Noted when the body is made, so the notice appears even if the task is never run. The body
    // itself returns at once, and the task with it.
    standin::Note("temporary-folder cleaner");
    return [](model::Loop&) {};
}

keelkit::Error StartDecipherService() {
    return decipherservice::decipherservicesvc::GetService()->Init();
}

keelkit::Error StopDecipherService() {
    // Also installed by Init as the stop hook of the services package, so the service can be
    // stopped from there as well as by a direct call.
    return decipherservice::decipherservicesvc::GetService()->Stop();
}

std::shared_ptr<model::PackageManagerService> GetPackageManagerService() {
    return std::make_shared<standin::PackageManagerService>();
}

std::shared_ptr<model::LRPService> NewLRPService() {
    // Each call makes a new service and does not record it; storing one is the separate step
    // SetLrpService.
    return std::make_shared<services::lrpServiceImpl>(Instance(), keelkit::logger::Get());
}

void SetLrpService(std::shared_ptr<model::LRPService> service) {
    // The previous service is released while the lock is held, so if this was its last reference,
    // its destructor must not call back into SetLrpService.
    std::lock_guard<std::mutex> lock(lrpM);
    lrpService = std::move(service);
}

keelkit::Result<std::map<std::string, std::string>> GetTarnelValues(const std::string& path,
                                                                    const std::string& txID) {
    return utility::GetTarnelValues(path, txID);
}

// Finding this version can fail, hence the Result; the agent's own version below is returned as a
// plain string.
keelkit::Result<std::string> GetVelmoraVersion() { return utility::GetVelmoraVersion(); }

std::string GetHostwardenVersion() { return utility::GetHostwardenVersion(); }

}  // namespace hostwarden::superfactory
