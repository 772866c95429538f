/*
 * Holds an instant as seconds since year 1 plus nanoseconds from 0 to 999999999, and converts it
 * to and from calendar fields, RFC 3339 text and the system clock. The clock, calendar and parsing
 * constructors all end in Unix, which carries surplus nanoseconds into the seconds. Field access
 * and formatting go through Split, which applies the offset and derives date and clock. The offset
 * affects only what is shown, not the instant, so ordering ignores it.
 */
#include "keelkit/utils/time.h"

#include <cstdio>
#include <limits>

#include "keelkit/exception/exception.h"

namespace keelkit::utils {

namespace {

constexpr std::int64_t kUnixToInternal = 62135596800;  // seconds from 0001-01-01 to 1970-01-01
constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds toward minus infinity, where plain division rounds toward zero. FloorDiv(-1, 86400) is
// -1, so the second before 1970 belongs to the day before and not to day 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last.
    y -= m <= 2;
    // An era is 400 years or 146097 days, after which the calendar repeats. The shift by 399 makes
    // the division round down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1. For May 1 the month index is 2, and (306 + 2) / 5
    // gives 61, the days of March and April.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01: era 4 gives 584388 and doe
    // is 135080, so that date yields 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras.
Civil CivilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: doe 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Turns the day of the year back into a month index from March: day 61 gives 307 / 153 = 2,
    // which is May.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{y + (m <= 2), m, d};
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; the parser checks the month before calling.
unsigned DaysInMonth(std::int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

struct Fields {
    Civil date;
    int hour, minute, second;
};

Fields Split(std::int64_t internalSeconds, int offset) {
    std::int64_t local = internalSeconds + offset - kUnixToInternal;
    // Rounding down keeps `rest` within 0 to 86399 for times before 1970 too. A local value of -1
    // gives day -1 and rest 86399, so 1969-12-31 23:59:59.
    std::int64_t days = FloorDiv(local, kSecondsPerDay);
    std::int64_t rest = local - days * kSecondsPerDay;
    Fields f;
    f.date = CivilFromDays(days);
    f.hour = static_cast<int>(rest / 3600);
    f.minute = static_cast<int>(rest / 60 % 60);
    f.second = static_cast<int>(rest % 60);
    return f;
}

// Writes the last two decimal digits; `n` must not be negative.
void Append2(std::string& out, int n) {
    out += static_cast<char>('0' + n / 10 % 10);
    out += static_cast<char>('0' + n % 10);
}

void AppendDateTime(std::string& out, const Fields& f, char sep) {
    char year[32];
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(f.date.year));
    out += year;
    out += '-';
    Append2(out, static_cast<int>(f.date.month));
    out += '-';
    Append2(out, static_cast<int>(f.date.day));
    out += sep;
    Append2(out, f.hour);
    out += ':';
    Append2(out, f.minute);
    out += ':';
    Append2(out, f.second);
}

void AppendFraction(std::string& out, int nsec) {
    if (nsec == 0) return;
    char digits[10];
    // Nine padded digits keep the leading zeros: 5000000 becomes "005000000" and is trimmed to
    // ".005". Zero has returned already, so at least one digit is left.
    std::snprintf(digits, sizeof digits, "%09d", nsec);
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, static_cast<std::size_t>(len));
}

void AppendOffset(std::string& out, int offset, bool colon) {
    out += offset < 0 ? '-' : '+';
    // The sign is written first and the parts are taken from the magnitude: -19800 gives "-05:30".
    int abs = offset < 0 ? -offset : offset;
    Append2(out, abs / 3600);
    if (colon) out += ':';
    Append2(out, abs / 60 % 60);
}

// `value` may be unset or hold a partial number after a false return, so use it only after true.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
    if (pos + n > s.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// seconds * unitsPerSecond + nanos (nanos scaled to the unit), clamped to
// the range of a 64-bit count.
std::int64_t SecondsAndNanos(std::int64_t seconds, std::int64_t nanos,
                             std::int64_t unitsPerSecond = 1000000000) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t scaled = 0;
    std::int64_t total = 0;
    // nanos lies within (-1e9, 1e9); the clock's unit divides a second evenly.
    std::int64_t fraction = FloorDiv(nanos, 1000000000 / unitsPerSecond);
    if (__builtin_mul_overflow(seconds, unitsPerSecond, &scaled) ||
        __builtin_add_overflow(scaled, fraction, &total)) {
        return seconds < 0 ? kMin : kMax;
    }
    return total;
}

Error ParseError(std::string_view text, const char* why) {
    std::string msg = "parsing time \"";
    msg.append(text);
    msg += "\" as RFC 3339: ";
    msg += why;
    return exception::New(std::move(msg));
}

}  // namespace

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Time Time::Unix(std::int64_t seconds, std::int64_t nanoseconds) {
    // Both lines need the original nanoseconds, so the carry into seconds comes first. Unix(0, -1)
    // becomes second -1 with 999999999 nanoseconds.
    seconds += FloorDiv(nanoseconds, 1000000000);
    nanoseconds -= FloorDiv(nanoseconds, 1000000000) * 1000000000;
    Time t;
    t.sec_ = seconds + kUnixToInternal;
    t.nsec_ = static_cast<std::int32_t>(nanoseconds);
    return t;
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    return Unix(0, ns);
}

// Does not check its arguments, and the month must be 1 to 12. Clock values past their range
// simply carry on: hour 24 is midnight of the next day.
Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                int offsetSeconds) {
    std::int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    std::int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    // Local time minus the offset is UTC: 12:24:53 at +05:30 is stored as 06:54:53.
    Time t = Unix(local - offsetSeconds, nanosecond);
    t.offset_ = offsetSeconds;
    return t;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The order matters: the length test comes before any direct index, and 19 is the length of
    // "YYYY-MM-DDTHH:MM:SS". Only a capital "T" is taken between date and clock.
    if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
        s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
        s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
        return {Time{}, ParseError(s, "bad date or clock")};
    }
    if (month < 1 || month > 12) return {Time{}, ParseError(s, "month out of range")};
    // Relies on the month check above, since DaysInMonth indexes by month. 2024-02-29 passes and
    // 2023-02-29 does not.
    if (day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month))) {
        return {Time{}, ParseError(s, "day out of range")};
    }
    // A leap second written as 60 is refused.
    if (hour > 23 || minute > 59 || second > 59)
        return {Time{}, ParseError(s, "clock out of range")};
    std::size_t pos = 19;
    int nsec = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first digit counts 100000000 nanoseconds, so ".5" gives 500000000. After nine digits
        // the scale is 0 and further ones add nothing.
        int scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nsec += (s[pos] - '0') * scale;  // digits past the ninth are cut
            scale /= 10;
            ++pos;
        }
        if (pos == start) return {Time{}, ParseError(s, "missing fraction digits")};
    }
    int offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        // Digits checks its own bounds, but the colon is read directly and needs the size test
        // before it.
        if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !Digits(s, pos + 4, 2, om)) {
            return {Time{}, ParseError(s, "bad zone offset")};
        }
        if (oh > 23 || om > 59) return {Time{}, ParseError(s, "zone offset out of range")};
        // "-08:00" gives -28800. "-00:00" gives 0, so it is written back as "Z".
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return {Time{}, ParseError(s, "missing zone")};
    }
    if (pos != s.size()) return {Time{}, ParseError(s, "extra text")};
    return {Date(year, month, day, hour, minute, second, nsec, offset), nullptr};
}

std::int64_t Time::UnixSeconds() const { return sec_ - kUnixToInternal; }
std::int64_t Time::UnixNano() const { return SecondsAndNanos(UnixSeconds(), nsec_); }

std::chrono::system_clock::time_point Time::TimePoint() const {
    using Clock = std::chrono::system_clock;
    // Whole clock ticks first, so that nothing overflows on the way.
    constexpr std::int64_t perSecond = Clock::period::den / Clock::period::num;
    // Keeps the divisor in SecondsAndNanos at 1 or more. With 1000000 ticks a second it is 1000,
    // and 1500 nanoseconds make one tick.
    static_assert(perSecond >= 1 && perSecond <= 1000000000);
    std::int64_t ticks = SecondsAndNanos(UnixSeconds(), nsec_, perSecond);
    return Clock::time_point(Clock::duration(ticks));
}

Time Time::In(int offsetSeconds) const {
    Time t = *this;
    t.offset_ = offsetSeconds;
    return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
    // The remainder has the sign of `d`, so the total can be negative or pass a second, and
    // FloorDiv carries -1, 0 or 1. Adding -500000000 to 200000000 gives -300000000, stored as
    // 700000000 with one second less.
    std::int64_t total = nsec_ + d.count() % 1000000000;
    std::int64_t secs = sec_ + d.count() / 1000000000 + FloorDiv(total, 1000000000);
    Time t = *this;
    t.sec_ = secs;
    t.nsec_ = static_cast<std::int32_t>(total - FloorDiv(total, 1000000000) * 1000000000);
    return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
    std::int64_t secs = sec_ - other.sec_;
    // May differ in sign from the seconds: 2.0 s minus 1.9 s is 1 second and -900000000
    // nanoseconds, together 100000000.
    std::int64_t nanos = nsec_ - other.nsec_;
    return std::chrono::nanoseconds(SecondsAndNanos(secs, nanos));
}

// Comparing field by field works because nsec_ is kept below one second. The offset is left out,
// unlike in operator==.
int Time::Compare(const Time& o) const {
    if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
    if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
    return 0;
}

int Time::Year() const { return static_cast<int>(Split(sec_, offset_).date.year); }
int Time::Month() const { return static_cast<int>(Split(sec_, offset_).date.month); }
int Time::Day() const { return static_cast<int>(Split(sec_, offset_).date.day); }
int Time::Hour() const { return Split(sec_, offset_).hour; }
int Time::Minute() const { return Split(sec_, offset_).minute; }
int Time::Second() const { return Split(sec_, offset_).second; }

bool Time::IsRFC3339Writable() const {
    // The year is taken after the offset: 9999-12-31T23:30:00Z shown at +01:00 is in year 10000
    // and cannot be written.
    auto y = Split(sec_, offset_).date.year;
    return y >= 0 && y <= 9999;
}

std::string Time::FormatRFC3339Nano() const {
    std::string out;
    AppendDateTime(out, Split(sec_, offset_), 'T');
    AppendFraction(out, nsec_);
    if (offset_ == 0) {
        out += 'Z';
    } else {
        AppendOffset(out, offset_, true);
    }
    return out;
}

// The fraction is dropped, not rounded, so 10:20:30.9 gives 10:20:30.
std::string Time::FormatRFC3339() const {
    std::string out;
    AppendDateTime(out, Split(sec_, offset_), 'T');
    if (offset_ == 0) {
        out += 'Z';
    } else {
        AppendOffset(out, offset_, true);
    }
    return out;
}

void Time::Format(std::string& out, const util::Verb& v) const {
    std::string text;
    AppendDateTime(text, Split(sec_, offset_), ' ');
    AppendFraction(text, nsec_);
    text += ' ';
    AppendOffset(text, offset_, false);
    text += ' ';
    if (offset_ == 0) {
        text += "UTC";
    } else {
        // No zone name is stored, so the offset stands in for it: +05:30 ends in "+0530 +0530" and
        // zero in "+0000 UTC".
        AppendOffset(text, offset_, false);
    }
    util::FormatText(out, text, v);
}

}  // namespace keelkit::utils
