// Values about the running process, computed once and kept.
#pragma once

#include <string>
#include <string_view>

namespace keelkit::util {

// The last element of the path in argument 0 of the process ("hostwarden").
const std::string& ProcessName();

// The directory part of argument 0 as given ("." for a bare name).
const std::string& InvocationPath();

// The host name reported by the system; `defaultText` when it cannot be read
// (nothing is kept then, so the next call asks again).
std::string Hostname(std::string_view defaultText);

}  // namespace keelkit::util
