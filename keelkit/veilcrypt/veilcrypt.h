// The one routine through which programs (tovrel, hostwarden) run veilcrypt.
//
// veilcrypt is started with exactly two arguments (the action and the data;
// no shell), its standard output and standard error are gathered into one
// buffer in memory, and the text after the result marker is the answer. The
// output carries decrypted credentials: it is never logged, copied to our own
// streams or put into an error text, and neither is the data.
#pragma once

#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace keelkit::veilcrypt {

// Where veilcrypt is installed (below the root prefix).
inline constexpr std::string_view kVeilcryptToolPath = "/opt/Velmora/tmptools/veilcrypt";

// The error of an output without the marker or with it more than once.
inline constexpr std::string_view kErrParseVeilcryptOutput = "ErrParseVeilcryptOutput";

// The tool path in use: the one set by SetVeilcryptPath, otherwise
// Path(kVeilcryptToolPath) under the current root prefix.
std::string VeilcryptPath();
// Replaces the tool path (tests); the empty path restores the default.
void SetVeilcryptPath(std::string path);

// Runs veilcrypt with `action` ("-encrypt" or "-decrypt") and `data` and
// answers the Base64 cipher text or the plain text. Errors: an action or data
// holding a NUL (no argument can carry one; the tool is not started), the tool cannot
// be started (the start error), it ends with a status other than 0 ("exit
// status N", "signal: killed"), it does not end within a minute, or its
// output does not hold the marker exactly once or is larger than 4 MiB
// ("ErrParseVeilcryptOutput").
keelkit::Result<std::string> Veilcrypt(std::string_view action, std::string_view data);

// The answer within veilcrypt's output: the marker is "DecryptedString=" when
// the action is exactly "-decrypt", otherwise "EncryptedString="; it must
// occur exactly once, and the text after it, less one trailing line feed, is
// the answer.
keelkit::Result<std::string> ParseVeilcryptOutput(std::string_view action, std::string_view output);

}  // namespace keelkit::veilcrypt
