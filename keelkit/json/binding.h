// Field binding: how records map to JSON.
//
// A record declares its fields once, in the order in which they are written,
// through a static member function Fields() that returns a std::tuple of field
// descriptors:
//
//   struct Credentials {
//       bool UseCurrentUser = false;
//       std::string Username;
//       static auto Fields() {
//           using namespace keelkit::json;
//           return std::tuple{Field(&Credentials::UseCurrentUser, "use_current_user", OmitEmpty),
//                             Field(&Credentials::Username, "username", OmitEmpty)};
//       }
//   };
//
//   struct ScheduleMessage {
//       std::string Name;
//       keelkit::utils::Time TimestampUTC;           // always written (RFC 3339)
//       std::string MessageID;                       // a field without a key: its own name
//       std::optional<Credentials> Creds;            // absent -> null (or left out)
//       std::optional<std::vector<std::string>> Tags;// absent -> null, empty -> []
//       std::map<std::string, std::string> Header;   // written {} when empty
//       ScheduleTask Task;                           // embedded: fields flattened
//       static auto Fields() {
//           using namespace keelkit::json;
//           return std::tuple{Field(&ScheduleMessage::Name, "name"),
//                             Field(&ScheduleMessage::TimestampUTC, "timestampUTC"),
//                             Field(&ScheduleMessage::MessageID, "MessageID"),
//                             Field(&ScheduleMessage::Creds, "credentials", OmitEmpty),
//                             Field(&ScheduleMessage::Tags, "tags", OmitEmpty),
//                             Field(&ScheduleMessage::Header, "header"),
//                             Embed(&ScheduleMessage::Task)};
//       }
//   };
//
// Fields that are neither written nor read are simply not listed.
//
// Supported field types: std::string, bool, every integer type, float/double,
// enums (as integers, unless they have MarshalJSON/UnmarshalJSON free
// functions), records (types with Fields()), std::vector<T>, std::map<K, T>
// (K a text or an integer; keys are written sorted), std::optional<T>,
// std::shared_ptr<T>, std::unique_ptr<T>, keelkit::utils::Time, parsed JSON
// values (nlohmann::json, nlohmann::ordered_json: objects written with sorted
// keys like every map), JSON texts kept as written (keelkit::json::RawMessage),
// and any type with hooks:
//   keelkit::Error MarshalJSON(std::string& out) const;       // append JSON text
//   keelkit::Error UnmarshalJSON(const keelkit::json::Value&); // read a value (also null)
// (or the free functions MarshalJSON(std::string&, const T&) and
// UnmarshalJSON(const Value&, T&) found by argument-dependent lookup).
//
// Writing:
//  - record fields in declared order; an embedded record's fields at its place;
//  - OmitEmpty leaves a field out when it holds "", 0, false, an empty or absent
//    list or map, or an absent optional/pointer; it has no effect on a time or a
//    nested record (those are always written);
//  - a plain std::vector / std::map is written as [] / {} when empty; wrap it in
//    std::optional to have an absent list or map written as null;
//  - AsString writes a number or boolean inside a JSON string ("5").
//
// Reading (over what the record already holds, so fill the defaults first):
//  - a key matches its field exactly, else without regard to letter case; keys
//    without a field are ignored; fields whose keys are absent keep their values,
//    also inside nested records and inside present optionals;
//  - a map's entries are added to its existing entries, each read into a fresh
//    value (an entry with the same key is replaced whole);
//  - a list replaces the existing list; each element is read into a fresh value;
//  - null empties an optional, pointer, list or map and leaves anything else as it was;
//  - a value of the wrong type is skipped and reading goes on; the first such
//    error is what the read returns.
// "Fresh value" means T{}: keep default member initialisers of records at their
// zero values and put built-in defaults in a factory function, so that a map
// entry read from a file does not pick up defaults that the file did not give.
//
// When two fields end up with the same key (through embedding), the one at the
// shallowest embedding level wins; two at the same level hide each other.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/utils/time.h"

namespace keelkit::json {

// A parsed JSON value as readers see it (object members in document order).
using Value = nlohmann::ordered_json;

// A JSON text kept as is. Written verbatim (re-indented; an empty text is
// written as null). Reading a document keeps the value's text as it was
// written, white space outside strings dropped: numbers ("1e2", -0, 1.50,
// integers of any length), literals and strings (escapes included) stay
// exactly as they came. A value that was not read from a text (one built in
// code) is stored in its compact form.
struct RawMessage {
    std::string text;
    bool operator==(const RawMessage&) const = default;
};

// How JSON text is written.
struct Style {
    // Indent per nesting level; empty gives the compact form ({"a":1}).
    std::string indent = "   ";
    // Write <, > and & inside strings as \u003c, \u003e and \u0026.
    bool escapeHTML = true;
    // Put one line feed after the whole value.
    bool finalNewline = true;
};

// Field options.
enum Options : unsigned {
    None = 0,
    OmitEmpty = 1u << 0,  // leave out when empty
    AsString = 1u << 1,   // a number or boolean written inside a string
};

// ---------------------------------------------------------------------------
// Encoder: writes JSON text the way the rest of the system expects it byte for
// byte (indent, escapes, number forms).

class Encoder {
  public:
    explicit Encoder(Style style = {});

    void BeginObject();
    void Key(std::string_view key);
    void EndObject();
    void BeginArray();
    void EndArray();

    void String(std::string_view s);
    void Bool(bool b);
    void Int(std::int64_t n);
    void Uint(std::uint64_t n);
    void Double(double d);  // NaN and infinities fail the write
    void Float(float f);    // shortest form of a 32-bit float
    void Null();
    // A JSON text (validated, re-indented, strings HTML-escaped as configured).
    void Raw(std::string_view jsonText);
    // A parsed value. Its objects are maps: members are written with their
    // keys in byte order, whatever order the value holds them in.
    template <class BasicJson>
    void Dom(const BasicJson& v);

    // The first failure; later writes are ignored once failed.
    void Fail(Error err);
    bool Failed() const { return static_cast<bool>(err_); }
    const Error& Err() const { return err_; }

    // The text written so far (with the final line feed after Finish()).
    void Finish();
    std::string& Text() { return out_; }

    // Appends `s` as a quoted JSON string.
    static void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML);
    // Shortest forms that read back to the same value: plain decimals for
    // magnitudes from 1e-6 up to (not including) 1e21, otherwise exponent form
    // with at least one exponent digit ("1e-7", "1e+21"). NaN and infinities
    // have no JSON form; the codecs refuse them before calling these.
    static void AppendDouble(std::string& out, double d);
    static void AppendFloat(std::string& out, float f);

  private:
    void BeforeValue();
    void Newline(std::size_t depth);

    struct Level {
        bool array = false;
        std::size_t count = 0;
    };
    Style style_;
    std::string out_;
    std::vector<Level> stack_;
    Error err_;
};

// ---------------------------------------------------------------------------
// Decoder: context of one read (path for messages, first error).

class Decoder {
  public:
    // Records a type mismatch of the value at the current path; reading goes on.
    void TypeError(const Value& v, std::string_view targetType);
    // Records another failure at the current path.
    void Fail(std::string message);
    const Error& Err() const { return err_; }

    void Push(std::string_view key) { path_.emplace_back(key); }
    void Pop() { path_.pop_back(); }
    std::string Path() const;

    static std::string_view KindName(const Value& v);

  private:
    std::vector<std::string> path_;
    Error err_;
};

// ---------------------------------------------------------------------------
// Field descriptors.

template <class T, class M>
struct FieldDesc {
    M T::*member;
    const char* key;
    unsigned options;
};

template <class T, class E>
struct EmbedDesc {
    E T::*member;
};

// A field written and read under `key`.
template <class T, class M>
constexpr FieldDesc<T, M> Field(M T::*member, const char* key, unsigned options = None) {
    return FieldDesc<T, M>{member, key, options};
}

// An embedded record whose fields are written and read at the level of the
// record that holds it.
template <class T, class E>
constexpr EmbedDesc<T, E> Embed(E T::*member) {
    return EmbedDesc<T, E>{member};
}

template <class T>
concept Record = requires {
    T::Fields();
};

// Codec<T>: Write, Read and IsEmpty of one type. Specialise it for a type of
// your own when hooks are not enough.
template <class T, class Enable = void>
struct Codec;

// One flattened field of a record.
struct FieldEntry {
    std::string key;
    unsigned options = 0;
    int depth = 0;
    std::size_t offset = 0;  // from the start of the outermost record
    void (*write)(Encoder&, const void* field, unsigned options) = nullptr;
    void (*read)(Decoder&, const Value&, void* field, unsigned options) = nullptr;
    bool (*isEmpty)(const void* field) = nullptr;
};

namespace detail {

// Drops fields hidden by others with the same key (shallowest wins; a tie at
// the shallowest level hides all of them).
std::vector<FieldEntry> ResolveDominance(std::vector<FieldEntry> entries);
// The field for `key`: exact match first, else ASCII case-insensitive; or null.
const FieldEntry* FindField(const std::vector<FieldEntry>& fields, std::string_view key);

// Offset of a member inside `obj`, whose own offset in the outermost record is `base`.
template <class T, class M>
std::size_t OffsetIn(const T& obj, M T::*member, std::size_t base) {
    return base + static_cast<std::size_t>(reinterpret_cast<const char*>(&(obj.*member)) -
                                           reinterpret_cast<const char*>(&obj));
}

template <class M>
void WriteErased(Encoder& enc, const void* field, unsigned options) {
    Codec<M>::Write(enc, *static_cast<const M*>(field), options);
}
template <class M>
void ReadErased(Decoder& dec, const Value& v, void* field, unsigned options) {
    Codec<M>::Read(dec, v, *static_cast<M*>(field), options);
}
template <class M>
bool IsEmptyErased(const void* field) {
    return Codec<M>::IsEmpty(*static_cast<const M*>(field));
}

template <class T>
const std::vector<FieldEntry>& FieldTable();

template <class T, class M>
void AddEntries(std::vector<FieldEntry>& out, const FieldDesc<T, M>& d, int depth, std::size_t base,
                const T& obj) {
    FieldEntry e;
    e.key = d.key;
    e.options = d.options;
    e.depth = depth;
    e.offset = OffsetIn(obj, d.member, base);
    e.write = &WriteErased<M>;
    e.read = &ReadErased<M>;
    e.isEmpty = &IsEmptyErased<M>;
    out.push_back(std::move(e));
}

template <class T, class E>
void AddEntries(std::vector<FieldEntry>& out, const EmbedDesc<T, E>& d, int depth, std::size_t base,
                const T& obj) {
    static_assert(Record<E>, "Embed() needs a record (a type with Fields())");
    const E& inner = obj.*d.member;
    std::size_t off = OffsetIn(obj, d.member, base);
    std::apply([&](const auto&... desc) { (AddEntries(out, desc, depth + 1, off, inner), ...); },
               E::Fields());
}

template <class T>
std::vector<FieldEntry> BuildTable() {
    // Offsets are measured on one real object: valid for every record layout.
    auto probe = std::make_unique<T>();
    std::vector<FieldEntry> entries;
    std::apply([&](const auto&... d) { (AddEntries(entries, d, 0, 0, *probe), ...); }, T::Fields());
    return ResolveDominance(std::move(entries));
}

template <class T>
const std::vector<FieldEntry>& FieldTable() {
    static const std::vector<FieldEntry> table = BuildTable<T>();
    return table;
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
concept MemberMarshal = requires(const T& t, std::string& out) {
    { t.MarshalJSON(out) } -> std::convertible_to<Error>;
};
template <class T>
concept MemberUnmarshal = requires(T& t, const Value& v) {
    { t.UnmarshalJSON(v) } -> std::convertible_to<Error>;
};
template <class T>
concept FreeMarshal = requires(const T& t, std::string& out) {
    { MarshalJSON(out, t) } -> std::convertible_to<Error>;
};
template <class T>
concept FreeUnmarshal = requires(T& t, const Value& v) {
    { UnmarshalJSON(v, t) } -> std::convertible_to<Error>;
};
template <class T>
concept Hooked = MemberMarshal<T> || FreeMarshal<T> || MemberUnmarshal<T> || FreeUnmarshal<T>;

// Writes the text a MarshalJSON hook produced (empty or invalid text fails).
void WriteHookOutput(Encoder& enc, const std::string& text, Error err);
// Reads a value that must be a string holding a literal (AsString).
bool UnquoteAsString(Decoder& dec, const Value& v, Value& inner);

template <class N>
void ReadInteger(Decoder& dec, const Value& v, N& out) {
    if (v.is_null()) return;
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<N>::max())) {
            out = static_cast<N>(n);
            return;
        }
    } else if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if constexpr (std::is_signed_v<N>) {
            if (n >= static_cast<std::int64_t>(std::numeric_limits<N>::min()) &&
                n <= static_cast<std::int64_t>(std::numeric_limits<N>::max())) {
                out = static_cast<N>(n);
                return;
            }
        } else if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<N>::max()) {
            out = static_cast<N>(n);
            return;
        }
    }
    dec.TypeError(v, std::is_signed_v<N> ? "integer" : "unsigned integer");
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Codecs.

template <>
struct Codec<std::string> {
    static void Write(Encoder& enc, const std::string& v, unsigned options) {
        if (options & AsString) {
            std::string inner;
            Encoder::AppendQuoted(inner, v, false);
            enc.String(inner);
            return;
        }
        enc.String(v);
    }
    static void Read(Decoder& dec, const Value& v, std::string& out, unsigned options) {
        if (v.is_null()) return;
        if (options & AsString) {
            Value inner;
            if (!detail::UnquoteAsString(dec, v, inner)) return;
            if (inner.is_string())
                out = inner.get<std::string>();
            else if (!inner.is_null())
                dec.TypeError(inner, "string");
            return;
        }
        if (!v.is_string()) return dec.TypeError(v, "string");
        out = v.get_ref<const std::string&>();
    }
    static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
    static void Write(Encoder& enc, bool v, unsigned options) {
        if (options & AsString) return enc.String(v ? "true" : "false");
        enc.Bool(v);
    }
    static void Read(Decoder& dec, const Value& v, bool& out, unsigned options) {
        if (v.is_null()) return;
        if (options & AsString) {
            Value inner;
            if (!detail::UnquoteAsString(dec, v, inner)) return;
            return Read(dec, inner, out, None);
        }
        if (!v.is_boolean()) return dec.TypeError(v, "bool");
        out = v.get<bool>();
    }
    static bool IsEmpty(bool v) { return !v; }
};

template <class N>
struct Codec<N, std::enable_if_t<std::is_integral_v<N> && !std::is_same_v<N, bool>>> {
    static void Write(Encoder& enc, N v, unsigned options) {
        if (options & AsString) return enc.String(std::to_string(v));
        if constexpr (std::is_signed_v<N>) {
            enc.Int(static_cast<std::int64_t>(v));
        } else {
            enc.Uint(static_cast<std::uint64_t>(v));
        }
    }
    static void Read(Decoder& dec, const Value& v, N& out, unsigned options) {
        if (options & AsString) {
            if (v.is_null()) return;
            Value inner;
            if (!detail::UnquoteAsString(dec, v, inner)) return;
            return detail::ReadInteger(dec, inner, out);
        }
        detail::ReadInteger(dec, v, out);
    }
    static bool IsEmpty(N v) { return v == 0; }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static void Write(Encoder& enc, F v, unsigned options) {
        if ((options & AsString) && std::isfinite(v)) {
            std::string text;
            if constexpr (std::is_same_v<F, float>) {
                Encoder::AppendFloat(text, v);
            } else {
                Encoder::AppendDouble(text, static_cast<double>(v));
            }
            return enc.String(text);
        }
        if constexpr (std::is_same_v<F, float>) {
            enc.Float(v);
        } else {
            enc.Double(static_cast<double>(v));
        }
    }
    static void Read(Decoder& dec, const Value& v, F& out, unsigned options) {
        if (v.is_null()) return;
        if (options & AsString) {
            Value inner;
            if (!detail::UnquoteAsString(dec, v, inner)) return;
            return Read(dec, inner, out, None);
        }
        if (!v.is_number()) return dec.TypeError(v, "number");
        double d = v.get<double>();
        if constexpr (!std::is_same_v<F, double>) {
            // A value beyond the target's range has no representation there.
            if (std::isfinite(d) &&
                std::fabs(d) > static_cast<double>(std::numeric_limits<F>::max()))
                return dec.TypeError(v, std::is_same_v<F, float> ? "float32" : "number");
        }
        out = static_cast<F>(d);
    }
    static bool IsEmpty(F v) { return v == 0; }
};

template <>
struct Codec<utils::Time> {
    static void Write(Encoder& enc, const utils::Time& v, unsigned options);
    static void Read(Decoder& dec, const Value& v, utils::Time& out, unsigned options);
    static bool IsEmpty(const utils::Time&) { return false; }  // always written
};

template <>
struct Codec<RawMessage> {
    static void Write(Encoder& enc, const RawMessage& v, unsigned options);
    static void Read(Decoder& dec, const Value& v, RawMessage& out, unsigned options);
    static bool IsEmpty(const RawMessage& v) { return v.text.empty(); }
};

template <>
struct Codec<nlohmann::json> {
    static void Write(Encoder& enc, const nlohmann::json& v, unsigned) { enc.Dom(v); }
    static void Read(Decoder&, const Value& v, nlohmann::json& out, unsigned) {
        out = nlohmann::json(v);
    }
    static bool IsEmpty(const nlohmann::json& v) { return v.is_null(); }
};

template <>
struct Codec<nlohmann::ordered_json> {
    static void Write(Encoder& enc, const nlohmann::ordered_json& v, unsigned) { enc.Dom(v); }
    static void Read(Decoder&, const Value& v, nlohmann::ordered_json& out, unsigned) { out = v; }
    static bool IsEmpty(const nlohmann::ordered_json& v) { return v.is_null(); }
};

// Types with MarshalJSON / UnmarshalJSON hooks (members or free functions).
template <class T>
struct Codec<T, std::enable_if_t<detail::Hooked<T>>> {
    static void Write(Encoder& enc, const T& v, unsigned) {
        if constexpr (detail::MemberMarshal<T> || detail::FreeMarshal<T>) {
            std::string text;
            Error err;
            if constexpr (detail::MemberMarshal<T>) {
                err = v.MarshalJSON(text);
            } else {
                err = MarshalJSON(text, v);
            }
            detail::WriteHookOutput(enc, text, std::move(err));
        } else if constexpr (std::is_enum_v<T>) {
            enc.Int(static_cast<std::int64_t>(v));
        } else {
            static_assert(sizeof(T) == 0, "type has UnmarshalJSON but no MarshalJSON");
        }
    }
    static void Read(Decoder& dec, const Value& v, T& out, unsigned) {
        if constexpr (detail::MemberUnmarshal<T> || detail::FreeUnmarshal<T>) {
            Error err;
            if constexpr (detail::MemberUnmarshal<T>) {
                err = out.UnmarshalJSON(v);
            } else {
                err = UnmarshalJSON(v, out);
            }
            if (err) dec.Fail(err.Text());
        } else if constexpr (std::is_enum_v<T>) {
            std::underlying_type_t<T> n{};
            detail::ReadInteger(dec, v, n);
            out = static_cast<T>(n);
        } else {
            static_assert(sizeof(T) == 0, "type has MarshalJSON but no UnmarshalJSON");
        }
    }
    static bool IsEmpty(const T& v) {
        if constexpr (requires { v.IsEmptyJSON(); }) {
            return v.IsEmptyJSON();
        } else if constexpr (std::is_enum_v<T>) {
            return static_cast<std::underlying_type_t<T>>(v) == 0;
        } else {
            return false;
        }
    }
};

// Enums without hooks: their integer value.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && !detail::Hooked<E>>> {
    using U = std::underlying_type_t<E>;
    static void Write(Encoder& enc, E v, unsigned options) {
        Codec<U>::Write(enc, static_cast<U>(v), options);
    }
    static void Read(Decoder& dec, const Value& v, E& out, unsigned options) {
        U n = static_cast<U>(out);
        Codec<U>::Read(dec, v, n, options);
        out = static_cast<E>(n);
    }
    static bool IsEmpty(E v) { return static_cast<U>(v) == 0; }
};

// Records.
template <class T>
struct Codec<T, std::enable_if_t<Record<T> && !detail::Hooked<T>>> {
    static void Write(Encoder& enc, const T& v, unsigned) {
        const auto& fields = detail::FieldTable<T>();
        const char* base = reinterpret_cast<const char*>(&v);
        enc.BeginObject();
        for (const FieldEntry& f : fields) {
            const void* field = base + f.offset;
            if ((f.options & OmitEmpty) && f.isEmpty(field)) continue;
            enc.Key(f.key);
            f.write(enc, field, f.options);
            if (enc.Failed()) return;
        }
        enc.EndObject();
    }
    static void Read(Decoder& dec, const Value& v, T& out, unsigned) {
        if (v.is_null()) return;
        if (!v.is_object()) return dec.TypeError(v, "object");
        const auto& fields = detail::FieldTable<T>();
        char* base = reinterpret_cast<char*>(&out);
        for (auto it = v.begin(); it != v.end(); ++it) {
            const FieldEntry* f = detail::FindField(fields, it.key());
            if (f == nullptr) continue;
            dec.Push(f->key);
            f->read(dec, it.value(), base + f->offset, f->options);
            dec.Pop();
        }
    }
    static bool IsEmpty(const T&) { return false; }  // a nested record is always written
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
    static void Write(Encoder& enc, const std::vector<T, A>& v, unsigned) {
        enc.BeginArray();
        for (const auto& e : v) {
            Codec<T>::Write(enc, e, None);
            if (enc.Failed()) return;
        }
        enc.EndArray();
    }
    static void Read(Decoder& dec, const Value& v, std::vector<T, A>& out, unsigned) {
        if (v.is_null()) {
            out.clear();
            return;
        }
        if (!v.is_array()) return dec.TypeError(v, "array");
        out.clear();
        out.reserve(v.size());
        std::size_t i = 0;
        for (const auto& e : v) {
            T item{};
            dec.Push("[" + std::to_string(i++) + "]");
            Codec<T>::Read(dec, e, item, None);
            dec.Pop();
            out.push_back(std::move(item));
        }
    }
    static bool IsEmpty(const std::vector<T, A>& v) { return v.empty(); }
};

template <class K, class T, class C, class A>
struct Codec<std::map<K, T, C, A>> {
    static_assert(std::is_same_v<K, std::string> || std::is_integral_v<K>,
                  "map keys must be texts or integers");
    static void Write(Encoder& enc, const std::map<K, T, C, A>& v, unsigned) {
        enc.BeginObject();
        if constexpr (std::is_same_v<K, std::string> && std::is_same_v<C, std::less<K>>) {
            for (const auto& [k, e] : v) {  // already in byte order
                enc.Key(k);
                Codec<T>::Write(enc, e, None);
                if (enc.Failed()) return;
            }
        } else {
            std::vector<std::pair<std::string, const T*>> sorted;
            sorted.reserve(v.size());
            for (const auto& [k, e] : v) {
                if constexpr (std::is_same_v<K, std::string>) {
                    sorted.emplace_back(k, &e);
                } else {
                    sorted.emplace_back(std::to_string(k), &e);
                }
            }
            std::sort(sorted.begin(), sorted.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [k, e] : sorted) {
                enc.Key(k);
                Codec<T>::Write(enc, *e, None);
                if (enc.Failed()) return;
            }
        }
        enc.EndObject();
    }
    static void Read(Decoder& dec, const Value& v, std::map<K, T, C, A>& out, unsigned) {
        if (v.is_null()) {
            out.clear();
            return;
        }
        if (!v.is_object()) return dec.TypeError(v, "object");
        for (auto it = v.begin(); it != v.end(); ++it) {
            K key{};
            if constexpr (std::is_same_v<K, std::string>) {
                key = it.key();
            } else {
                const std::string& text = it.key();
                auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
                if (ec != std::errc() || p != text.data() + text.size()) {
                    dec.Fail("json: cannot unmarshal number " + text +
                             " into map key of type integer");
                    continue;
                }
            }
            T item{};
            dec.Push(it.key());
            Codec<T>::Read(dec, it.value(), item, None);
            dec.Pop();
            out.insert_or_assign(std::move(key), std::move(item));
        }
    }
    static bool IsEmpty(const std::map<K, T, C, A>& v) { return v.empty(); }
};

namespace detail {
template <class T>
constexpr bool kListOrMap = IsVector<T>::value || IsMap<T>::value;
}

// An optional is an absent-able value: null when absent. Reading fills a
// present value in place (over what it holds) and makes one when absent.
template <class T>
struct Codec<std::optional<T>> {
    static void Write(Encoder& enc, const std::optional<T>& v, unsigned options) {
        if (!v) return enc.Null();
        Codec<T>::Write(enc, *v, options);
    }
    static void Read(Decoder& dec, const Value& v, std::optional<T>& out, unsigned options) {
        if (v.is_null()) {
            out.reset();
            return;
        }
        if (!out) out.emplace();
        Codec<T>::Read(dec, v, *out, options);
    }
    // Absent is empty; a present list or map is empty when it has no entries.
    static bool IsEmpty(const std::optional<T>& v) {
        if (!v) return true;
        if constexpr (detail::kListOrMap<T>) return v->empty();
        return false;
    }
};

template <class T>
struct Codec<std::shared_ptr<T>> {
    static void Write(Encoder& enc, const std::shared_ptr<T>& v, unsigned options) {
        if (!v) return enc.Null();
        Codec<std::remove_const_t<T>>::Write(enc, *v, options);
    }
    static void Read(Decoder& dec, const Value& v, std::shared_ptr<T>& out, unsigned options) {
        static_assert(!std::is_const_v<T>, "cannot read into shared_ptr<const T>");
        if (v.is_null()) {
            out.reset();
            return;
        }
        if (!out) out = std::make_shared<T>();
        Codec<T>::Read(dec, v, *out, options);
    }
    static bool IsEmpty(const std::shared_ptr<T>& v) { return v == nullptr; }
};

template <class T, class D>
struct Codec<std::unique_ptr<T, D>> {
    static void Write(Encoder& enc, const std::unique_ptr<T, D>& v, unsigned options) {
        if (!v) return enc.Null();
        Codec<T>::Write(enc, *v, options);
    }
    static void Read(Decoder& dec, const Value& v, std::unique_ptr<T, D>& out, unsigned options) {
        if (v.is_null()) {
            out.reset();
            return;
        }
        if (!out) out.reset(new T());
        Codec<T>::Read(dec, v, *out, options);
    }
    static bool IsEmpty(const std::unique_ptr<T, D>& v) { return v == nullptr; }
};

// A raw pointer can be written (null when empty) but not read: records hold
// optionals or smart pointers.
template <class T>
struct Codec<T*> {
    static void Write(Encoder& enc, const T* v, unsigned options) {
        if (v == nullptr) return enc.Null();
        Codec<std::remove_const_t<T>>::Write(enc, *v, options);
    }
    static void Read(Decoder&, const Value&, T*&, unsigned) {
        static_assert(sizeof(T) == 0,
                      "raw pointers cannot be read into; use std::optional or a smart pointer");
    }
    static bool IsEmpty(const T* v) { return v == nullptr; }
};

// ---------------------------------------------------------------------------
// Encoder::Dom (template: works for nlohmann::json and ordered_json).

template <class BasicJson>
void Encoder::Dom(const BasicJson& v) {
    if (Failed()) return;
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return Null();
        case nlohmann::json::value_t::boolean:
            return Bool(v.template get<bool>());
        case nlohmann::json::value_t::number_integer:
            return Int(v.template get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return Uint(v.template get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return Double(v.template get<double>());
        case nlohmann::json::value_t::string:
            return String(v.template get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            BeginArray();
            for (const auto& e : v) Dom(e);
            return EndArray();
        case nlohmann::json::value_t::object: {
            std::vector<std::pair<const std::string*, const BasicJson*>> members;
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it)
                members.emplace_back(&it.key(), &it.value());
            std::sort(members.begin(), members.end(),
                      [](const auto& a, const auto& b) { return *a.first < *b.first; });
            BeginObject();
            for (const auto& [key, value] : members) {
                Key(*key);
                Dom(*value);
            }
            return EndObject();
        }
        case nlohmann::json::value_t::binary:
            return Fail(exception::New("json: unsupported value: binary"));
    }
}

// ---------------------------------------------------------------------------
// Whole values.

// Writes `value` as JSON text (with `style`). The error is set when the value
// cannot be written (NaN, a failing MarshalJSON, a time outside years 0..9999);
// the text is then incomplete and must not be used.
template <class T>
Result<std::string> Encode(const T& value, const Style& style = {}) {
    Encoder enc(style);
    Codec<T>::Write(enc, value, None);
    if (enc.Failed()) return {std::string(), enc.Err()};
    enc.Finish();
    return {std::move(enc.Text()), nullptr};
}

// Reads a parsed value over `target` (see Reading above). Returns the first
// error (the target may be partly filled then).
template <class T>
Error DecodeValue(const Value& v, T& target) {
    Decoder dec;
    Codec<T>::Read(dec, v, target, None);
    return dec.Err();
}

}  // namespace keelkit::json
