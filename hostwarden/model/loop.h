// The one shape of the agent's long-running tasks (heartbeat, backlog sender,
// folder cleaner, schedulers, plugin monitors): a name, a body that runs on
// the loop's own thread, and a stop that ends the body's wait and joins it.
//
//   model::Loop heartbeat("HeartbeatLoop", [&](model::Loop& loop) {
//       while (loop.Sleep(interval)) SendHeartbeat();   // false once stopping
//   });
//   heartbeat.Start();
//   ...
//   heartbeat.Stop();                                    // prompt: the wait ends now
//
// Waiting. The body waits only through `Sleep`, which goes through the loop's
// own platform sleeper: `Stop` interrupts it, and so does the process-wide
// `keelkit::platform::InterruptAll()` of shut-down. A body that must also
// wait on something a sleeper cannot end (a channel receive, an accept)
// registers, before `Start`, an `OnStop` action that ends that wait (closes
// its channel or socket); `Stop` runs it before it joins. A body checks
// `Stopping()` after every such wait and returns when it is set.
//
// Stopping. `Stop` asks the body to return, runs the `OnStop` actions once and
// waits for the thread; it is idempotent, may be called from several threads
// at once and before `Start` (the loop then never runs). Called from the
// body itself it only asks (a thread cannot join itself). The destructor
// stops; a body never destroys its own loop. A loop runs once: `Start` after
// `Stop` starts nothing.
//
// Stack. The body runs on a stack of kLoopStackBytes, not the system's
// default of several MiB: a loop mostly waits, and the deepest work any loop
// does (an HTTPS exchange, a SQLite statement, reading or writing the deepest
// JSON and property list the readers accept, a stack trace of a crash) uses
// well under half of it. Work that may go deeper (a plugin's own code, an
// unbounded recursion) does not belong on a loop.
//
// Crashes. An exception that leaves the body ends the loop, never the
// process: it is caught on the loop's thread, kept (`Crash()`), and handed to
// the loop's crash handler, or else to the process-wide one
// (`SetDefaultLoopCrashHandler`, set once by the composition root to report
// crashes to the cloud), or else logged at ERROR with the code
// "Panic-Handled". Running the body again after a crash is the body's or the
// handler's choice (the heartbeat catches a crash of one cycle itself).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "keelkit/platform/sleeper.h"
#include "keelkit/platform/thread.h"

namespace hostwarden::model {

// The stack of every loop's thread (see "Stack" above). Sanitizer builds
// make frames up to ten times larger (more without optimisation) and keep
// the usual 8 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kLoopStackBytes = 8192u << 10;
#else
inline constexpr std::size_t kLoopStackBytes = 256u << 10;
#endif

class Loop {
  public:
    using Body = std::function<void(Loop&)>;
    // Called on the loop's thread with the loop's name and what the body threw.
    using CrashHandler = std::function<void(const std::string& name, std::exception_ptr crash)>;

    Loop(std::string name, Body body, CrashHandler onCrash = nullptr);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Starts the body on a thread of its own. False when it was started or
    // stopped before.
    bool Start();
    // Ends the body's wait, runs the OnStop actions and joins (see above).
    void Stop();
    // An action that ends a wait of the body that the sleeper cannot end.
    // Register before Start, or from the body: once the loop is stopping the
    // action runs at once, on the caller's thread. What an action uses must
    // live until Stop returns (an action the body registers holds its own
    // share of what it touches).
    void OnStop(std::function<void()> action);

    // The body's wait: true when the whole time passed, false at once when
    // the loop is stopping (or the process shuts down).
    bool Sleep(std::chrono::milliseconds d);
    // True once Stop was called (or the process shuts down).
    bool Stopping() const;
    // True between Start and the body's return.
    bool Running() const;

    const std::string& Name() const { return name_; }
    // What the body threw, if it ended by an exception; empty otherwise.
    std::exception_ptr Crash() const;

  private:
    void Run();

    const std::string name_;
    Body body_;
    CrashHandler onCrash_;
    keelkit::platform::Sleeper sleeper_;

    mutable std::mutex m_;  // guards the fields below
    std::vector<std::function<void()>> onStop_;
    keelkit::platform::Thread thread_;
    bool started_ = false;
    bool stopRequested_ = false;
    bool running_ = false;
    std::exception_ptr crash_;

    std::mutex joinM_;  // one joiner at a time; later Stop calls wait for it
};

// The crash handler of every loop made without one; empty restores logging.
void SetDefaultLoopCrashHandler(Loop::CrashHandler handler);

// The text of a caught exception: what() of a std::exception, else "unknown".
std::string CrashText(std::exception_ptr crash);

}  // namespace hostwarden::model
