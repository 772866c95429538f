// Values that travel between records and SQLite: what a column holds and how
// each supported field type is written, read and tested for emptiness.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "keelkit/exception/error.h"

namespace keelkit::sqlite {

// SQL NULL.
struct Null {
    bool operator==(const Null&) const = default;
};

// Bytes stored as a blob (a std::string field is stored as text).
struct Blob {
    std::string bytes;

    Blob() = default;
    Blob(std::string b) : bytes(std::move(b)) {}  // NOLINT: implicit on purpose
    bool operator==(const Blob&) const = default;
    bool empty() const { return bytes.empty(); }
};

// Date and time fields; the zero value (the clock's epoch) counts as empty.
using Time = std::chrono::system_clock::time_point;

// One column value: NULL, integer, real, text or blob.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// The text form of a time as stored: "2006-01-02 15:04:05.999999999+00:00" in UTC,
// trailing zeros of the fraction dropped.
std::string FormatTime(Time t);
// Reads the stored forms of a time: the one above, with "T" or "Z", without a
// fraction or without the clock time, or whole seconds since the epoch.
Result<Time> ParseTime(std::string_view text);

// Converters from a column value to a field; NULL gives the field's zero value.
Error FromValue(const Value& v, std::int64_t& out);
Error FromValue(const Value& v, double& out);
Error FromValue(const Value& v, bool& out);
Error FromValue(const Value& v, std::string& out);
Error FromValue(const Value& v, Blob& out);
Error FromValue(const Value& v, Time& out);

// How a field type is stored. Specialised for the supported field types:
// integers, bool, double, std::string (text), Blob, Time and std::optional of
// those (an empty optional is NULL).
template <class F, class = void>
struct FieldCodec;

template <class F>
struct FieldCodec<F, std::enable_if_t<std::is_integral_v<F> && !std::is_same_v<F, bool>>> {
    static const char* SqlType() { return sizeof(F) >= 8 ? "bigint" : "integer"; }
    static Value ToValue(const F& f) { return static_cast<std::int64_t>(f); }
    static Error Read(const Value& v, F& f) {
        std::int64_t n = 0;
        Error err = FromValue(v, n);
        if (!err) f = static_cast<F>(n);
        return err;
    }
    static bool IsEmpty(const F& f) { return f == 0; }
};

template <>
struct FieldCodec<bool> {
    static const char* SqlType() { return "bool"; }
    static Value ToValue(const bool& f) { return static_cast<std::int64_t>(f ? 1 : 0); }
    static Error Read(const Value& v, bool& f) { return FromValue(v, f); }
    static bool IsEmpty(const bool& f) { return !f; }
};

template <class F>
struct FieldCodec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static const char* SqlType() { return "real"; }
    static Value ToValue(const F& f) { return static_cast<double>(f); }
    static Error Read(const Value& v, F& f) {
        double d = 0;
        Error err = FromValue(v, d);
        if (!err) f = static_cast<F>(d);
        return err;
    }
    static bool IsEmpty(const F& f) { return f == 0; }
};

template <>
struct FieldCodec<std::string> {
    static const char* SqlType() { return "varchar(255)"; }
    static Value ToValue(const std::string& f) { return f; }
    static Error Read(const Value& v, std::string& f) { return FromValue(v, f); }
    static bool IsEmpty(const std::string& f) { return f.empty(); }
};

template <>
struct FieldCodec<Blob> {
    static const char* SqlType() { return "blob"; }
    static Value ToValue(const Blob& f) { return f; }
    static Error Read(const Value& v, Blob& f) { return FromValue(v, f); }
    static bool IsEmpty(const Blob& f) { return f.empty(); }
};

template <>
struct FieldCodec<Time> {
    static const char* SqlType() { return "datetime"; }
    static Value ToValue(const Time& f) { return FormatTime(f); }
    static Error Read(const Value& v, Time& f) { return FromValue(v, f); }
    static bool IsEmpty(const Time& f) { return f.time_since_epoch().count() == 0; }
};

template <class F>
struct FieldCodec<std::optional<F>> {
    static const char* SqlType() { return FieldCodec<F>::SqlType(); }
    static Value ToValue(const std::optional<F>& f) {
        return f ? FieldCodec<F>::ToValue(*f) : Value(Null{});
    }
    static Error Read(const Value& v, std::optional<F>& f) {
        if (std::holds_alternative<Null>(v)) {
            f.reset();
            return nullptr;
        }
        F inner{};
        Error err = FieldCodec<F>::Read(v, inner);
        if (!err) f = std::move(inner);
        return err;
    }
    static bool IsEmpty(const std::optional<F>& f) { return !f.has_value(); }
};

template <class F>
concept StorableField = requires(const F& f, F& out, const Value& v) {
    { FieldCodec<F>::ToValue(f) } -> std::convertible_to<Value>;
    { FieldCodec<F>::Read(v, out) } -> std::convertible_to<Error>;
};

// One argument of a condition: a single value, or a list that fills an
// "IN (?)" placeholder with its members.
class Arg {
  public:
    template <StorableField F>
    Arg(const F& value)  // NOLINT: implicit on purpose
        : values_{FieldCodec<F>::ToValue(value)} {}
    Arg(const char* text) : values_{Value(std::string(text))} {}       // NOLINT
    Arg(std::string_view text) : values_{Value(std::string(text))} {}  // NOLINT
    Arg(const Value& value) : values_{value} {}                        // NOLINT
    template <StorableField F>
    Arg(const std::vector<F>& list) : list_(true) {  // NOLINT
        values_.reserve(list.size());
        for (const auto& e : list) values_.push_back(FieldCodec<F>::ToValue(e));
    }

    bool IsList() const { return list_; }
    const std::vector<Value>& Values() const { return values_; }

  private:
    std::vector<Value> values_;
    bool list_ = false;
};

}  // namespace keelkit::sqlite
