// Applies a configuration change, given as JSON text, to a JSON configuration
// file on disk: either the change replaces the whole content, or it is merged
// into the file key by key and the changed keys are reported.
//
//   keelkit::config::configurationImpl svc;
//   auto r = svc.Update({.FilePath = path, .Content = R"({"a": {"b": 2}})",
//                        .PartialUpdate = true});
//   if (!r.err) for (const auto& c : r.value) ...   // c.Key, c.Existing, c.Updated
//
// The rewritten file has one tab per level of indentation, the keys of every
// object in byte order, "<", ">" and "&" as they are, and one final line feed.
// The rewrite is atomic (temporary file, fsync, rename) and keeps the file's
// mode. Integers are kept exactly as written (also beyond 2^53); other numbers
// are written in their shortest form. Nothing is written when the file, the
// change or the merge fails.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/json/binding.h"

namespace keelkit::config {

// The request.
struct Configuration {
    std::string FilePath;        // the file to update
    std::string Content;         // the change: one JSON object
    std::string TransationID;    // the caller's transaction id (not used by the update)
    bool PartialUpdate = false;  // true: merge key by key; false: replace the content
};

// One changed key. For a nested object that changed, `Existing` is null and
// `Updated` holds the list of that object's changes (each as an object with
// the keys "Key", "Existing" and "Updated").
//
// The log form (%v {Key Existing Updated}, %+v with the field names; values
// as compact JSON) shows the value of a secret as "******": a key whose name,
// in any letter case, holds "password", "token", "privatekey", "secret",
// "username" or "uninstallflag", at any depth, before and after the change.
struct UpdatedConfig {
    std::string Key;
    nlohmann::json Existing;  // null when absent
    nlohmann::json Updated;

    bool operator==(const UpdatedConfig&) const = default;
    void Format(std::string& out, const util::Verb& v) const;

    static auto Fields() {
        using namespace keelkit::json;
        return std::tuple{Field(&UpdatedConfig::Key, "Key"),
                          Field(&UpdatedConfig::Existing, "Existing"),
                          Field(&UpdatedConfig::Updated, "Updated")};
    }
};

// The JSON form of a list of changes (what a nested change holds in `Updated`).
nlohmann::json ToJSON(const std::vector<UpdatedConfig>& changes);

class ConfigurationService {
  public:
    virtual ~ConfigurationService() = default;
    // Applies the request (see the top of this file). Errors: the file's read
    // error; the decoder's error for a file or change that is no JSON object;
    // "TypeMismatch: <key>[:<enclosing key>...]" when an existing object meets
    // a value that is not an object; the write error.
    virtual Result<std::vector<UpdatedConfig>> Update(const Configuration& request) const = 0;
};

class configurationImpl : public ConfigurationService {
  public:
    Result<std::vector<UpdatedConfig>> Update(const Configuration& request) const override;
};

// Merges `change` into `existing` in place (both JSON objects) and returns the
// changes of this level sorted by key. On error `existing` may be partly
// changed; Update never writes it then.
Result<std::vector<UpdatedConfig>> Merge(nlohmann::json& existing, const nlohmann::json& change);

}  // namespace keelkit::config
