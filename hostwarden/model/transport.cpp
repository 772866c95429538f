/*
 * Helpers that the message-sending code shares: building and recognising the reply for a message
 * kept offline, and reading bodies and headers without spoiling them for later users. The offline
 * reply is recognised by its content, not by identity, so its maker and its check must use the
 * same constants.
 */
#include "hostwarden/model/transport.h"

#include <algorithm>
#include <cctype>

#include "hostwarden/model/state.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::model {

HTTPResponse OfflinePersistedReply() {
    auto reply = std::make_shared<keelkit::http::Response>();
    reply->StatusCode = kOfflinePersistedStatus;
    reply->Status = kOfflinePersistedText;
    reply->Proto = "HTTP/1.1";
    return reply;
}

bool IsOfflinePersisted(const HTTPResponse& reply) {
    // A null reply counts as not persisted. The text is compared as well because a real server may
    // also answer 307.
    return reply && reply->StatusCode == kOfflinePersistedStatus &&
           reply->Status == kOfflinePersistedText;
}

std::string ReadBody(IPCResponse& message) {
    if (!message.Body) return {};
    auto all = keelkit::protocol::ReadAll(*message.Body);
    // Reading uses up the stream, so a new body is set before the error check. After a failure the
    // message holds an empty body, not a half-read one.
    message.Body = keelkit::protocol::NewBody(all.err ? std::string() : all.value);
    if (all.err) {
        keelkit::logger::Get().Error(message.TransactionID, "ErrResponseBody",
                                     "GetReader: Error while reading response body, Error : %+v",
                                     all.err);
        return {};
    }
    // The new body was built from a copy, so the bytes can be moved out here.
    return std::move(all.value);
}

std::string TrimmedValue(const keelkit::protocol::Headers& headers, std::string_view key) {
    const std::string v = headers.GetKeyValue(key);
    auto b = v.find_first_not_of(" \t\r\n");
    // A value made only of blanks gives "" just like a missing one.
    if (b == std::string::npos) return {};
    auto e = v.find_last_not_of(" \t\r\n");
    return v.substr(b, e - b + 1);
}

std::string HeadersText(const keelkit::protocol::Headers& headers) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [name, values] : headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The match is on any part of the lower-cased name, so X-Auth-Token is masked through
        // "token".
        const bool secret = lower.find("authorization") != std::string::npos ||
                            lower.find("token") != std::string::npos ||
                            lower.find("password") != std::string::npos ||
                            lower.find("cookie") != std::string::npos;
        if (!first) out += ' ';
        first = false;
        out += name + ":[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out += ' ';
            out += secret ? "******" : values[i];
        }
        out += ']';
    }
    return out + "]";
}

}  // namespace hostwarden::model
