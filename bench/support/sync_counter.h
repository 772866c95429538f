// Counts the calls that wait for the disk (fsync, fdatasync) made anywhere in
// the process, the SQLite library's included: link sync_counter.cpp into the
// benchmark, whose definitions take the place of the C library's.
#pragma once

#include <cstdint>

namespace benchsupport {

// Calls to fsync and fdatasync since the process started.
std::uint64_t DiskSyncs();

}  // namespace benchsupport
