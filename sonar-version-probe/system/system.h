// This program's product version: the version file and receipt routines of
// keelkit/productversion bound to its own files (root prefix applied), and the
// test for executable files of the install folder.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/platform/process.h"

namespace sonar::system {

// How this program runs other programs (keelkit::platform::RunProcess):
// standard input at end of file, and a process group of its own that is
// killed at the deadline, on cancellation and once the child has ended, so
// nothing a command started is left running behind us.
keelkit::platform::ProcessSpec NewCommandSpec(std::vector<std::string> argv);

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
