// printf-style formatting of the verbs that log and error texts use:
// %s %d %v %+v %q %x %X %t %T %w %p and %%, with width/precision/flags.
//
// Values are rendered by kind:
//   text                 %s %v as is, %q quoted, %x hex of the bytes
//   bool                 %t %v true/false
//   integers             %d %v decimal, %x %X hex
//   floating point       %v %g shortest form, %f fixed
//   std::optional / ptr  <nil> when empty, else the value (pointer as &value for %v)
//   vectors              [a b c]
//   maps                 map[k:v k2:v2] (keys in the map's order; std::map is sorted)
//   anything with a member  void Format(std::string& out, const keelkit::util::Verb&) const
//                        renders itself (records, errors, durations, times)
//   anything with a free    FormatValue(std::string&, const T&, const keelkit::util::Verb&) found by ADL
// A wrong verb renders as %!d(type=value), a missing argument as %!s(MISSING),
// extra arguments as %!(EXTRA type=value).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace keelkit::util {

struct Verb {
    char verb = 'v';
    bool plus = false;   // '+'
    bool sharp = false;  // '#'
    bool minus = false;  // '-'
    bool zero = false;   // '0'
    bool space = false;  // ' '
    int width = -1;
    int precision = -1;
};

// Pads a rendered value to the verb's width.
void Pad(std::string& out, std::string_view rendered, const Verb& v);

// Renders a text the way %q does (double-quoted, with escapes).
std::string Quote(std::string_view s);

void FormatText(std::string& out, std::string_view s, const Verb& v);
void FormatBool(std::string& out, bool b, const Verb& v);
void FormatSigned(std::string& out, long long n, const Verb& v, const char* typeName);
void FormatUnsigned(std::string& out, unsigned long long n, const Verb& v, const char* typeName);
void FormatFloat(std::string& out, double d, const Verb& v);
void BadVerb(std::string& out, const Verb& v, std::string_view typeName, std::string_view rendered);

template <class T>
concept SelfFormatting = requires(const T& t, std::string& out, const Verb& v) { t.Format(out, v); };

template <class T>
concept AdlFormatting = requires(const T& t, std::string& out, const Verb& v) { FormatValue(out, t, v); };

template <class T>
struct TypeName {
    static constexpr const char* value = "value";
};

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_shared : std::false_type {};
template <class T>
struct is_shared<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

template <class T>
void Render(std::string& out, const T& value, const Verb& v);

template <class T>
void Render(std::string& out, const T& value, const Verb& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (SelfFormatting<U>) {
        value.Format(out, v);
    } else if constexpr (AdlFormatting<U>) {
        FormatValue(out, value, v);
    } else if constexpr (std::is_same_v<U, bool>) {
        FormatBool(out, value, v);
    } else if constexpr (std::is_same_v<U, char>) {
        FormatText(out, std::string_view(&value, 1), v);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        FormatSigned(out, static_cast<long long>(value), v, "int");
    } else if constexpr (std::is_integral_v<U>) {
        FormatUnsigned(out, static_cast<unsigned long long>(value), v, "uint");
    } else if constexpr (std::is_enum_v<U>) {
        FormatSigned(out, static_cast<long long>(value), v, "int");
    } else if constexpr (std::is_floating_point_v<U>) {
        FormatFloat(out, static_cast<double>(value), v);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        FormatText(out, std::string_view(value), v);
    } else if constexpr (detail::is_optional<U>::value) {
        if (!value) {
            Pad(out, "<nil>", v);
        } else {
            Render(out, *value, v);
        }
    } else if constexpr (std::is_pointer_v<U> || detail::is_shared<U>::value) {
        if (value == nullptr) {
            Pad(out, "<nil>", v);
        } else if (v.verb == 'v') {
            out += '&';
            Render(out, *value, v);
        } else {
            Render(out, *value, v);
        }
    } else if constexpr (detail::is_vector<U>::value) {
        out += '[';
        bool first = true;
        for (const auto& e : value) {
            if (!first) out += ' ';
            first = false;
            Render(out, e, v);
        }
        out += ']';
    } else if constexpr (detail::is_map<U>::value) {
        out += "map[";
        bool first = true;
        for (const auto& [k, e] : value) {
            if (!first) out += ' ';
            first = false;
            Render(out, k, v);
            out += ':';
            Render(out, e, v);
        }
        out += ']';
    } else {
        static_assert(sizeof(U) == 0, "no formatting for this type: add Format(std::string&, const Verb&)");
    }
}

// One type-erased argument.
class Arg {
public:
    template <class T>
    Arg(const T& value)  // NOLINT: implicit on purpose
        : render_([&value](std::string& out, const Verb& v) { Render(out, value, v); }) {}
    Arg(const char* s) : render_([s](std::string& out, const Verb& v) {
        if (s == nullptr) {
            Pad(out, "<nil>", v);
        } else {
            FormatText(out, s, v);
        }
    }) {}
    void operator()(std::string& out, const Verb& v) const { render_(out, v); }

private:
    std::function<void(std::string&, const Verb&)> render_;
};

std::string VSprintf(std::string_view format, const std::vector<Arg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
    return VSprintf(format, std::vector<Arg>{Arg(args)...});
}

// The %v form of a single value.
template <class T>
std::string ToString(const T& value) {
    std::string out;
    Render(out, value, Verb{});
    return out;
}

}  // namespace keelkit::util
