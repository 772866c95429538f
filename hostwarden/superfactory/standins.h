// Stand-ins for the services that are not part of this build yet. Each
// succeeds and does nothing, so that the start-up sequence runs to its end;
// each says once, at INFO, that it stands in. Later builds replace them in
// superfactory.cpp, where every one in use is listed in StandIns().
#pragma once

#include <memory>
#include <string>

#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/packages.h"
#include "hostwarden/model/plugins.h"

namespace hostwarden::superfactory::standin {

// Logs "<what>: stand-in, does nothing" once per `what`.
void Note(const std::string& what);

// The folder of the mailbox database, relative to the working folder.
inline constexpr const char* kMailboxDbFolder = "../db";

// InitDB fails with "DBConnectionFailed" when the database folder takes no
// file; everything else succeeds and does nothing.
class MailboxMessageDb : public model::MailboxMessageDb {
  public:
    keelkit::Error AddMailboxMessageRecord(const model::MailboxMessage&,
                                           model::Transaction&) override;
    keelkit::Error CloseMailboxMessageDB(model::Transaction&) override;
    keelkit::Error DeleteMailboxMessageRecord(const model::MailboxMessage&,
                                              model::Transaction&) override;
    keelkit::Result<std::vector<model::MailboxMessage>> GetNMailboxMessageRecords(
        int, model::Transaction&) override;
    keelkit::Error InitDB() override;
    keelkit::Error OpenMailboxMessageDB() override;
    keelkit::Error SetupMailboxMessageDB() override;
    keelkit::Error UpdateMailboxMessageRecord(const model::MailboxMessage&,
                                              model::Transaction&) override;
};

class MessageHandlerRouter : public model::MessageHandlerRouter {
  public:
    keelkit::Result<std::shared_ptr<model::MessageHandler>> GetHandler(
        const std::string& messageType) override;
    keelkit::Error RegisterStrategy(std::shared_ptr<model::MessageHandlerFactory>) override;
};

class MessageSrv : public model::MessageSrv {
  public:
    keelkit::Error ProcessMessage(const std::string&, const std::string&) override;
};

class NameService : public model::NameService {
  public:
    void AddPlugin(const std::string&, const model::Plugin&) override {}
    model::PluginMatch GetPlugin(const std::string&) override { return {}; }
    keelkit::Error RegisterPlugins() override;
};

class ScheduleService : public model::ScheduleService {
  public:
    explicit ScheduleService(std::string kind) : kind(std::move(kind)) {}
    std::shared_ptr<model::ScheduleMessages> GetScheduleMessages() override;
    void ResetSchedules(const std::string&, model::ConfigPtr) override {}
    keelkit::Error Start(bool) override;
    void Stop() override {}
    keelkit::Error UpdateScheduleMessages(const model::ScheduleMessages&,
                                          model::Transaction&) override {
        return nullptr;
    }

  private:
    std::string kind;
};

class Scheduler : public model::Scheduler {
  public:
    void Schedule(bool) override {}
    void Stop() override {}
};

class PackageManagerService : public model::PackageManagerService {
  public:
    keelkit::Result<model::AutoUpdateRecord> CreateAutoUpdateRecord(
        const std::string&, model::Transaction&,
        const std::vector<keelschema::autoupdate::Package>&,
        const std::vector<keelschema::autoupdate::ProfileInstallationStatuses>&,
        const keelschema::agent::AppMessage&) override {
        return {};
    }
    keelkit::Error InitializeDB() override;
    keelkit::Result<bool> IsInstallationManagerRunning() override { return {false, nullptr}; }
    keelkit::Result<bool> IsInstallationStatusInProgressSrv(const std::string&) override {
        return {false, nullptr};
    }
    keelkit::Error Process(const keelschema::agent::AppMessage&, model::Transaction&) override {
        return nullptr;
    }
    keelkit::Error ProcessInstallationStatus() override { return nullptr; }
    keelkit::Error UpdateInstallationMgrStatus(int) override { return nullptr; }
    keelkit::Error UpdateLocalManifest(model::Transaction&,
                                       const keelschema::autoupdate::InstallationStatus&) override {
        return nullptr;
    }
};

}  // namespace hostwarden::superfactory::standin
