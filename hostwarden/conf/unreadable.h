// Keeping files that could not be read.
//
// A configuration file that exists but cannot be read as JSON (a byte that is
// not UTF-8, a truncated write, a wrong-typed value) is answered with
// defaults. Before the store writes such a file again it moves it aside, so
// what it held (the core file holds the private key and the endpoint id) is
// never lost:
//
//   <path>.unreadable-<UTC time, e.g. 20240131T235959Z>[-<n>]   mode 0600
//
// The move is atomic (a second name is made for the file, then the old name
// is removed); the newest kUnreadableBackupsKept backups of a file are kept,
// older ones removed.
#pragma once

#include <string>

#include "keelkit/exception/error.h"

namespace hostwarden::conf {

// How many backups of one file are kept.
inline constexpr int kUnreadableBackupsKept = 5;
// What a backup's name adds to the file's name, before the time.
inline constexpr const char* kUnreadableSuffix = ".unreadable-";

// Moves the regular file at `path` aside to a new backup name (0600) and
// removes the oldest backups beyond kUnreadableBackupsKept. Gives the backup's
// path, or "" when no regular file stands at `path` (nothing to keep: a
// missing file, a folder, a symbolic link, which a rewrite replaces without
// touching its target). On an error the file is left at `path`.
keelkit::Result<std::string> MoveAsideUnreadable(const std::string& path);

}  // namespace hostwarden::conf
