// The in-progress guard: no two processing passes work on the same mailbox
// message at the same time. In memory only; a restart clears it.
//
//   auto& guard = mailbox::GetMailboxThreading();
//   if (!guard.CanProcess(id)) continue;   // another pass holds it
//   ... handle ...
//   guard.Release(id);                     // always, also after a failure
//
// Threads: any task; the lock is held only for the look-up and the change.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace hostwarden::mailbox {

class mailboxThreading {
  public:
    // True when the id was free; it is held from now on.
    bool CanProcess(const std::string& messageID);
    // Frees the id (nothing when it is not held).
    void Release(const std::string& messageID);

  private:
    std::mutex lock_;  // guards mapMessages_
    std::set<std::string> mapMessages_;
};

// The process's one guard.
mailboxThreading& GetMailboxThreading();

// Holds an id for one scope; `Held()` is false when another pass has it.
class GuardedMessage {
  public:
    GuardedMessage(mailboxThreading& guard, std::string id)
        : guard_(guard), id_(std::move(id)), held_(guard_.CanProcess(id_)) {}
    ~GuardedMessage() {
        if (held_) guard_.Release(id_);
    }
    GuardedMessage(const GuardedMessage&) = delete;
    GuardedMessage& operator=(const GuardedMessage&) = delete;
    bool Held() const { return held_; }

  private:
    mailboxThreading& guard_;
    std::string id_;
    bool held_;
};

}  // namespace hostwarden::mailbox
