// Keeping files that could not be read.
//
// A configuration file that exists but cannot be read as JSON (a byte that is
// not UTF-8, a truncated write, a wrong-typed value) is answered with
// defaults. Before the store writes such a file again it keeps a copy aside,
// so what it held (the core file holds the private key and the endpoint id)
// is never lost:
//
//   <path>.unreadable-<UTC time, e.g. 20240131T235959Z>[-<n>]   mode 0600
//
// The file keeps its own name throughout: the copy is a second (hard) link,
// or a copied file where links are not supported, and the name is only ever
// replaced by the caller's atomic rewrite, so a crash at any point leaves a
// file at `path`. The newest kUnreadableBackupsKept backups of a file are
// kept, older ones removed.
#pragma once

#include <string>

#include "keelkit/exception/error.h"

namespace hostwarden::conf {

// How many backups of one file are kept.
inline constexpr int kUnreadableBackupsKept = 5;
// What a backup's name adds to the file's name, before the time.
inline constexpr const char* kUnreadableSuffix = ".unreadable-";

// Keeps the regular file at `path` under a new backup name (0600) and removes
// the oldest backups beyond kUnreadableBackupsKept; the file stays at `path`
// (as a second link it takes mode 0600 too, until the rewrite replaces it).
// Gives the backup's path, or "" when no regular file stands at `path`
// (nothing to keep: a missing file, a folder, a symbolic link, which a
// rewrite replaces without touching its target).
keelkit::Result<std::string> KeepUnreadableAside(const std::string& path);

}  // namespace hostwarden::conf
