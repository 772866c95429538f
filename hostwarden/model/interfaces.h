// The interfaces through which the services of the agent meet, and the
// composition root `Factory` that hands out every shared service.
//
// A service built by the composition root receives the `Factory` and keeps
// it to reach its own collaborators; code that is not handed one uses the
// process-wide instance of `superfactory`. Operations that give a service and
// an error return `Result<std::shared_ptr<...>>`; a getter whose service is
// not part of this build gives an empty pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostwarden/model/model.h"
#include "keelkit/communication/http/http.h"
#include "keelkit/config/config.h"
#include "keelkit/downloader/downloader.h"
#include "keelkit/env/env.h"
#include "keelkit/exception/error.h"
#include "keelkit/json/json.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelkit/webClient/webClient.h"
#include "keelschema/resourceModel/agent/agent.h"
#include "keelschema/resourceModel/agent/autoupdate/autoupdate.h"

namespace hostwarden::conf {
// Named without its definition because ConfigPtr holds it through a shared_ptr, which accepts an
// incomplete type; code that reads the configuration needs the full header.
class Config;
}

namespace hostwarden::model {

using keelkit::Error;
using keelkit::Result;
using HTTPResponse = keelkit::http::ResponsePtr;
using IPCRequest = keelkit::protocol::Request;
using IPCResponse = keelkit::protocol::Response;
using ConfigPtr = std::shared_ptr<conf::Config>;

class Factory;

// ---------------------------------------------------------------- services of the frame

class ServiceInit {
  public:
    // Virtual so that deleting an implementation through a pointer to its interface runs the
    // implementation's own destructor; the interfaces below declare theirs for the same reason.
    virtual ~ServiceInit() = default;
    virtual std::string GetConfigPath() = 0;
    virtual std::string GetExecutablePath() = 0;
    virtual std::string GetVelmoraPath() = 0;  // the product root; empty when none was found
    virtual std::string GetLogFilePath() = 0;
    virtual std::string GetRegToken() = 0;  // never logged
    virtual std::string GetQRVMInstallFlag() = 0;
    virtual std::string GetServiceName() = 0;
    // Returns nothing, as does SetupOsArgs, so a caller learns of a problem from what the getters
    // give afterwards, such as an empty product root.
    virtual void SetupLogFile(const std::vector<std::string>& args) = 0;
    virtual void SetupOsArgs(const std::vector<std::string>& args) = 0;
};

class AgentNotificationService {
  public:
    virtual ~AgentNotificationService() = default;
    virtual Error SendAgentNotification(Transaction& tx, const std::string& apiPath,
                                        const AgentNotificationPayload& payload) = 0;
};

class AppService {
  public:
    virtual ~AppService() = default;
    virtual Error DoAppManagement(const keelschema::agent::AppMessage& message,
                                  Transaction& tx) = 0;
};

// The sending half of error reporting: it takes a finished record and returns the outcome, while
// ErrorMessageService takes the loose parts (module, code, error).
class ErrorMessageDal {
  public:
    virtual ~ErrorMessageDal() = default;
    virtual Error SendError(const keelschema::agent::ErrorMessage& record, Transaction& tx) = 0;
};

class ErrorMessageService {
  public:
    virtual ~ErrorMessageService() = default;
    // Gives no result, so a failed report can't reach the caller; reporting an error here does not
    // replace returning or handling it.
    virtual void HandleError(const std::string& module, const std::string& errorCode,
                             const Error& err, Transaction& tx) = 0;
};

class ExecuteHandler {
  public:
    virtual ~ExecuteHandler() = default;
    virtual Error ExecuteNow(const keelschema::agent::ScheduleMessage& message,
                             const std::string& transactionID) = 0;
};

class MessageHandler {
  public:
    virtual ~MessageHandler() = default;
    virtual Error HandleMessage(const keelschema::agent::MailboxMessage& message,
                                Transaction& tx) = 0;
};

class MessageSrv {
  public:
    virtual ~MessageSrv() = default;
    // Takes the body as text instead of a parsed MailboxMessage, so reading it is the
    // implementation's work and a malformed body is one of the failures its Error has to cover.
    virtual Error ProcessMessage(const std::string& transactionID, const std::string& body) = 0;
};

class RegistrationDal {
  public:
    virtual ~RegistrationDal() = default;
    // Two neighbouring bools: swapped arguments compile without complaint, so check the order
    // against the implementation before changing a call.
    virtual Result<keelschema::agent::ProvisioningData> GetRegistrationInfo(Transaction& tx,
                                                                            bool first,
                                                                            bool second) = 0;
};

class CommunicatorService {
  public:
    virtual ~CommunicatorService() = default;
    virtual Result<HTTPResponse> SendMessage(const IPCResponse& message) = 0;
    virtual Result<HTTPResponse> WebPostMailboxMessageData(const IPCResponse& message,
                                                           const std::string& method) = 0;
};

class LRPService {
  public:
    virtual ~LRPService() = default;
    virtual Error Start(const std::string& pluginName, const std::string& transactionID) = 0;
    // agentRemoval has three states: absent, false and true. Testing the optional itself asks
    // whether a value is present, so one that holds false still passes `if (agentRemoval)`;
    // compare the contained value instead. ShutDownService::Stop and PluginAdapter::Destroy take
    // the same type, so it can be passed along unchanged.
    virtual Error Stop(const std::string& pluginName, std::optional<bool> agentRemoval) = 0;
};

class LoggingService {
  public:
    virtual ~LoggingService() = default;
    // Takes no name although CreateLoggingPipe does, so one pipe can't be singled out for closing
    // through this interface.
    virtual Error Close() = 0;
    virtual Error CreateLoggingPipe(const std::string& name) = 0;
};

class MessageHandlerFactory {
  public:
    virtual ~MessageHandlerFactory() = default;
    virtual Result<std::shared_ptr<MessageHandler>> GetHandler() = 0;
    // Supplies the routing key: RegisterStrategy receives the factory without a type beside it. A
    // factory that answers "SCHEDULE" here is the one a lookup of "SCHEDULE" is meant to reach.
    virtual std::string GetMessageType() = 0;
};

class MessageHandlerRouter {
  public:
    virtual ~MessageHandlerRouter() = default;
    // A lookup can succeed just for types whose factory was registered before, so registration has
    // to come ahead of the first message. The handler it gives is then called with HandleMessage.
    virtual Result<std::shared_ptr<MessageHandler>> GetHandler(const std::string& messageType) = 0;
    virtual Error RegisterStrategy(std::shared_ptr<MessageHandlerFactory> factory) = 0;
};

class RegistrationServiceDal {
  public:
    virtual ~RegistrationServiceDal() = default;
    // Writes into the caller's data through a non-const reference. Nothing here promises that data
    // is unchanged after an error, so don't go on to post it then.
    virtual Error FetchRMMData(keelschema::agent::ProvisioningData& data,
                               const std::string& text) = 0;
    virtual Result<HTTPResponse> PostRegistrationData(
        const keelschema::agent::ProvisioningData& data, Transaction& tx) = 0;
};

class Scheduler {
  public:
    virtual ~Scheduler() = default;
    // Unlike ScheduleService::Start, this returns no Error, so callers can't react to a schedule
    // that failed to start.
    virtual void Schedule(bool reset) = 0;
    virtual void Stop() = 0;
};

class GatewayDal {
  public:
    virtual ~GatewayDal() = default;
    // Gives a plain Checksum, neither optional nor Result, so the type doesn't tell an empty list
    // from a real choice; look at the returned value before relying on it.
    virtual keelschema::autoupdate::Checksum DefaultHash(
        const std::vector<keelschema::autoupdate::Checksum>& checksums, Transaction& tx) = 0;
    // Changes the caller's config in place and reports no error. HandleGatewayFailure later takes
    // a config as const, so hand it the one the failed download used, not a fresh one.
    virtual void GetGatewayConfig(keelkit::downloader::Config& config, Transaction& tx) = 0;
    virtual void HandleGatewayFailure(const keelkit::downloader::Config& config, Transaction& tx,
                                      const std::string& failure) = 0;
};

// The plugin record that owns a path, and the rest of the path.
struct PluginMatch {
    // Written model::Plugin because the member has the same name as its type: with plain Plugin
    // the name would change its meaning inside the struct, which the language forbids.
    std::optional<model::Plugin> Plugin;  // absent: no plugin owns the path
    std::string Rest;
};

class NameService {
  public:
    virtual ~NameService() = default;
    virtual void AddPlugin(const std::string& name, const Plugin& plugin) = 0;
    // A path without an owner is not an error: the match comes back with Plugin absent. Test it
    // before dereferencing, since reading an empty optional is undefined behaviour.
    virtual PluginMatch GetPlugin(const std::string& path) = 0;
    virtual Error RegisterPlugins() = 0;
};

class ShutDownService {
  public:
    virtual ~ShutDownService() = default;
    // Ends a run that WaitForMe announced. The calls must pair up on every path, early returns
    // included: two WaitForMe and one ImDone leave a run outstanding that the shut-down still
    // waits for.
    virtual void ImDone() = 0;
    virtual void Stop(std::optional<bool> agentRemoval) = 0;
    // Announces a run that the shut-down has to wait for; it is not the wait itself. Call it
    // before the work begins, or a stop arriving in between would not know of the run.
    virtual void WaitForMe() = 0;
};

// The standard streams of a started one-shot plugin.
struct PluginStreams {
    // Named from the plugin's side: the agent writes to the plugin's input, hence a Writer here
    // and Readers for the other two. Input and Output match the writer and reader that
    // Factory::GetClient takes.
    std::shared_ptr<keelkit::protocol::Writer> Input;
    std::shared_ptr<keelkit::protocol::Reader> Output;
    // GetClient has no parameter for this stream, so it needs a reader of its own. If it is a
    // pipe, a plugin that fills it blocks on its next write until somebody reads.
    std::shared_ptr<keelkit::protocol::Reader> ErrorStream;
};

class StreamedPluginDal {
  public:
    virtual ~StreamedPluginDal() = default;
    virtual void Close(PluginContext& ctx) = 0;
    virtual void KillCommand(PluginContext& ctx) = 0;
    // Pass the same context to KillCommand and Close as to Start: it is taken by non-const
    // reference in all three, so it can carry state from one call to the next.
    virtual Result<PluginStreams> Start(PluginContext& ctx) = 0;
};

class UnRegisterService {
  public:
    virtual ~UnRegisterService() = default;
    virtual void RemoveAgent(Transaction& tx, RemoveAgentSource source) = 0;
    virtual Error SetUinstallFlag() = 0;
    // A failed request and an unwelcome answer are separate outcomes. The uninstall command ends
    // with 1 for either, so a caller has to check the error first and then the response's status,
    // where 200 is the confirmation.
    virtual Result<HTTPResponse> Uninstall(const std::string& endpointID, const std::string& reason,
                                           Transaction& tx) = 0;
};

class RegistrationService {
  public:
    virtual ~RegistrationService() = default;
    virtual Error DeRegistration(Transaction& tx) = 0;
    virtual void HandleUpdateDCRegID(const std::string& transactionID) = 0;
    virtual void HandleUpdateKeyRequests() = 0;
    // request is a pointer, so it may be null and must be tested before use. force and newKeys are
    // neighbouring bools that can be swapped unnoticed.
    virtual Result<keelkit::protocol::ResponseStatus> InitRegistration(
        Transaction& tx, bool force, bool newKeys, const IPCRequest* request) = 0;
};

class PluginAdapter {
  public:
    virtual ~PluginAdapter() = default;
    virtual Error Destroy(std::optional<bool> agentRemoval) = 0;
    virtual Result<IPCResponse> Do(PluginContext& ctx) = 0;
    virtual Error Init() = 0;
    virtual std::string PluginName() = 0;
    virtual Error UpdateConfig(PluginContext& ctx, const keelschema::agent::MailboxMessage& message,
                               const std::vector<keelkit::config::UpdatedConfig>& changes) = 0;
};

class ScheduleService {
  public:
    virtual ~ScheduleService() = default;
    // Hands out shared, non-const messages, so a change made through the pointer is visible to
    // whoever else holds the same object. Use UpdateScheduleMessages for a change that should
    // report an error.
    virtual std::shared_ptr<ScheduleMessages> GetScheduleMessages() = 0;
    virtual void ResetSchedules(const std::string& transactionID, ConfigPtr config) = 0;
    virtual Error Start(bool reset) = 0;
    virtual void Stop() = 0;
    virtual Error UpdateScheduleMessages(const ScheduleMessages& messages, Transaction& tx) = 0;
};

class MailboxMessageDb {
  public:
    virtual ~MailboxMessageDb() = default;
    virtual Error AddMailboxMessageRecord(const MailboxMessage& message, Transaction& tx) = 0;
    virtual Error CloseMailboxMessageDB(Transaction& tx) = 0;
    virtual Error DeleteMailboxMessageRecord(const MailboxMessage& message, Transaction& tx) = 0;
    // Check the error before the vector: a failed read and a mailbox without messages would
    // otherwise look alike.
    virtual Result<std::vector<MailboxMessage>> GetNMailboxMessageRecords(int count,
                                                                          Transaction& tx) = 0;
    virtual Error InitDB() = 0;
    virtual Error OpenMailboxMessageDB() = 0;
    virtual Error SetupMailboxMessageDB() = 0;
    virtual Error UpdateMailboxMessageRecord(const MailboxMessage& message, Transaction& tx) = 0;
};

// ---------------------------------------------------------------- package updates

// What Compare of the package status store gives.
struct CompareResult {
    // The three fields have the types of the version, packages and profiles arguments of
    // CreateAutoUpdateRecord, so a comparison can be passed on to it field by field.
    std::string Version;
    std::vector<keelschema::autoupdate::Package> Packages;
    std::vector<keelschema::autoupdate::ProfileInstallationStatuses> Profiles;
};

// The stored update record that CreateAutoUpdateRecord gives.
struct AutoUpdateRecord {
    // A pointer, unlike Packages, so it can be null; test it before reading the manifest row.
    std::shared_ptr<keelschema::autoupdate::InstallationStatus> Manifest;
    std::vector<keelschema::autoupdate::PackageInstallationStatus> Packages;
};

class PackageManagerService {
  public:
    virtual ~PackageManagerService() = default;
    virtual Result<AutoUpdateRecord> CreateAutoUpdateRecord(
        const std::string& version, Transaction& tx,
        const std::vector<keelschema::autoupdate::Package>& packages,
        const std::vector<keelschema::autoupdate::ProfileInstallationStatuses>& profiles,
        const keelschema::agent::AppMessage& request) = 0;
    virtual Error InitializeDB() = 0;
    // An error is not the same as false. If the installer holds the database lock for longer than
    // the 5-second wait, the read fails with "database is locked"; taking that for false would
    // treat a busy installer as idle.
    virtual Result<bool> IsInstallationManagerRunning() = 0;
    virtual Result<bool> IsInstallationStatusInProgressSrv(const std::string& transactionID) = 0;
    virtual Error Process(const keelschema::agent::AppMessage& message, Transaction& tx) = 0;
    // Takes no arguments because the stored rows tell the outcome: they are read after the
    // installer's exit and at every start of the agent, when no request is at hand.
    virtual Error ProcessInstallationStatus() = 0;
    // Mind the parameter's name: in the installer's flag row the value 1 is kInstallerIdle and
    // every other value means running. Pass the named constant, not a 1 meant as "yes, in
    // progress".
    virtual Error UpdateInstallationMgrStatus(int inProgress) = 0;
    virtual Error UpdateLocalManifest(Transaction& tx,
                                      const keelschema::autoupdate::InstallationStatus& row) = 0;
};

class PackageManagerDal {
  public:
    using InstallationStatus = keelschema::autoupdate::InstallationStatus;
    using PackageInstallationStatus = keelschema::autoupdate::PackageInstallationStatus;
    using ProfileInstallationStatuses = keelschema::autoupdate::ProfileInstallationStatuses;
    using InstalledProfiles = keelschema::autoupdate::InstalledProfiles;

    virtual ~PackageManagerDal() = default;
    // Both paths are strings, local manifest first and new one second; swapping them compiles and
    // turns the comparison round. The bools come as force, then version2.
    virtual Result<CompareResult> Compare(Transaction& tx, const std::string& localManifestPath,
                                          const std::string& newManifestPath, bool force,
                                          bool version2) = 0;
    // Returns a plain value with no room for an error. Packages whose operation is
    // kOperationDownload must not count in the status it builds.
    virtual keelschema::autoupdate::ManifestStatus ConstructStatus(
        const std::vector<PackageInstallationStatus>& packages, const InstallationStatus& manifest,
        bool inProgress) = 0;
    // One Error covers the whole batch, as in Persist, so the signature doesn't say which row
    // failed or whether earlier rows were already removed.
    virtual Error Delete(Transaction& tx, const std::vector<PackageInstallationStatus>& rows) = 0;
    virtual Error DeleteInstalledProfile(Transaction& tx, const InstalledProfiles& row) = 0;
    virtual Error DeleteManifestRecord(Transaction& tx, const InstallationStatus& row) = 0;
    virtual Error DeleteProfileInstallationStatus(
        Transaction& tx, const std::vector<ProfileInstallationStatuses>& rows) = 0;
    // config is non-const, so it may come back changed; keep a copy if the settings are needed
    // again as they were.
    virtual Result<std::string> Download(keelkit::downloader::Config& config) = 0;
    // The bools are in the opposite order to Compare. The pair (true, false) means version2
    // without force here, but force without version2 there.
    virtual Result<std::string> DownloadManifest(Transaction& tx, bool version2, bool force) = 0;
    virtual Result<std::vector<InstalledProfiles>> GetAllProfiles(
        const std::string& transactionID) = 0;
    virtual Result<std::vector<InstallationStatus>> GetManifestStatus(
        const std::string& transactionID, const std::vector<std::string>& statuses) = 0;
    // Gives the row by value, so there is no null to test for; check the error before using it.
    virtual Result<InstallationStatus> GetManifestStatusByVersion(const std::string& transactionID,
                                                                  const std::string& version) = 0;
    virtual Result<std::vector<PackageInstallationStatus>> GetPackageStatuses(
        const std::string& manifestVersion) = 0;
    virtual Result<std::vector<ProfileInstallationStatuses>> GetProfileInstallStatus(
        const std::string& manifestVersion) = 0;
    virtual Error Initialize() = 0;
    virtual Result<bool> IsInstallationManagerRunning() = 0;
    // A different question from IsInstallationManagerRunning: INPROGRESS is a status word of
    // manifest rows, while the installer's flag tells whether that program is working now, so the
    // answers can differ.
    virtual Result<bool> IsInstallationStatusInProgress(const std::string& transactionID) = 0;
    virtual Error Persist(Transaction& tx, const std::vector<PackageInstallationStatus>& rows) = 0;
    virtual Error PersistManifestStatus(Transaction& tx, const InstallationStatus& row) = 0;
    virtual Error PersistProfileInstallStatus(Transaction& tx,
                                              const ProfileInstallationStatuses& row) = 0;
    // manifest is non-const and may be altered by the call, while the status row is read only.
    virtual Error ProcessVendorPackageOnSuccess(Transaction& tx,
                                                keelschema::autoupdate::GlobalManifest& manifest,
                                                const InstallationStatus& row) = 0;
    // The installer writes package outcomes into the same rows. Writing back a copy read earlier
    // can replace an outcome stored since, so read the row afresh before changing it.
    virtual Error UpdateComponentStatus(const PackageInstallationStatus& row) = 0;
    virtual Error UpdateInstallationMgrStatus(int inProgress) = 0;
    virtual Error UpdateLocalManifest(Transaction& tx, const InstallationStatus& row) = 0;
    virtual Error UpdateManifestStatus(const InstallationStatus& row,
                                       const std::string& transactionID) = 0;
    virtual Error UpsertInstalledProfile(Transaction& tx, const InstalledProfiles& row) = 0;
};

// ---------------------------------------------------------------- the composition root

class Factory {
  public:
    virtual ~Factory() = default;
    // f is where the new service finds its collaborators and need not be the object the getter is
    // called on. Services keep it, so it must outlive them.
    virtual std::shared_ptr<AgentNotificationService> GetAgentNotificationService(Factory& f) = 0;
    virtual std::shared_ptr<AppService> GetAppService(Factory& f) = 0;
    // The caller alone owns the client, while both streams are shared with whoever else holds
    // them. The order is writer first, then reader.
    virtual std::unique_ptr<keelkit::protocol::Client> GetClient(
        std::shared_ptr<keelkit::protocol::Writer> writer,
        std::shared_ptr<keelkit::protocol::Reader> reader) = 0;
    virtual std::shared_ptr<keelkit::webClient::ClientService> GetClientService(
        std::shared_ptr<keelkit::webClient::HTTPClientFactory> factory,
        const keelkit::webClient::ClientConfig& config) = 0;
    virtual std::shared_ptr<keelkit::webClient::HTTPClientService> GetClientServiceByType(
        keelkit::webClient::ClientType type, const keelkit::webClient::ClientConfig& config) = 0;
    virtual std::shared_ptr<CommunicatorService> GetCommunicatorService(Factory& f) = 0;
    virtual std::shared_ptr<UnRegisterService> GetDeRegisterService(Factory& f) = 0;
    // Returned by reference: there is no null to check and the caller doesn't own it.
    // GetSerializerJSON works the same way.
    virtual const keelkit::json::DeserializerJSON& GetDeserializerJSON() = 0;
    virtual std::shared_ptr<keelkit::env::Env> GetEnv() = 0;
    virtual std::shared_ptr<ErrorMessageDal> GetErrorMessageDal(Factory& f) = 0;
    virtual std::shared_ptr<ErrorMessageService> GetErrorMessageService(Factory& f) = 0;
    virtual std::shared_ptr<keelkit::webClient::HTTPClientService> GetHTTPClient(
        const keelkit::webClient::ClientConfig& config) = 0;
    virtual std::shared_ptr<MailboxMessageDb> GetMailboxMessageDb(Factory& f) = 0;
    // Needs two checks: the Result's error first, then the pointer, which is empty for a service
    // that is not part of this build.
    virtual Result<std::shared_ptr<MessageHandlerRouter>> GetMessageHandlerRouter(Factory& f) = 0;
    virtual std::shared_ptr<MessageSrv> GetMessageSrv(Factory& f) = 0;
    virtual Result<std::shared_ptr<NameService>> GetNameService(Factory& f) = 0;
    // Takes the plugin record by value, so the adapter can keep its own copy and later changes to
    // the caller's record don't reach it.
    virtual Result<std::shared_ptr<PluginAdapter>> GetPluginAdapter(Plugin plugin, Factory& f) = 0;
    virtual std::shared_ptr<RegistrationDal> GetRegistrationDal(Factory& f) = 0;
    virtual std::shared_ptr<RegistrationService> GetRegistrationService(Factory& f) = 0;
    virtual std::shared_ptr<RegistrationServiceDal> GetRegistrationServiceDal(Factory& f) = 0;
    virtual std::unique_ptr<keelkit::protocol::ResponseSerializer> GetResponseSerializer() = 0;
    // Nothing: no schedule-handler factory is part of the composition root.
    virtual std::shared_ptr<MessageHandler> GetScheduleHandler(Factory& f) = 0;
    virtual std::shared_ptr<Scheduler> GetScheduler(ScheduleContext ctx, Factory& f) = 0;
    virtual const keelkit::json::SerializerJSON& GetSerializerJSON() = 0;
    // kind "cron" or "SCHEDULE": the cron schedule service; "event": the event
    // schedule service; anything else: none.
    virtual std::shared_ptr<ScheduleService> GetService(Factory& f, ConfigPtr config,
                                                        const std::string& kind) = 0;
    // Takes no Factory, unlike most getters here, so start-up can ask for it before any
    // collaborator is chosen.
    virtual std::shared_ptr<ServiceInit> GetServiceInit() = 0;
    virtual Result<std::shared_ptr<StreamedPluginDal>> GetStreamedPluginDal(Plugin plugin) = 0;
};

}  // namespace hostwarden::model
