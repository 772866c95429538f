// A private folder for fuzz targets whose readers work on files: one per
// process, in memory where the system has such a file system, removed at
// exit. It is also the root prefix, so nothing a reader touches (log files
// included) lands outside it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzsupport {

inline const std::string& ScratchFolder() {
    static const std::string folder = [] {
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string dir = base + "/velmora-fuzz-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        ::setenv("VELMORA_ROOT", dir.c_str(), 1);
        return dir;
    }();
    static const bool cleanup = std::atexit([] { std::filesystem::remove_all(folder); }) == 0;
    (void)cleanup;
    return folder;
}

}  // namespace fuzzsupport
