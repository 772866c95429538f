// The in-progress guard: no two processing passes work on the same mailbox
// message at the same time, and a pass never works on a row that another
// pass finished after this pass read its rows (its copy of that row is
// stale: the message was acknowledged, or is to be fetched afresh by the
// next pass). In memory only; a restart clears it.
//
//   auto& guard = mailbox::GetMailboxThreading();
//   mailbox::PassTicket ticket(guard);          // before the rows are read
//   ... read rows ...
//   mailbox::GuardedMessage held(guard, id, ticket.Since());
//   if (!held.Held()) continue;                 // held or finished by another pass
//   ... handle ...                              // released when `held` ends
//
// The record of finished ids lives only while some pass runs: it is emptied
// whenever the last running pass ends, so it never outgrows the rows that
// overlapping passes handle.
//
// Threads: any task; the lock is held only for the look-up and the change.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace hostwarden::mailbox {

class mailboxThreading {
  public:
    static constexpr std::uint64_t kAnyTime = std::numeric_limits<std::uint64_t>::max();

    // True when the id was free and not finished by another pass after
    // `since`; it is held from now on.
    bool CanProcess(const std::string& messageID, std::uint64_t since = kAnyTime);
    // Frees the id (nothing when it is not held) and notes that it was finished.
    void Release(const std::string& messageID);

    // A pass begins (before it reads its rows): the time it read them.
    std::uint64_t BeginPass();
    // A pass ended.
    void EndPass();

  private:
    std::mutex lock_;  // guards everything below
    std::set<std::string> mapMessages_;
    std::map<std::string, std::uint64_t> finished_;  // id -> when, while passes run
    std::uint64_t clock_ = 0;
    int passes_ = 0;
};

// The process's one guard.
mailboxThreading& GetMailboxThreading();

// One pass's begin and end.
class PassTicket {
  public:
    explicit PassTicket(mailboxThreading& guard) : guard_(guard), since_(guard.BeginPass()) {}
    ~PassTicket() { guard_.EndPass(); }
    PassTicket(const PassTicket&) = delete;
    PassTicket& operator=(const PassTicket&) = delete;
    std::uint64_t Since() const { return since_; }

  private:
    mailboxThreading& guard_;
    std::uint64_t since_;
};

// Holds an id for one scope; `Held()` is false when another pass has it or
// finished it after `since`.
class GuardedMessage {
  public:
    GuardedMessage(mailboxThreading& guard, std::string id,
                   std::uint64_t since = mailboxThreading::kAnyTime)
        : guard_(guard), id_(std::move(id)), held_(guard_.CanProcess(id_, since)) {}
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
