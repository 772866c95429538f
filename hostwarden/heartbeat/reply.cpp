/*
 * Classifies heartbeat replies by status, content type and body text, and decodes two kinds of
 * JSON body into records. The status check builds on the content-type check, and both body readers
 * share one template that tests the length before any parsing. No state is kept between calls.
 */
#include "hostwarden/heartbeat/reply.h"

#include <algorithm>
#include <cctype>

#include "hostwarden/model/model.h"
#include "keelkit/json/json.h"

namespace hostwarden::heartbeat {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal gets no end for b and would read past a shorter
    // one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view TrimSpace(std::string_view s) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

template <class T>
keelkit::Result<T> ReadRecord(std::string_view body) {
    T record;
    // A body of exactly 1048576 bytes is still decoded; one byte more is refused before the
    // decoder sees it.
    if (body.size() > kMaxReplyBodyBytes) {
        return {T{}, keelkit::exception::New("reply body larger than " +
                                             std::to_string(kMaxReplyBodyBytes) + " bytes")};
    }
    keelkit::Error err = keelkit::json::Unmarshal(body, &record);
    // Returns a fresh T, so fields filled before the decoder failed do not reach the caller.
    if (err) return {T{}, err};
    return {std::move(record), nullptr};
}

}  // namespace

bool IsJSONReply(const keelkit::http::Header& header) {
    return EqualsIgnoringCase(header.Get("Content-Type"), "application/json");
}

bool IsHeartbeatSuccess(int status, const keelkit::http::Header& header) {
    return model::HeartbeatSuccessStatuses.count(status) != 0 && IsJSONReply(header);
}

bool IsMappingNotFound(std::string_view body) {
    return TrimSpace(body) == kErrAgentMappingNotFound;
}

keelkit::Result<keelschema::agent::UninstallViaHeartBeatErrorResponse> ReadUninstallReply(
    std::string_view body) {
    return ReadRecord<keelschema::agent::UninstallViaHeartBeatErrorResponse>(body);
}

keelkit::Result<keelschema::agent::ConfirmationSuccessResponse> ReadConfirmation(
    std::string_view body) {
    return ReadRecord<keelschema::agent::ConfirmationSuccessResponse>(body);
}

bool IsSafeConfirmationString(std::string_view text) {
    // The empty case needs its own test, since std::all_of is true for an empty range.
    if (text.empty() || text.size() > kMaxConfirmationStringLength) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        // The cast matters: passing a negative char to isalnum is undefined. "ab-1_" passes, while
        // "../x" fails at its first dot.
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    });
}

}  // namespace hostwarden::heartbeat
