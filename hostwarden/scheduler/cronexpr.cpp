/*
 * Turns schedule text into sets of allowed seconds, minutes, hours, days and months, or into a
 * fixed period, and finds the next moment that fits. ParseCron splits the text, expands
 * descriptors such as "@daily" and has ParseField turn each field into bits. CronSchedule::Next
 * then walks forward in local time, from the month down to the second, until all sets agree.
 * Errors in the text come back as results built by Invalid, while a schedule with no match in
 * reach gives a default time point.
 */
#include "hostwarden/scheduler/cronexpr.h"

#include <time.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "keelkit/exception/exception.h"

namespace hostwarden::scheduler {

namespace {

using keelkit::Error;

// The text is passed as an argument to "%s", so a percent sign in a user's schedule is not read as
// a format.
Error Invalid(const std::string& why) {
    return keelkit::exception::New(kErrInvalidCronExpression, keelkit::Errorf("%s", why));
}

// Empty pieces are kept: "1,,2" gives three and an empty text gives one, so element 0 can be read
// without a check. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece, which has no separator after it, is added
    // too.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Unlike Split, a run of blanks counts as one separator and blank text gives no fields. The views
// again depend on the caller's text.
std::vector<std::string_view> Fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast matters because tolower is undefined for negative values, which a plain char may
    // hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Range {
    int min, max;
    const char* const* names;  // names[i] stands for min + i; null: none
};

// Each table ends with a null pointer, which is where the search in Number stops.
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",  "jul",
                               "aug", "sep", "oct", "nov", "dec", nullptr};
const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

// Tries the names first, ignoring case, then plain digits. With the month table "Feb" is found at
// index 1 and gives 1 + 1 = 2. The range is left for the caller to check.
bool Number(std::string_view s, const Range& r, int* out) {
    if (r.names) {
        const std::string l = Lower(s);
        for (int i = 0; r.names[i]; ++i) {
            if (l == r.names[i]) {
                *out = r.min + i;
                return true;
            }
        }
    }
    // Four digits at most keeps the sum far from overflowing an int. Signs are refused by the
    // digit test below.
    if (s.empty() || s.size() > 4) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// One field into `bits` (index = value). `star` tells whether the field was
// "*" or "?" (for the day fields' and/or rule).
Error ParseField(std::string_view field, Range r, std::vector<bool>* bits, bool* star,
                 int maxValue) {
    // One slot for each value from 0 to maxValue, so a value is its own index; slots below the
    // field's minimum stay false.
    bits->assign(static_cast<std::size_t>(maxValue) + 1, false);
    *star = field == "*" || field == "?";
    // The parts of a comma list add up in the same bits. An empty part, as in "1,,2", fails in
    // Number.
    for (std::string_view part : Split(field, ',')) {
        const std::string text(part);
        auto slash = Split(part, '/');
        if (slash.size() > 2) return Invalid("too many slashes in \"" + text + "\"");
        std::string_view span = slash[0];
        int lo = 0, hi = 0, step = 1;
        if (span == "*" || span == "?") {
            // Uses the range's own maximum, so "*" in the weekday field covers 0 to 6 and leaves
            // the extra slot 7 alone.
            lo = r.min;
            hi = r.max;
        } else {
            auto dash = Split(span, '-');
            if (dash.size() > 2) return Invalid("too many hyphens in \"" + text + "\"");
            if (!Number(dash[0], r, &lo)) return Invalid("bad value in \"" + text + "\"");
            hi = lo;
            if (dash.size() == 2 && !Number(dash[1], r, &hi)) {
                return Invalid("bad value in \"" + text + "\"");
            }
            // A single start with a step runs to the end of the range: "5/15" in minutes gives 5,
            // 20, 35 and 50. With a written end, "5-30/10" gives 5, 15 and 25.
            if (slash.size() == 2 && dash.size() == 1) hi = r.max;
        }
        if (slash.size() == 2) {
            // Steps are plain numbers without names. A step of 0 would keep the loop below from
            // ever ending.
            if (!Number(slash[1], Range{0, 0, nullptr}, &step) || step < 1) {
                return Invalid("bad step in \"" + text + "\"");
            }
        }
        // Ranges do not wrap around: "fri-mon" is 5 to 1 and is refused, while "fri-7" is
        // accepted.
        if (lo < r.min || hi > maxValue || lo > hi) {
            return Invalid("value out of range in \"" + text + "\"");
        }
        for (int v = lo; v <= hi; v += step) (*bits)[static_cast<std::size_t>(v)] = true;
    }
    return nullptr;
}

template <std::size_t N>
void Copy(const std::vector<bool>& from, std::bitset<N>* to) {
    // Stops at the shorter of the two, so the sizes need not be equal.
    for (std::size_t i = 0; i < N && i < from.size(); ++i) (*to)[i] = from[i];
}

// Rounds down for times before 1970 too: half a second before the epoch becomes -1, where a plain
// cast would give 0.
time_t Floor(Clock::time_point t) {
    return static_cast<time_t>(
        std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// True when the local time `tm` of `cur` already passed once shortly before
// (the clock was set back, such as at the end of summer time).
bool SecondPassing(time_t cur, const struct tm& tm) {
    // Looks one hour and half an hour back. If 01:30 comes round again after the clock went back
    // an hour, the moment 3600 seconds earlier also read 01:30 but with another offset, so this is
    // the second passing.
    for (time_t back : {3600, 1800}) {
        const time_t p = cur - back;
        struct tm prev {};
        localtime_r(&p, &prev);
        if (prev.tm_gmtoff != tm.tm_gmtoff && prev.tm_year == tm.tm_year &&
            prev.tm_yday == tm.tm_yday && prev.tm_hour == tm.tm_hour && prev.tm_min == tm.tm_min &&
            prev.tm_sec == tm.tm_sec) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Reads a row of number and unit pairs and adds them up in nanoseconds: "1h30m" is 3600e9 + 1800e9
// = 5400e9. Pairs may come in any order.
keelkit::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
    using std::chrono::nanoseconds;
    auto bad = [&] {
        return keelkit::Result<nanoseconds>{
            nanoseconds(0), Invalid("invalid duration \"" + std::string(text) + "\"")};
    };
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number accepted without a unit.
    if (s == "0") return {nanoseconds(0), nullptr};
    if (s.empty()) return bad();
    long double total = 0;
    while (!s.empty()) {
        std::size_t i = 0;
        long double value = 0;
        bool digits = false;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            value = value * 10 + (s[i] - '0');
            digits = true;
            ++i;
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            long double scale = 0.1L;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
                value += (s[i] - '0') * scale;
                scale /= 10;
                digits = true;
                ++i;
            }
        }
        // Catches a lone "." or a unit with no number, while ".5s" and "5.s" both pass.
        if (!digits) return bad();
        // A unit reaches to the next digit or dot, so a blank inside the text becomes part of it
        // and is refused as unknown.
        std::size_t j = i;
        while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
        const std::string_view unit = s.substr(i, j - i);
        long double per = 0;
        if (unit == "h")
            per = 3600e9L;
        else if (unit == "m")
            per = 60e9L;
        else if (unit == "s")
            per = 1e9L;
        else if (unit == "ms")
            per = 1e6L;
        else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
            per = 1e3L;
        else if (unit == "ns")
            per = 1;
        else
            return bad();
        total += value * per;
        // Tested after each pair, while the total is still floating point, because it may exceed
        // what 64-bit nanoseconds can hold.
        if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
            return bad();
        s.remove_prefix(j);
    }
    // Any fraction of a nanosecond is cut off here.
    auto ns = static_cast<std::int64_t>(total);
    return {nanoseconds(negative ? -ns : ns), nullptr};
}

keelkit::Result<CronSchedule> ParseCron(std::string_view text) {
    CronSchedule c;
    auto fields = Fields(text);
    if (fields.empty()) return {c, Invalid("empty schedule")};
    // Declared outside the block because the fields become views into it and are read further
    // down.
    std::string expanded;
    if (fields[0].front() == '@') {
        const std::string d = Lower(fields[0]);
        if (d == "@every") {
            if (fields.size() != 2) return {c, Invalid("\"@every\" takes one duration")};
            auto dur = ParseDuration(fields[1]);
            if (dur.err) return {c, dur.err};
            if (dur.value.count() <= 0) {
                return {c, Invalid("period \"" + std::string(fields[1]) + "\" is not positive")};
            }
            // Whole seconds only, and at least one: "1500ms" becomes 1 second, and "200ms" is
            // floored to 0 and then raised to 1. Next can therefore take a positive period as the
            // sign of an "@every" schedule.
            c.every_ = std::max(std::chrono::seconds(1),
                                std::chrono::floor<std::chrono::seconds>(dur.value));
            return {c, nullptr};
        }
        if (fields.size() != 1) return {c, Invalid("a descriptor stands alone")};
        if (d == "@yearly" || d == "@annually")
            expanded = "0 0 0 1 1 *";
        else if (d == "@monthly")
            expanded = "0 0 0 1 * *";
        else if (d == "@weekly")
            expanded = "0 0 0 * * 0";
        else if (d == "@daily" || d == "@midnight")
            expanded = "0 0 0 * * *";
        else if (d == "@hourly")
            expanded = "0 0 * * * *";
        else
            return {c, Invalid("unknown descriptor \"" + std::string(fields[0]) + "\"")};
        fields = Fields(expanded);
    }
    if (fields.size() != 5 && fields.size() != 6) {
        return {c, Invalid("expected 5 or 6 fields, found " + std::to_string(fields.size()))};
    }
    // Seconds always come first, and the field that may be left out is the last one, the weekday.
    // "0 30 4 * *" therefore means 04:30:00 every day.
    if (fields.size() == 5) fields.push_back("*");
    std::vector<bool> bits;
    bool star = false;
    const Range ranges[] = {{0, 59, nullptr}, {0, 59, nullptr}, {0, 23, nullptr},
                            {1, 31, nullptr}, {1, 12, kMonths}, {0, 6, kDays}};
    for (int i = 0; i < 6; ++i) {
        const int maxValue = i == 5 ? 7 : ranges[i].max;  // 7: Sunday again
        if (Error err =
                ParseField(fields[static_cast<std::size_t>(i)], ranges[i], &bits, &star, maxValue);
            err) {
            return {c, err};
        }
        switch (i) {
            case 0:
                Copy(bits, &c.second_);
                break;
            case 1:
                Copy(bits, &c.minute_);
                break;
            case 2:
                Copy(bits, &c.hour_);
                break;
            case 3:
                Copy(bits, &c.dom_);
                c.domStar_ = star;
                break;
            case 4:
                Copy(bits, &c.month_);
                break;
            default:
                // Sunday may be written as 0 or 7, but tm_wday only gives 0, so 7 is folded into
                // it before the copy.
                if (bits[7]) bits[0] = true;
                Copy(bits, &c.dow_);
                c.dowStar_ = star;
        }
    }
    return {c, nullptr};
}

bool CronSchedule::DayMatches(const struct tm& t) const {
    const bool dom = dom_[static_cast<std::size_t>(t.tm_mday)];
    const bool dow = dow_[static_cast<std::size_t>(t.tm_wday)];
    if (domStar_ || dowStar_) return dom && dow;
    return dom || dow;
}

bool CronSchedule::Matches(const struct tm& t) const {
    // A leap second may be reported as 60, which would lie past the second values 0 to 59, so it
    // is taken as 0. tm_mon counts from 0 and the month set from 1.
    return second_[static_cast<std::size_t>(t.tm_sec % 60)] &&
           minute_[static_cast<std::size_t>(t.tm_min)] &&
           hour_[static_cast<std::size_t>(t.tm_hour)] &&
           month_[static_cast<std::size_t>(t.tm_mon + 1)] && DayMatches(t);
}

Clock::time_point CronSchedule::Next(Clock::time_point t) const {
    // Counts from the whole second of t: 10:00:00.7 with a period of 90 seconds gives 10:01:30.
    if (every_.count() > 0) return Clock::from_time_t(Floor(t)) + every_;

    // Starts one second later, so the result is always after t and a caller that passes in the
    // last result moves on.
    time_t cur = Floor(t) + 1;
    struct tm tm {};
    localtime_r(&cur, &tm);
    // Bounds the search for dates that do not exist, such as 30 February.
    const int lastYear = tm.tm_year + 5;
    auto load = [&] { localtime_r(&cur, &tm); };
    // Sets the local date/time fields and moves there.
    auto moveTo = [&](struct tm x) {
        // Lets mktime work out whether summer time applies on the new date. It also carries
        // overflowing fields, so month 12 becomes January of the next year.
        x.tm_isdst = -1;
        cur = mktime(&x);
        load();
    };
    // Each step moves to the start of the next month, day, hour, minute or
    // second until every field matches.
    for (int guard = 0; guard < 100000; ++guard) {
        if (tm.tm_year > lastYear) return Clock::time_point{};
        if (!month_[static_cast<std::size_t>(tm.tm_mon + 1)]) {
            struct tm x = tm;
            x.tm_mon += 1;
            x.tm_mday = 1;
            // The smaller fields return to their start, or earlier matches within the new month
            // would be missed.
            x.tm_hour = x.tm_min = x.tm_sec = 0;
            moveTo(x);
            // Starts again from the month, since any step can cross into a new month, day or hour.
            continue;
        }
        if (!DayMatches(tm)) {
            struct tm x = tm;
            x.tm_mday += 1;
            x.tm_hour = x.tm_min = x.tm_sec = 0;
            moveTo(x);
            continue;
        }
        if (!hour_[static_cast<std::size_t>(tm.tm_hour)]) {
            // Steps in elapsed seconds and not through mktime, so it moves forward even when the
            // clock is changed. At 10:20:30 it adds 3600 - 1200 - 30 = 2370 seconds and arrives at
            // 11:00:00.
            cur += 3600 - tm.tm_min * 60 - tm.tm_sec;
            load();
            continue;
        }
        if (!minute_[static_cast<std::size_t>(tm.tm_min)]) {
            cur += 60 - tm.tm_sec;
            load();
            continue;
        }
        if (!second_[static_cast<std::size_t>(tm.tm_sec % 60)]) {
            cur += 1;
            load();
            continue;
        }
        // When the clock is set back, a matching local time comes round twice; skipping the second
        // keeps the schedule from firing again.
        if (SecondPassing(cur, tm)) {
            cur += 1;
            load();
            continue;
        }
        return Clock::from_time_t(cur);
    }
    // Running out of steps gives the same default value as passing the last year, so callers have
    // one result to test for.
    return Clock::time_point{};
}

}  // namespace hostwarden::scheduler
