/*
 * Turns a column value into each supported field type, and moves times between text and the
 * clock's time points. Every FromValue overload picks its branch by the alternative the variant
 * holds: NULL becomes the type's zero value, and a kind that has no sensible reading becomes an
 * error. Times given as text or bytes go through ParseTime, and both it and the integer branch end
 * in TimeFromUnix, which refuses what the clock cannot hold. Errors are returned, so callers must
 * test them before they use the output.
 */
#include "keelkit/db/sqlite/value.h"

#include <charconv>

#include "keelkit/runtime/util/format.h"

namespace keelkit::sqlite {
namespace {

// The case numbers follow the order of the alternatives in Value, so reordering that variant means
// changing them too.
const char* KindName(const Value& v) {
    switch (v.index()) {
        case 0:
            return "NULL";
        case 1:
            return "integer";
        case 2:
            return "real";
        case 3:
            return "text";
        default:
            return "blob";
    }
}

Error Unconvertible(const Value& v, std::string_view target) {
    return Errorf("sql: cannot convert %s value to %s", KindName(v), target);
}

// Succeeds only when the whole text is one integer that fits 64 bits. A failed call may still have
// written `out`: "12ab" leaves 12 there.
bool ParseInt(std::string_view s, std::int64_t& out) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // from_chars takes a minus sign but no plus sign, so a plus is removed first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Parses exactly `n` digits at `s[i]`.
bool Digits(std::string_view s, std::size_t& i, int n, int& out) {
    // This single length test covers all `n` reads below. On failure `i` may already have moved,
    // so callers give up instead of trying another form at the same place.
    if (i + static_cast<std::size_t>(n) > s.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
        char c = s[i++];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// The time `secs` seconds and `nanos` nanoseconds after the epoch, when the
// clock's time points can hold it (about the years 1678 to 2261).
bool TimeFromUnix(std::int64_t secs, std::int64_t nanos, Time& out) {
    using Rep = Time::duration::rep;
    // The period's denominator equals the ticks per second only when its numerator is 1.
    static_assert(Time::period::num == 1, "the clock counts fractions of a second");
    constexpr Rep kPerSecond = static_cast<Rep>(Time::period::den);
    Rep ticks = 0;
    // With a nanosecond clock 9223372036 seconds still fit in 64 bits, while 9223372037 overflow
    // and are refused.
    if (__builtin_mul_overflow(static_cast<Rep>(secs), kPerSecond, &ticks)) return false;
    Rep frac = std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(nanos)).count();
    if (__builtin_add_overflow(ticks, frac, &ticks)) return false;
    out = Time(Time::duration(ticks));
    return true;
}

}  // namespace

std::string FormatTime(Time t) { return util::UTCDateTimeText(t) + "+00:00"; }

Result<Time> ParseTime(std::string_view s) {
    std::int64_t whole = 0;
    // Integers are tried first, so the text "2024" means 2024 seconds after the epoch, not a year.
    // A date such as "2024-01-02" fails here at its first dash and goes on to the parser below.
    if (ParseInt(s, whole)) {
        Time t;
        if (!TimeFromUnix(whole, 0, t))
            return {Time{}, Errorf("sql: integer %d is out of the range of a time", whole)};
        return {t, nullptr};
    }
    std::size_t i = 0;
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    auto bad = [&]() { return Result<Time>{Time{}, Errorf("sql: cannot parse %q as a time", s)}; };
    // Each bounds test stands before the `s[i++]` it guards; short-circuit evaluation keeps the
    // reads inside the text.
    if (!Digits(s, i, 4, year) || i >= s.size() || s[i++] != '-' || !Digits(s, i, 2, mon) ||
        i >= s.size() || s[i++] != '-' || !Digits(s, i, 2, day)) {
        return bad();
    }
    std::int64_t nanos = 0;
    int offset = 0;  // seconds east of UTC
    // A date alone skips this block and means midnight UTC.
    if (i < s.size()) {
        if (s[i] != ' ' && s[i] != 'T') return bad();
        ++i;
        if (!Digits(s, i, 2, hour) || i >= s.size() || s[i++] != ':' || !Digits(s, i, 2, min))
            return bad();
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!Digits(s, i, 2, sec)) return bad();
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            int n = 0;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                // Digits past the ninth are consumed but dropped, because nanoseconds are the
                // finest unit kept.
                if (n < 9) {
                    nanos = nanos * 10 + (s[i] - '0');
                    ++n;
                }
                ++i;
            }
            if (n == 0) return bad();
            // Pads a short fraction to nine digits: ".25" gives 25 after two digits, and seven
            // multiplications make it 250000000.
            for (; n < 9; ++n) nanos *= 10;
        }
        while (i < s.size() && s[i] == ' ') ++i;
        if (i < s.size()) {
            // "Z" and a missing zone both leave the offset at 0, that is UTC.
            if (s[i] == 'Z') {
                ++i;
            } else if (s[i] == '+' || s[i] == '-') {
                int sign = s[i++] == '-' ? -1 : 1;
                int oh = 0, om = 0;
                if (!Digits(s, i, 2, oh)) return bad();
                if (i < s.size() && s[i] == ':') ++i;
                if (!Digits(s, i, 2, om)) return bad();
                // "+05:30" gives 5 * 3600 + 30 * 60 = 19800; the colon may be left out.
                offset = sign * (oh * 3600 + om * 60);
            }
        }
        if (i != s.size()) return bad();
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC, whatever the local time zone of the process is.
    std::time_t tt = timegm(&tm);
    Time t;
    // Subtracting the eastward offset gives UTC: 12:00 at +05:30 becomes 06:30. The fraction is
    // added forward even before 1970, so half a second before the epoch is -1 second plus
    // 500000000 nanoseconds.
    if (!TimeFromUnix(static_cast<std::int64_t>(tt) - offset, nanos, t))
        return {Time{}, Errorf("sql: %q is out of the range of a time", s)};
    return {t, nullptr};
}

Error FromValue(const Value& v, std::int64_t& out) {
    if (std::holds_alternative<Null>(v)) {
        out = 0;
    } else if (auto n = std::get_if<std::int64_t>(&v)) {
        out = *n;
    } else if (auto d = std::get_if<double>(&v)) {
        // A real outside the integer range (or not a number) cannot be converted.
        if (!(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0))
            return Errorf("sql: cannot convert real %v to an integer", *d);
        // The cast drops the fraction toward zero, so -2.9 becomes -2. It is undefined for values
        // outside the range, hence the test above, whose upper bound is exclusive because 2^63 is
        // one more than the largest integer.
        out = static_cast<std::int64_t>(*d);
    } else if (auto t = std::get_if<std::string>(&v)) {
        if (!ParseInt(*t, out)) return Errorf("sql: cannot convert text %q to an integer", *t);
    } else {
        return Unconvertible(v, "an integer");
    }
    return nullptr;
}

Error FromValue(const Value& v, double& out) {
    if (std::holds_alternative<Null>(v)) {
        out = 0;
    } else if (auto n = std::get_if<std::int64_t>(&v)) {
        out = static_cast<double>(*n);
    } else if (auto d = std::get_if<double>(&v)) {
        out = *d;
    } else if (auto t = std::get_if<std::string>(&v)) {
        char* end = nullptr;
        out = std::strtod(t->c_str(), &end);
        // For empty text `end` equals both the start and the end of the text, so emptiness needs
        // its own test.
        if (t->empty() || end != t->c_str() + t->size())
            return Errorf("sql: cannot convert text %q to a number", *t);
    } else {
        return Unconvertible(v, "a number");
    }
    return nullptr;
}

Error FromValue(const Value& v, bool& out) {
    // Text is matched here because the integer overload would reject "true" and empty text.
    if (auto t = std::get_if<std::string>(&v)) {
        if (*t == "1" || *t == "true" || *t == "TRUE" || *t == "t") {
            out = true;
        } else if (*t == "0" || *t == "false" || *t == "FALSE" || *t == "f" || t->empty()) {
            out = false;
        } else {
            return Errorf("sql: cannot convert text %q to a boolean", *t);
        }
        return nullptr;
    }
    std::int64_t n = 0;
    // The other kinds go through the integer conversion, so NULL is false and a real 0.5, cut to
    // 0, is false as well.
    Error err = FromValue(v, n);
    if (!err) out = n != 0;
    return err;
}

Error FromValue(const Value& v, std::string& out) {
    if (std::holds_alternative<Null>(v)) {
        out.clear();
    } else if (auto n = std::get_if<std::int64_t>(&v)) {
        out = std::to_string(*n);
    } else if (auto d = std::get_if<double>(&v)) {
        out = util::ToString(*d);
    } else if (auto t = std::get_if<std::string>(&v)) {
        out = *t;
    } else {
        out = std::get<Blob>(v).bytes;
    }
    return nullptr;
}

// Text and blobs are taken byte for byte; integers and reals are refused.
Error FromValue(const Value& v, Blob& out) {
    if (std::holds_alternative<Null>(v)) {
        out.bytes.clear();
    } else if (auto t = std::get_if<std::string>(&v)) {
        out.bytes = *t;
    } else if (auto b = std::get_if<Blob>(&v)) {
        out = *b;
    } else {
        return Unconvertible(v, "bytes");
    }
    return nullptr;
}

Error FromValue(const Value& v, Time& out) {
    if (std::holds_alternative<Null>(v)) {
        out = Time{};
    } else if (auto n = std::get_if<std::int64_t>(&v)) {
        // Whole seconds since the epoch; beyond what a time point holds is
        // no time this agent could have stored.
        Time t;
        if (!TimeFromUnix(*n, 0, t))
            return Errorf("sql: integer %d is out of the range of a time", *n);
        out = t;
    } else if (auto t = std::get_if<std::string>(&v)) {
        // Parsing into a separate result leaves `out` untouched when the text is not a time.
        auto r = ParseTime(*t);
        if (r.err) return r.err;
        out = r.value;
    } else if (auto b = std::get_if<Blob>(&v)) {
        auto r = ParseTime(b->bytes);
        if (r.err) return r.err;
        out = r.value;
    } else {
        return Unconvertible(v, "a time");
    }
    return nullptr;
}

}  // namespace keelkit::sqlite
