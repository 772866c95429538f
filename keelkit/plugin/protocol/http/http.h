// HTTP/1.1 framing of local messages: requests and replies on any byte stream
// (standard streams of a plugin, unix-domain sockets, stored replies).
//
// Writing is byte-exact and deterministic: a request is "POST <path>", an empty
// "Host", a "User-Agent", its framing line and its headers sorted by key; a
// reply is its status line, "Connection: close" (or its "Content-Length"),
// its headers with "X-Request-Id" sorted by key, and its body (a 200 reply
// with a body and no "Content-Type" gets a sniffed one). Reading is bounded
// (header block size, header count, line length, body size) and gives header
// names in canonical form.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"

namespace keelkit::protocol::http {

// Bounds on what a reader accepts from a peer.
struct Limits {
    std::size_t maxHeaderBytes = 1 << 20;   // start line and header lines together
    std::size_t maxHeaderCount = 256;       // header lines
    std::size_t maxLineLength = 256 << 10;  // one start or header line
    std::size_t maxBodyBytes = 128 << 20;   // a body (declared or read)
};

// The product token of the "User-Agent" line when a request brings none.
inline constexpr std::string_view kDefaultUserAgent = "Velmora-IPC/1.1";

// ---- message framing -------------------------------------------------------

// Writes one request: refuses an invalid target or header name before anything
// is written; otherwise the error of the write (or of reading the body).
Error WriteRequest(Writer& w, const Request& request);

// Reads one request. The body stays on the stream: `Body` reads it (bounded by
// its framing); it is absent when the request has no body.
Result<Request> ReadRequest(const std::shared_ptr<Reader>& r, const Limits& limits = {});

// Writes one reply (status line, framing, headers, body).
Error WriteResponse(Writer& w, const Response& response);

// Reads one reply with its whole body in memory. When the body cannot be read
// whole, the value is a reply with status 200, no headers, no body and the
// "X-Request-Id" transaction id, together with the error. A status that takes
// no body (1xx, 204, 304) keeps no "Content-Length".
Result<Response> ReadResponse(const std::shared_ptr<Reader>& r, const Limits& limits = {});

// ---- helpers ---------------------------------------------------------------

// "x-request-ID" -> "X-Request-Id"; a name that is not a valid token is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// A header name must be a non-empty token (no blanks, no CR/LF, no colon).
bool ValidHeaderName(std::string_view name);
// The standard reason phrase of a status; empty when it has none.
std::string_view StatusText(int status);
// The media type that content sniffing gives for the first 512 bytes of data
// ("text/plain; charset=utf-8" for plain text, "application/octet-stream" for
// unknown binary data).
std::string DetectContentType(std::string_view data);
// The same media type as a view of a fixed text (nothing is allocated).
std::string_view SniffContentType(std::string_view data);

// Path router: templates are matched in the order added; the first that
// matches the whole path wins. "{name}" matches one segment without "/",
// "{name:regex}" matches the expression. Matching never recurses with the
// length of the path: templates whose variables are all "{name}" are matched
// segment by segment, and a template with an expression is tried only on
// paths of at most kMaxExpressionPath bytes (longer ones do not match it).
class Router {
  public:
    static constexpr std::size_t kMaxExpressionPath = 512;

    struct Match {
        std::size_t index = 0;  // position of the template in the order added
        std::map<std::string, std::string> params;
    };

    // Fails for a template with unbalanced braces or a bad expression.
    Error Add(const std::string& pathTemplate);
    std::optional<Match> Find(std::string_view path) const;
    std::size_t Size() const { return entries_.size(); }

  private:
    struct Compiled;  // the expression of a template with variables
    // A piece of a template of "{name}" variables: a literal text, or a
    // variable (`var` set) that takes one or more bytes other than "/".
    struct Piece {
        std::string literal;
        std::string var;
    };
    struct Entry {
        std::string literal;                 // the whole template when it has no variables
        std::vector<Piece> pieces;           // a template whose variables are all "{name}"
        std::shared_ptr<const Compiled> re;  // a template with an expression
        std::vector<std::pair<std::string, std::size_t>> groups;  // name -> capture group
    };
    std::vector<Entry> entries_;
};

// ---- the protocol interfaces -----------------------------------------------

// The response serializer writes replies as WriteResponse does and reads them
// back with room beyond the factory's limits for the fields and blanks the
// writer adds, so that every reply the reader accepted can be stored and read
// again.
class ClientHTTPFactory : public ClientFactory {
  public:
    ClientHTTPFactory() = default;
    explicit ClientHTTPFactory(Limits limits) : limits_(limits) {}
    std::unique_ptr<Client> GetClient(std::shared_ptr<Writer> requestWriter,
                                      std::shared_ptr<Reader> responseReader) const override;
    std::unique_ptr<ResponseSerializer> GetResponseSerializer() const override;

  private:
    Limits limits_;
};

class ServerHTTPFactory {
  public:
    ServerHTTPFactory() = default;
    explicit ServerHTTPFactory(Limits limits) : limits_(limits) {}
    std::unique_ptr<Server> GetServer(std::shared_ptr<Reader> requestReader,
                                      std::shared_ptr<Writer> responseWriter) const;

  private:
    Limits limits_;
};

}  // namespace keelkit::protocol::http
