// The process's plain line logger: one process-wide line writer.
//
// A line is the local date and time ("2025/01/31 14:05:09"), a blank and the
// message, with a line feed added when the message has none. Until UseLog
// is called the lines go to standard error; afterwards to the log file only.
// Each line is one write, so lines of processes that share the file do not
// mix. Callers never pass a secret: mask it first (kMask).
#pragma once

#include <string>
#include <string_view>

#include "keelkit/exception/error.h"
#include "keelkit/runtime/util/format.h"

namespace tovrel::util {

// What a log line shows in place of a secret.
inline constexpr std::string_view kMask = "******";

// Writes one line.
void LogLine(std::string message);

// Printf-style line (%s, %d, %v, %+v ...).
template <class... A>
void Logf(std::string_view format, const A&... args) {
    LogLine(keelkit::util::Sprintf(format, args...));
}

// The operands in their default form (%v), joined with single blanks.
template <class... A>
void Logln(const A&... args) {
    std::string message;
    bool first = true;
    auto one = [&](const auto& a) {
        if (!first) message += ' ';
        first = false;
        message += keelkit::util::Sprintf("%v", a);
    };
    (one(args), ...);
    LogLine(std::move(message));
}

// Opens `path` for appending (created 0600 when missing) without following a
// link at its name; anything but a regular file is refused. Answers the
// descriptor, which the caller owns.
keelkit::Result<int> OpenLogFile(const std::string& path);

// Sends every later line to `fd`, which the logger then owns.
void UseLog(int fd);


// Sends the lines to standard error again and closes the file (tests).
void CloseLog();

}  // namespace tovrel::util
