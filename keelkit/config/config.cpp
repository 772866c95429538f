#include "keelkit/config/config.h"

#include <algorithm>
#include <utility>

#include "keelkit/exception/exception.h"
#include "keelkit/json/json.h"

namespace keelkit::config {
namespace {

// Configuration files are shallow; a deeper change is refused before any
// recursive walk over it.
constexpr int kMaxMergeDepth = 512;

bool DeeperThan(const nlohmann::json& v, int limit) {
    if (limit < 0) return true;
    if (!v.is_structured()) return false;
    for (const auto& e : v) {
        if (DeeperThan(e, limit - 1)) return true;
    }
    return false;
}

Result<nlohmann::json> DecodeObject(Error readErr, nlohmann::json value) {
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
            if (!it.value().is_object()) {
                return {{}, exception::New("TypeMismatch: " + key)};
            }
            auto inner = MergeLevel(old, it.value());
            if (inner.err) return {{}, exception::New(inner.err.Text() + ":" + key)};
            if (!inner.value.empty()) {
                changes.push_back(UpdatedConfig{key, nullptr, ToJSON(inner.value)});
            }
            continue;
        }
        if (old != it.value()) {
            changes.push_back(UpdatedConfig{key, old, it.value()});
            old = it.value();
        }
    }
    std::sort(changes.begin(), changes.end(),
              [](const UpdatedConfig& a, const UpdatedConfig& b) { return a.Key < b.Key; });
    return {std::move(changes), nullptr};
}

}  // namespace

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

    json::Style style;
    style.indent = "\t";
    style.escapeHTML = false;
    style.finalNewline = true;
    if (Error err = json::WriteFileStyled(request.FilePath, result, style); err) {
        return {{}, err};
    }
    return {std::move(changes), nullptr};
}

}  // namespace keelkit::config
