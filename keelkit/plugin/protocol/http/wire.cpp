// Reading and writing of HTTP/1.1 requests and replies.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/strings/strings.h"

namespace keelkit::protocol::http {

namespace {

constexpr std::size_t kSniffLen = 512;
constexpr std::size_t kChunkLineMax = 4096;
constexpr std::size_t kCopyChunk = 32 << 10;

// The characters of an HTTP token, as a table (every header name is checked).
constexpr auto kTokenChars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

std::string_view TrimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool IsLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A header value as it goes on the wire: line breaks become blanks, blanks at
// either end go.
void AppendValue(std::string& out, std::string_view v) {
    while (!v.empty() && IsLineBlank(v.front())) v.remove_prefix(1);
    while (!v.empty() && IsLineBlank(v.back())) v.remove_suffix(1);
    if (!std::memchr(v.data(), '\r', v.size()) && !std::memchr(v.data(), '\n', v.size())) {
        out.append(v);
        return;
    }
    const std::size_t start = out.size();
    out.append(v);
    for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
}

void AppendHeaderLine(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).append(": ");
    AppendValue(out, value);
    out.append("\r\n");
}

void AppendHeaderLines(std::string& out, std::string_view key,
                       const std::vector<std::string>& values) {
    for (const auto& v : values) AppendHeaderLine(out, key, v);
}

// What a writer needs to know of a header map before it writes, learnt in one
// pass: that every name is valid, the bytes the lines take at most (so that a
// message head is built in one buffer) and where the fields it looks at are.
struct HeaderScan {
    Error err;  // the first invalid name
    std::size_t lineBytes = 0;
    Headers::const_iterator userAgent, contentLength, contentType, transferEncoding;
};

HeaderScan ScanHeaders(const Headers& h) {
    HeaderScan scan;
    scan.userAgent = scan.contentLength = scan.contentType = scan.transferEncoding = h.end();
    for (auto it = h.begin(); it != h.end(); ++it) {
        const std::string& key = it->first;
        if (!ValidHeaderName(key)) {
            scan.err = Errorf("invalid header field name %q", key);
            return scan;
        }
        for (const auto& v : it->second) scan.lineBytes += key.size() + v.size() + 4;
        switch (key.size()) {
            case 10:
                if (key == "User-Agent") scan.userAgent = it;
                break;
            case 12:
                if (key == "Content-Type") scan.contentType = it;
                break;
            case 14:
                if (key == "Content-Length") scan.contentLength = it;
                break;
            case 17:
                if (key == "Transfer-Encoding") scan.transferEncoding = it;
                break;
            default:
                break;
        }
    }
    return scan;
}

// Framing fields never come from the header map: the writer sets them itself.
bool IsFramingKey(std::string_view key) {
    switch (key.size()) {
        case 7:
            return strings::EqualFold(key, "Trailer");
        case 14:
            return strings::EqualFold(key, "Content-Length");
        case 17:
            return strings::EqualFold(key, "Transfer-Encoding");
        default:
            return false;
    }
}

void AppendLengthLine(std::string& out, std::uint64_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    out.append("Content-Length: ").append(digits, end).append("\r\n");
}

// A token character in the case it takes at the start of a word of a
// canonical name (upper) and inside one (lower); 0 for a byte that is not a
// token character.
struct CaseTables {
    std::array<char, 256> upper{}, lower{};
};
constexpr CaseTables kTokenCase = [] {
    CaseTables t;
    for (int c = 0; c < 256; ++c) {
        if (!kTokenChars[static_cast<std::size_t>(c)]) continue;
        char ch = static_cast<char>(c);
        t.upper[static_cast<std::size_t>(c)] =
            c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : ch;
        t.lower[static_cast<std::size_t>(c)] =
            c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : ch;
    }
    return t;
}();

// Writes the canonical form of `name` ("x-request-ID" -> "X-Request-Id") to
// `out`, which has room for it; false when `name` is not a token. One pass
// both checks and converts: every header name read goes through it.
bool CanonicalToken(std::string_view name, char* out) {
    bool upper = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const char m = upper ? kTokenCase.upper[c] : kTokenCase.lower[c];
        if (m == 0) return false;
        out[i] = m;
        upper = m == '-';
    }
    return true;
}

bool ValidTarget(std::string_view t) {
    if (t.empty() || t.front() != '/') return false;
    for (unsigned char c : t) {
        if (c <= 0x20 || c >= 0x7f || c == '#') return false;
    }
    return true;
}

std::string Excerpt(std::string_view s) {
    if (s.size() > 64) return std::string(s.substr(0, 64)) + "...";
    return std::string(s);
}

// Reads up to n bytes (fewer only at the end of the stream). Memory grows with
// what arrives, not with what a peer announces.
Error ReadFull(Reader& r, std::string& out, std::size_t n) {
    // Straight into the string, sized in steps of at most 1 MiB (a length
    // read from a peer reserves no more than arrives).
    constexpr std::size_t kStep = 1 << 20;
    std::size_t used = out.size();
    const std::size_t end = used + n;
    Error err;
    while (used < end) {
        if (used == out.size()) out.resize(used + std::min(kStep, end - used));
        auto [k, rerr] = r.Read(out.data() + used, out.size() - used);
        used += k;
        if (rerr) {
            err = rerr;
            break;
        }
        if (k == 0) break;
    }
    out.resize(used);
    return err;
}

// Decimal Content-Length; nullopt when it is not one.
std::optional<std::uint64_t> ParseLength(std::string_view s) {
    s = TrimOWS(s);
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::shared_ptr<BufferedReader> Buffered(const std::shared_ptr<Reader>& r) {
    if (BufferedReader* br = r->ReadAhead(); br && br->Capacity() >= BufferedReader::kDefaultSize)
        return std::shared_ptr<BufferedReader>(r, br);
    return std::make_shared<BufferedReader>(r, BufferedReader::kDefaultSize);
}

Error ErrLineTooLong() {
    static const Error& e = exception::Constant("header line too long");
    return e;
}

// Where the fields that frame a message are in its header map (end() for
// absent ones), noted while the block is read so that nobody looks them up.
struct FramingFields {
    Headers::iterator transferEncoding, contentLength, connection, requestId;
    explicit FramingFields(Headers& h)
        : transferEncoding(h.end()),
          contentLength(h.end()),
          connection(h.end()),
          requestId(h.end()) {}
    void Note(std::string_view key, Headers::iterator it) {
        switch (key.size()) {
            case 10:
                if (key == "Connection") connection = it;
                break;
            case 12:
                if (key == "X-Request-Id") requestId = it;
                break;
            case 14:
                if (key == "Content-Length") contentLength = it;
                break;
            case 17:
                if (key == "Transfer-Encoding") transferEncoding = it;
                break;
            default:
                break;
        }
    }
};

// The entry of `key` in `headers`, made when missing. A peer that sorts its
// fields (our writer does) adds each after the last, which needs no search.
Headers::iterator HeaderEntry(Headers& headers, std::string&& key) {
    if (headers.empty() || headers.rbegin()->first < key) {
        return headers.emplace_hint(headers.end(), std::move(key), std::vector<std::string>{});
    }
    auto it = headers.lower_bound(key);
    if (it == headers.end() || it->first != key) {
        it = headers.emplace_hint(it, std::move(key), std::vector<std::string>{});
    }
    return it;
}

// Header lines up to the empty line, names in canonical form. `scratch` holds
// a line only when it does not lie whole in the read-ahead buffer. Lines named
// `drop` are read, checked and counted, but not kept. `framing`, when given,
// learns where the framing fields went.
Error ReadHeaderBlock(BufferedReader& br, const Limits& limits, std::size_t& blockBytes,
                      Headers& headers, std::string& scratch, std::string_view drop = {},
                      FramingFields* framing = nullptr) {
    std::size_t count = 0;
    const Error tooLong = ErrLineTooLong();
    for (;;) {
        auto [line, err] = br.ReadLineView(scratch, limits.maxLineLength, tooLong);
        if (err) return err.Is(ErrEOF()) ? ErrUnexpectedEOF() : err;
        blockBytes += line.size() + 2;
        if (blockBytes > limits.maxHeaderBytes) return exception::New("header block too large");
        if (line.empty()) return nullptr;
        if (++count > limits.maxHeaderCount) return exception::New("too many header fields");
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return Errorf("malformed MIME header line: %q", Excerpt(line));
        }
        std::string_view name = line.substr(0, colon);
        std::string key(name.size(), '\0');
        if (!CanonicalToken(name, key.data())) {
            return Errorf("malformed MIME header line: %q", Excerpt(line));
        }
        std::string_view value = TrimOWS(line.substr(colon + 1));
        if (std::memchr(value.data(), '\r', value.size()) ||
            std::memchr(value.data(), '\0', value.size())) {
            return Errorf("malformed MIME header value for %q", std::string(name));
        }
        if (key == drop) continue;
        auto it = HeaderEntry(headers, std::move(key));
        it->second.emplace_back(value);
        if (framing) framing->Note(it->first, it);
    }
}

// How a body is framed.
struct Framing {
    enum Kind { None, Length, Chunked, ToEnd } kind = None;
    std::uint64_t length = 0;
};

// Erases the framing fields that a chunked body makes void, and notes that in
// `fields`.
Result<Framing> ReadFraming(Headers& headers, FramingFields& fields, const Limits& limits,
                            bool isRequest) {
    Framing f;
    auto te = fields.transferEncoding;
    auto cl = fields.contentLength;
    if (te != headers.end()) {
        if (te->second.size() != 1 || !strings::EqualFold(TrimOWS(te->second.front()), "chunked")) {
            std::string v = te->second.empty() ? std::string() : te->second.front();
            return {f, Errorf("unsupported transfer encoding: %q", Excerpt(v))};
        }
        if (cl != headers.end() && isRequest) {
            return {f,
                    exception::New("malformed request: both Transfer-Encoding and Content-Length")};
        }
        headers.erase(te);
        fields.transferEncoding = headers.end();
        if (cl != headers.end()) headers.erase(cl);
        fields.contentLength = headers.end();
        f.kind = Framing::Chunked;
        return {f, nullptr};
    }
    if (cl != headers.end()) {
        std::optional<std::uint64_t> n;
        for (const auto& v : cl->second) {
            auto p = ParseLength(v);
            if (!p || (n && *n != *p)) return {f, Errorf("bad Content-Length %q", Excerpt(v))};
            n = p;
        }
        if (!n) return {f, exception::New("bad Content-Length \"\"")};
        if (*n > limits.maxBodyBytes) {
            return {
                f, Errorf("message body too large: Content-Length %d exceeds %d",
                          static_cast<long long>(*n), static_cast<long long>(limits.maxBodyBytes))};
        }
        f.kind = Framing::Length;
        f.length = *n;
        return {f, nullptr};
    }
    f.kind = isRequest ? Framing::None : Framing::ToEnd;
    return {f, nullptr};
}

// A body framed by its length, read from the stream.
class LengthBody : public Reader {
  public:
    LengthBody(std::shared_ptr<BufferedReader> br, std::uint64_t n)
        : br_(std::move(br)), left_(n) {}
    Result<std::size_t> Read(char* buf, std::size_t n) override {
        if (left_ == 0 || n == 0) return {0, nullptr};
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        auto [k, err] = br_->Read(buf, want);
        left_ -= k;
        if (k == 0 && !err) return {0, ErrUnexpectedEOF()};
        if (err && left_ > 0 && k == 0) return {0, err};
        return {k, nullptr};
    }

  private:
    std::shared_ptr<BufferedReader> br_;
    std::uint64_t left_;
};

// A body in chunked transfer coding, decoded as it is read.
class ChunkedBody : public Reader {
  public:
    ChunkedBody(std::shared_ptr<BufferedReader> br, Limits limits)
        : br_(std::move(br)), limits_(limits) {}

    Result<std::size_t> Read(char* buf, std::size_t n) override {
        if (err_) return {0, err_};
        if (done_ || n == 0) return {0, nullptr};
        if (left_ == 0) {
            if (Error e = nextChunk()) return fail(e);
            if (done_) return {0, nullptr};
        }
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        auto [k, err] = br_->Read(buf, want);
        if (k == 0) return fail(err ? err : ErrUnexpectedEOF());
        left_ -= k;
        if (left_ == 0) {
            if (Error e = chunkEnd()) {
                err_ = e;  // reported on the next read
            }
        }
        return {k, nullptr};
    }

  private:
    Result<std::size_t> fail(Error e) {
        err_ = e.Is(ErrEOF()) ? ErrUnexpectedEOF() : e;
        return {0, err_};
    }

    Error nextChunk() {
        static const Error& tooLong = exception::Constant("chunk size line too long");
        auto [line, err] = br_->ReadLineView(scratch_, kChunkLineMax, tooLong);
        if (err) return err;
        std::string_view sv = line;
        if (auto semi = sv.find(';'); semi != std::string_view::npos) sv = sv.substr(0, semi);
        sv = TrimOWS(sv);
        if (sv.empty() || sv.size() > 15) return Errorf("malformed chunk size %q", Excerpt(line));
        std::uint64_t size = 0;
        auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), size, 16);
        if (ec != std::errc() || p != sv.data() + sv.size())
            return Errorf("malformed chunk size %q", Excerpt(line));
        if (size == 0) {
            done_ = true;
            return readTrailer();
        }
        total_ += size;
        if (total_ > limits_.maxBodyBytes) {
            return Errorf("message body too large: more than %d bytes",
                          static_cast<long long>(limits_.maxBodyBytes));
        }
        left_ = size;
        return nullptr;
    }

    Error chunkEnd() {
        static const Error& malformed = exception::Constant("malformed chunk end");
        auto [line, err] = br_->ReadLineView(scratch_, 0, malformed);
        if (err) return err.Is(ErrEOF()) ? ErrUnexpectedEOF() : err;
        return nullptr;
    }

    Error readTrailer() {
        // Trailer fields are read and dropped, within the header bounds.
        Headers ignored;
        std::size_t bytes = 0;
        return ReadHeaderBlock(*br_, limits_, bytes, ignored, scratch_);
    }

    std::shared_ptr<BufferedReader> br_;
    Limits limits_;
    std::string scratch_;  // a chunk line that does not lie whole in the buffer
    std::uint64_t left_ = 0;
    std::uint64_t total_ = 0;
    bool done_ = false;
    Error err_;
};

bool NoBodyStatus(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool ConnectionClose(const std::vector<std::string>& values) {
    for (const auto& v : values) {
        std::string_view s = v;
        while (!s.empty()) {
            auto comma = s.find(',');
            if (strings::EqualFold(TrimOWS(s.substr(0, comma)), "close")) return true;
            if (comma == std::string_view::npos) break;
            s.remove_prefix(comma + 1);
        }
    }
    return false;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!IsTokenChar(c)) return false;
    }
    return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
    std::string out(name.size(), '\0');
    if (name.empty() || !CanonicalToken(name, out.data())) return std::string(name);
    return out;
}

namespace {
// The buffer a message is built in before it goes out in one write. Each
// thread keeps the last one (up to kKeptCapacity bytes) for its next message,
// so that writing a small message asks the allocator for nothing; a message
// written while another is being built on the same thread gets its own. A
// large one is given back: a long-lived thread that once wrote a report must
// not hold its size for the rest of the agent's life.
thread_local std::string spareMessageBuffer;

struct MessageBuffer {
    static constexpr std::size_t kKeptCapacity = 16 << 10;
    std::string out = std::move(spareMessageBuffer);
    MessageBuffer() { out.clear(); }
    ~MessageBuffer() {
        if (out.capacity() <= kKeptCapacity && out.capacity() > spareMessageBuffer.capacity()) {
            spareMessageBuffer = std::move(out);
        }
    }
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;
};

// Appends the first `n` bytes of a body (fewer only at its end); an in-memory
// body is copied straight from where it lies.
Error AppendBody(Reader& r, std::string& out, std::size_t n) {
    if (auto* bytes = r.InMemory()) {
        std::string_view unread = bytes->Unread().substr(0, n);
        out.append(unread);
        bytes->Advance(unread.size());
        return nullptr;
    }
    return ReadFull(r, out, n);
}
}  // namespace

// ---- requests ----------------------------------------------------------------

Error WriteRequest(Writer& w, const Request& request) {
    if (!ValidTarget(request.Path))
        return Errorf("invalid request target %q", Excerpt(request.Path));
    const HeaderScan scan = ScanHeaders(request.Headers);
    if (scan.err) return scan.err;

    std::optional<std::size_t> length;
    if (!request.Body) {
        length = 0;
    } else if (auto rem = request.Body->Remaining(); rem && *rem > 0) {
        length = *rem;
    }

    // The head and a body of known length go out in one buffer, sized once.
    constexpr std::size_t kFixedHead = 128;  // request line, framing, "Host", the last blank line
    MessageBuffer buffer;
    std::string& out = buffer.out;
    out.reserve(kFixedHead + request.Path.size() + kDefaultUserAgent.size() + scan.lineBytes +
                (length ? *length : kCopyChunk));
    out.append("POST ").append(request.Path).append(" HTTP/1.1\r\nHost: \r\n");

    if (auto ua = scan.userAgent; ua != request.Headers.end()) {
        if (!ua->second.empty() && !ua->second.front().empty()) {
            out.append("User-Agent: ");
            AppendValue(out, ua->second.front());
            out.append("\r\n");
        }
    } else {
        out.append("User-Agent: ").append(kDefaultUserAgent).append("\r\n");
    }

    if (length) {
        AppendLengthLine(out, *length);
    } else {
        out.append("Transfer-Encoding: chunked\r\n");
    }

    for (const auto& [key, values] : request.Headers) {
        if (key == "Host" || key == "User-Agent" || IsFramingKey(key)) continue;
        AppendHeaderLines(out, key, values);
    }
    out.append("\r\n");

    if (length) {
        if (*length > 0) {
            std::size_t headerSize = out.size();
            Error err = AppendBody(*request.Body, out, *length);
            if (!err && out.size() - headerSize != *length) err = ErrUnexpectedEOF();
            if (err) {
                (void)w.Write(out);  // what was read goes out; the body error is reported
                return Errorf("request body: %w", err);
            }
        }
        if (Error err = w.Write(out)) return err;
        return w.Flush();
    }

    // Chunked: each piece read from the body goes out as one chunk.
    std::string buf(kCopyChunk, '\0');
    for (;;) {
        auto [k, err] = request.Body->Read(buf.data(), buf.size());
        if (k > 0) {
            char size[32];
            auto [end, ec] = std::to_chars(size, size + sizeof size, k, 16);
            (void)ec;
            out.append(size, end).append("\r\n").append(buf.data(), k).append("\r\n");
        }
        if (err) {
            (void)w.Write(out);
            return Errorf("request body: %w", err);
        }
        if (k == 0) break;
        if (out.size() >= kCopyChunk) {
            if (Error werr = w.Write(out)) return werr;
            out.clear();
        }
    }
    out.append("0\r\n\r\n");
    if (Error err = w.Write(out)) return err;
    return w.Flush();
}

namespace {
// Reads the first line of a message (request line or status line) within the
// line and header-block limits; `blockBytes` counts it toward the block. The
// line is a view as ReadLineView gives it: good until the next read.
Result<std::string_view> ReadStartLine(BufferedReader& br, const Limits& limits,
                                       std::string& scratch, std::size_t& blockBytes) {
    auto res = br.ReadLineView(scratch, limits.maxLineLength, ErrLineTooLong());
    if (res.err) return res;
    blockBytes = res.value.size() + 2;
    if (blockBytes > limits.maxHeaderBytes) res.err = exception::New("header block too large");
    return res;
}
}  // namespace

Result<Request> ReadRequest(const std::shared_ptr<Reader>& r, const Limits& limits) {
    Result<Request> res;
    if (!r) {
        res.err = exception::New("no request stream");
        return res;
    }
    auto br = Buffered(r);
    std::string scratch;
    std::size_t blockBytes = 0;
    auto [line, lerr] = ReadStartLine(*br, limits, scratch, blockBytes);
    if (lerr) {
        res.err = lerr;
        return res;
    }

    // method SP request-target SP HTTP-version
    std::size_t s1 = line.find(' ');
    std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    if (s1 == std::string_view::npos || s2 == std::string_view::npos ||
        line.find(' ', s2 + 1) != std::string_view::npos) {
        res.err = Errorf("malformed HTTP request %q", Excerpt(line));
        return res;
    }
    std::string_view method(line.data(), s1);
    std::string_view target(line.data() + s1 + 1, s2 - s1 - 1);
    std::string_view version(line.data() + s2 + 1, line.size() - s2 - 1);
    if (!ValidHeaderName(method) || target.empty()) {
        res.err = Errorf("malformed HTTP request %q", Excerpt(line));
        return res;
    }
    for (unsigned char c : target) {
        if (c < 0x21 || c == 0x7f) {
            res.err = Errorf("malformed HTTP request %q", Excerpt(line));
            return res;
        }
    }
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
        version[7] > '9') {
        res.err = Errorf("malformed HTTP version %q", Excerpt(version));
        return res;
    }

    Request& req = res.value;
    req.Path = std::string(target);  // before the next read moves the line
    // "Host" is read and dropped: the request line's target is all that counts.
    FramingFields fields(req.Headers);
    if (Error err =
            ReadHeaderBlock(*br, limits, blockBytes, req.Headers, scratch, "Host", &fields)) {
        res.value = Request{};
        res.err = err;
        return res;
    }
    auto [framing, ferr] = ReadFraming(req.Headers, fields, limits, true);
    if (ferr) {
        res.value = Request{};
        res.err = ferr;
        return res;
    }
    switch (framing.kind) {
        case Framing::Length:
            req.Body = std::make_shared<LengthBody>(br, framing.length);
            break;
        case Framing::Chunked:
            req.Body = std::make_shared<ChunkedBody>(br, limits);
            break;
        default:
            break;
    }
    return res;
}

// ---- replies -----------------------------------------------------------------

Error WriteResponse(Writer& w, const Response& response) {
    const int status = response.Status;
    if (status < 100 || status > 999) return Errorf("invalid status code %d", status);
    const HeaderScan scan = ScanHeaders(response.Headers);
    if (scan.err) return scan.err;

    std::optional<std::uint64_t> length;
    if (auto cl = scan.contentLength; cl != response.Headers.end()) {
        std::string v = cl->second.empty() ? std::string() : cl->second.front();
        length = ParseLength(v);
        if (!length) return Errorf("invalid Content-Length %q", Excerpt(v));
    }

    // The first bytes of the body, for the content type.
    std::string body;
    std::string_view inMemory;
    bool whole = false;  // `inMemory` or `body` holds the whole body
    BytesReader* bytes = response.Body ? response.Body->InMemory() : nullptr;
    if (bytes) {
        inMemory = bytes->Unread();
        whole = true;
    } else if (response.Body) {
        if (Error err = ReadFull(*response.Body, body, kSniffLen))
            return Errorf("response body: %w", err);
        inMemory = body;
    }

    std::string_view contentType;
    if (status == 200 && !inMemory.empty() && scan.contentType == response.Headers.end() &&
        scan.transferEncoding == response.Headers.end()) {
        contentType = SniffContentType(inMemory.substr(0, kSniffLen));
    }

    // The head and an in-memory body go out in one buffer, sized once.
    constexpr std::size_t kFixedHead = 160;  // status line, framing, names of the added fields
    MessageBuffer buffer;
    std::string& out = buffer.out;
    out.reserve(kFixedHead + scan.lineBytes + response.TransactionID.size() + contentType.size() +
                (whole    ? inMemory.size()
                 : length ? std::min<std::uint64_t>(*length, kCopyChunk)
                          : body.size()));
    char code[4] = {static_cast<char>('0' + status / 100),
                    static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10),
                    0};
    out.append("HTTP/1.1 ").append(code).append(" ").append(StatusText(status)).append("\r\n");
    if (length) {
        AppendLengthLine(out, *length);
    } else {
        out.append("Connection: close\r\n");
    }

    // Header lines in key order (the map's own), with the sniffed type and the
    // transaction id merged in where they sort. Neither is in the map: the
    // type is sniffed only when the map has none, and the map's id is skipped.
    struct Added {
        std::string_view key, value;
    };
    Added added[2];
    std::size_t nAdded = 0;
    if (!contentType.empty()) added[nAdded++] = {"Content-Type", contentType};
    added[nAdded++] = {"X-Request-Id", response.TransactionID};
    std::size_t next = 0;
    for (const auto& [key, values] : response.Headers) {
        if (IsFramingKey(key) || key == "X-Request-Id") continue;
        for (; next < nAdded && added[next].key < key; ++next) {
            AppendHeaderLine(out, added[next].key, added[next].value);
        }
        AppendHeaderLines(out, key, values);
    }
    for (; next < nAdded; ++next) AppendHeaderLine(out, added[next].key, added[next].value);
    out.append("\r\n");

    if (length) {
        const std::uint64_t n = *length;
        std::uint64_t written = 0;
        bool more = false;
        if (whole) {
            written = std::min<std::uint64_t>(n, inMemory.size());
            out.append(inMemory.substr(0, static_cast<std::size_t>(written)));
            more = inMemory.size() > n;
        } else if (response.Body) {
            std::size_t headerSize = out.size();
            out.append(
                body.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(n, body.size()))));
            more = body.size() > n;
            if (!more && body.size() < n) {
                Error err =
                    ReadFull(*response.Body, out, static_cast<std::size_t>(n - body.size()));
                if (err) {
                    (void)w.Write(out);
                    return Errorf("response body: %w", err);
                }
            }
            written = out.size() - headerSize;
            if (!more && written == n) {
                char extra;
                auto [k, err] = response.Body->Read(&extra, 1);
                if (err) {
                    (void)w.Write(out);
                    return Errorf("response body: %w", err);
                }
                more = k > 0;
            }
        }
        if (Error err = w.Write(out)) return err;
        if (written != n || more) {
            return Errorf("response body does not match Content-Length %d",
                          static_cast<long long>(n));
        }
        if (bytes) bytes->Advance(static_cast<std::size_t>(written));
        return w.Flush();
    }

    if (whole) {
        out.append(inMemory);
        bytes->Advance(inMemory.size());
        if (Error err = w.Write(out)) return err;
        return w.Flush();
    }
    out.append(body);
    if (Error err = w.Write(out)) return err;
    if (response.Body) {
        auto [n, err] = Copy(w, *response.Body);
        (void)n;
        if (err) return Errorf("response body: %w", err);
    }
    return w.Flush();
}

Result<Response> ReadResponse(const std::shared_ptr<Reader>& r, const Limits& limits) {
    Result<Response> res;
    if (!r) {
        res.err = exception::New("no response stream");
        return res;
    }
    auto br = Buffered(r);
    std::string scratch;
    std::size_t blockBytes = 0;
    auto [line, lerr] = ReadStartLine(*br, limits, scratch, blockBytes);
    if (lerr) {
        res.err = lerr;
        return res;
    }
    // HTTP-version SP status-code [SP reason-phrase]
    std::string_view sv = line;
    if (sv.size() < 12 || sv.substr(0, 7) != "HTTP/1." || sv[7] < '0' || sv[7] > '9' ||
        sv[8] != ' ') {
        res.err = Errorf("malformed HTTP response %q", Excerpt(line));
        return res;
    }
    std::string_view code = sv.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        code[0] == '0' || (sv.size() > 12 && sv[12] != ' ')) {
        res.err = Errorf("malformed HTTP status code %q", Excerpt(sv.substr(9)));
        return res;
    }
    const int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');

    Headers headers;
    FramingFields fields(headers);
    if (Error err = ReadHeaderBlock(*br, limits, blockBytes, headers, scratch, {}, &fields)) {
        res.err = err;
        return res;
    }
    std::string txID;
    if (fields.requestId != headers.end() && !fields.requestId->second.empty()) {
        txID = fields.requestId->second.front();
    }
    auto [framing, ferr] = ReadFraming(headers, fields, limits, false);
    if (ferr) {
        res.err = ferr;
        return res;
    }
    if (auto conn = fields.connection; conn != headers.end() && ConnectionClose(conn->second)) {
        headers.erase(conn);
    }
    // A status without a body keeps no length: written again, it would
    // promise a body that is not there.
    if (NoBodyStatus(status) && fields.contentLength != headers.end()) {
        headers.erase(fields.contentLength);
    }

    std::string body;
    Error berr;
    if (!NoBodyStatus(status)) {
        switch (framing.kind) {
            case Framing::Length:
                berr = ReadFull(*br, body, static_cast<std::size_t>(framing.length));
                if (!berr && body.size() != framing.length) berr = ErrUnexpectedEOF();
                break;
            case Framing::Chunked: {
                ChunkedBody chunked(br, limits);
                auto all = ReadAll(chunked);
                body = std::move(all.value);
                berr = all.err;
                break;
            }
            case Framing::ToEnd: {
                auto all = ReadAll(*br, limits.maxBodyBytes);
                body = std::move(all.value);
                berr = all.err;
                if (berr && body.size() >= limits.maxBodyBytes) {
                    berr = Errorf("message body too large: more than %d bytes",
                                  static_cast<long long>(limits.maxBodyBytes));
                }
                break;
            }
            default:
                break;
        }
    }
    if (berr) {
        res.value.Status = 200;
        res.value.TransactionID = std::move(txID);
        res.err = berr;
        return res;
    }
    res.value.Status = status;
    res.value.Headers = std::move(headers);
    res.value.TransactionID = std::move(txID);
    if (!body.empty()) res.value.Body = NewBody(std::move(body));
    return res;
}

}  // namespace keelkit::protocol::http
