/*
 * Takes the lock that allows one running agent and records the status the process should end with.
 * A refused start writes its reason straight to standard error and sets the status to 1, which
 * main returns through ExitStatus.
 */
#include "hostwarden/main/lifetime.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "keelkit/platform/files.h"
#include "keelkit/platform/lifetimelock.h"
#include "keelkit/platform/root.h"

namespace hostwarden::agentmain {

namespace {

std::atomic<int> exitStatus{0};

}  // namespace

bool HoldAgentLock() {
    // Never released: the lock ends with the process, however it ends.
    static std::unique_ptr<keelkit::platform::LifetimeLock> held;
    // A repeated call succeeds at once and does not try to acquire the lock again.
    if (held) return true;
    auto taken = keelkit::platform::LifetimeLock::Acquire(keelkit::platform::Path(kAgentLockFile));
    if (!taken.err) {
        held = std::move(taken.value);
        return true;
    }
    // executeMain returns no error after a refusal, so this status alone makes the process end
    // with 1.
    exitStatus = 1;
    const std::string line = "hostwarden: not started: " + taken.err.Text() + "\n";
    (void)keelkit::platform::WriteAll(STDERR_FILENO, line);
    return false;
}

int ExitStatus() { return exitStatus.load(); }

}  // namespace hostwarden::agentmain
