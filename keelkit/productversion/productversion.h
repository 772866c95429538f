// The installed product's version on the Mac: the product version file and
// the package receipt, shared by every program of the product that reads or
// records the version (the agent keeps them in the same form as the plugin).
//
// The operations take their paths from the caller (below the root prefix:
// Path(kVersionFilePath)), so a program binds them to its own files and a test
// to temporary ones. Files are read bounded and refused when they are FIFOs or
// devices; every write is atomic (keelkit/platform/files.h), so a reader never
// sees half a version or half a receipt. Stateless; callers serialise writes
// to one file themselves.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"

namespace keelkit::productversion {

inline constexpr const char* kVersionFilePath = "/opt/Velmora/tmptools/.VelmoraVersionFile";
inline constexpr const char* kReceiptPath = "/private/var/db/receipts/com.Velmora.Velmora.plist";
inline constexpr const char* kPlutilPath = "/usr/bin/plutil";
// How long a receipt command may run before it is killed (with everything it
// started) and the property-list library takes over.
inline constexpr std::chrono::seconds kReceiptCommandLimit{60};

// The first three "."-separated parts of `version` joined by "." (all of them
// when there are three or fewer): 1.2.3.4 -> 1.2.3, 1.2 -> 1.2, "" -> "".
std::string GetSemanticVersion(std::string_view version);

// The version file's text with every trailing "\n" removed (files above
// 1 MiB are refused).
Result<std::string> ReadVersionFile(const std::string& path);

// Writes the first three parts of `version` (no line break) atomically; a new
// file gets mode 0644. Returns the text written.
Result<std::string> WriteVersionFile(const std::string& path, std::string_view version);

// Runs `launcher` followed by "-replace" "PackageVersion" "-string" <version>
// <receipt> (launcher: {plutil} for the plugin, {sudo, plutil} for the agent)
// in a process group of its own, ended with it, and waits at most `limit`. An
// error when it cannot start, ends with a status other than 0 ("exit status
// N") or is killed at the limit ("signal: killed").
Error UpdateReceiptByCommand(
    const std::vector<std::string>& launcher, std::string_view version,
    const std::string& receiptPath,
    std::chrono::milliseconds limit = std::chrono::milliseconds(kReceiptCommandLimit));

// Reads the receipt as a property list (XML or binary, at most 4 MiB), sets
// "PackageVersion" and writes it back as a binary property list, atomically.
// Every other key is kept as it was. A receipt that is not a dictionary, or
// is nested or shared beyond reason (keelkit/plist), is refused and left as
// it was.
Error UpdateReceiptByLibrary(std::string_view version, const std::string& receiptPath);

}  // namespace keelkit::productversion
