#include "hostwarden/superfactory/superfactory.h"

#include <mutex>

#include "hostwarden/conf/conf.h"
#include "hostwarden/decipherservice/decipherservicesvc/decipherservicesvc.h"
#include "hostwarden/deregister/deregister.h"
#include "hostwarden/health/health.h"
#include "hostwarden/heartbeat/heartbeat.h"
#include "hostwarden/heartbeat/state/state.h"
#include "hostwarden/model/frame.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/packages.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/registration.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/regidwatcher/regidwatcher.h"
#include "hostwarden/services/initialize/initialize.h"
#include "hostwarden/services/lrp.h"
#include "hostwarden/services/shutdownsvc.h"
#include "hostwarden/shutdown/shutdown.h"
#include "hostwarden/superfactory/standins.h"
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
    template <class Make>
    std::shared_ptr<T> Get(Make make) {
        std::call_once(once_, [&] { value_ = make(); });
        return value_;
    }

  private:
    std::once_flag once_;
    std::shared_ptr<T> value_;
};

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
    std::shared_ptr<model::CommunicatorService> GetCommunicatorService(model::Factory&) override {
        return nullptr;  // not part of this build yet
    }
    std::shared_ptr<model::UnRegisterService> GetDeRegisterService(model::Factory& f) override {
        return deregister::UnRegisterServiceFactoryImpl(
                   {services::GetShutDownService(f), &utility::UninstallMutex})
            .GetDeRegisterService(f);
    }
    const keelkit::json::DeserializerJSON& GetDeserializerJSON() override {
        return keelkit::json::FactoryJSONImpl().GetDeserializerJSON();
    }
    std::shared_ptr<keelkit::env::Env> GetEnv() override {
        return keelkit::env::FactoryEnvImpl().GetEnv();
    }
    std::shared_ptr<model::ErrorMessageDal> GetErrorMessageDal(model::Factory&) override {
        return nullptr;  // not part of this build yet
    }
    std::shared_ptr<model::ErrorMessageService> GetErrorMessageService(model::Factory&) override {
        return nullptr;  // not part of this build yet
    }
    std::shared_ptr<keelkit::webClient::HTTPClientService> GetHTTPClient(
        const keelkit::webClient::ClientConfig& config) override {
        return keelkit::webClient::HTTPClientFactoryImpl().GetHTTPClient(config);
    }
    std::shared_ptr<model::MailboxMessageDb> GetMailboxMessageDb(model::Factory&) override {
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
            err = made->RegisterPlugins();
            return made;
        });
        return {names, err};
    }
    model::Result<std::shared_ptr<model::PluginAdapter>> GetPluginAdapter(
        model::Plugin plugin, model::Factory&) override {
        return {nullptr, keelkit::Errorf("PluginAdapterNotFound: %s", plugin.Name)};
    }
    std::shared_ptr<model::RegistrationDal> GetRegistrationDal(model::Factory&) override {
        return nullptr;  // not part of this build yet
    }
    std::shared_ptr<model::RegistrationService> GetRegistrationService(model::Factory&) override {
        return std::make_shared<standin::RegistrationService>();
    }
    std::shared_ptr<model::RegistrationServiceDal> GetRegistrationServiceDal(
        model::Factory&) override {
        return nullptr;  // not part of this build yet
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
        return {nullptr, keelkit::Errorf("PluginPathNotAvailable: %s", plugin.Name)};
    }

  private:
    Once<model::MailboxMessageDb> mailboxDb;
    Once<model::MessageHandlerRouter> router;
    Once<model::NameService> nameService;
    Once<model::ScheduleService> cron;
    Once<model::ScheduleService> event;
};

std::once_flag initOnce;
keelkit::Error initError;
std::shared_ptr<model::Factory> instance;

std::mutex lrpM;  // guards lrpService
std::shared_ptr<model::LRPService> lrpService;

// Crash records of the stop command until the recovery wrapper's reporter is
// part of the build: the stop is logged, not sent.
void ReportStopLocally(const std::string& name, const std::string& transactionID,
                       const keelkit::Error& err) {
    keelkit::logger::Get().Error(transactionID.empty() ? "NotExist" : transactionID,
                                 "ErrFailedToProcess", "%s Crashed: %v", name, err);
}

}  // namespace

keelkit::Error Init() {
    std::call_once(initOnce, [] {
        instance = std::make_shared<schedulerDepFactories>();
        // The private key is stored protected by the key-store password of
        // the installation's secrets file; without it no key manager is made
        // and what needs the key fails on its own.
        auto secrets = keelkit::platform::LoadSecrets();
        if (secrets.err) {
            initError = secrets.err;
            return;
        }
        auto password = keelkit::platform::RequireSecret(secrets.value, "KeyStorePassword");
        if (password.err) {
            initError = password.err;
            return;
        }
        model::AgentCryptoMgr.Set(keelkit::cryptomgr::GetRSA({password.value}));
    });
    static std::once_flag wired;
    std::call_once(wired, [] {
        services::SetDecipherStop(StopDecipherService);
        // The removal starts the uninstall script through the host utilities'
        // privileged starter and waits for it.
        deregister::funcStartExecCommand =
            [](bool group, const std::string& command,
               const std::vector<std::string>& args) -> keelkit::Result<deregister::ProcessWait> {
            auto started = utility::StartExecCommand(group, command, args);
            if (started.err) return {nullptr, started.err};
            auto process = started.value;
            return {[process] { return keelkit::platform::ExitError(process->Wait()); }, nullptr};
        };
    });
    return initError;
}

model::Factory& Instance() {
    Init();
    return *instance;
}

std::vector<std::string> StandIns() {
    return {
        "mailbox message store, router and message service (mailbox)",
        "plugin name service (naming)",
        "plugin adapters and one-shot plugin runner (pluginmanager)",
        "cron and event schedule services, scheduler (scheduler)",
        "package manager service (packagemanager)",
        "registration service and key renewal (registration: not wired yet)",
        "outbound message service and error-record services (communication, coreerr)",
        "crash reports of the stop command (execute)",
        "agent error records of the heartbeat (agenterr): logged, not sent",
        "offline backlog sender (offline)",
        "temporary-folder cleaner (clean)",
    };
}

TaskBody StopCommandListener() {
    shutdown::Setup([] { return Instance().GetServiceInit()->GetServiceName(); },
                    ReportStopLocally);
    return [](model::Loop&) { shutdown::Listen(); };
}

bool SendStopCommand(const std::string& trace, model::ConfigPtr config) {
    return shutdown::StopService.Send(shutdown::Command{"", trace, std::move(config), ""});
}

void CloseStopCommands() { shutdown::StopService.Close(); }

TaskBody HealthMonitor() {
    health::InitHealther();
    return [](model::Loop& loop) {
        health::HealthMonitor monitor;
        monitor.Start();
        while (loop.Sleep(std::chrono::hours(1))) {
        }
        monitor.Stop();
    };
}

TaskBody HeartbeatLoop() {
    // Agent error records travel through the agent error service, which is
    // not part of this build: the record is logged instead.
    heartbeat::AgentErrorSender sender = [](const keelschema::err::Message& record,
                                            const std::string&, const std::string&,
                                            model::Transaction& tx) -> keelkit::Error {
        keelkit::logger::Get().Warn(tx.TransactionID, "agent error record %s %s not sent",
                                    record.Type, record.ErrorCode);
        return nullptr;
    };
    auto hb = std::make_shared<heartbeat::ServiceImpl>(
        Instance(), sender, heartbeat::state::GetHeartbeatStateManager());
    return [hb](model::Loop& loop) { hb->Init(loop); };
}

TaskBody RegistrationIDWatcher(const std::string& transactionID) {
    return [transactionID](model::Loop& loop) {
        regidwatcher::Watcher(Instance(), nullptr).HandleUpdateDCRegID(loop, transactionID);
    };
}

TaskBody OfflineSender() {
    standin::Note("offline backlog sender");
    return [](model::Loop&) {};
}

TaskBody FolderCleaner(const std::string&) {
    standin::Note("temporary-folder cleaner");
    return [](model::Loop&) {};
}

keelkit::Error StartDecipherService() {
    return decipherservice::decipherservicesvc::GetService()->Init();
}

keelkit::Error StopDecipherService() {
    return decipherservice::decipherservicesvc::GetService()->Stop();
}

std::shared_ptr<model::PackageManagerService> GetPackageManagerService() {
    return std::make_shared<standin::PackageManagerService>();
}

std::shared_ptr<model::LRPService> NewLRPService() {
    return std::make_shared<services::lrpServiceImpl>(Instance(), keelkit::logger::Get());
}

void SetLrpService(std::shared_ptr<model::LRPService> service) {
    std::lock_guard<std::mutex> lock(lrpM);
    lrpService = std::move(service);
}

keelkit::Result<std::map<std::string, std::string>> GetTarnelValues(const std::string& path,
                                                                    const std::string& txID) {
    return utility::GetTarnelValues(path, txID);
}

keelkit::Result<std::string> GetVelmoraVersion() { return utility::GetVelmoraVersion(); }

std::string GetHostwardenVersion() { return utility::GetHostwardenVersion(); }

}  // namespace hostwarden::superfactory
