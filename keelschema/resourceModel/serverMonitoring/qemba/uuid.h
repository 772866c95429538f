// The UUID of configuration profiles and profile targets, with its JSON form:
// written as the 36-character lower-case text; read from 32 hexadecimal digits
// with hyphens allowed, at most 36 characters in all.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/json/binding.h"
#include "keelkit/runtime/util/format.h"
#include "keelkit/uuid/uuid.h"

namespace keelschema::serverMonitoring::qemba {

struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    UUID() = default;
    UUID(const keelkit::uuid::UUID& u) : bytes(u.bytes) {}  // NOLINT: implicit on purpose
    operator keelkit::uuid::UUID() const { return keelkit::uuid::UUID{bytes}; }  // NOLINT

    // Reads a UUID text: 32 hexadecimal digits (either case), hyphens allowed,
    // at most 36 characters.
    static keelkit::Result<UUID> Parse(std::string_view text);

    // The 36-character lower-case text form.
    std::string String() const;
    void Format(std::string& out, const keelkit::util::Verb& v) const;
    bool IsNil() const {
        return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
    }

    auto operator<=>(const UUID&) const = default;
};

}  // namespace keelschema::serverMonitoring::qemba

namespace keelkit::json {

template <>
struct Codec<keelschema::serverMonitoring::qemba::UUID> {
    using UUID = keelschema::serverMonitoring::qemba::UUID;
    static void Write(Encoder& enc, const UUID& v, unsigned) { enc.String(v.String()); }
    static void Read(Decoder& dec, const Value& v, UUID& out, unsigned) {
        if (v.is_null()) return;
        if (!v.is_string()) return dec.TypeError(v, "UUID");
        auto r = UUID::Parse(v.get_ref<const std::string&>());
        if (r.err) return dec.Fail(r.err.Text());
        out = r.value;
    }
    static bool IsEmpty(const UUID&) { return false; }
};

// A map keyed by UUID: keys written as UUID texts (in ascending order, which
// for lower-case hexadecimal is the byte order of the map).
template <class T, class C, class A>
struct Codec<std::map<keelschema::serverMonitoring::qemba::UUID, T, C, A>> {
    using UUID = keelschema::serverMonitoring::qemba::UUID;
    using Map = std::map<UUID, T, C, A>;
    static void Write(Encoder& enc, const Map& v, unsigned) {
        std::vector<std::pair<std::string, const T*>> sorted;
        sorted.reserve(v.size());
        for (const auto& [k, e] : v) sorted.emplace_back(k.String(), &e);
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        enc.BeginObject();
        for (const auto& [k, e] : sorted) {
            enc.Key(k);
            Codec<T>::Write(enc, *e, None);
            if (enc.Failed()) return;
        }
        enc.EndObject();
    }
    static void Read(Decoder& dec, const Value& v, Map& out, unsigned) {
        if (v.is_null()) {
            out.clear();
            return;
        }
        if (!v.is_object()) return dec.TypeError(v, "object");
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto key = UUID::Parse(it.key());
            if (key.err) {
                dec.Fail(key.err.Text());
                continue;
            }
            T item{};
            dec.Push(it.key());
            Codec<T>::Read(dec, it.value(), item, None);
            dec.Pop();
            out.insert_or_assign(key.value, std::move(item));
        }
    }
    static bool IsEmpty(const Map& v) { return v.empty(); }
};

}  // namespace keelkit::json
