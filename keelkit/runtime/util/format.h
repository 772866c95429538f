// printf-style formatting of the verbs that log and error texts use:
// %s %d %v %+v %q %x %X %t %T %w %p and %%, with width/precision/flags.
//
// Values are rendered by kind:
//   text                 %s %v as is, %q quoted, %x hex of the bytes
//   bool                 %t %v true/false
//   integers             %d %v decimal, %x %X hex, %c %q a character
//   floating point       %v shortest form (1e+06 from a million), %f fixed, %e
//   durations            any std::chrono::duration: %v %s 1m30s, 1.5ms, 0s; %d nanoseconds
//   time points          std::chrono::system_clock: %v 2024-03-22 18:51:35.123456789 +0000 UTC
//   std::optional / ptr  <nil> when empty, else the value; a pointer to a record as &{...}
//   lists                [a b c] (vector, array, set, ...)
//   maps                 map[k:v k2:v2] with the keys sorted
//   records              a member  void Format(std::string& out, const keelkit::util::Verb&) const
//                        that calls FormatRecord(out, v, Field("Name", name), ...):
//                        %v {a b}, %+v {Name:a Age:b}
//   anything else with a member Format(...) or a free FormatValue(out, value, verb) found by ADL
//   std::exception       its what() text
// %T gives a type name (string, int, bool, float64, []string, map[string]int,
// *T, time.Duration); records answer %T themselves.
// A wrong verb renders as %!d(type=value), a missing argument as %!s(MISSING),
// extra arguments as %!(EXTRA value). Widths and precisions are bounded by
// kMaxWidthOrPrecision: a larger one renders as %!(BADWIDTH) or %!(BADPREC)
// followed by the value in its form without it.
//
// The formatter is the lowest layer of keelkit: it includes no other package
// (errors of keelkit/exception, which sits on top of it, print through their
// Format member like any record). Keep it that way: an include from here into
// keelkit would run back up.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace keelkit::util {

// The largest width or precision a format may give.
inline constexpr int kMaxWidthOrPrecision = 1000000;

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

// Pads a rendered value to the verb's width (counted in characters).
void Pad(std::string& out, std::string_view rendered, const Verb& v);

// Renders a text the way %q does (double-quoted, with escapes).
std::string Quote(std::string_view s);

void FormatText(std::string& out, std::string_view s, const Verb& v);
void FormatBool(std::string& out, bool b, const Verb& v);
void FormatSigned(std::string& out, long long n, const Verb& v, const char* typeName);
void FormatUnsigned(std::string& out, unsigned long long n, const Verb& v, const char* typeName);
void FormatFloat(std::string& out, double d, const Verb& v);
void BadVerb(std::string& out, const Verb& v, std::string_view typeName, std::string_view rendered);

// A duration of `nanoseconds` as 1h2m3.5s, 1m30s, 1.5ms, 10µs, 0s.
std::string DurationText(long long nanoseconds);
void FormatDuration(std::string& out, long long nanoseconds, const Verb& v);

// A point in time as 2024-03-22 18:51:35.123456789 +0000 UTC.
std::string TimeText(std::chrono::system_clock::time_point t);
// Its UTC date and clock time alone, 2024-03-22 18:51:35.123456789 (fraction
// trailing zeros trimmed, none for a whole second), for callers that add
// their own zone text.
std::string UTCDateTimeText(std::chrono::system_clock::time_point t);

template <class T>
concept SelfFormatting = requires(const T& t, std::string& out, const Verb& v) {
    t.Format(out, v);
};

template <class T>
concept AdlFormatting = requires(const T& t, std::string& out, const Verb& v) {
    FormatValue(out, t, v);
};

template <class T>
struct TypeName {
    static constexpr const char* value = "value";
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_smart : std::false_type {};
template <class T>
struct is_smart<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct is_smart<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct is_duration : std::false_type {};
template <class R, class P>
struct is_duration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct is_std_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_std_map<std::map<K, V, C, A>> : std::true_type {};

template <class T>
concept MapLike = requires {
    typename T::key_type;
    typename T::mapped_type;
}
&&requires(const T& t) {
    t.begin();
    t.end();
};

template <class T>
concept ListLike =
    !MapLike<T> && !std::is_convertible_v<const T&, std::string_view> && requires(const T& t) {
    std::begin(t);
    std::end(t);
};

template <class T>
using ElementOf = std::remove_cvref_t<decltype(*std::begin(std::declval<const T&>()))>;
}  // namespace detail

template <class T>
void Render(std::string& out, const T& value, const Verb& v);

// The %T name of a type.
template <class T>
std::string TypeNameOf() {
    using U = std::remove_cvref_t<T>;
    if constexpr (SelfFormatting<U> && std::is_default_constructible_v<U>) {
        std::string s;
        U probe{};
        Verb t;
        t.verb = 'T';
        probe.Format(s, t);
        return s;
    } else if constexpr (std::is_same_v<U, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<U, char>) {
        return "string";
    } else if constexpr (std::is_same_v<U, std::uint8_t>) {
        return "uint8";
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        return sizeof(U) == 8 ? "int64" : "int";
    } else if constexpr (std::is_integral_v<U>) {
        return sizeof(U) == 8 ? "uint64" : "uint";
    } else if constexpr (std::is_enum_v<U>) {
        return "int";
    } else if constexpr (std::is_same_v<U, float>) {
        return "float32";
    } else if constexpr (std::is_floating_point_v<U>) {
        return "float64";
    } else if constexpr (detail::is_duration<U>::value) {
        return "time.Duration";
    } else if constexpr (std::is_same_v<U, std::chrono::system_clock::time_point>) {
        return "time.Time";
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        return "string";
    } else if constexpr (detail::is_optional<U>::value) {
        return "*" + TypeNameOf<typename U::value_type>();
    } else if constexpr (detail::is_smart<U>::value) {
        return "*" + TypeNameOf<typename U::element_type>();
    } else if constexpr (std::is_pointer_v<U>) {
        return "*" + TypeNameOf<std::remove_pointer_t<U>>();
    } else if constexpr (detail::MapLike<U>) {
        return "map[" + TypeNameOf<typename U::key_type>() + "]" +
               TypeNameOf<typename U::mapped_type>();
    } else if constexpr (detail::ListLike<U>) {
        return "[]" + TypeNameOf<detail::ElementOf<U>>();
    } else {
        return TypeName<U>::value;
    }
}

template <class T>
void Render(std::string& out, const T& value, const Verb& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (SelfFormatting<U>) {
        value.Format(out, v);
    } else if constexpr (AdlFormatting<U>) {
        FormatValue(out, value, v);
    } else if (v.verb == 'T') {
        Pad(out, TypeNameOf<U>(), v);
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        Pad(out, "<nil>", v);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        if (value == nullptr) {
            Pad(out, "<nil>", v);
        } else {
            FormatText(out, std::string_view(value), v);
        }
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
    } else if constexpr (detail::is_duration<U>::value) {
        FormatDuration(out,
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(value).count()),
                       v);
    } else if constexpr (std::is_same_v<U, std::chrono::system_clock::time_point>) {
        Verb t = v;
        if (t.verb != 'q') t.verb = 's';
        FormatText(out, TimeText(value), t);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        FormatText(out, std::string_view(value), v);
    } else if constexpr (detail::is_optional<U>::value) {
        if (!value) {
            Pad(out, "<nil>", v);
        } else {
            Render(out, *value, v);
        }
    } else if constexpr (std::is_pointer_v<U> || detail::is_smart<U>::value) {
        if (value == nullptr) {
            Pad(out, "<nil>", v);
        } else {
            using Pointee = std::remove_cvref_t<decltype(*value)>;
            if constexpr (SelfFormatting<Pointee>) {
                if (v.verb == 'v' || v.verb == 's') out += '&';
            }
            Render(out, *value, v);
        }
    } else if constexpr (detail::MapLike<U>) {
        std::vector<const typename U::value_type*> entries;
        for (const auto& e : value) entries.push_back(&e);
        if constexpr (!detail::is_std_map<U>::value) {
            std::sort(entries.begin(), entries.end(),
                      [](const auto* a, const auto* b) { return a->first < b->first; });
        }
        out += "map[";
        bool first = true;
        for (const auto* e : entries) {
            if (!first) out += ' ';
            first = false;
            Render(out, e->first, v);
            out += ':';
            Render(out, e->second, v);
        }
        out += ']';
    } else if constexpr (detail::ListLike<U>) {
        using E = detail::ElementOf<U>;
        if constexpr (std::is_same_v<E, std::uint8_t> || std::is_same_v<E, std::byte>) {
            if (v.verb == 's' || v.verb == 'q' || v.verb == 'x' || v.verb == 'X') {
                std::string bytes;
                for (auto b : value) bytes += static_cast<char>(b);
                FormatText(out, bytes, v);
                return;
            }
        }
        out += '[';
        bool first = true;
        for (const auto& e : value) {
            if (!first) out += ' ';
            first = false;
            Render(out, e, v);
        }
        out += ']';
    } else if constexpr (std::is_base_of_v<std::exception, U>) {
        FormatText(out, value.what(), v);
    } else {
        static_assert(sizeof(U) == 0,
                      "no formatting for this type: add Format(std::string&, const Verb&)");
    }
}

// One named field of a record, for FormatRecord.
template <class T>
struct FieldRef {
    std::string_view name;
    const T& value;
};

template <class T>
FieldRef<T> Field(std::string_view name, const T& value) {
    return FieldRef<T>{name, value};
}

// Renders a record: %v {a b}, %+v {Name:a Age:b}; other verbs apply to each field.
template <class... T>
void FormatRecord(std::string& out, const Verb& v, const FieldRef<T>&... fields) {
    out += '{';
    bool first = true;
    auto one = [&](const auto& f) {
        if (!first) out += ' ';
        first = false;
        if (v.plus && v.verb == 'v') {
            out.append(f.name);
            out += ':';
        }
        Render(out, f.value, v);
    };
    (one(fields), ...);
    out += '}';
}

// One type-erased argument (refers to the value; lives during one call).
class Arg {
  public:
    template <class T>
    Arg(const T& value)  // NOLINT: implicit on purpose
        : value_(&value), render_([](const void* p, std::string& out, const Verb& v) {
              Render(out, *static_cast<const T*>(p), v);
          }) {}
    Arg(const char* s)  // NOLINT
        : value_(s), render_([](const void* p, std::string& out, const Verb& v) {
              if (p == nullptr) {
                  Pad(out, "<nil>", v);
              } else {
                  FormatText(out, static_cast<const char*>(p), v);
              }
          }) {}
    void operator()(std::string& out, const Verb& v) const { render_(value_, out, v); }

  private:
    const void* value_;
    void (*render_)(const void*, std::string&, const Verb&);
};

std::string VSprintf(std::string_view format, const Arg* args, std::size_t count);
// Appends the filled-in format to `out`.
void VSprintfTo(std::string& out, std::string_view format, const Arg* args, std::size_t count);
std::string VSprintf(std::string_view format, const std::vector<Arg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return VSprintf(format, nullptr, 0);
    } else {
        const Arg list[] = {Arg(args)...};
        return VSprintf(format, list, sizeof...(A));
    }
}

// The %v form of a single value.
template <class T>
std::string ToString(const T& value) {
    std::string out;
    Render(out, value, Verb{});
    return out;
}

}  // namespace keelkit::util
