#include "keelkit/runtime/util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace keelkit::util {

void Pad(std::string& out, std::string_view rendered, const Verb& v) {
    int len = static_cast<int>(rendered.size());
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

std::string Quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string q = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\n': q += "\\n"; break;
            case '\r': q += "\\r"; break;
            case '\t': q += "\\t"; break;
            case '\a': q += "\\a"; break;
            case '\b': q += "\\b"; break;
            case '\f': q += "\\f"; break;
            case '\v': q += "\\v"; break;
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

void BadVerb(std::string& out, const Verb& v, std::string_view typeName, std::string_view rendered) {
    out += "%!";
    out += v.verb;
    out += '(';
    out.append(typeName);
    out += '=';
    out.append(rendered);
    out += ')';
}

void FormatText(std::string& out, std::string_view s, const Verb& v) {
    std::string_view cut = s;
    if (v.precision >= 0 && static_cast<std::size_t>(v.precision) < cut.size()) {
        cut = cut.substr(0, static_cast<std::size_t>(v.precision));
    }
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
    if (v.verb == 't' || v.verb == 'v') {
        Pad(out, b ? "true" : "false", v);
    } else if (v.verb == 'T') {
        Pad(out, "bool", v);
    } else {
        BadVerb(out, v, "bool", b ? "true" : "false");
    }
}

namespace {
std::string Digits(unsigned long long n, int base, bool upper) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, n, base);
    std::string s(buf, r.ptr);
    if (upper) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

void FormatInteger(std::string& out, bool negative, unsigned long long magnitude, const Verb& v,
                   const char* typeName) {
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
    std::string sign = negative ? "-" : (v.plus ? "+" : (v.space ? " " : ""));
    if (v.zero && !v.minus && v.width > 0) {
        int pad = v.width - static_cast<int>(sign.size() + body.size());
        if (pad > 0) body.insert(0, static_cast<std::size_t>(pad), '0');
        out += sign + body;
        return;
    }
    Pad(out, sign + body, v);
}
}  // namespace

void FormatSigned(std::string& out, long long n, const Verb& v, const char* typeName) {
    bool neg = n < 0;
    unsigned long long mag = neg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    FormatInteger(out, neg, mag, v, typeName);
}

void FormatUnsigned(std::string& out, unsigned long long n, const Verb& v, const char* typeName) {
    FormatInteger(out, false, n, v, typeName);
}

void FormatFloat(std::string& out, double d, const Verb& v) {
    char buf[64];
    switch (v.verb) {
        case 'v':
        case 'g': {
            if (v.precision >= 0) {
                std::snprintf(buf, sizeof buf, "%.*g", v.precision, d);
                Pad(out, buf, v);
            } else {
                auto r = std::to_chars(buf, buf + sizeof buf, d);
                Pad(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), v);
            }
            return;
        }
        case 'f':
        case 'F':
            std::snprintf(buf, sizeof buf, "%.*f", v.precision >= 0 ? v.precision : 6, d);
            Pad(out, buf, v);
            return;
        case 'e':
            std::snprintf(buf, sizeof buf, "%.*e", v.precision >= 0 ? v.precision : 6, d);
            Pad(out, buf, v);
            return;
        case 'T':
            Pad(out, "float64", v);
            return;
        default: {
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            BadVerb(out, v, "float64", std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
        }
    }
}

std::string VSprintf(std::string_view format, const std::vector<Arg>& args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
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
        for (; i < format.size(); ++i) {
            char f = format[i];
            if (f == '+') v.plus = true;
            else if (f == '#') v.sharp = true;
            else if (f == '-') v.minus = true;
            else if (f == '0') v.zero = true;
            else if (f == ' ') v.space = true;
            else break;
        }
        auto number = [&](int& into) {
            if (i < format.size() && format[i] == '*') {
                ++i;
                into = -1;  // '*' widths are not used by our texts
                return;
            }
            int n = -1;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                n = (n < 0 ? 0 : n * 10) + (format[i] - '0');
                ++i;
            }
            into = n;
        };
        number(v.width);
        if (i < format.size() && format[i] == '.') {
            ++i;
            number(v.precision);
            if (v.precision < 0) v.precision = 0;
        }
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        v.verb = format[i++];
        if (v.verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += "%!";
            out += v.verb;
            out += "(MISSING)";
            continue;
        }
        args[next++](out, v);
    }
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (std::size_t k = next; k < args.size(); ++k) {
            if (k > next) out += ", ";
            Verb ev;
            args[k](out, ev);
        }
        out += ')';
    }
    return out;
}

}  // namespace keelkit::util
