// The sqlite3 shell as a benchmark baseline: runs a script of SQL against a
// database file in a child process and gives the wall time it took. The
// caller prepares the file (its table already made) and the script.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace benchsupport {

inline double RunSqliteScript(const std::string& file, const std::string& script) {
    const std::string read = ".read " + script;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("sqlite3", "sqlite3", "-bail", file.c_str(), read.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::fprintf(stderr, "sqlite3 failed\n");
        std::exit(1);
    }
    return s;
}

}  // namespace benchsupport
