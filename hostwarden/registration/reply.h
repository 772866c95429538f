// Reading the cloud's registration replies and the values registration
// derives from them. Every function takes untrusted bytes, bounds what it
// reads and answers an error, never a crash.
//
//   200 under API version "/v1": the private id as plain text, possibly in
//       double quotes and with carriage returns or line feeds around it;
//   200 under any other version: {"privateID": ..., "publicID": ...};
//   any other status: {"error": {"code": ..., "description": ...}}.
//
// Endpoint ids consist of ASCII letters, digits and "-" only (the empty id
// passes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::registration {

// Replies larger than this are refused unread.
inline constexpr std::size_t kMaxReplyBytes = 64u << 10;

inline constexpr const char* kErrInvalidPublicID = "Recieved PublicEndpointID not a valid string";
inline constexpr const char* kErrInvalidPrivateID = "Recieved PrivateEndpointID not a valid string";
inline constexpr const char* kErrResponseBlank = "UnknownError-ResponseBlank";

// ^[a-zA-Z0-9-]*$
bool ValidEndpointID(std::string_view id);

// The private id of a "/v1" reply: carriage returns, line feeds and double
// quotes cut at the start, line feeds, carriage returns and double quotes at
// the end, then surrounding white space.
std::string ParseV1PrivateID(std::string_view body);

// The id pair of a "/v2" reply; the JSON reader's error for a body that is
// not one, and "registration reply too large" above kMaxReplyBytes.
keelkit::Result<keelschema::agent::EndpointIDPair> ParseIDPair(std::string_view body);

// The error of a refusal: the decoding error, or "{Code:c Description:d}",
// which wraps the code c alone (HasCode(c) is true).
keelkit::Error RefusalError(std::string_view body);

// SHA-256 (64 lower-case hex digits) of the system information as the JSON
// writer writes it (three-blank indent, keys in record order, final line feed).
keelkit::Result<std::string> HashSystemInfo(const keelschema::agent::SystemInfo& info);

}  // namespace hostwarden::registration
