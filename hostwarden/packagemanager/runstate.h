// The package manager's process-wide state, shared by every serviceImpl (a
// new one is made for each call): which manifest versions a task is working
// on right now. Not part of the package's interface.
//
// Two kinds of work on a version:
//   Run       the download loop and the installer retries (long: hours)
//   Finalise  the final report and the deletion of its rows (short)
// A claim is held by one task at a time per kind and version; a task that
// cannot claim leaves the version to the holder. Claims are released when
// the VersionClaim goes out of scope.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "hostwarden/model/frame.h"
#include "keelkit/exception/error.h"

namespace hostwarden::packagemanager::detail {

enum class Work { Run, Finalise };

class VersionClaim {
  public:
    VersionClaim(Work work, std::string version);
    ~VersionClaim();
    VersionClaim(const VersionClaim&) = delete;
    VersionClaim& operator=(const VersionClaim&) = delete;
    // True when this object holds the claim.
    bool Held() const { return held_; }

  private:
    Work work_;
    std::string version_;
    bool held_ = false;
};

// True while some task holds the claim.
bool Busy(Work work, const std::string& version);

// The store's answer "no such row" (a list query's "ErrNoStatusRecordFound"
// or a single-row read's "record not found").
inline bool NoRow(const keelkit::Error& err) {
    return err && (err.Contains("ErrNoStatusRecordFound") || err.Contains("record not found"));
}

// Held by Process while it records an update, and by a reconciliation pass
// while it reads the rows in progress, so a pass never sees a manifest row
// whose package rows are still being written.
std::mutex& RecordLock();

// Runs `work` on a task of its own under the recovery wrapper (when given)
// with the task name and transaction id. The task is not joined: it ends
// with its work or with the process (an installer watch waits as long as the
// installer runs, and the agent does not stop the installer when it stops).
void Go(const std::string& name, const std::string& transactionID,
        const model::RecoverFunc& withRecover, std::function<void()> work);
// Waits until no task started by Go runs, at most `limit`; false on time-out.
// For tests.
bool WaitIdle(std::chrono::milliseconds limit);

}  // namespace hostwarden::packagemanager::detail
