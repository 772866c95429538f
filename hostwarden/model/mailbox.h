// Mailbox: the messages that arrive with heartbeat replies, stored, fetched,
// routed by their type to a handler and acknowledged.
//
// Implemented by the package `mailbox` (`MessageSrv`, `MailboxMessageDb`,
// `MessageHandlerRouter`); the handlers of each message type
// (`MessageHandler`, handed out by a `MessageHandlerFactory`) come from the
// packages `apps` ("APP"), `conf/handler` ("CONFIGURATION"), `scheduler`
// ("SCHEDULE") and `download` ("DOWNLOAD"). A stored message is kept until
// it was processed and acknowledged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hostwarden/model/fwd.h"
#include "hostwarden/model/model.h"
#include "keelkit/exception/error.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::model {

class MessageHandler {
  public:
    virtual ~MessageHandler() = default;
    virtual Error HandleMessage(const keelschema::agent::MailboxMessage& message,
                                Transaction& tx) = 0;
};

class MessageHandlerFactory {
  public:
    virtual ~MessageHandlerFactory() = default;
    virtual Result<std::shared_ptr<MessageHandler>> GetHandler() = 0;
    virtual std::string GetMessageType() = 0;
};

class MessageHandlerRouter {
  public:
    virtual ~MessageHandlerRouter() = default;
    virtual Result<std::shared_ptr<MessageHandler>> GetHandler(const std::string& messageType) = 0;
    virtual Error RegisterStrategy(std::shared_ptr<MessageHandlerFactory> factory) = 0;
};

class MessageSrv {
  public:
    virtual ~MessageSrv() = default;
    virtual Error ProcessMessage(const std::string& transactionID, const std::string& body) = 0;
};

class MailboxMessageDb {
  public:
    virtual ~MailboxMessageDb() = default;
    virtual Error AddMailboxMessageRecord(const MailboxMessage& message, Transaction& tx) = 0;
    virtual Error CloseMailboxMessageDB(Transaction& tx) = 0;
    virtual Error DeleteMailboxMessageRecord(const MailboxMessage& message, Transaction& tx) = 0;
    virtual Result<std::vector<MailboxMessage>> GetNMailboxMessageRecords(int count,
                                                                          Transaction& tx) = 0;
    virtual Error InitDB() = 0;
    virtual Error OpenMailboxMessageDB() = 0;
    virtual Error SetupMailboxMessageDB() = 0;
    virtual Error UpdateMailboxMessageRecord(const MailboxMessage& message, Transaction& tx) = 0;
};

}  // namespace hostwarden::model
