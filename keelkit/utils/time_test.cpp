/*
 * Pins down how time values are parsed, printed, compared, shifted and converted. Most tests send
 * text through ParseRFC3339 and check what FormatRFC3339Nano gives back, so a fault in either
 * direction shows up. Others start from Unix seconds and nanoseconds and check arithmetic, or the
 * clamping of values that a 64-bit nanosecond count cannot hold. The calendar test starts the
 * system's date command through popen, so it needs a shell and a date that accepts "-d @seconds".
 */
#include "keelkit/utils/time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace keelkit::utils {
namespace {

TEST(Time, ZeroTime) {
    Time t;
    EXPECT_TRUE(t.IsZero());
    EXPECT_EQ(t.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(t.Year(), 1);
    auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
    ASSERT_FALSE(parsed.err);
    EXPECT_TRUE(parsed.value.IsZero());
    // The zero value is the start of year 1, not the Unix epoch, so a time of 0 seconds counts as
    // set.
    EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(Time, RoundTripsWithEveryFractionLengthAndOffsets) {
    // Zero offset appears as "Z" because that is how it is written back; "+00:00" would not return
    // unchanged. "-00:30" checks that the sign survives when the offset's hour is zero.
    const char* offsets[] = {"Z", "+05:30", "-08:00", "+14:00", "-00:30"};
    const char* digits = "123456789";
    for (const char* off : offsets) {
        for (int n = 0; n <= 9; ++n) {
            std::string text = "2017-01-11T12:24:53";
            // With n = 0 no dot is written, and n = 3 gives ".123". The digits contain no zero, so
            // trimming trailing zeros cannot alter the text and the output must equal the input.
            if (n > 0) text += "." + std::string(digits, static_cast<std::size_t>(n));
            text += off;
            auto r = Time::ParseRFC3339(text);
            ASSERT_FALSE(r.err) << text << ": " << r.err.Text();
            EXPECT_EQ(r.value.FormatRFC3339Nano(), text);
        }
    }
}

TEST(Time, FormattingTrimsTrailingZerosAndWritesZForZeroOffset) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"2017-01-11T12:24:53.489110938Z", "2017-01-11T12:24:53.489110938Z"},
        {"2017-01-11T12:24:53.500000000Z", "2017-01-11T12:24:53.5Z"},
        {"2017-01-11T12:24:53.000Z", "2017-01-11T12:24:53Z"},
        {"2017-01-11T12:24:53+00:00", "2017-01-11T12:24:53Z"},
        {"2017-01-11T12:24:53.1234567891234Z", "2017-01-11T12:24:53.123456789Z"},  // cut to ns
        {"2024-02-29T23:59:59-01:00", "2024-02-29T23:59:59-01:00"},
    };
    for (const Case& c : cases) {
        auto r = Time::ParseRFC3339(c.in);
        ASSERT_FALSE(r.err) << c.in;
        EXPECT_EQ(r.value.FormatRFC3339Nano(), c.out);
    }
}

TEST(Time, ParsingRejectsMalformedText) {
    // Each entry breaks a rule of the format: 2017 has no 29 February, hour 24 and minute 60 are
    // out of range, a dot needs at least one digit, the offset needs its colon and an hour below
    // 24, and nothing may follow the zone.
    const char* bad[] = {"",
                         "2017-01-11",
                         "2017-01-11 12:24:53Z",
                         "2017-01-11T12:24:53",
                         "2017-13-11T12:24:53Z",
                         "2017-02-29T12:24:53Z",
                         "2017-01-11T24:00:00Z",
                         "2017-01-11T12:60:00Z",
                         "2017-01-11T12:24:53.Z",
                         "2017-01-11T12:24:53+0530",
                         "2017-01-11T12:24:53+24:00",
                         "2017-01-11T12:24:53Zjunk",
                         "2017-1-11T12:24:53Z"};
    for (const char* text : bad) EXPECT_TRUE(Time::ParseRFC3339(text).err) << text;
}

TEST(Time, SameInstantInDifferentZones) {
    auto a = Time::ParseRFC3339("2017-01-11T18:00:00+05:30");
    auto b = Time::ParseRFC3339("2017-01-11T12:30:00Z");
    ASSERT_FALSE(a.err);
    ASSERT_FALSE(b.err);
    EXPECT_TRUE(a.value.Equal(b.value));
    // Equal compares the instant, while == also tells the offsets apart: 18:00 at +05:30 and 12:30
    // UTC are the same moment but different values.
    EXPECT_FALSE(a.value == b.value);
    EXPECT_EQ(a.value.UTC().FormatRFC3339Nano(), "2017-01-11T12:30:00Z");
    EXPECT_EQ(a.value.UnixSeconds(), 1484137800);
}

TEST(Time, AgreesWithTheSystemCalendar) {
    // date(1) as an independent reference for a spread of instants.
    for (std::int64_t secs : {0LL, 951782400LL, 1484137493LL, 4102444799LL, -86400LL * 365 * 100}) {
        // The -u flag keeps the machine's local zone out of the result, and the literal Z in the
        // pattern matches the form printed for zero offset.
        std::string cmd = "date -u -d @" + std::to_string(secs) + " +%Y-%m-%dT%H:%M:%SZ";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[64] = {};
        ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
        pclose(p);
        std::string expected(buf);
        // Drops the line feed that date prints. If the text held nothing else, npos + 1 would wrap
        // to 0 and the whole string would be erased.
        expected.erase(expected.find_last_not_of('\n') + 1);
        EXPECT_EQ(Time::Unix(secs).FormatRFC3339Nano(), expected) << secs;
    }
}

TEST(Time, ArithmeticAndConversions) {
    Time t = Time::Unix(10, 900000000);
    // 10.9 s plus 0.2 s is 11.1 s, so the nanoseconds must carry into the seconds.
    Time u = t.Add(std::chrono::milliseconds(200));
    EXPECT_EQ(u.UnixSeconds(), 11);
    EXPECT_EQ(u.Nanosecond(), 100000000);
    EXPECT_EQ(u.Sub(t), std::chrono::milliseconds(200));
    EXPECT_TRUE(t.Before(u));
    Time back = t.Add(std::chrono::seconds(-20));
    // 10.9 s less 20 s is -9.1 s, held as -10 s plus 900000000 ns: the nanosecond part stays
    // non-negative and the seconds round down.
    EXPECT_EQ(back.UnixSeconds(), -10);
    EXPECT_EQ(back.Nanosecond(), 900000000);
    auto now = std::chrono::system_clock::now();
    EXPECT_EQ(Time::FromTimePoint(now).TimePoint(), now);
    EXPECT_EQ(util::Sprintf("%v", Time::Unix(0, 5)), "1970-01-01 00:00:00.000000005 +0000 UTC");
    // The offset is given in seconds, 3600 being one hour. The zone has no name here, so the
    // offset is printed a second time in its place.
    EXPECT_EQ(util::Sprintf("%v", Time::Date(2020, 5, 6, 7, 8, 9, 0, 3600)),
              "2020-05-06 07:08:09 +0100 +0100");
}

TEST(Time, ConversionsBeyondTheNanosecondRangeAreClamped) {
    // Times read from outside input may lie anywhere in years 0..9999.
    auto late = Time::ParseRFC3339("9999-12-31T23:59:59.999999999Z");
    auto early = Time::ParseRFC3339("0000-01-01T00:00:00Z");
    ASSERT_FALSE(late.err);
    ASSERT_FALSE(early.err);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970, so years
    // 9999 and 0 both fall outside and must stop at the limits instead of wrapping round.
    EXPECT_EQ(late.value.UnixNano(), kMax);
    EXPECT_EQ(early.value.UnixNano(), kMin);
    // The difference of nearly 10000 years overflows as well, and its sign decides which limit is
    // returned.
    EXPECT_EQ(late.value.Sub(early.value).count(), kMax);
    EXPECT_EQ(early.value.Sub(late.value).count(), kMin);
    EXPECT_EQ(late.value.TimePoint(), std::chrono::system_clock::time_point::max());
    EXPECT_EQ(early.value.TimePoint(), std::chrono::system_clock::time_point::min());
    // Inside the range nothing changes.
    Time t = Time::Unix(-5, 250000000);
    // -5 s plus 0.25 s is -4.75 s; the nanoseconds count forward even when the seconds are
    // negative.
    EXPECT_EQ(t.UnixNano(), -4750000000LL);
    EXPECT_EQ(Time::FromTimePoint(t.TimePoint()), t);
    EXPECT_EQ(t.Sub(Time::Unix(1, 500000000)).count(), -6250000000LL);
}

}  // namespace
}  // namespace keelkit::utils
