// The HTTP message model shared by every HTTP client of the agent.
//
// A `Request` is what a client service sends, a `Response` what it gives back.
// Header names are kept in canonical form ("content-type" -> "Content-Type"),
// the way they go on the wire.
//
//   auto req = keelkit::http::NewRequest("POST", url, body);
//   if (req.err) ...
//   req.value.Header.Set("Content-Type", "application/json");
//   auto res = service->Do(std::move(req.value));   // Result<ResponsePtr>
//   if (!res.err && res.value->StatusCode == 200) use(res.value->Body);
//
// Large bodies are streamed: set `Request::Target`, which is called once the
// final reply's status and headers are known and returns the function that
// receives the body piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"

namespace keelkit::http {

// "content-type" -> "Content-Type": the first letter and every letter after a
// "-" in upper case, the rest in lower case. A name holding a blank or another
// character that may not appear in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields: canonical name -> values in the order they were added.
class Header {
  public:
    using Map = std::map<std::string, std::vector<std::string>>;

    // Replaces every value of `name` by `value`.
    void Set(std::string_view name, std::string value);
    // Appends a value.
    void Add(std::string_view name, std::string value);
    // The first value ("" when absent).
    std::string Get(std::string_view name) const;
    // Every value (empty when absent).
    std::vector<std::string> Values(std::string_view name) const;
    bool Has(std::string_view name) const;
    void Del(std::string_view name);
    bool Empty() const { return fields_.empty(); }
    std::size_t Size() const { return fields_.size(); }
    void Clear() { fields_.clear(); }

    // Raw access: names as stored (canonical when added through Set/Add).
    const Map& Fields() const { return fields_; }
    Map& Fields() { return fields_; }

    // %v: map[Name:[v1 v2] ...]
    void Format(std::string& out, const util::Verb& v) const;

  private:
    Map fields_;
};

// The bound on a cloud reply the agent reads into memory, counted after
// gzip decoding: callers set it as a request's MaxBodyBytes, and bound what
// they unpack themselves by it.
inline constexpr std::size_t MaxReplyBytes = 4u << 20;

struct Request;
struct Response;

using ResponsePtr = std::shared_ptr<Response>;

// Decides whether a redirect is followed. `next` is the request about to be
// sent (it may be changed, for instance to set headers again); `via` holds the
// requests made so far, oldest first. An error stops the chain: the client
// returns it together with the last reply.
using RedirectPolicy = std::function<Error(Request& next, const std::vector<Request>& via)>;

// Receives one piece of a reply body; an error stops the transfer.
using BodyWriter = std::function<Error(std::string_view chunk)>;

// Called once, when the final reply's status line and headers are known and
// before any of its body (also when the reply has no body at all). Gives the
// writer for the body, or an empty function to keep the body in
// `Response::Body`. An error stops the transfer; the client returns it
// together with the reply.
using BodyTarget = std::function<Result<BodyWriter>(const Response& head)>;

struct Request {
    std::string Method = "GET";
    std::string URL;
    http::Header Header;
    std::string Body;

    // Redirect policy of this request alone; when empty the client's policy
    // applies (by default: at most 10 requests in one chain).
    RedirectPolicy CheckRedirect;
    // Streaming of the final reply's body (see BodyTarget).
    BodyTarget Target;
    // Most bytes of a body kept in memory; 0: 256 MiB. A larger body fails the
    // request. Streamed bodies are not limited.
    std::size_t MaxBodyBytes = 0;
    // Receive buffer size asked of the transfer (0: the library's default).
    std::size_t ReceiveBufferSize = 0;
};

struct Response {
    std::string Status;  // "200 OK"
    int StatusCode = 0;
    std::string Proto;  // "HTTP/1.1"
    http::Header Header;
    // The body, unless it was streamed through Request::Target.
    std::string Body;
    // Size of the body as announced by the server; -1 when unknown.
    std::int64_t ContentLength = -1;
    // True when the transport unpacked a gzip-compressed body itself (the
    // Content-Encoding and Content-Length fields are then removed).
    bool Uncompressed = false;
    // True when the body went to the request's Target.
    bool BodyStreamed = false;
    // Method and address of the request that produced this reply (the last
    // one of a redirect chain).
    std::string Method;
    std::string URL;

    // Replies from the transport always have a body (possibly empty).
    bool hasBody = true;
};

// A request for `method` and `url`, checked: the address must parse as an
// absolute URL with a scheme and a host, without blanks or control characters.
Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body = {});

// True when a reply exists and has a body.
bool HasBody(const ResponsePtr& response);
bool HasBody(const Response* response);

// "Body does not exist"
extern const Error& ErrBlankBody;

// Status sets kept with the message model (nothing in the agent reads them).
extern const std::set<int> SuccessStatusCodes;     // 200, 201, 204
extern const std::set<int> ProxyErrorStatusCodes;  // 305, 401, 403, 407, 504

// The parts of an absolute http(s) URL, as the transport needs them.
struct URLParts {
    std::string Scheme;  // lower case
    std::string Host;    // lower case; IPv6 literals without brackets
    int Port = 0;        // the scheme's default when not given
    std::string Path;    // "/" when empty
    std::string Query;   // without "?"
    std::string UserInfo;
};
Result<URLParts> ParseURL(std::string_view url);

// `reference` resolved against `base` (an absolute or relative reference).
Result<std::string> ResolveReference(std::string_view base, std::string_view reference);

// The address with a password in its user information replaced by "xxxxx",
// for log lines and error texts.
std::string RedactURL(std::string_view url);

// A media type with parameters ("attachment; filename=a.zip"): lower-case
// type and parameter names; RFC 2231/5987 extended values (filename*=) are
// decoded and take the place of the plain value. False when the text does not
// parse.
bool ParseMediaType(std::string_view text, std::string& mediaType,
                    std::map<std::string, std::string>& params);

}  // namespace keelkit::http
