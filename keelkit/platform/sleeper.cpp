#include "keelkit/platform/sleeper.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

namespace keelkit::platform {
namespace {

// One lock and condition for every sleeper: interrupts are rare, so waking
// all waiters on each is cheaper than keeping a registry. Never destroyed: a
// task still sleeping while the process exits would otherwise wait on a
// condition that exit tears down (destroying it with a waiter blocks exit).
std::mutex& Mu() {
    static auto* mu = new std::mutex;
    return *mu;
}
std::condition_variable& Cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
std::atomic<bool> g_all{false};

// About 100 years: far below the range of the steady clock's time points.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

bool SleepOn(const std::atomic<bool>* own, std::chrono::milliseconds d) {
    auto stop = [own] { return g_all.load() || (own != nullptr && own->load()); };
    if (stop()) return false;
    if (d <= std::chrono::milliseconds::zero()) return true;
    // A very long wait (milliseconds::max() for "until interrupted") must not
    // overflow the clock's time point into the past.
    d = std::min(d, kLongestWait);
    auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(Mu());
    return !Cv().wait_until(lock, until, stop);
}

}  // namespace

bool Sleeper::Sleep(std::chrono::milliseconds d) { return SleepOn(&interrupted_, d); }

void Sleeper::Interrupt() {
    {
        std::lock_guard lock(Mu());
        interrupted_ = true;
    }
    Cv().notify_all();
}

void Sleeper::Reset() { interrupted_ = false; }

bool Sleeper::Interrupted() const { return interrupted_.load() || g_all.load(); }

bool Sleep(std::chrono::milliseconds d) { return SleepOn(nullptr, d); }

bool SleepScaled(std::chrono::milliseconds fixedWait) { return Sleep(Scaled(fixedWait)); }

std::chrono::milliseconds Scaled(std::chrono::milliseconds fixedWait) {
    const char* v = std::getenv("VELMORA_TIME_SCALE");
    if (v == nullptr || *v == '\0') return fixedWait;
    char* end = nullptr;
    double scale = std::strtod(v, &end);
    if (end == v || *end != '\0' || !(scale > 0) || scale > 1e9) return fixedWait;
    double scaled = static_cast<double>(fixedWait.count()) / scale;
    if (!(scaled < static_cast<double>(kLongestWait.count()))) return kLongestWait;
    return std::chrono::milliseconds(static_cast<long long>(scaled));
}

void InterruptAll() {
    {
        std::lock_guard lock(Mu());
        g_all = true;
    }
    Cv().notify_all();
}

bool AllInterrupted() { return g_all.load(); }

void ResetInterruptAll() { g_all = false; }

}  // namespace keelkit::platform
