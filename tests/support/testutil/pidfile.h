// Test helper: the process id that a test script wrote to a file, for tests
// that check a background job of a child was ended with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/testutil/testutil.h"

namespace testutil {

// Waits up to five seconds for `path` to hold a process id; 0 when it does not.
inline pid_t ReadPidFile(const std::string& path) {
    pid_t pid = 0;
    WaitUntil(
        [&] {
            std::ifstream in(path);
            return static_cast<bool>(in >> pid) && pid > 0;
        },
        std::chrono::seconds(5));
    return pid;
}

}  // namespace testutil
