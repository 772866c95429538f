// The time type of records and its RFC 3339 text form.
//
// A Time is an instant (seconds and nanoseconds) together with the UTC offset
// it is shown in. The zero Time is 0001-01-01T00:00:00Z, the value of a time
// that was never set. Records write times as RFC 3339 text with up to nine
// fraction digits, trailing zeros trimmed, and "Z" for a zero offset:
//
//   Time t = Time::Now();                       // UTC
//   std::string s = t.FormatRFC3339Nano();      // "2024-05-01T10:20:30.5Z"
//   Result<Time> p = Time::ParseRFC3339("2017-01-11T12:24:53.489110938+05:30");
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace keelkit::utils {

class Time {
  public:
    // The zero time: 0001-01-01T00:00:00Z.
    Time() = default;

    // Now, in UTC.
    static Time Now();
    // From seconds and nanoseconds since 1970-01-01T00:00:00Z (shown in UTC).
    static Time Unix(std::int64_t seconds, std::int64_t nanoseconds = 0);
    static Time FromTimePoint(std::chrono::system_clock::time_point tp);
    // From a calendar date and clock time in the zone `offsetSeconds` east of UTC.
    static Time Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                     int nanosecond = 0, int offsetSeconds = 0);

    // Parses RFC 3339 text: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
    // Fractions longer than nine digits are cut to nanoseconds.
    static Result<Time> ParseRFC3339(std::string_view text);

    bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
    std::int64_t UnixSeconds() const;
    // Nanoseconds since 1970; outside years 1678..2262 the value does not fit
    // and the nearest representable one is given.
    std::int64_t UnixNano() const;
    int Nanosecond() const { return nsec_; }
    int OffsetSeconds() const { return offset_; }
    // The same instant on the system clock (clamped to the clock's range).
    std::chrono::system_clock::time_point TimePoint() const;

    // The same instant shown in UTC / at another offset.
    Time UTC() const { return In(0); }
    Time In(int offsetSeconds) const;

    Time Add(std::chrono::nanoseconds d) const;
    // this - other; a difference beyond about 292 years is clamped to the
    // largest or smallest duration.
    std::chrono::nanoseconds Sub(const Time& other) const;
    bool Before(const Time& o) const { return Compare(o) < 0; }
    bool After(const Time& o) const { return Compare(o) > 0; }
    // Same instant (offsets may differ).
    bool Equal(const Time& o) const { return Compare(o) == 0; }
    int Compare(const Time& o) const;

    // Calendar fields in the time's own offset.
    int Year() const;
    int Month() const;
    int Day() const;
    int Hour() const;
    int Minute() const;
    int Second() const;

    // RFC 3339 with up to nine fraction digits, trailing zeros trimmed
    // ("2006-01-02T15:04:05.999999999Z07:00"). Years outside 0..9999 cannot be
    // written in this form; IsRFC3339Writable tells.
    std::string FormatRFC3339Nano() const;
    // RFC 3339 without fraction.
    std::string FormatRFC3339() const;
    bool IsRFC3339Writable() const;

    // %v: "2006-01-02 15:04:05.999999999 -0700 UTC" style; %s the same.
    void Format(std::string& out, const util::Verb& v) const;

    // Same instant and same offset.
    bool operator==(const Time& o) const = default;

  private:
    std::int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
    std::int32_t nsec_ = 0;
    std::int32_t offset_ = 0;  // seconds east of UTC, for display
};

}  // namespace keelkit::utils
