// The schedule text reader: schedule texts come from the cloud's SCHEDULE
// messages and from the schedule files. Any text is parsed; a text that
// parses gives next fire times that move forward.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostwarden/scheduler/cronexpr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hostwarden::scheduler;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto expr = ParseCron(text);
    (void)ParseDuration(text);
    if (expr.err) return 0;
    auto t = Clock::from_time_t(1767225600);  // 2026-01-01
    for (int i = 0; i < 3; ++i) {
        auto next = expr.value.Next(t);
        if (next == Clock::time_point{}) break;
        if (next <= t) std::abort();
        t = next;
    }
    return 0;
}
