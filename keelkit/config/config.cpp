/*
 * Applies a JSON change to a configuration file, either merged key by key or as a full
 * replacement, and reports which existing values changed. Update reads the file, decodes the
 * requested content, merges if asked and writes the result; an error before the write leaves the
 * file as it was. MergeLevel does the recursive work on an in-memory copy. The change records it
 * returns keep real values, which are masked when a record is formatted for output.
 */
#include "keelkit/config/config.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "keelkit/exception/exception.h"
#include "keelkit/json/json.h"
#include "keelkit/strings/strings.h"

namespace keelkit::config {
namespace {

// Configuration files are shallow; a deeper change is refused before any
// recursive walk over it.
constexpr int kMaxMergeDepth = 512;

// Each level of nesting uses up one from limit, so with 512 a value 513 levels below the root is
// refused. The walk stops there too, which bounds its own recursion.
bool DeeperThan(const nlohmann::json& v, int limit) {
    if (limit < 0) return true;
    if (!v.is_structured()) return false;
    for (const auto& e : v) {
        if (DeeperThan(e, limit - 1)) return true;
    }
    return false;
}

Result<nlohmann::json> DecodeObject(Error readErr, nlohmann::json value) {
    // The read error goes first: after a failed read the value means nothing.
    if (readErr) return {nlohmann::json(), readErr};
    if (!value.is_object()) {
        return {nlohmann::json(),
                exception::New(json::kJSONFailedToDeserialize,
                               Errorf("json: cannot unmarshal %s into a map of configuration keys",
                                      std::string(value.type_name())))};
    }
    if (DeeperThan(value, kMaxMergeDepth)) {
        return {nlohmann::json(), exception::New(json::kJSONFailedToDeserialize,
                                                 exception::New("json: exceeded max depth"))};
    }
    return {std::move(value), nullptr};
}

// Changes existing in place, so after an error it may be partly merged and must be dropped.
// Merging {"A":5,"B":{"C":3},"D":4} into {"A":1,"B":{"C":2}} yields records for A and B; D is
// added without a record. Keys missing from change stay, and a null is stored as a value, not
// taken as a removal.
Result<std::vector<UpdatedConfig>> MergeLevel(nlohmann::json& existing,
                                              const nlohmann::json& change) {
    std::vector<UpdatedConfig> changes;
    for (auto it = change.begin(); it != change.end(); ++it) {
        const std::string& key = it.key();
        auto found = existing.find(key);
        if (found == existing.end()) {
            existing[key] = it.value();
            continue;
        }
        nlohmann::json& old = *found;
        if (old.is_object()) {
            // An object can only be merged with an object. The reverse is allowed: an object may
            // replace a plain value below.
            if (!it.value().is_object()) {
                return {{}, exception::New("TypeMismatch: " + key)};
            }
            auto inner = MergeLevel(old, it.value());
            // Keys are appended on the way out, innermost first: a mismatch at C inside B reads
            // "TypeMismatch: C:B".
            if (inner.err) return {{}, exception::New(inner.err.Text() + ":" + key)};
            if (!inner.value.empty()) {
                // A nested change becomes one record under the outer key, with a null Existing and
                // the inner records as a JSON list in Updated.
                changes.push_back(UpdatedConfig{key, nullptr, ToJSON(inner.value)});
            }
            continue;
        }
        // JSON numbers compare by value, so 1 and 1.0 count as equal and the old form stays.
        if (old != it.value()) {
            changes.push_back(UpdatedConfig{key, old, it.value()});
            old = it.value();
        }
    }
    std::sort(changes.begin(), changes.end(),
              [](const UpdatedConfig& a, const UpdatedConfig& b) { return a.Key < b.Key; });
    return {std::move(changes), nullptr};
}

// Names of keys whose values are secrets (private key, registration token,
// proxy user name and password, sealed values), in lower case.
constexpr std::string_view kSecretKeyParts[] = {"password", "token",    "privatekey",
                                                "secret",   "username", "uninstallflag"};
constexpr const char* kMasked = "******";

// Matches parts of names, so "ProxyPassword" is caught by "password". The key is lowered first, so
// entries in the list must be lower case.
bool IsSecretKey(std::string_view key) {
    const std::string lower = strings::ToLower(key);
    return std::any_of(
        std::begin(kSecretKeyParts), std::end(kSecretKeyParts),
        [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

// Null stays visible so that a log still tells an unset value from a hidden one.
nlohmann::json Hidden(const nlohmann::json& v) { return v.is_null() ? v : nlohmann::json(kMasked); }

// A copy of `v` with the value of every secret key hidden, also inside the
// JSON form of nested changes ({"Key": "Password", "Existing": ..., ...}).
nlohmann::json Masked(const nlohmann::json& v) {
    if (v.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : v) out.push_back(Masked(e));
        return out;
    }
    if (!v.is_object()) return v;
    auto key = v.find("Key");
    // In a change record the secret name is the value of "Key", not a JSON key, so the name test
    // on it.key() alone would miss it.
    const bool secretChange =
        key != v.end() && key->is_string() && IsSecretKey(key->get_ref<const std::string&>());
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
        const bool hide = IsSecretKey(it.key()) ||
                          (secretChange && (it.key() == "Existing" || it.key() == "Updated"));
        // A hidden value is replaced whole, even an object or array; others are searched further
        // down.
        out[it.key()] = hide ? Hidden(it.value()) : Masked(it.value());
    }
    return out;
}

std::string LogForm(const nlohmann::json& v, bool secret) {
    // The replace handler substitutes invalid UTF-8; the default one would throw while a log line
    // is being built.
    return (secret ? Hidden(v) : Masked(v))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void UpdatedConfig::Format(std::string& out, const util::Verb& v) const {
    const bool secret = IsSecretKey(Key);
    util::FormatRecord(out, v, util::Field("Key", Key),
                       util::Field("Existing", LogForm(Existing, secret)),
                       util::Field("Updated", LogForm(Updated, secret)));
}

// The three names must match those Masked looks for, or nested secrets would show in formatted
// records.
nlohmann::json ToJSON(const std::vector<UpdatedConfig>& changes) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : changes) {
        list.push_back(
            nlohmann::json{{"Key", c.Key}, {"Existing", c.Existing}, {"Updated", c.Updated}});
    }
    return list;
}

Result<std::vector<UpdatedConfig>> Merge(nlohmann::json& existing, const nlohmann::json& change) {
    if (!existing.is_object() || !change.is_object()) {
        return {{}, exception::New("TypeMismatch: ")};
    }
    return MergeLevel(existing, change);
}

// A failed read of the file stops a full replacement too, although its old content is not used
// then. In that mode the returned list is empty; only a partial update fills it.
Result<std::vector<UpdatedConfig>> configurationImpl::Update(const Configuration& request) const {
    nlohmann::json fileValue;
    Error fileErr = json::ReadFile(&fileValue, request.FilePath);
    auto file = DecodeObject(fileErr, std::move(fileValue));
    if (file.err) return {{}, file.err};

    nlohmann::json changeValue;
    Error changeErr = json::DeserializeText(&changeValue, request.Content);
    auto change = DecodeObject(changeErr, std::move(changeValue));
    if (change.err) return {{}, change.err};

    std::vector<UpdatedConfig> changes;
    nlohmann::json result;
    if (request.PartialUpdate) {
        auto merged = MergeLevel(file.value, change.value);
        if (merged.err) return {{}, merged.err};
        changes = std::move(merged.value);
        result = std::move(file.value);
    } else {
        result = std::move(change.value);
    }

    const json::Style style{"\t", /*escapeHTML=*/false, /*finalNewline=*/true};
    // The file is written even when the merge found no differences, since added keys are not in
    // the list.
    if (Error err = json::WriteFileStyled(request.FilePath, result, style); err) {
        return {{}, err};
    }
    return {std::move(changes), nullptr};
}

}  // namespace keelkit::config
