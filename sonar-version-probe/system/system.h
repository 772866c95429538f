// This program's product version: the version file and receipt routines of
// keelkit/productversion bound to its own files (root prefix applied), the
// receipt update by command, and the test for executable files of the install
// folder.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"

namespace sonar::system {

inline constexpr const char* kPlutilPath = "/usr/bin/plutil";
// How long a receipt command may run before it is killed (with everything it
// started) and the property-list library takes over.
inline constexpr std::chrono::seconds kReceiptCommandLimit{60};

// ---- shared building blocks (explicit paths) ---------------------------------

// Runs `launcher` followed by "-replace" "PackageVersion" "-string" <version>
// <receipt> (launcher: {plutil} here, {sudo, plutil} for the agent) and waits
// at most `limit`. An error when it cannot start, ends with a status other
// than 0 or is killed at the limit.
keelkit::Error UpdateReceiptByCommand(
    const std::vector<std::string>& launcher, std::string_view version,
    const std::string& receiptPath,
    std::chrono::milliseconds limit = std::chrono::milliseconds(kReceiptCommandLimit));

// ---- this program's files (root prefix applied) ------------------------------

// True for an entry that is not a directory and has any execute bit.
bool IsExecutableFile(const std::string& path, const struct stat& info);

// For the current product type only (model::ProductType): the version file's
// text and its read error; for another product type "" and no error.
extern std::function<keelkit::Result<std::string>(const std::string& productType)>
    GetProductVersion;

// For the current product type only: the version cut to three parts, written
// to the version file and, when that worked, to the receipt (plutil first,
// the property-list library when that fails). Returns the cut version and the
// first error. For another product type "" and no error.
extern std::function<keelkit::Result<std::string>(
    const std::string& productType, const std::string& txn, const std::string& version)>
    SetProductVersion;

// The receipt update used by SetProductVersion: by command, then by library.
extern std::function<keelkit::Error(const std::string& version)> updateVelmoraVersionPkgutil;

}  // namespace sonar::system
