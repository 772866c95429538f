// Interruptible waits.
//
// Every wait of the agent goes through a sleeper so that shut-down can end
// all waits at once. Interrupts are sticky: once a sleeper is interrupted,
// its current and all later Sleep calls return false at once, until Reset.
//
// Fixed waits (the 20-second start wait, retry pauses) are passed through
// Scaled(): the environment variable VELMORA_TIME_SCALE (a positive number,
// default 1; meant for tests only) divides them.
#pragma once

#include <atomic>
#include <chrono>

namespace keelkit::platform {

class Sleeper {
  public:
    Sleeper() = default;
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // Waits for `d`; true when the whole time passed, false when interrupted
    // (by Interrupt() of this sleeper or by InterruptAll()).
    bool Sleep(std::chrono::milliseconds d);
    // Ends the current wait and makes later waits return false at once.
    void Interrupt();
    // Clears this sleeper's own interrupt (not the process-wide one).
    void Reset();
    // True when this sleeper or the whole process was interrupted.
    bool Interrupted() const;

  private:
    std::atomic<bool> interrupted_{false};
};

// The process-wide sleeper's wait: false when InterruptAll() was called.
bool Sleep(std::chrono::milliseconds d);
// Sleep(Scaled(fixedWait)).
bool SleepScaled(std::chrono::milliseconds fixedWait);
// fixedWait divided by VELMORA_TIME_SCALE (read on every call; a missing,
// unreadable or non-positive value counts as 1).
std::chrono::milliseconds Scaled(std::chrono::milliseconds fixedWait);
// Interrupts every sleeper of the process, now and later (shut-down).
void InterruptAll();
// True after InterruptAll() (until ResetInterruptAll()).
bool AllInterrupted();
// Clears the process-wide interrupt; for tests.
void ResetInterruptAll();

}  // namespace keelkit::platform
