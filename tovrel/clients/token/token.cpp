/*
 * Looks up the partner details behind an installation token. GetPartnerDetailsFromCloud escapes
 * the token and the platform values into a URL, sends one GET and reads the body either as the
 * details or as an error answer. The token is registered with the executor for masking before the
 * URL is logged or the request sent, and that order must stay. Failures leave through one lambda
 * that masks their text.
 */
#include "tovrel/clients/token/token.h"

#include <memory>

#include "keelkit/json/json.h"
#include "keelkit/webClient/webClient.h"
#include "tovrel/communication/communication.h"
#include "tovrel/util/log.h"
#include "tovrel/util/util.h"

namespace tovrel::clients::token {

using keelkit::Errorf;
using keelkit::Result;

// Callers go through this variable, so assigning another function replaces the cloud lookup for
// all of them.
GetPartnerDetailsFunc GetPartnerDetails = GetPartnerDetailsFromCloud;

OsAndArch getOsAndArch() { return {util::GetOsName(), util::GetOsArch()}; }

std::string PathSegment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // A segment of nothing but dots could be read as "." or ".." and change the path, so its dots
    // are escaped: ".." becomes "%2E%2E", while "1.2" stays as it is.
    const bool dotsOnly = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127 too; a negative value
    // would index outside kHex.
    for (unsigned char c : text) {
        bool keep =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            std::string_view("-_~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos ||
            (c == '.' && !dotsOnly);
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low: '/' is 0x2F and becomes "%2F".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Result<model::PartnerDetails> GetPartnerDetailsFromCloud(const model::Config& cfg,
                                                         std::string_view env,
                                                         std::string_view token,
                                                         std::string_view setupVersion,
                                                         const model::ProxySetting* proxy) {
    communication::communication executor(
        proxy != nullptr ? *proxy : model::ProxySetting{},
        std::make_shared<keelkit::webClient::ClientFactoryImpl>());
    const std::string segment = PathSegment(token);
    // Both forms are registered: the URL carries the escaped one, and an answer may quote the raw
    // one. They differ as soon as the token holds an escaped character.
    executor.MaskInLogs(segment);
    executor.MaskInLogs(std::string(token));

    util::Logf("Getting partner details, token: %s, ENV: %s", util::kMask, env);
    auto base = model::TokenBaseURL(cfg, env);
    util::LogLine(base.Case);
    auto osArch = getOsAndArch();
    std::string url = keelkit::util::Sprintf(
        "%s/api/v1/installer/token/%s/version/%s/os/%s/arch/%s", base.URL, segment,
        PathSegment(setupVersion), PathSegment(osArch.os), PathSegment(osArch.arch));
    util::Logf("Set the url as %s", executor.Masked(url));

    // The cloud may quote the token back in its error description: every
    // error text leaves here with the token masked.
    auto fail = [&executor](const keelkit::Error& err) -> Result<model::PartnerDetails> {
        return {{}, executor.MaskedError(err)};
    };
    auto res =
        executor.CreateAndExecuteRequest("GET", url, communication::TransactionID(), nullptr, {});
    if (res.err) return fail(Errorf("failed to get partner details: %w", res.err));
    // A missing answer is checked apart from the error, because the code below dereferences it.
    if (!res.value)
        return fail(keelkit::exception::New("failed to get partner details: no answer"));
    const auto& answer = *res.value;
    // Only 200 yields details; another status, even 201 or 204, is read as an error answer.
    if (answer.StatusCode == 200) {
        model::PartnerDetails details;
        if (auto err = keelkit::json::Unmarshal(answer.Body, &details)) {
            return fail(Errorf("failed to unmarshal partner details: %w", err));
        }
        return {std::move(details), nullptr};
    }
    model::ErrResponse failure;
    // If the error body cannot be read either, the status code is still reported with the parse
    // error.
    if (auto err = keelkit::json::Unmarshal(answer.Body, &failure)) {
        return fail(
            Errorf("Failed to validate setup version and token. Failed to read the error answer "
                   "(status %d): %w",
                   answer.StatusCode, err));
    }
    return fail(Errorf(
        "Failed to validate setup version and get partner details: got HTTP response status %d. "
        "Error %+v",
        answer.StatusCode, failure.ResponseErr.Description));
}

}  // namespace tovrel::clients::token
