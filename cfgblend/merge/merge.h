// The merge of a delta JSON file into a source JSON file.
//
// Both files hold one JSON object. For every key of the delta:
//   - the source lacks the key: the mode decides (add: the key is added);
//   - the source holds an object: the delta must hold an object too
//     ("TypeMismatch: <key>"), merged by the same rules; a nested error names
//     the keys of its path, innermost first ("TypeMismatch: b:a");
//   - the source holds an array: a keyed merge of records (below);
//   - anything else: the mode decides (add and equal: the delta value
//     replaces it; remove: the key is deleted).
//
// Arrays of records are merged by a key property: "name" when the delta holds
// an array, or the "prop" of a delta of the form {"prop": <name>, "value":
// [records]}. Records with the same key text are merged as objects (a later
// duplicate replaces an earlier one), records only in the delta are added in
// add mode, and a record left without properties is dropped. Failures inside
// records do not stop the merge. Source elements that cannot be keyed (no
// object, or no text key property) are kept as they are; such delta elements
// are skipped.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace cfgblend::merge {

enum class Mode { Add, Equal, Remove };

// "equal" -> Equal, "remove" -> Remove, any other word -> Add.
Mode ModeFromWord(std::string_view word);

struct Settings {
    std::string Source;
    std::string Delta;
    std::string Destination;  // empty when not given: the write then fails
    std::string Mode;         // "add", "equal" or "remove"
};

// Reads source and delta, merges, writes the destination atomically. Nothing
// is written when an error is returned.
keelkit::Error Merge(const Settings& settings);

// Reads one JSON file: the first JSON value, which must be an object (text
// after it is ignored). Numbers become double-precision values.
keelkit::Result<nlohmann::json> ParseFile(const std::string& path);
// The same for text already read (`path` names it in errors).
keelkit::Result<nlohmann::json> ParseText(std::string data, const std::string& path);

// Merges `delta` into `source` in place.
keelkit::Error MergeMaps(nlohmann::json& source, const nlohmann::json& delta, Mode mode);

// The file form: tab indentation, keys in byte order, "<", ">" and "&" as
// Unicode escapes, numbers in their shortest form, one newline at the end.
std::string Serialize(const nlohmann::json& value);

// Replaces `path` with `data` through a temporary file in the same folder
// (fsync, rename, fsync of the folder). An existing file keeps its mode and
// owner; a new file gets 0666 less the umask. A symbolic link is written
// through to its target.
keelkit::Error WriteFileAtomic(const std::string& path, std::string_view data);

// The same with the content read from an open file (named `fromPath` in errors).
keelkit::Error CopyFileAtomic(int fromFd, const std::string& fromPath, const std::string& path);

// Writes all of `data` to `fd`, carrying on after interruptions. False on a
// failure, with errno telling why.
bool WriteAll(int fd, std::string_view data);

// Reads `fd` to its end and hands each piece read to `sink`; stops at the first
// error `sink` returns. A failed read is "read <path>: <reason>".
keelkit::Error ReadChunks(int fd, std::string_view path,
                          const std::function<keelkit::Error(std::string_view)>& sink);

// The text of a system error number, starting in lower case ("no such file or directory").
std::string ErrnoText(int err);

// A system error in the form "<op> <path>: <reason>".
keelkit::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace cfgblend::merge
