// The mailbox: message store, handler router and message service.
// Stand-ins in this build.
#include "hostwarden/model/mailbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "hostwarden/superfactory/root.h"
#include "hostwarden/superfactory/standins.h"

namespace hostwarden::superfactory {

namespace {

// The folder of the mailbox database, relative to the working folder.
constexpr const char* kMailboxDbFolder = "../db";

// InitDB fails with "DBConnectionFailed" when the database folder takes no
// file; everything else succeeds and does nothing.
class StandInMailboxMessageDb : public model::MailboxMessageDb {
  public:
    keelkit::Error AddMailboxMessageRecord(const model::MailboxMessage&,
                                           model::Transaction&) override {
        return nullptr;
    }
    keelkit::Error CloseMailboxMessageDB(model::Transaction&) override { return nullptr; }
    keelkit::Error DeleteMailboxMessageRecord(const model::MailboxMessage&,
                                              model::Transaction&) override {
        return nullptr;
    }
    keelkit::Result<std::vector<model::MailboxMessage>> GetNMailboxMessageRecords(
        int, model::Transaction&) override {
        return {};
    }
    // The least the store's set-up promises: its database folder takes
    // files. Tried by making and removing a file, since the agent runs as
    // root and root passes every permission check.
    keelkit::Error InitDB() override {
        standin::Note("mailbox message store");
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
    keelkit::Error OpenMailboxMessageDB() override { return nullptr; }
    keelkit::Error SetupMailboxMessageDB() override { return nullptr; }
    keelkit::Error UpdateMailboxMessageRecord(const model::MailboxMessage&,
                                              model::Transaction&) override {
        return nullptr;
    }
};

class StandInMessageHandlerRouter : public model::MessageHandlerRouter {
  public:
    keelkit::Result<std::shared_ptr<model::MessageHandler>> GetHandler(
        const std::string& messageType) override {
        return {nullptr, keelkit::Errorf("no handler for message type %s", messageType)};
    }
    keelkit::Error RegisterStrategy(std::shared_ptr<model::MessageHandlerFactory>) override {
        return nullptr;
    }
};

class StandInMessageSrv : public model::MessageSrv {
  public:
    keelkit::Error ProcessMessage(const std::string&, const std::string&) override {
        standin::Note("mailbox message service");
        return nullptr;
    }
};

}  // namespace

keelkit::Error WireMailbox() { return nullptr; }

std::shared_ptr<model::MailboxMessageDb> Root::GetMailboxMessageDb(model::Factory&) {
    return mailboxDb.Get([] { return std::make_shared<StandInMailboxMessageDb>(); });
}

model::Result<std::shared_ptr<model::MessageHandlerRouter>> Root::GetMessageHandlerRouter(
    model::Factory&) {
    return {router.Get([] { return std::make_shared<StandInMessageHandlerRouter>(); }), nullptr};
}

std::shared_ptr<model::MessageSrv> Root::GetMessageSrv(model::Factory&) {
    return std::make_shared<StandInMessageSrv>();
}

}  // namespace hostwarden::superfactory
