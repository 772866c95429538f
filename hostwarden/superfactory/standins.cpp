#include "hostwarden/superfactory/standins.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::superfactory::standin {

void Note(const std::string& what) {
    static std::mutex m;  // guards noted
    static std::set<std::string> noted;
    {
        std::lock_guard<std::mutex> lock(m);
        if (!noted.insert(what).second) return;
    }
    keelkit::logger::Get().Info(model::MainTransactionID.Get(), "%s: stand-in, does nothing", what);
}

keelkit::Error MailboxMessageDb::AddMailboxMessageRecord(const model::MailboxMessage&,
                                                         model::Transaction&) {
    return nullptr;
}
keelkit::Error MailboxMessageDb::CloseMailboxMessageDB(model::Transaction&) { return nullptr; }
keelkit::Error MailboxMessageDb::DeleteMailboxMessageRecord(const model::MailboxMessage&,
                                                            model::Transaction&) {
    return nullptr;
}
keelkit::Result<std::vector<model::MailboxMessage>> MailboxMessageDb::GetNMailboxMessageRecords(
    int, model::Transaction&) {
    return {};
}
// The least the store's set-up promises: its database folder takes files.
// Tried by making and removing a file, since the agent runs as root and
// root passes every permission check.
keelkit::Error MailboxMessageDb::InitDB() {
    Note("mailbox message store");
    const std::string probe = std::string(kMailboxDbFolder) + "/.mailboxmsg.probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return keelkit::Errorf("DBConnectionFailed: %v",
                               keelkit::exception::NewSystemError("open", probe, errno));
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return nullptr;
}
keelkit::Error MailboxMessageDb::OpenMailboxMessageDB() { return nullptr; }
keelkit::Error MailboxMessageDb::SetupMailboxMessageDB() { return nullptr; }
keelkit::Error MailboxMessageDb::UpdateMailboxMessageRecord(const model::MailboxMessage&,
                                                            model::Transaction&) {
    return nullptr;
}

keelkit::Result<std::shared_ptr<model::MessageHandler>> MessageHandlerRouter::GetHandler(
    const std::string& messageType) {
    return {nullptr, keelkit::Errorf("no handler for message type %s", messageType)};
}
keelkit::Error MessageHandlerRouter::RegisterStrategy(
    std::shared_ptr<model::MessageHandlerFactory>) {
    return nullptr;
}

keelkit::Error MessageSrv::ProcessMessage(const std::string&, const std::string&) {
    Note("mailbox message service");
    return nullptr;
}

keelkit::Error NameService::RegisterPlugins() {
    Note("plugin name service");
    return nullptr;
}

std::shared_ptr<model::ScheduleMessages> ScheduleService::GetScheduleMessages() {
    return std::make_shared<model::ScheduleMessages>();
}
keelkit::Error ScheduleService::Start(bool) {
    Note(kind + " schedule service");
    return nullptr;
}

keelkit::Error PackageManagerService::InitializeDB() {
    Note("package manager service");
    return nullptr;
}

}  // namespace hostwarden::superfactory::standin
