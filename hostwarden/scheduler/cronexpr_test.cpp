/*
 * Checks schedule and duration texts from parsing to result. The main table parses an expression
 * and either expects the error code or compares the next firing after a given local time, as text
 * with its zone. The fixture pins the process to New York time, since field schedules follow local
 * time and the rows around clock changes hold only there. The period and duration tests need no
 * zone and stay outside the fixture.
 */
#include "hostwarden/scheduler/cronexpr.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "tests/support/testutil/testutil.h"

namespace hostwarden::scheduler {
namespace {

// Local time text <-> time point, in the zone the test sets.
Clock::time_point Local(const std::string& text) {
    struct tm tm {};
    if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) ADD_FAILURE() << text;
    // Minus one lets mktime work out whether daylight time applies: 2026-03-01 becomes EST and
    // 2026-03-09 EDT. The zero left by the initializer would claim standard time for both.
    tm.tm_isdst = -1;
    return Clock::from_time_t(mktime(&tm));
}

// The zone is part of the text because 2026-11-01 01:30 happens twice, in EDT and an hour later in
// EST; without it the two would compare equal.
std::string Text(Clock::time_point t) {
    if (t == Clock::time_point{}) return "never";
    time_t s = Clock::to_time_t(t);
    struct tm tm {};
    localtime_r(&s, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return buf;
}

class CronNext : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copies the value before setenv, which may overwrite the storage getenv points to. The
        // comma puts both assignments under the one if.
        if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
        setenv("TZ", "America/New_York", 1);
        tzset();
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

struct NextCase {
    const char* expr;
    const char* from;
    const char* want;  // local time with zone, or "never"
};

// Next is strictly after its start: from 10:30:00 the half-hour row gives 11:30:00. The row with
// both day fields fires on Friday the 6th, a week before the 13th. "5,10-12/2" means seconds 5, 10
// and 12, so 00:00:06 goes on to 00:00:10. "@every 24h" adds elapsed time, so noon EST becomes
// 13:00 EDT across the spring change.
TEST_F(CronNext, NextFireTimes) {
    const NextCase cases[] = {
        // seconds first, five fields
        {"0 30 * * *", "2026-03-01 10:15:00", "2026-03-01 10:30:00 EST"},
        {"0 30 * * *", "2026-03-01 10:30:00", "2026-03-01 11:30:00 EST"},
        {"*/15 * * * *", "2026-03-01 10:15:07", "2026-03-01 10:15:15 EST"},
        {"0 0 12 * *", "2026-03-01 12:00:00", "2026-03-02 12:00:00 EST"},
        {"0 0 0 1 jan", "2026-03-01 00:00:00", "2027-01-01 00:00:00 EST"},
        {"0 0 0 29 2", "2026-03-01 00:00:00", "2028-02-29 00:00:00 EST"},
        {"0 0 0 30 2", "2026-03-01 00:00:00", "never"},
        // six fields: day of week
        {"0 0 9 * * MON-FRI", "2026-03-06 09:00:00", "2026-03-09 09:00:00 EDT"},
        {"0 0 9 * * 7", "2026-03-02 00:00:00", "2026-03-08 09:00:00 EDT"},
        {"0 0 9 13 * 5", "2026-03-01 00:00:00", "2026-03-06 09:00:00 EST"},  // 13th or Friday
        {"0 0 9 13 * *", "2026-03-01 00:00:00", "2026-03-13 09:00:00 EDT"},
        {"5,10-12/2 0 0 * * ?", "2026-03-01 00:00:06", "2026-03-01 00:00:10 EST"},
        {"0 45 23 L * *", "2026-03-01 00:00:00", "invalid"},
        // descriptors
        {"@hourly", "2026-03-01 10:15:00", "2026-03-01 11:00:00 EST"},
        {"@daily", "2026-03-01 10:15:00", "2026-03-02 00:00:00 EST"},
        {"@midnight", "2026-03-01 00:00:00", "2026-03-02 00:00:00 EST"},
        {"@weekly", "2026-03-01 10:15:00", "2026-03-08 00:00:00 EST"},
        {"@monthly", "2026-03-01 10:15:00", "2026-04-01 00:00:00 EDT"},
        {"@yearly", "2026-03-01 10:15:00", "2027-01-01 00:00:00 EST"},
        {"@annually", "2026-03-01 10:15:00", "2027-01-01 00:00:00 EST"},
        // fixed periods
        {"@every 1h30m", "2026-03-01 10:15:00", "2026-03-01 11:45:00 EST"},
        {"@every 24h", "2026-03-01 10:15:00", "2026-03-02 10:15:00 EST"},
        {"@every 500ms", "2026-03-01 10:15:00", "2026-03-01 10:15:01 EST"},
        {"@every 90s", "2026-03-01 10:15:00", "2026-03-01 10:16:30 EST"},
        // clock changes: 2026-03-08 02:00 EST -> 03:00 EDT, 2026-11-01 02:00 EDT -> 01:00 EST
        {"0 30 1 * * *", "2026-11-01 00:00:00", "2026-11-01 01:30:00 EDT"},
        {"@every 24h", "2026-03-07 12:00:00", "2026-03-08 13:00:00 EDT"},
        // errors
        {"", "2026-03-01 00:00:00", "invalid"},
        {"* * * *", "2026-03-01 00:00:00", "invalid"},
        {"60 * * * *", "2026-03-01 00:00:00", "invalid"},
        {"0 0 0 0 *", "2026-03-01 00:00:00", "invalid"},
        {"*/0 * * * *", "2026-03-01 00:00:00", "invalid"},
        {"5-1 * * * *", "2026-03-01 00:00:00", "invalid"},
        {"@every", "2026-03-01 00:00:00", "invalid"},
        {"@every 0s", "2026-03-01 00:00:00", "invalid"},
        {"@every -5m", "2026-03-01 00:00:00", "invalid"},
        {"@every 10x", "2026-03-01 00:00:00", "invalid"},
        {"@sometimes", "2026-03-01 00:00:00", "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        auto expr = ParseCron(c.expr);
        if (std::string(c.want) == "invalid") {
            EXPECT_TRUE(expr.err.HasCode(kErrInvalidCronExpression)) << expr.err.Text();
            continue;
        }
        ASSERT_FALSE(expr.err) << expr.err.Text();
        EXPECT_EQ(Text(expr.value.Next(Local(c.from))), c.want);
    }
}

TEST_F(CronNext, ClockChangesSkipMissingTimesAndRepeatNone) {
    auto at230 = ParseCron("0 30 2 * * *");
    ASSERT_FALSE(at230.err);
    // 02:30 on the 7th is already past and the 8th jumps from 02:00 to 03:00, so the 9th is the
    // first day that has it.
    EXPECT_EQ(Text(at230.value.Next(Local("2026-03-07 03:00:00"))), "2026-03-09 02:30:00 EDT");
    auto at130 = ParseCron("0 30 1 * * *");
    ASSERT_FALSE(at130.err);
    // This firing is the next start. An hour later the clock shows 01:30 again, in EST, and that
    // passing must not count.
    const auto first = at130.value.Next(Local("2026-11-01 00:00:00"));
    EXPECT_EQ(Text(first), "2026-11-01 01:30:00 EDT");
    EXPECT_EQ(Text(at130.value.Next(first)), "2026-11-02 01:30:00 EST");
}

TEST(ParseDuration, Forms) {
    using std::chrono::nanoseconds;
    using namespace std::chrono_literals;
    const std::pair<const char*, nanoseconds> ok[] = {
        {"0", 0ns},       {"1h30m", 90min}, {"1.5h", 90min}, {"-2m", -2min},
        {"300ms", 300ms}, {"2us", 2us},     {"7ns", 7ns},    {"1h0m5s", 3605s},
    };
    for (const auto& [text, want] : ok) {
        auto d = ParseDuration(text);
        EXPECT_FALSE(d.err) << text;
        EXPECT_EQ(d.value, want) << text;
    }
    // Among these, "5" lacks a unit, "1h-5m" has a sign past the start, and the last exceeds what
    // 64-bit nanoseconds hold, about 2.56 million hours.
    for (const char* bad : {"", "h", "5", "1d", "1h-5m", ".s", "99999999999999999h"}) {
        EXPECT_TRUE(ParseDuration(bad).err) << bad;
    }
}

// 1h30m is 3600 + 1800 seconds; 1500 ms loses its half second instead of rounding up to 2.
TEST(ParseCron, EveryGivesItsPeriod) {
    EXPECT_EQ(ParseCron("@every 1h30m").value.Every(), std::chrono::seconds(5400));
    EXPECT_EQ(ParseCron("@every 1500ms").value.Every(), std::chrono::seconds(1));
    EXPECT_EQ(ParseCron("@daily").value.Every(), std::chrono::seconds(0));
}

}  // namespace
}  // namespace hostwarden::scheduler
