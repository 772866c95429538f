/*
 * Turns the bytes of a cloud reply into ids or an error, and fingerprints the system information.
 * ParseIDPair and RefusalError compare the size with kMaxReplyBytes before the JSON reader sees
 * the body. ParseV1PrivateID only trims; whether the characters are acceptable is the separate
 * question ValidEndpointID answers.
 */
#include "hostwarden/registration/reply.h"

#include <openssl/evp.h>

#include <algorithm>

#include "keelkit/json/json.h"

namespace hostwarden::registration {

namespace {
keelkit::Error TooLarge() { return keelkit::exception::New("registration reply too large"); }
}  // namespace

bool ValidEndpointID(std::string_view id) {
    // Explicit ranges keep the locale out of the decision and also work for bytes that are
    // negative as char.
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

std::string ParseV1PrivateID(std::string_view body) {
    auto in = [](char c, std::string_view set) { return set.find(c) != std::string_view::npos; };
    while (!body.empty() && in(body.front(), "\r\n\"")) body.remove_prefix(1);
    while (!body.empty() && in(body.back(), "\n\r\"")) body.remove_suffix(1);
    // White space goes last, so quotes behind an outer blank stay in the id, and ValidEndpointID
    // then rejects it.
    constexpr std::string_view space = " \t\r\n\v\f";
    while (!body.empty() && in(body.front(), space)) body.remove_prefix(1);
    while (!body.empty() && in(body.back(), space)) body.remove_suffix(1);
    return std::string(body);
}

keelkit::Result<keelschema::agent::EndpointIDPair> ParseIDPair(std::string_view body) {
    keelschema::agent::EndpointIDPair pair;
    if (body.size() > kMaxReplyBytes) return {pair, TooLarge()};
    keelkit::Error err = keelkit::json::Unmarshal(body, &pair);
    // The pair is returned beside the error, so test the error before using the ids.
    return {pair, err};
}

keelkit::Error RefusalError(std::string_view body) {
    if (body.size() > kMaxReplyBytes) return TooLarge();
    keelschema::agent::ErrResponse reply;
    if (keelkit::Error err = keelkit::json::Unmarshal(body, &reply)) return err;
    // The code travels as the wrapped error, so callers test it with HasCode.
    return keelkit::Errorf("{Code:%w Description:%s}",
                           keelkit::exception::New(reply.ResponseErr.Code),
                           reply.ResponseErr.Description);
}

keelkit::Result<std::string> HashSystemInfo(const keelschema::agent::SystemInfo& info) {
    // The hash covers the written JSON, so a change in the writer's layout or key order changes it
    // even for equal data.
    auto text = keelkit::json::WriteByteStream(info);
    if (text.err) return {{}, text.err};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.value.data(), text.value.size(), digest, &len, EVP_sha256(), nullptr) !=
        1) {
        return {{}, keelkit::exception::New("SHA-256 failed")};
    }
    static const char* kHex = "0123456789abcdef";
    std::string out;
    // SHA-256 sets len to 32, which gives 64 digits; the buffer is sized for the largest digest.
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return {out, nullptr};
}

}  // namespace hostwarden::registration
