// Schedule texts: when a schedule fires.
//
//   auto expr = scheduler::ParseCron("0 30 * * * *");   // seconds first
//   if (expr.err) ...;
//   auto next = expr.value.Next(std::chrono::system_clock::now());
//
// Forms:
//   - five or six fields, seconds first: second minute hour day-of-month
//     month [day-of-week]; each field "*", "?", a value, a range "a-b", a
//     step "*/n", "a-b/n" or "a/n", or a list of those joined by ",". Months
//     and week days also by their three-letter English names (any case);
//     Sunday is 0 (7 is also Sunday). When neither day field is "*" or "?",
//     a day matches when either does;
//   - descriptors "@yearly" ("@annually"), "@monthly", "@weekly", "@daily"
//     ("@midnight") and "@hourly";
//   - "@every <duration>": a fixed period, such as "@every 1h30m" (units h,
//     m, s, ms, us, ns; decimals allowed). Fractions of a second are cut off;
//     a period below one second counts as one second; a period of zero or
//     less is refused.
// Field schedules are evaluated in the machine's local time: a time that the
// clock skips on a change of clock time does not fire that day, a time that
// it passes twice fires once, at its first passing.
#pragma once

#include <bitset>
#include <chrono>
#include <string_view>

#include "keelkit/exception/error.h"

namespace hostwarden::scheduler {

using Clock = std::chrono::system_clock;

// Error code of every text that is not a schedule.
inline constexpr const char* kErrInvalidCronExpression = "InvalidCronExpression";

class CronSchedule {
  public:
    // The first firing strictly after `t`, on a whole second; the zero time
    // point when the schedule never fires within five years (such as the
    // 30th of February).
    Clock::time_point Next(Clock::time_point t) const;
    // The period of an "@every" schedule; zero for the other forms.
    std::chrono::seconds Every() const { return every_; }

  private:
    friend keelkit::Result<CronSchedule> ParseCron(std::string_view text);
    bool Matches(const struct tm& t) const;
    bool DayMatches(const struct tm& t) const;

    std::chrono::seconds every_{0};
    std::bitset<60> second_, minute_;
    std::bitset<24> hour_;
    std::bitset<32> dom_;    // 1..31
    std::bitset<13> month_;  // 1..12
    std::bitset<7> dow_;     // 0..6, Sunday 0
    bool domStar_ = false, dowStar_ = false;
};

keelkit::Result<CronSchedule> ParseCron(std::string_view text);

// A duration text ("1h30m", "90s", "1.5h", "-2m"): units h, m, s, ms, us
// (or µs) and ns, a number before each, an optional sign first; "0" alone is
// zero. Returns nanoseconds.
keelkit::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace hostwarden::scheduler
