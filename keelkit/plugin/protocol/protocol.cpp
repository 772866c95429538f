#include "keelkit/plugin/protocol/protocol.h"

#include "keelkit/runtime/util/format.h"

namespace keelkit::protocol {

namespace {
constexpr std::string_view kErrorCodeHeader = "Halvern-Plugin-Error-Code";
}

std::string Headers::GetKeyValue(std::string_view key) const {
    auto it = find(std::string(key));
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
    Body = NewBody(std::move(body));
}

Request NewRequest() { return Request{}; }

Response NewResponse() { return Response{}; }

std::string Base64Encode(std::string_view data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                     (static_cast<unsigned char>(data[i + 1]) << 8) |
                     static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace keelkit::protocol
