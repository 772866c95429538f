// Lexical path helpers (no file system access), with the usual rules:
//   CleanPath("a//b/../c/") == "a/c", CleanPath("") == "."
//   DirOf("/opt/bin/tool") == "/opt/bin", DirOf("tool") == ".", DirOf("/tool") == "/"
//   BaseOf("/opt/bin/tool") == "tool"
//   JoinPath("/opt", "bin/../lib") == "/opt/lib"
#pragma once

#include <string>
#include <string_view>

namespace keelkit::platform {

std::string CleanPath(std::string_view path);
std::string DirOf(std::string_view path);
std::string BaseOf(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace keelkit::platform
