/*
 * Joins the message readers and writers to the client, server and serializer interfaces, and holds
 * the table of reason phrases. The factories pass on their limits: client and server use them as
 * given, while the serializer widens them, since a stored reply also carries what the writer
 * added. On the server a request is read, its path without the query is looked up in the router,
 * and the index found there picks the route. Routes have to be registered before a request is
 * received, or it comes back without one.
 */
#include "keelkit/plugin/protocol/http/http.h"

#include <cstdint>

namespace keelkit::protocol::http {

std::string_view StatusText(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        // 299 ends up here, and its status line is then written as "HTTP/1.1 299 " with nothing
        // after the blank. The longest phrases above have 31 bytes, which count toward kAddedBytes
        // below.
        default:
            return "";
    }
}

namespace {

// Client end over two one-way streams. Either may be null when only the other direction is used;
// the error comes when the missing one is needed.
class clientHTTP : public Client {
  public:
    clientHTTP(std::shared_ptr<Writer> reqStream, std::shared_ptr<Reader> resStream, Limits limits)
        : reqStream_(std::move(reqStream)), resStream_(std::move(resStream)), limits_(limits) {}

    Result<Response> ReceiveResponse() override {
        if (!resStream_) return {Response{}, exception::New("no response stream")};
        return ReadResponse(resStream_, limits_);
    }

    Error SendRequest(const Request& request) override {
        if (!reqStream_) return exception::New("no request stream");
        return WriteRequest(*reqStream_, request);
    }

  private:
    std::shared_ptr<Writer> reqStream_;
    std::shared_ptr<Reader> resStream_;
    Limits limits_;
};

// Adds without wrapping round, which would turn a limit near SIZE_MAX into a tiny one. With a =
// SIZE_MAX - 1 and b = 3, SIZE_MAX - b is below a, so the result is SIZE_MAX.
std::size_t AddCapped(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// A stored reply is one the reader accepted, in the form the writer gives it:
// with its own framing line, "X-Request-Id", a sniffed "Content-Type", the
// standard reason phrase and a blank after every colon. It is read back with
// room for those, so a reply accepted once can always be read again.
Limits StoredReplyLimits(Limits limits) {
    // A reply read with 8 header lines can be written with 11.
    constexpr std::size_t kAddedFields = 3;
    // For a plain text reply without an id the three lines take 19 + 16 + 41 bytes and the longest
    // reason phrase 31, 107 in all.
    constexpr std::size_t kAddedBytes = 256;
    // One byte for each allowed header line covers the blank after its colon. The defaults give
    // 1048576 + 256 + 256 = 1049088.
    limits.maxHeaderBytes =
        AddCapped(limits.maxHeaderBytes, AddCapped(limits.maxHeaderCount, kAddedBytes));
    limits.maxHeaderCount = AddCapped(limits.maxHeaderCount, kAddedFields);
    // "K:" with 198 bytes of value is 200 long when read and 201 when written.
    limits.maxLineLength = AddCapped(limits.maxLineLength, 1);
    return limits;
}

class responseSerializerImpl : public ResponseSerializer {
  public:
    // Only reading uses the limits, so they are widened once here; writing does not check against
    // them.
    explicit responseSerializerImpl(Limits limits) : limits_(StoredReplyLimits(limits)) {}
    Result<Response> Deserialize(std::shared_ptr<Reader> reader) override {
        if (!reader) return {Response{}, exception::New("no reader")};
        return ReadResponse(reader, limits_);
    }
    Error Serialize(const Response& response, Writer& writer) override {
        return WriteResponse(writer, response);
    }

  private:
    Limits limits_;
};

// Streams and routes are independent here: SetReqRespStream swaps the stream pair and keeps the
// routes, so one server can take several requests in turn.
class serverHTTP : public Server {
  public:
    serverHTTP(std::shared_ptr<Reader> reqStream, std::shared_ptr<Writer> resStream, Limits limits)
        : reqStream_(std::move(reqStream)), resStream_(std::move(resStream)), limits_(limits) {}

    Result<Request> ReceiveRequest() override {
        if (!reqStream_) return {Request{}, exception::New("no request stream")};
        auto res = ReadRequest(reqStream_, limits_);
        if (res.err || !muxRouter_) return res;
        std::string_view path = res.value.Path;
        // "/items/42?verbose=1" is looked up as "/items/42". Without a "?", find gives npos and
        // substr takes the whole path. The request's own Path keeps the query.
        path = path.substr(0, path.find('?'));
        // No match is not an error: the request is returned with Route and PathParams unset, and
        // the caller decides on the reply.
        if (auto m = muxRouter_->Find(path)) {
            res.value.Route = routeMap_[m->index];
            res.value.PathParams = std::move(m->params);
        }
        return res;
    }

    Error RegisterRoutes(const std::vector<Route>& routes) override {
        // Made on the first call and kept, so a later call adds its routes behind the earlier
        // ones, which win when both match.
        if (!muxRouter_) muxRouter_.emplace();
        // A bad template does not stop the rest from being added; only the first error is
        // returned.
        Error first;
        for (const auto& r : routes) {
            if (Error err = muxRouter_->Add(r.Path)) {
                if (!first) first = err;
                continue;
            }
            // Done only after a successful Add, because the router's index is used as the position
            // in this vector. A route pushed for a refused template would shift the later ones to
            // the wrong handlers.
            routeMap_.push_back(r);
        }
        return first;
    }

    Error SendResponse(const Response& response) override {
        if (!resStream_) return exception::New("no response stream");
        return WriteResponse(*resStream_, response);
    }

    void SetReqRespStream(std::shared_ptr<Reader> requestReader,
                          std::shared_ptr<Writer> responseWriter) override {
        reqStream_ = std::move(requestReader);
        resStream_ = std::move(responseWriter);
    }

  private:
    std::shared_ptr<Reader> reqStream_;
    std::shared_ptr<Writer> resStream_;
    std::vector<Route> routeMap_;
    std::optional<Router> muxRouter_;
    Limits limits_;
};

}  // namespace

std::unique_ptr<Client> ClientHTTPFactory::GetClient(std::shared_ptr<Writer> requestWriter,
                                                     std::shared_ptr<Reader> responseReader) const {
    return std::make_unique<clientHTTP>(std::move(requestWriter), std::move(responseReader),
                                        limits_);
}

std::unique_ptr<ResponseSerializer> ClientHTTPFactory::GetResponseSerializer() const {
    return std::make_unique<responseSerializerImpl>(limits_);
}

std::unique_ptr<Server> ServerHTTPFactory::GetServer(std::shared_ptr<Reader> requestReader,
                                                     std::shared_ptr<Writer> responseWriter) const {
    return std::make_unique<serverHTTP>(std::move(requestReader), std::move(responseWriter),
                                        limits_);
}

}  // namespace keelkit::protocol::http
