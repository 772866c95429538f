/*
 * Renders printf-style texts from a format string and an array of callable arguments. VSprintfTo
 * reads each directive into a Verb and calls the next argument with it; the formatting functions
 * switch on the verb letter and mostly finish in Pad, or in BadVerb when the letter does not suit
 * the type. Mistakes in a format become visible markers in the text, not errors. Functions that
 * take `out` append to it and leave what it holds alone. A negative width or precision means that
 * none was given.
 */
#include "keelkit/runtime/util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace keelkit::util {

namespace {
// Characters in a UTF-8 text (continuation bytes do not count).
int CharCount(std::string_view s) {
    int n = 0;
    for (unsigned char c : s) {
        // Continuation bytes have 10 as their top two bits, so counting the others counts
        // characters: "é" is two bytes and counts once.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The first `n` characters of a UTF-8 text.
std::string_view FirstChars(std::string_view s, int n) {
    std::size_t i = 0;
    int seen = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the start of character n + 1, not right after the start of character n, so
            // the last character keeps its continuation bytes. For "éa" and n = 1 the loop breaks
            // at index 2 and both bytes of "é" are kept.
            if (seen == n) break;
            ++seen;
        }
    }
    return s.substr(0, i);
}
}  // namespace

// The width is a minimum counted in characters, so longer text is never cut. "ab" in width 5
// becomes "   ab", with minus "ab   ", with zero "000ab"; minus wins when both are set, as zeros
// on the right would change a number.
void Pad(std::string& out, std::string_view rendered, const Verb& v) {
    if (v.width < 0) {
        out.append(rendered);
        return;
    }
    int len = CharCount(rendered);
    if (v.width <= len) {
        out.append(rendered);
        return;
    }
    std::size_t fill = static_cast<std::size_t>(v.width - len);
    if (v.minus) {
        out.append(rendered);
        out.append(fill, ' ');
    } else {
        out.append(fill, v.zero ? '0' : ' ');
        out.append(rendered);
    }
}

// Bytes from 0x80 up pass through as they are, so UTF-8 text stays readable. Control bytes without
// a short escape become two hex digits: 0x1b gives \x1b.
std::string Quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string q = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                q += "\\\"";
                break;
            case '\\':
                q += "\\\\";
                break;
            case '\n':
                q += "\\n";
                break;
            case '\r':
                q += "\\r";
                break;
            case '\t':
                q += "\\t";
                break;
            case '\a':
                q += "\\a";
                break;
            case '\b':
                q += "\\b";
                break;
            case '\f':
                q += "\\f";
                break;
            case '\v':
                q += "\\v";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    q += "\\x";
                    q += hex[c >> 4];
                    q += hex[c & 15];
                } else {
                    q += static_cast<char>(c);
                }
        }
    }
    q += '"';
    return q;
}

// Shows the letter, the type and the value, so the text tells what went wrong: the verb d on the
// text abc gives "%!d(string=abc)". Width is not applied.
void BadVerb(std::string& out, const Verb& v, std::string_view typeName,
             std::string_view rendered) {
    out += "%!";
    out += v.verb;
    out += '(';
    out.append(typeName);
    out += '=';
    out.append(rendered);
    out += ')';
}

void FormatText(std::string& out, std::string_view s, const Verb& v) {
    if (v.width < 0 && v.precision < 0 && (v.verb == 's' || v.verb == 'v' || v.verb == 'w')) {
        out.append(s);  // the common case: the text as it is
        return;
    }
    std::string_view cut = s;
    // Cutting comes before quoting and hex, so the precision counts characters of the source: %.2q
    // of "abc" gives "ab" with its quotes, four characters in all.
    if (v.precision >= 0) cut = FirstChars(cut, v.precision);
    switch (v.verb) {
        case 's':
        case 'v':
        case 'w':
            Pad(out, cut, v);
            return;
        case 'q':
            Pad(out, Quote(cut), v);
            return;
        case 'x':
        case 'X': {
            const char* digits = v.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
            std::string h;
            // Works byte by byte, two digits each: "é" gives c3a9.
            for (unsigned char c : cut) {
                h += digits[c >> 4];
                h += digits[c & 15];
            }
            Pad(out, h, v);
            return;
        }
        case 'T':
            Pad(out, "string", v);
            return;
        default:
            BadVerb(out, v, "string", s);
    }
}

void FormatBool(std::string& out, bool b, const Verb& v) {
    if ((v.verb == 't' || v.verb == 'v') && v.width < 0) {
        out += b ? "true" : "false";
    } else if (v.verb == 't' || v.verb == 'v') {
        Pad(out, b ? "true" : "false", v);
    } else if (v.verb == 'T') {
        Pad(out, "bool", v);
    } else {
        BadVerb(out, v, "bool", b ? "true" : "false");
    }
}

namespace {
std::string Digits(unsigned long long n, int base, bool upper) {
    // 64 characters are exactly enough for a 64-bit number in base 2, the longest case used here.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, n, base);
    std::string s(buf, r.ptr);
    if (upper) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// Takes sign and magnitude apart so that signed and unsigned callers share one path and every base
// prints the magnitude. typeName is used for %T and in the bad-verb marker.
void FormatInteger(std::string& out, bool negative, unsigned long long magnitude, const Verb& v,
                   const char* typeName) {
    if ((v.verb == 'd' || v.verb == 'v') && v.width < 0 && !v.plus && !v.space) {
        // The common case: plain decimal, written straight into `out`.
        char buf[24];
        char* p = buf;
        if (negative) *p++ = '-';
        // The buffer of 24 has room for the sign and the 20 digits of the largest 64-bit value, so
        // the conversion cannot run out of space.
        p = std::to_chars(p, buf + sizeof buf, magnitude).ptr;
        out.append(buf, p);
        return;
    }
    std::string body;
    switch (v.verb) {
        case 'd':
        case 'v':
            body = Digits(magnitude, 10, false);
            break;
        case 'x':
            body = Digits(magnitude, 16, false);
            if (v.sharp) body = "0x" + body;
            break;
        case 'X':
            body = Digits(magnitude, 16, true);
            if (v.sharp) body = "0X" + body;
            break;
        case 'o':
            body = Digits(magnitude, 8, false);
            break;
        case 'b':
            body = Digits(magnitude, 2, false);
            break;
        case 'c':
            Pad(out, std::string(1, static_cast<char>(magnitude)), v);
            return;
        case 'q':
            Pad(out, "'" + std::string(1, static_cast<char>(magnitude)) + "'", v);
            return;
        case 'T':
            Pad(out, typeName, v);
            return;
        default:
            BadVerb(out, v, typeName, (negative ? "-" : "") + Digits(magnitude, 10, false));
            return;
    }
    // A minus always shows. The plus flag counts for the other verbs but not for %v, and the space
    // flag puts a blank where no sign is printed.
    std::string sign = negative ? "-" : (v.plus && v.verb != 'v' ? "+" : (v.space ? " " : ""));
    // Zeros go between the sign and the body, which Pad cannot do because it fills in front of
    // everything: -42 with %05d has a pad of 5 - 3 = 2 and gives "-0042", not "00-42".
    if (v.zero && !v.minus && v.width > 0) {
        int pad = v.width - static_cast<int>(sign.size() + body.size());
        if (pad > 0) body.insert(0, static_cast<std::size_t>(pad), '0');
        out += sign + body;
        return;
    }
    Pad(out, sign + body, v);
}
}  // namespace

// Negating in unsigned arithmetic keeps the smallest long long defined: its magnitude,
// 9223372036854775808, does not fit the signed type.
void FormatSigned(std::string& out, long long n, const Verb& v, const char* typeName) {
    bool neg = n < 0;
    unsigned long long mag =
        neg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    FormatInteger(out, neg, mag, v, typeName);
}

void FormatUnsigned(std::string& out, unsigned long long n, const Verb& v, const char* typeName) {
    FormatInteger(out, false, n, v, typeName);
}

namespace {
// The shortest text that reads back as `d`, in the form %v uses: plain digits
// for exponents from -4 up to the digit count (at least 6), else with e+NN.
std::string ShortestFloat(double d) {
    // NaN and the infinities have no exponent to read, so they are settled before the scientific
    // form is taken apart.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char sci[64];
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
    std::size_t e = s.find('e');
    // The scientific form supplies both facts for the choice: 100000 is "1e+05", so exp is 5 and
    // digits is 1.
    int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    int digits = 0;
    for (char c : s.substr(0, e)) {
        if (c >= '0' && c <= '9') ++digits;
    }
    // The limit never exceeds 6, so an exponent of 6 or more keeps the scientific form: 100000
    // prints in full, 1000000 as 1e+06. At the low end 0.0001 prints in full and 0.00001 as 1e-05.
    int eprec = 6;
    if (eprec > digits && digits >= exp + 1) eprec = digits;
    if (exp < -4 || exp >= eprec) return std::string(s);
    char fixed[400];
    auto f = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
    return std::string(fixed, f.ptr);
}
}  // namespace

namespace {
// snprintf of one number with a precision, into a text as long as it takes.
std::string PrintNumber(const char* format, int precision, double d) {
    char small[128];
    // snprintf returns the full length even when the text is cut, so a result of 128 or more gives
    // the size for the second pass. Large values need it: 1e300 with %f has over 300 digits.
    int n = std::snprintf(small, sizeof small, format, precision, d);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    // One extra byte for the terminating zero that snprintf writes; the resize below drops it
    // again.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, precision, d);
    text.resize(static_cast<std::size_t>(n));
    return text;
}
}  // namespace

void FormatFloat(std::string& out, double d, const Verb& v) {
    switch (v.verb) {
        case 'v':
        case 'g': {
            // Without a precision, %v and %g print the shortest text that reads back as the same
            // value, while %f and %e fall back to 6 decimals.
            std::string text =
                v.precision >= 0 ? PrintNumber("%.*g", v.precision, d) : ShortestFloat(d);
            // The sign is added by hand because neither source of the text is given the plus flag.
            // "+Inf" already has its sign and must not get a second one.
            if (v.plus && v.verb == 'g' && !text.empty() && text[0] != '-' && text[0] != '+')
                text.insert(0, 1, '+');
            Pad(out, text, v);
            return;
        }
        case 'f':
        case 'F':
            Pad(out, PrintNumber(v.plus ? "%+.*f" : "%.*f", v.precision >= 0 ? v.precision : 6, d),
                v);
            return;
        case 'e':
            Pad(out, PrintNumber(v.plus ? "%+.*e" : "%.*e", v.precision >= 0 ? v.precision : 6, d),
                v);
            return;
        case 'T':
            Pad(out, "float64", v);
            return;
        default:
            BadVerb(out, v, "float64", ShortestFloat(d));
    }
}

// Below a second one unit is used with a fraction: 1500 gives "1.5µs". From a second up the text
// is built from the right, and once a larger unit appears the smaller ones stay even at zero: 3600
// seconds give "1h0m0s", 90 seconds "1m30s".
std::string DurationText(long long ns) {
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    unsigned long long u =
        neg ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
    std::string out;
    // Fraction of a unit: digits after the point with trailing zeros dropped.
    auto fraction = [](unsigned long long v, int places) {
        // Filled from the last place backwards so that leading zeros are kept: 50 in 3 places is
        // "050", then ".05".
        std::string f(static_cast<std::size_t>(places), '0');
        for (int i = places - 1; i >= 0; --i) {
            f[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        while (!f.empty() && f.back() == '0') f.pop_back();
        return f.empty() ? std::string() : "." + f;
    };
    if (u < 1000000000ULL) {
        // Below a second: ns, µs or ms with a fraction.
        if (u < 1000ULL) {
            out = std::to_string(u) + "ns";
        } else if (u < 1000000ULL) {
            out = std::to_string(u / 1000) + fraction(u % 1000, 3) + "\u00b5s";
        } else {
            out = std::to_string(u / 1000000) + fraction(u % 1000000, 6) + "ms";
        }
    } else {
        unsigned long long secs = u / 1000000000ULL;
        std::string s = std::to_string(secs % 60) + fraction(u % 1000000000ULL, 9) + "s";
        unsigned long long mins = secs / 60;
        if (mins > 0) {
            unsigned long long hours = mins / 60;
            s = std::to_string(mins % 60) + "m" + s;
            if (hours > 0) s = std::to_string(hours) + "h" + s;
        }
        out = s;
    }
    return neg ? "-" + out : out;
}

void FormatDuration(std::string& out, long long ns, const Verb& v) {
    switch (v.verb) {
        case 'v':
        case 's':
            Pad(out, DurationText(ns), v);
            return;
        case 'q':
            Pad(out, Quote(DurationText(ns)), v);
            return;
        case 'T':
            Pad(out, "time.Duration", v);
            return;
        default:
            // Other verbs treat the duration as its count of nanoseconds, so %d of one second
            // prints 1000000000. A verb that integers do not know either ends in a marker naming
            // time.Duration.
            FormatSigned(out, ns, v, "time.Duration");
    }
}

std::string TimeText(std::chrono::system_clock::time_point t) {
    return UTCDateTimeText(t) + " +0000 UTC";
}

std::string UTCDateTimeText(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns / 1000000000LL;
    long long frac = ns % 1000000000LL;
    // Division rounds toward zero, so times before 1970 leave a negative remainder. Borrowing a
    // second fixes it: -1 ns becomes second -1 and fraction 999999999, printed as 1969-12-31
    // 23:59:59.999999999.
    if (frac < 0) {
        frac += 1000000000LL;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    // Nine digits are printed and trailing zeros dropped, so 400 ms gives ".4". A zero fraction
    // has to be left out here, as the trimming loop relies on finding a non-zero digit.
    if (frac != 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", frac);
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out;
}

std::string VSprintf(std::string_view format, const std::vector<Arg>& args) {
    return VSprintf(format, args.data(), args.size());
}

std::string VSprintf(std::string_view format, const Arg* args, std::size_t count) {
    std::string out;
    // Only a guess to save reallocations; longer results still grow as needed.
    out.reserve(format.size() + 16 * count);
    VSprintfTo(out, format, args, count);
    return out;
}

// `next` is the argument to use and `i` the place in the format. Literal runs are copied whole up
// to the next percent sign; a directive is read in the order flags, width, precision, verb.
void VSprintfTo(std::string& out, std::string_view format, const Arg* args, std::size_t count) {
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            std::size_t j = format.find('%', i);
            if (j == std::string_view::npos) j = format.size();
            out.append(format.substr(i, j - i));
            i = j;
            continue;
        }
        ++i;
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Verb v;
        // Flags come in any order and may repeat. A 0 met here is a flag, so in %05d the loop
        // takes the 0 and leaves 5 as the width.
        for (; i < format.size(); ++i) {
            char f = format[i];
            if (f == '+')
                v.plus = true;
            else if (f == '#')
                v.sharp = true;
            else if (f == '-')
                v.minus = true;
            else if (f == '0')
                v.zero = true;
            else if (f == ' ')
                v.space = true;
            else
                break;
        }
        // A number past kMaxWidthOrPrecision is not used (it could overflow or
        // ask for a huge padding): the marker takes its place.
        auto number = [&](int& into) {
            if (i < format.size() && format[i] == '*') {
                ++i;
                into = -1;  // '*' widths are not used by our texts
                return true;
            }
            int n = -1;
            bool fits = true;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                // The limit is checked after each digit, and once it is passed the rest are
                // skipped without being added. So n cannot overflow, and `i` still ends up behind
                // the whole number.
                if (fits) n = (n < 0 ? 0 : n * 10) + (format[i] - '0');
                if (n > kMaxWidthOrPrecision) fits = false;
                ++i;
            }
            into = fits ? n : -1;
            return fits;
        };
        // Only the width is given up: the directive goes on, and its argument is printed unpadded
        // after the marker.
        if (!number(v.width)) out += "%!(BADWIDTH)";
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (!number(v.precision)) {
                out += "%!(BADPREC)";
            } else if (v.precision < 0) {
                // A point without digits means precision 0, so %.f prints no decimals; left at -1
                // it would get the default of 6.
                v.precision = 0;
            }
        }
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        v.verb = format[i++];
        // Tested before the argument count, because %% uses up no argument and is valid when none
        // are left.
        if (v.verb == '%') {
            out += '%';
            continue;
        }
        // The verb letter is kept in the marker: %d with nothing left gives "%!d(MISSING)".
        // Parsing goes on, so each further directive gets its own marker.
        if (next >= count) {
            out += "%!";
            out += v.verb;
            out += "(MISSING)";
            continue;
        }
        args[next++](out, v);
    }
    // Arguments that no directive used are listed at the end, separated by commas and each
    // rendered with a default Verb, so a surplus value still shows in the text.
    if (next < count) {
        out += "%!(EXTRA ";
        for (std::size_t k = next; k < count; ++k) {
            if (k > next) out += ", ";
            Verb ev;
            args[k](out, ev);
        }
        out += ')';
    }
}

}  // namespace keelkit::util
