#include "hostwarden/mailbox/guard.h"

namespace hostwarden::mailbox {

bool mailboxThreading::CanProcess(const std::string& messageID) {
    std::lock_guard lock(lock_);
    return mapMessages_.insert(messageID).second;
}

void mailboxThreading::Release(const std::string& messageID) {
    std::lock_guard lock(lock_);
    mapMessages_.erase(messageID);
}

mailboxThreading& GetMailboxThreading() {
    static mailboxThreading guard;
    return guard;
}

}  // namespace hostwarden::mailbox
