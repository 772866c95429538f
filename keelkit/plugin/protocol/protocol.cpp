/*
 * Stores header lists under exact keys and turns an error into a plain-text reply body. SetError
 * drains the previous body into the new text before it replaces the Body pointer.
 */
#include "keelkit/plugin/protocol/protocol.h"

#include "keelkit/encoding/base64/base64.h"
#include "keelkit/runtime/util/format.h"

namespace keelkit::protocol {

namespace {
constexpr std::string_view kErrorCodeHeader = "Halvern-Plugin-Error-Code";
}

std::string Headers::GetKeyValue(std::string_view key) const {
    // The map's default ordering has no lookup by string_view, hence the owned copy.
    auto it = find(std::string(key));
    // A stored but empty list gives the same "" as an absent key; calling front() on it would be
    // undefined.
    if (it == end() || it->second.empty()) return {};
    return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view key) const {
    auto it = find(std::string(key));
    if (it == end()) return {};
    return it->second;
}

void Headers::SetKeyValue(const HeaderKey& key, std::string value) {
    (*this)[key] = std::vector<std::string>{std::move(value)};
}

void Headers::SetKeyValues(const HeaderKey& key, std::vector<std::string> values) {
    (*this)[key] = std::move(values);
}

void Response::SetError(ResponseStatus status, const Error& err) {
    Status = status;
    // Returns before Content-Type and Body are touched, so an existing body stays readable.
    if (!err) {
        Headers.SetKeyValue(std::string(kErrorCodeHeader), std::string(kErrorCodeHeader));
        return;
    }
    Headers.SetKeyValue(std::string(kErrorCodeHeader), err.Text());
    Headers.SetKeyValue("Content-Type", "text/plain");
    std::string body = util::Sprintf("%+v", err);
    if (Body) {
        // Whatever can be read of the old body goes along; a read failure
        // leaves the part read so far.
        auto old = ReadAll(*Body);
        body += "\nContent (Base64 Encoded):\n";
        body += Base64Encode(old.value);
    }
    // Comes last because the assignment may release the old reader.
    Body = NewBody(std::move(body));
}

Request NewRequest() { return Request{}; }

Response NewResponse() { return Response{}; }

std::string Base64Encode(std::string_view data) { return base64::Encode(data); }

}  // namespace keelkit::protocol
