// The form of a mailbox message's text that may reach a log line.
//
// A message text often is JSON (a schedule with its credentials, a
// configuration change with proxy settings) and may hold JSON texts inside
// string values. Every value under a key whose name, in any letter case,
// holds "password", "passwd", "secret", "token", "credential", "proxy",
// "username", "privatekey" or "apikey" is shown as "******", at any depth
// and inside nested JSON texts. A text that is not JSON is shown only by its
// length ("<N bytes, not JSON>"), since nothing can tell what it holds.
#pragma once

#include <string>
#include <string_view>

namespace hostwarden::mailbox {

inline constexpr char kMasked[] = "******";

// True when values under `key` are never logged.
bool IsSecretKey(std::string_view key);

// The text for a log line (see above).
std::string MaskedMessageText(std::string_view text);

}  // namespace hostwarden::mailbox
