// File helpers: atomic rewrite and bounded read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace keelkit::platform {

// Replaces the file at `path` with `data` so that a reader sees either the old
// or the new content, never a mix, also across a power loss:
// a temporary file in the same folder is written, fsync'ed, renamed over the
// old one, and the folder is fsync'ed. An existing file keeps its mode (and,
// when we may, its owner); a new file gets `newFileMode`. When a symbolic link
// stands at `path`, the link itself is replaced by the regular file.
// On failure the old file is left as it was and the temporary file is removed.
// The folder must exist.
keelkit::Error WriteFileAtomic(const std::string& path, std::string_view data,
                               mode_t newFileMode = 0644);

// Reads a whole file. A file larger than `limit` bytes fails with an error
// that contains "larger than" (nothing is returned then). A FIFO, socket or
// device is refused at once ("not a regular file") instead of being waited on.
keelkit::Result<std::string> ReadFile(const std::string& path, std::size_t limit = SIZE_MAX);

// Writes all of `data` to `fd`, going on after short writes and interrupts.
// False (errno set) when a write fails.
bool WriteAll(int fd, std::string_view data);

// True when something (file, folder, link target) exists at `path`.
bool Exists(const std::string& path);

// Creates a folder and its missing parents (like mkdir -p) with `mode` for the
// folders it creates. Succeeds when the folder already exists.
keelkit::Error MakeDirs(const std::string& path, mode_t mode = 0755);

// An error when what stands at `path` (links followed) is neither a regular
// file nor a folder: a FIFO or a device would block a reader or never end. A
// path where nothing stands passes; the reader reports that in its own words.
// Text: "read <path>: not a regular file".
keelkit::Error RefuseSpecialFile(const std::string& path);

// Renames `from` to `to` unless something exists at `to`, in one step (a
// check followed by a rename could replace what another process put there in
// between). Returns 0, or the errno value: EEXIST when `to` exists.
int RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace keelkit::platform
