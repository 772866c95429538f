#include "hostwarden/model/loop.h"

#include <stdexcept>
#include <utility>

#include "hostwarden/model/model.h"
#include "keelkit/platform/thread.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::model {
namespace {

// The loop whose body runs on this thread: its Stop must not join itself.
thread_local const Loop* currentLoop = nullptr;

std::mutex& DefaultHandlerMutex() {
    static std::mutex m;
    return m;
}
Loop::CrashHandler& DefaultHandler() {
    static Loop::CrashHandler handler;
    return handler;
}

}  // namespace

void SetDefaultLoopCrashHandler(Loop::CrashHandler handler) {
    std::lock_guard lock(DefaultHandlerMutex());
    DefaultHandler() = std::move(handler);
}

std::string CrashText(std::exception_ptr crash) {
    if (!crash) return "";
    try {
        std::rethrow_exception(crash);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown";
    }
}

Loop::Loop(std::string name, Body body, CrashHandler onCrash)
    : name_(std::move(name)), body_(std::move(body)), onCrash_(std::move(onCrash)) {}

Loop::~Loop() {
    Stop();
    // Only when the body itself destroys its loop is the thread still here: it
    // cannot join itself, and a joinable thread must not be destroyed.
    std::lock_guard lock(m_);
    if (thread_.Joinable()) thread_.Detach();
}

bool Loop::Start() {
    std::lock_guard lock(m_);
    if (started_ || stopRequested_) return false;
    started_ = true;
    running_ = true;
    thread_ = keelkit::platform::Thread(kLoopStackBytes, [this] { Run(); });
    return true;
}

void Loop::Run() {
    currentLoop = this;
    keelkit::platform::NameThread(name_);
    std::exception_ptr crash;
    try {
        body_(*this);
    } catch (...) {
        crash = std::current_exception();
    }
    if (crash) {
        {
            std::lock_guard lock(m_);
            crash_ = crash;
        }
        CrashHandler handler = onCrash_;
        if (!handler) {
            std::lock_guard lock(DefaultHandlerMutex());
            handler = DefaultHandler();
        }
        // The handler is outside code too: what it throws must not end the
        // process either.
        try {
            if (handler) {
                handler(name_, crash);
            } else {
                keelkit::logger::Get().Error(MainTransactionID.Get(), "Panic-Handled",
                                             "%s crashed: %s", name_, CrashText(crash));
            }
        } catch (...) {
        }
    }
    std::lock_guard lock(m_);
    running_ = false;
}

void Loop::OnStop(std::function<void()> action) {
    {
        std::lock_guard lock(m_);
        if (!stopRequested_) {
            onStop_.push_back(std::move(action));
            return;
        }
    }
    // Stop has run the actions it had; this one comes too late to wait.
    action();
}

void Loop::Stop() {
    std::vector<std::function<void()>> actions;
    bool fromBody = false;
    {
        std::lock_guard lock(m_);
        if (!stopRequested_) {
            stopRequested_ = true;
            actions.swap(onStop_);
        }
    }
    fromBody = currentLoop == this;
    sleeper_.Interrupt();
    for (auto& action : actions) action();
    if (fromBody) return;
    std::lock_guard join(joinM_);
    keelkit::platform::Thread t;
    {
        std::lock_guard lock(m_);
        t = std::move(thread_);
    }
    if (t.Joinable()) t.Join();
}

bool Loop::Sleep(std::chrono::milliseconds d) { return sleeper_.Sleep(d); }

bool Loop::Stopping() const { return sleeper_.Interrupted(); }

bool Loop::Running() const {
    std::lock_guard lock(m_);
    return running_;
}

std::exception_ptr Loop::Crash() const {
    std::lock_guard lock(m_);
    return crash_;
}

}  // namespace hostwarden::model
