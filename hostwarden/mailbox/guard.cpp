/*
 * Keeps a message from being processed twice at once, or again by a pass that began before it was
 * finished. A pass takes its start mark from BeginPass, hands it to CanProcess as since, and ends
 * with EndPass; a claimed message stays claimed until Release.
 */
#include "hostwarden/mailbox/guard.h"

namespace hostwarden::mailbox {

bool mailboxThreading::CanProcess(const std::string& messageID, std::uint64_t since) {
    std::lock_guard lock(lock_);
    if (mapMessages_.count(messageID) != 0) return false;
    auto done = finished_.find(messageID);
    // With a mark of 4, a message released next is stamped 5 and refused, as 5 > 4; a pass
    // starting after that gets 5 and may claim it.
    if (done != finished_.end() && done->second > since) return false;
    mapMessages_.insert(messageID);
    return true;
}

void mailboxThreading::Release(const std::string& messageID) {
    std::lock_guard lock(lock_);
    if (mapMessages_.erase(messageID) == 0) return;
    // With no pass open there is no older mark to compare against, so no stamp is kept.
    if (passes_ > 0) finished_[messageID] = ++clock_;
}

std::uint64_t mailboxThreading::BeginPass() {
    std::lock_guard lock(lock_);
    ++passes_;
    return clock_;
}

void mailboxThreading::EndPass() {
    std::lock_guard lock(lock_);
    if (passes_ > 0) --passes_;
    // Stamps are dropped once the last open pass ends, which keeps the map from growing without
    // end.
    if (passes_ == 0) finished_.clear();
}

mailboxThreading& GetMailboxThreading() {
    // Never destroyed: a pass may still run while the process exits.
    static auto* guard = new mailboxThreading;
    return *guard;
}

}  // namespace hostwarden::mailbox
