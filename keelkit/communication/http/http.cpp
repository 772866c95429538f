/*
 * Normalizes header names, validates and splits URLs through libcurl's URL parser, and parses
 * media types with parameters. Header lookups and changes by name pass through CanonicalHeaderKey,
 * so spellings that differ only in case meet at one map key. NewRequest uses ParseURL purely as a
 * check and keeps the address as it was given. The URL functions report failure in the err field
 * of a Result, ParseMediaType by returning false. The small string_view readers behind
 * ParseMediaType consume what they read from the front of the view, so their order of calls is the
 * grammar.
 */
#include "keelkit/communication/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "keelkit/strings/strings.h"

namespace keelkit::http {

namespace {

// Takes unsigned char because std::isalnum is undefined for negative values. The quote, percent
// and star in this set also let ReadToken take an extended value such as UTF-8''%E2%82%AC.txt in
// one piece.
bool IsTokenChar(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// Owns one libcurl URL handle. Copying is disabled because two destructors would free the same
// handle. The handle is null when libcurl cannot allocate it, which the cleanup call accepts.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;

    // Copies the part into a std::string and releases libcurl's buffer with curl_free. A part the
    // URL does not have comes back as an error code and so as "", the same as an empty part.
    std::string Get(CURLUPart part, unsigned flags = 0) const {
        char* v = nullptr;
        if (curl_url_get(h, part, &v, flags) != CURLUE_OK || v == nullptr) return {};
        std::string out(v);
        curl_free(v);
        return out;
    }
};

// The bound 0x20 covers space, tab, line breaks and NUL. NUL matters because the text goes to
// libcurl as a C string, which would end there. Bytes from 0x80 up pass.
bool HasBlankOrControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
    // One character outside the token set leaves the whole name untouched, so such names are
    // matched with their case as written.
    for (unsigned char c : name) {
        if (!IsTokenChar(c)) return std::string(name);
    }
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
        // A dash raises the next character: "X-REQUEST-ID" becomes "X-Request-Id".
        upper = c == '-';
    }
    return out;
}

void Header::Set(std::string_view name, std::string value) {
    fields_[CanonicalHeaderKey(name)] = std::vector<std::string>{std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
    fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

std::string Header::Get(std::string_view name) const {
    auto it = fields_.find(CanonicalHeaderKey(name));
    // Fields() gives out a mutable map, so a name may be stored with no values; front() on an
    // empty vector would be undefined.
    if (it == fields_.end() || it->second.empty()) return {};
    return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
    auto it = fields_.find(CanonicalHeaderKey(name));
    if (it == fields_.end()) return {};
    return it->second;
}

// Tests for the map key alone, so a name stored with an empty value list counts as present
// although Get returns "".
bool Header::Has(std::string_view name) const {
    return fields_.count(CanonicalHeaderKey(name)) > 0;
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

void Header::Format(std::string& out, const util::Verb& v) const { util::Render(out, fields_, v); }

// An empty method becomes GET; otherwise each character must be a token character, which keeps
// blanks and line breaks out of the request line. The method's case is kept.
Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
    Result<Request> r;
    if (method.empty()) {
        r.value.Method = "GET";
    } else {
        for (unsigned char c : method) {
            if (!IsTokenChar(c)) {
                r.err = Errorf("invalid method %q", std::string(method));
                return r;
            }
        }
        r.value.Method = std::string(method);
    }
    auto parts = ParseURL(url);
    if (parts.err) {
        r.err = parts.err;
        return r;
    }
    // Stores the caller's text, not the parsed parts, so host case, user information and fragment
    // stay as written.
    r.value.URL = std::string(url);
    r.value.Body = std::move(body);
    return r;
}

bool HasBody(const ResponsePtr& response) { return HasBody(response.get()); }

bool HasBody(const Response* response) { return response != nullptr && response->hasBody; }

const Error& ErrBlankBody = exception::Constant("Body does not exist");

// The extern declarations in the header give these two sets external linkage; a const object at
// namespace scope would otherwise be private to this source.
const std::set<int> SuccessStatusCodes{200, 201, 204};
const std::set<int> ProxyErrorStatusCodes{305, 401, 403, 407, 504};

Result<URLParts> ParseURL(std::string_view url) {
    Result<URLParts> r;
    std::string text(url);
    if (text.empty() || HasBlankOrControl(text)) {
        // Error texts here quote the redacted address, so a password in a well-formed
        // user:password@ part does not reach them.
        r.err = Errorf("parse %q: invalid URL", RedactURL(text));
        return r;
    }
    UrlHandle u;
    if (u.h == nullptr) {
        r.err = exception::New("out of memory");
        return r;
    }
    // The flag admits schemes libcurl cannot transfer itself. No flag for guessing or defaulting a
    // scheme is given, so "relative/path" fails here.
    CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        r.err = Errorf("parse %q: %s", RedactURL(text), curl_url_strerror(rc));
        return r;
    }
    r.value.Scheme = strings::ToLower(u.Get(CURLUPART_SCHEME));
    r.value.Host = strings::ToLower(u.Get(CURLUPART_HOST));
    // libcurl returns IPv6 hosts in brackets: "[::1]" becomes "::1".
    if (r.value.Host.size() >= 2 && r.value.Host.front() == '[' && r.value.Host.back() == ']') {
        r.value.Host = r.value.Host.substr(1, r.value.Host.size() - 2);
    }
    if (r.value.Host.empty()) {
        r.err = Errorf("parse %q: missing host", RedactURL(text));
        return r;
    }
    // With this flag libcurl supplies the scheme's default when the URL names no port: https gives
    // "443".
    std::string port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port.empty()) r.value.Port = std::atoi(port.c_str());
    // A scheme without a port known to libcurl leaves Port at 0, unless it is http or https.
    if (r.value.Port == 0) {
        if (r.value.Scheme == "https") r.value.Port = 443;
        if (r.value.Scheme == "http") r.value.Port = 80;
    }
    r.value.Path = u.Get(CURLUPART_PATH);
    if (r.value.Path.empty()) r.value.Path = "/";
    r.value.Query = u.Get(CURLUPART_QUERY);
    std::string user = u.Get(CURLUPART_USER);
    std::string pass = u.Get(CURLUPART_PASSWORD);
    r.value.UserInfo = pass.empty() ? user : user + ":" + pass;
    return r;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view reference) {
    Result<std::string> r;
    UrlHandle u;
    std::string b(base);
    std::string ref(reference);
    if (HasBlankOrControl(ref)) {
        r.err = Errorf("parse %q: invalid URL", ref);
        return r;
    }
    CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK)
        rc = curl_url_set(u.h, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        r.err = Errorf("parse %q: %s", ref, curl_url_strerror(rc));
        return r;
    }
    r.value = u.Get(CURLUPART_URL);
    return r;
}

std::string RedactURL(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    auto authorityStart = scheme + 3;
    auto authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    // Searching backwards from the end of the authority ignores an "@" in path or query and takes
    // the last one before it, so a password containing "@" is covered whole.
    auto at = url.rfind('@', authorityEnd);
    if (at == std::string_view::npos || at < authorityStart) return std::string(url);
    auto colon = url.find(':', authorityStart);
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    std::string out(url.substr(0, colon + 1));
    out += "xxxxx";
    out += url.substr(at);
    return out;
}

namespace {

void SkipBlanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// On failure both the view and out are unchanged, and an empty token counts as failure.
bool ReadToken(std::string_view& s, std::string& out) {
    std::size_t n = 0;
    while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
    if (n == 0) return false;
    out.assign(s.substr(0, n));
    s.remove_prefix(n);
    return true;
}

// Drops the quotes and takes the character after a backslash literally. Returns false when the
// text ends before the closing quote; by then the view has been consumed.
bool ReadQuoted(std::string_view& s, std::string& out) {
    if (s.empty() || s.front() != '"') return false;
    s.remove_prefix(1);
    out.clear();
    while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        if (c == '"') return true;
        if (c == '\\') {
            if (s.empty()) return false;
            c = s.front();
            s.remove_prefix(1);
        }
        out += c;
    }
    return false;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// charset'language'percent-encoded (RFC 2231); utf-8 and us-ascii only.
bool DecodeExtended(std::string_view v, std::string& out) {
    auto q1 = v.find('\'');
    if (q1 == std::string_view::npos) return false;
    auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return false;
    std::string charset = strings::ToLower(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") return false;
    std::string_view enc = v.substr(q2 + 1);
    out.clear();
    for (std::size_t i = 0; i < enc.size(); ++i) {
        if (enc[i] == '%') {
            // Two digits must follow the percent sign; a cut-off escape such as "%E" refuses the
            // whole value.
            if (i + 2 >= enc.size()) return false;
            int hi = HexValue(enc[i + 1]);
            int lo = HexValue(enc[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // "%E2" gives 14 * 16 + 2 = 226, one byte of the output.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += enc[i];
        }
    }
    return true;
}

}  // namespace

// Use the outputs only after true: a failure in a later parameter leaves mediaType and the earlier
// parameters already written.
bool ParseMediaType(std::string_view text, std::string& mediaType,
                    std::map<std::string, std::string>& params) {
    params.clear();
    std::string_view s = text;
    SkipBlanks(s);
    auto semi = s.find(';');
    std::string_view base = s.substr(0, semi);
    while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
    if (base.empty()) return false;
    {
        // Checks the shape of the type: one token, or two joined by a single slash. A lone token
        // is accepted because "attachment" has no slash.
        std::string_view b = base;
        std::string major;
        if (!ReadToken(b, major)) return false;
        if (!b.empty()) {
            if (b.front() != '/') return false;
            b.remove_prefix(1);
            std::string minor;
            if (!ReadToken(b, minor) || !b.empty()) return false;
        }
    }
    mediaType = strings::ToLower(base);
    s = semi == std::string_view::npos ? std::string_view{} : s.substr(semi);
    std::map<std::string, std::string> extended;
    while (true) {
        SkipBlanks(s);
        if (s.empty()) break;
        if (s.front() != ';') return false;
        s.remove_prefix(1);
        SkipBlanks(s);
        if (s.empty()) break;  // a trailing ";" is tolerated
        std::string key;
        if (!ReadToken(s, key)) return false;
        SkipBlanks(s);
        if (s.empty() || s.front() != '=') return false;
        s.remove_prefix(1);
        SkipBlanks(s);
        std::string value;
        if (!s.empty() && s.front() == '"') {
            if (!ReadQuoted(s, value)) return false;
        } else if (!ReadToken(s, value)) {
            return false;
        }
        key = strings::ToLower(key);
        // Names ending in a star are collected apart, so "filename" and "filename*" may appear
        // together without counting as duplicates.
        auto& target = (!key.empty() && key.back() == '*') ? extended : params;
        if (target.count(key)) return false;  // duplicate parameter
        target[key] = value;
    }
    // Runs after all parameters are read, so an extended value wins in either order. One that
    // cannot be decoded is skipped and the plain value stays.
    for (const auto& [key, value] : extended) {
        std::string decoded;
        if (DecodeExtended(value, decoded)) params[key.substr(0, key.size() - 1)] = decoded;
    }
    return true;
}

}  // namespace keelkit::http
