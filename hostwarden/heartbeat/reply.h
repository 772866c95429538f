// Reading the cloud's answers to a heartbeat: the reply itself, the body of a
// 410 (the endpoint was removed in the cloud) and the reply to the request
// that confirms such a removal.
//
// Everything here reads outside input and never throws: a body above
// kMaxReplyBodyBytes is not read at all, undecodable JSON is an error, and a
// confirmation string that could change the path it is put into is refused
// (the cloud's string travels as the last path segment of the confirming
// request). Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "keelkit/communication/http/http.h"
#include "keelkit/exception/error.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::heartbeat {

// Largest heartbeat reply body the agent reads (mailbox notices are small);
// a larger one counts as a body that could not be read.
inline constexpr std::size_t kMaxReplyBodyBytes = 1u << 20;
// Longest confirmation string accepted from a 410 reply.
inline constexpr std::size_t kMaxConfirmationStringLength = 128;

// The error code of a 410 that asks for the agent's removal.
inline constexpr const char* kErrAgentUninstalledOnDC = "ErrAgentUninstalledOnDC";
// The 412 body that asks the agent to register again.
inline constexpr const char* kErrAgentMappingNotFound = "ErrAgentMappingNotFound";
// The confirmation reply's status that allows the removal.
inline constexpr const char* kUninstallationConfirmed = "UninstallationConfirmedByKVARD";
// Path of the confirming request, before the confirmation string.
inline constexpr const char* kConfirmUninstallationPath = "/confirm-uninstallation/";
// Error of a reply whose content type is not JSON.
inline constexpr const char* kErrInvalidHeader = "ErrInvalidHeader";

// True when the reply's "Content-Type" is exactly "application/json", letter
// case aside (a parameter such as a character set makes it false).
bool IsJSONReply(const keelkit::http::Header& header);

// True for a heartbeat that counts as sent: a status of
// HeartbeatSuccessStatuses (200, 410, 412) with a JSON content type.
bool IsHeartbeatSuccess(int status, const keelkit::http::Header& header);

// True when a 412 body, white space around it removed, asks for registration.
bool IsMappingNotFound(std::string_view body);

// The record of a 410 body; an undecodable body is the decoder's error.
keelkit::Result<keelschema::agent::UninstallViaHeartBeatErrorResponse> ReadUninstallReply(
    std::string_view body);

// The record of a confirmation reply body.
keelkit::Result<keelschema::agent::ConfirmationSuccessResponse> ReadConfirmation(
    std::string_view body);

// True for a confirmation string that may stand as one path segment: 1 to
// kMaxConfirmationStringLength letters, digits, '-' and '_'.
bool IsSafeConfirmationString(std::string_view text);

}  // namespace hostwarden::heartbeat
