// The transaction id of a request as a plugin sees it.
#pragma once

#include <string>

#include "keelkit/plugin/protocol/protocol.h"

namespace keelkit::protocol {

// The first value of "X-Request-Id" when it is not empty; else the request's
// own `TransactionID` when not empty; else a new random (version 4) UUID in
// its 36-character lower-case form. Should the random source fail, the fixed
// word "NoTransactionID".
std::string TransactionID(const Request& request);

}  // namespace keelkit::protocol
