// The root prefix of every absolute product path and tool path.
//
// The agent addresses its files with absolute macOS paths (/opt/Velmora/...,
// /Library/Preferences/..., /tmp/... sockets) and starts macOS tools by their
// absolute paths (/usr/bin/sw_vers, /bin/launchctl, ...). Every such path is
// built here: the environment variable VELMORA_ROOT (default empty, the real
// root) is put in front of it. Tests point VELMORA_ROOT at a short temporary
// folder and place their files and fake tools below it.
//
// `bash` and `rm` are taken from the system: start them by bare name.
#pragma once

#include <string>
#include <string_view>

namespace keelkit::platform {

// The root prefix: VELMORA_ROOT with trailing slashes removed ("" when unset).
// Read on every call, so a test may change it at run time.
std::string Root();

// Root() + absolutePath for an absolute path. A relative path (and the empty
// path) is returned unchanged. A path that already lies below the root prefix
// is returned unchanged too, so applying Path twice is harmless.
std::string Path(std::string_view absolutePath);

// The same rule for the absolute path of a macOS tool (/usr/bin/sw_vers).
std::string ToolPath(std::string_view absoluteToolPath);

}  // namespace keelkit::platform
