/*
 * Pins the message format and the router from outside, through the public functions and the
 * interfaces the factories return. Writer tests compare whole outputs byte for byte; reader tests
 * feed in strings or a StreamBody, which decides how the bytes are split across reads, and check
 * fields, errors and bodies. Round-trip tests join the two, since what is written has to be
 * readable again. A request body stays on its stream until someone reads it, so errors in it show
 * up only in ReadAll, after ReadRequest has succeeded.
 */
#include "keelkit/plugin/protocol/http/http.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <optional>

namespace keelkit::protocol::http {
namespace {

// A body of unknown length (a stream), handed out in small pieces; when a cut
// is given, the first read ends there (a message split across reads).
class StreamBody : public Reader {
  public:
    // With `cut` left at 0, a read gives at most `piece` bytes from the start. With cut = 10 and
    // piece = 1, a first read that has room for it gives 10 bytes and the later ones a single byte
    // each.
    explicit StreamBody(std::string data, std::size_t piece = 7, std::size_t cut = 0)
        : data_(std::move(data)), piece_(piece), cut_(cut) {}
    // Gives the smallest of the room in `buf`, the current step and what is left. At the end that
    // is 0 bytes without an error, which marks the end of the stream. `pos_` cannot pass the end
    // of the data, so the subtraction does not wrap.
    Result<std::size_t> Read(char* buf, std::size_t n) override {
        std::size_t limit = pos_ < cut_ ? cut_ - pos_ : piece_;
        std::size_t k = std::min({n, limit, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return {k, nullptr};
    }

  private:
    std::string data_;
    std::size_t piece_;
    std::size_t cut_;
    std::size_t pos_ = 0;
};

// Without `errOut` the write is expected to succeed. With it the caller judges the error, and the
// returned text shows what had gone out by then, so a refusal before the first byte appears as an
// empty string.
std::string WriteReq(const Request& req, Error* errOut = nullptr) {
    StringWriter w;
    Error err = WriteRequest(w, req);
    if (errOut)
        *errOut = err;
    else
        EXPECT_FALSE(err) << err.Text();
    return w.String();
}

// Works as WriteReq does. Writing reads the body through, so a StreamBody gives its bytes only to
// the first write of a reply.
std::string WriteRes(const Response& res, Error* errOut = nullptr) {
    StringWriter w;
    Error err = WriteResponse(w, res);
    if (errOut)
        *errOut = err;
    else
        EXPECT_FALSE(err) << err.Text();
    return w.String();
}

std::string BodyText(const std::shared_ptr<Reader>& body) {
    if (!body) return "<none>";
    auto all = ReadAll(*body);
    EXPECT_FALSE(all.err) << all.err.Text();
    return all.value;
}

// ---- golden bytes ---------------------------------------------------------------

TEST(WriteRequest, GoldenBytes) {
    // The Host, Content-Length and Trailer values set below are not written: the writer sends its
    // own empty Host and counts the body itself, 7 bytes. User-Agent is kept but moves to its
    // fixed place ahead of the sorted keys.
    Request req = NewRequest();
    req.Path = "/version?full=1";
    req.Headers.SetKeyValue("X-Request-Id", "0b8e6f0e-2a8b-4a8f-9a51-2f4d1c2a0d11");
    req.Headers.SetKeyValue("PROCESSID", "4711");
    req.Headers.SetKeyValue("Product-Type", "Velmora");
    req.Headers.SetKeyValue("User-Agent", "Hostwarden");
    // Each value gets its own line. Blanks and tabs at the ends are trimmed, and the CR and LF
    // inside become one blank each, so "two" and "lines" end up two blanks apart and the value
    // cannot start a new header line.
    req.Headers.SetKeyValues("Multi", {"one", " two\r\nlines \t"});
    req.Headers.SetKeyValue("Host", "ignored");
    req.Headers.SetKeyValue("Content-Length", "999");
    req.Headers.SetKeyValue("Trailer", "ignored");
    req.Body = NewBody("{\"a\":1}");
    // Keys sort by byte value, not alphabetically: "PROCESSID" comes before "Product-Type" because
    // "R" is 0x52 and "r" is 0x72.
    EXPECT_EQ(WriteReq(req),
              "POST /version?full=1 HTTP/1.1\r\n"
              "Host: \r\n"
              "User-Agent: Hostwarden\r\n"
              "Content-Length: 7\r\n"
              "Multi: one\r\n"
              "Multi: two  lines\r\n"
              "PROCESSID: 4711\r\n"
              "Product-Type: Velmora\r\n"
              "X-Request-Id: 0b8e6f0e-2a8b-4a8f-9a51-2f4d1c2a0d11\r\n"
              "\r\n"
              "{\"a\":1}");
}

// How the writer marks the end of the body: an absent body is declared as length 0, and one whose
// length is not known up front goes out in chunks. Non-empty text in memory is sent with its
// length, as GoldenBytes shows.
TEST(WriteRequest, Framing) {
    struct Case {
        const char* name;
        std::shared_ptr<Reader> body;
        std::string expect;
    };
    const std::string head =
        "POST /x HTTP/1.1\r\nHost: \r\nUser-Agent: " + std::string(kDefaultUserAgent) + "\r\n";
    // An empty in-memory body is not the same as none: it is sent chunked, with only the closing
    // "0" chunk. The 11-byte stream, handed out 8 bytes at a time, gives one chunk per read, 8
    // bytes and then 3.
    Case cases[] = {
        {"no body", nullptr, head + "Content-Length: 0\r\n\r\n"},
        {"empty in-memory body", NewBody(""), head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"stream body", std::make_shared<StreamBody>("hello world", 8),
         head + "Transfer-Encoding: chunked\r\n\r\n8\r\nhello wo\r\n3\r\nrld\r\n0\r\n\r\n"},
    };
    for (auto& c : cases) {
        Request req = NewRequest();
        req.Path = "/x";
        req.Body = c.body;
        EXPECT_EQ(WriteReq(req), c.expect) << c.name;
    }
}

TEST(WriteRequest, UserAgentLine) {
    Request req = NewRequest();
    req.Path = "/x";
    // An empty value here and an empty list of values below both switch the line off; only a
    // missing key brings in the default product token.
    req.Headers.SetKeyValue("User-Agent", "");
    EXPECT_EQ(WriteReq(req), "POST /x HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\n\r\n");
    req.Headers.SetKeyValues("User-Agent", {});
    EXPECT_EQ(WriteReq(req), "POST /x HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\n\r\n");
    req.Headers.erase("User-Agent");
    req.Headers.SetKeyValue("user-agent", "lower");  // not the exact key: an ordinary header
    // Both lines are written, since the lower-case key does not replace the default. It sorts
    // among the ordinary headers, after the framing line.
    EXPECT_EQ(WriteReq(req),
              "POST /x HTTP/1.1\r\nHost: \r\nUser-Agent: " + std::string(kDefaultUserAgent) +
                  "\r\nContent-Length: 0\r\nuser-agent: lower\r\n\r\n");
}

TEST(WriteRequest, RefusesBadTargetsAndHeaderNamesBeforeWriting) {
    // One of each kind: empty, no leading slash, a blank, a line end that would add a header, a
    // control byte, a fragment and bytes above 0x7f.
    const char* targets[] = {"",       "version", "/a b",        "/a\r\nX: y",
                             "/a\x01", "/a#frag", "/caf\xc3\xa9"};
    for (const char* t : targets) {
        Request req = NewRequest();
        req.Path = t;
        Error err;
        // The empty output matters as much as the error: once part of a start line is on the
        // stream it cannot be taken back.
        EXPECT_EQ(WriteReq(req, &err), "") << t;
        EXPECT_TRUE(err) << t;
    }
    // These are std::string so that the last name can hold its NUL: the explicit length 4 keeps
    // the byte at which a plain literal would end.
    const std::string names[] = {"",           "Bad Name",  "X-Inject\r\nEvil",
                                 "Colon:Name", "Tab\tName", std::string("Nul\0", 4)};
    for (const std::string& n : names) {
        Request req = NewRequest();
        req.Path = "/x";
        req.Headers.SetKeyValue(n, "v");
        Error err;
        EXPECT_EQ(WriteReq(req, &err), "") << n;
        EXPECT_TRUE(err.Contains("invalid header field name")) << n;
        // The reply writer applies the same rule to names. Each call sets the error anew, so the
        // one from the request cannot stand in for this one.
        Response res = NewResponse();
        res.Headers.SetKeyValue(n, "v");
        EXPECT_EQ(WriteRes(res, &err), "") << n;
        EXPECT_TRUE(err.Contains("invalid header field name")) << n;
    }
}

// The cases fix two choices of the writer. "X-Request-Id" comes from the transaction id, even when
// the headers hold another value or the id is empty. A "Content-Length" header takes the place of
// "Connection: close" right after the status line, ahead of the sorted fields.
TEST(WriteResponse, GoldenBytes) {
    struct Case {
        const char* name;
        int status;
        Headers headers;
        std::shared_ptr<Reader> body;
        std::string txID;
        std::string expect;
    };
    // In the last case the added fields are merged into the sorted ones: "Content-Type" goes after
    // "Content-Md5" because "T" follows "M", "X-Request-Id" goes after "X-Ray" because "e" follows
    // "a", and "lower" comes last because lower-case letters have higher byte values than
    // capitals.
    Case cases[] = {
        {"empty 200",
         200,
         {},
         nullptr,
         "",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: \r\n\r\n"},
        {"plain text gets sniffed type",
         200,
         {{"Halvern-Plugin-Broker-Path", {"/agent/version"}}, {"X-Request-Id", {"replaced"}}},
         NewBody("{\"name\":\"version\"}"),
         "tx-1",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Halvern-Plugin-Broker-Path: /agent/version\r\nX-Request-Id: "
         "tx-1\r\n\r\n{\"name\":\"version\"}"},
        {"500 is not sniffed",
         500,
         {},
         NewBody("boom"),
         "t",
         "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nX-Request-Id: t\r\n\r\nboom"},
        {"own content type kept",
         200,
         {{"Content-Type", {"text/json"}}},
         NewBody("{}"),
         "t",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: "
         "t\r\n\r\n{}"},
        {"transfer-encoding key stops sniffing and is not written",
         200,
         {{"Transfer-Encoding", {"chunked"}}},
         NewBody("x"),
         "t",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: t\r\n\r\nx"},
        {"content length",
         201,
         {{"Content-Length", {"4"}}},
         NewBody("abcd"),
         "t",
         "HTTP/1.1 201 Created\r\nContent-Length: 4\r\nX-Request-Id: t\r\n\r\nabcd"},
        {"status without reason",
         299,
         {},
         nullptr,
         "t",
         "HTTP/1.1 299 \r\nConnection: close\r\nX-Request-Id: t\r\n\r\n"},
        {"204",
         204,
         {{"Halvern-Plugin-Error-Code", {"NoChangeInVersionData"}}},
         nullptr,
         "t",
         "HTTP/1.1 204 No Content\r\nConnection: close\r\nHalvern-Plugin-Error-Code: "
         "NoChangeInVersionData\r\n"
         "X-Request-Id: t\r\n\r\n"},
        {"html from a stream",
         200,
         {},
         std::make_shared<StreamBody>("  <html><body>hi</body></html>", 3),
         "t",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; "
         "charset=utf-8\r\nX-Request-Id: t\r\n\r\n"
         "  <html><body>hi</body></html>"},
        {"added fields take their place in byte order among the others",
         200,
         {{"A", {"1"}},
          {"Content-Md5", {"m"}},
          {"D", {" two ", "values\r\n"}},
          {"X-Ray", {"x"}},
          {"X-Request-Id", {"replaced"}},
          {"Z", {"z"}},
          {"lower", {"l"}}},
         NewBody("hello"),
         "tx",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nA: 1\r\nContent-Md5: m\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nD: two\r\nD: values\r\nX-Ray: x\r\n"
         "X-Request-Id: tx\r\nZ: z\r\nlower: l\r\n\r\nhello"},
    };
    for (auto& c : cases) {
        Response res = NewResponse();
        res.Status = c.status;
        res.Headers = c.headers;
        res.Body = c.body;
        res.TransactionID = c.txID;
        EXPECT_EQ(WriteRes(res), c.expect) << c.name;
    }
}

TEST(WriteResponse, Refusals) {
    Error err;
    // 99 and 1000 lie just outside 100 to 999, the statuses that have three digits.
    for (int status : {0, 99, 1000, -200}) {
        Response res = NewResponse();
        res.Status = status;
        EXPECT_EQ(WriteRes(res, &err), "");
        EXPECT_TRUE(err) << status;
    }
    Response bad = NewResponse();
    // A length that is not a plain number is refused before the status line goes out, as the empty
    // output shows.
    bad.Headers.SetKeyValue("Content-Length", "12x");
    EXPECT_EQ(WriteRes(bad, &err), "");
    EXPECT_TRUE(err);

    // A body that does not match its Content-Length fails after the header.
    for (std::string body : {"abc", "abcdef"}) {
        Response res = NewResponse();
        res.Headers.SetKeyValue("Content-Length", "5");
        // A StreamBody does not tell its length in advance, so the mismatch with 5 shows only
        // while its 3 or 6 bytes are being copied.
        res.Body = std::make_shared<StreamBody>(body);
        std::string out = WriteRes(res, &err);
        EXPECT_TRUE(err) << body;
        // With start position 0, rfind looks only at the front, so this is a starts-with test.
        // What follows the framing line is left open.
        EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0), 0u);
    }
}

// ---- reading --------------------------------------------------------------------

Result<Request> ReadReq(std::string bytes, const Limits& limits = {}) {
    // The bytes come from an in-memory reader without any forced split; tests that care where
    // reads end use a StreamBody.
    return ReadRequest(NewBody(std::move(bytes)), limits);
}
Result<Response> ReadRes(std::string bytes, const Limits& limits = {}) {
    return ReadResponse(NewBody(std::move(bytes)), limits);
}

TEST(ReadRequest, CanonicalHeadersAndStreamedBody) {
    // "PROCESSID" turns into "Processid" and is then found only under that spelling, since lookups
    // compare keys as they are. The blanks around "m" go, and the repeated name collects its
    // values in order of arrival.
    auto [req, err] = ReadReq(
        "POST /data?x=1 HTTP/1.1\r\nHost: \r\nPROCESSID: 7\r\nx-request-id: abc\r\nContent-MD5:  m "
        "\r\n"
        "X-Multi: 1\r\nx-multi: 2\r\nEmpty:\r\nContent-Length: 5\r\n\r\nhelloTRAILING");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(req.Path, "/data?x=1");
    // The Host line is accepted but not passed on to the caller.
    EXPECT_FALSE(req.Headers.count("Host"));
    EXPECT_EQ(req.Headers.GetKeyValue("Processid"), "7");
    EXPECT_EQ(req.Headers.GetKeyValue("PROCESSID"), "");
    EXPECT_EQ(req.Headers.GetKeyValue("X-Request-Id"), "abc");
    EXPECT_EQ(req.Headers.GetKeyValue("Content-Md5"), "m");
    EXPECT_EQ(req.Headers.GetKeyValues("X-Multi"), (std::vector<std::string>{"1", "2"}));
    // Checked with count, because GetKeyValue gives "" for a missing key as well and could not
    // show that the empty header was kept.
    EXPECT_TRUE(req.Headers.count("Empty"));
    EXPECT_EQ(req.Headers.GetKeyValue("Content-Length"), "5");
    EXPECT_TRUE(req.Params.empty());
    EXPECT_TRUE(req.TransactionID.empty());
    // Content-Length: 5 ends the body after "hello"; the bytes behind it are not part of it.
    EXPECT_EQ(BodyText(req.Body), "hello");
}

TEST(ReadRequest, Framings) {
    // The second chunk is " world", 6 bytes with its leading blank. The ";ext=1" after the first
    // size is skipped, and the trailer line after the "0" chunk does not show up in the body.
    auto [chunked, err] = ReadReq(
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n "
        "world\r\n0\r\nX-Trail: 1\r\n\r\n");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(chunked.Headers.count("Transfer-Encoding"));
    EXPECT_EQ(BodyText(chunked.Body), "hello world");

    // A request that states no length has no body, even with bytes after the blank line, whereas a
    // reply of that form is read to the end of the stream. Version 1.0 is accepted like 1.1.
    auto none = ReadReq("POST /x HTTP/1.0\r\nA: b\r\n\r\nignored");
    ASSERT_FALSE(none.err);
    EXPECT_FALSE(none.value.Body);
}

// Takes the bounds in the order of the struct. They have the same type, so the compiler does not
// notice swapped arguments.
Limits SmallLimits(std::size_t headerBytes, std::size_t headerCount, std::size_t lineLength,
                   std::size_t bodyBytes) {
    Limits l;
    l.maxHeaderBytes = headerBytes;
    l.maxHeaderCount = headerCount;
    l.maxLineLength = lineLength;
    l.maxBodyBytes = bodyBytes;
    return l;
}

TEST(ReadRequest, MalformedInputGivesErrors) {
    // Allows 300 header bytes, 5 fields, 100 bytes per line and 1000 of body. An oversized input
    // has to keep within the other bounds, or a different error could come first.
    Limits small = SmallLimits(300, 5, 100, 1000);
    std::string many = "POST /x HTTP/1.1\r\n";
    // Six fields of 7 bytes make a block of 18 + 42 = 60 bytes, well below 300, so only the count
    // of 5 is passed.
    for (int i = 0; i < 6; ++i) many += "H" + std::to_string(i) + ": v\r\n";
    std::string big = "POST /x HTTP/1.1\r\n";
    // Five fields keep to the count and lines of 84 bytes keep to the 100. With line ends each
    // takes 86 bytes, so the fourth brings the block to 18 + 4 * 86 = 362, past 300.
    for (int i = 0; i < 5; ++i)
        big += "H" + std::to_string(i) + ": " + std::string(80, 'v') + "\r\n";
    struct Case {
        std::string input;
        std::string error;
    };
    // The error tells how far parsing got. "PO ST /x" splits into three parts, so what fails is
    // the version "/x" and not the shape of the line. The twenty-digit length does not fit in 64
    // bits and counts as malformed, while 1001 is a proper number that passes the body bound.
    Case cases[] = {
        {"", "EOF"},
        {"\r\n\r\n", "malformed HTTP request"},
        {"GARBAGE\r\n\r\n", "malformed HTTP request"},
        {"POST  /x HTTP/1.1\r\n\r\n", "malformed HTTP request"},
        {"POST /x HTTP/1.1 extra\r\n\r\n", "malformed HTTP request"},
        {"PO ST /x\r\n\r\n", "malformed HTTP version"},
        {"POST /x HTTP/2.0\r\n\r\n", "malformed HTTP version"},
        {"POST /x\x01y HTTP/1.1\r\n\r\n", "malformed HTTP request"},
        {"POST /x HTTP/1.1", "unexpected EOF"},
        {"POST /x HTTP/1.1\r\nA: b\r\n", "unexpected EOF"},
        {"POST /x HTTP/1.1\r\nNoColon\r\n\r\n", "malformed MIME header line"},
        {"POST /x HTTP/1.1\r\n: novalue\r\n\r\n", "malformed MIME header line"},
        {"POST /x HTTP/1.1\r\nBad Name: v\r\n\r\n", "malformed MIME header line"},
        {"POST /x HTTP/1.1\r\nName : v\r\n\r\n", "malformed MIME header line"},
        {"POST /x HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", "malformed MIME header line"},
        {"POST /x HTTP/1.1\r\nA: b\rc\r\n\r\n", "malformed MIME header value"},
        {"POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "bad Content-Length"},
        {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "bad Content-Length"},
        {"POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "bad Content-Length"},
        {"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "bad Content-Length"},
        {"POST /x HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", "message body too large"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "unsupported transfer encoding"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         "both Transfer-Encoding"},
        {many, "too many header fields"},
        {big, "header block too large"},
        {"POST /x HTTP/1.1\r\nA: " + std::string(200, 'x') + "\r\n\r\n", "header line too long"},
        {"POST /" + std::string(200, 'x') + " HTTP/1.1\r\n\r\n", "header line too long"},
    };
    for (const auto& c : cases) {
        auto res = ReadReq(c.input, small);
        ASSERT_TRUE(res.err) << c.input;
        EXPECT_TRUE(res.err.Contains(c.error)) << c.input << " -> " << res.err.Text();
        // The request that comes with an error is empty and does not hold the fields read so far,
        // so a caller cannot act on half a header block.
        EXPECT_TRUE(res.value.Path.empty());
        EXPECT_TRUE(res.value.Headers.empty());
    }
    // "unexpected EOF" contains "EOF" too, so the first row of the table would accept either. This
    // check tells a stream that ended before the message began from one that broke off inside it.
    EXPECT_TRUE(ReadReq("").err.Is(ErrEOF()));
}

// The same request and reply come out wherever the reads split the bytes:
// inside the start line, a name, a value, a line end or the body, and with
// lines that lie whole in the read-ahead buffer or arrive a byte at a time.
TEST(Reading, SameMessageWhereverTheReadsSplitIt) {
    const std::string request =
        "POST /items/7?full=1 HTTP/1.1\r\nHost: \r\nx-request-id: 6f1d3c52\r\nProduct-Type: "
        "Velmora\r\nX-Multi: 1\r\nx-multi: 2\r\nContent-Length: 11\r\n\r\nhello world";
    // The body ends in a line end that belongs to its 9 bytes (7 + 2), so a reader that trimmed it
    // like a header line would be noticed.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nX-Request-Id: "
        "t1\r\n\r\n{\"a\":1}\r\n";
    // Reading without a forced split gives the results that the split runs are compared with.
    auto whole = ReadReq(request);
    ASSERT_FALSE(whole.err) << whole.err.Text();
    auto wholeReply = ReadRes(reply);
    ASSERT_FALSE(wholeReply.err) << wholeReply.err.Text();
    // After the cut the rest comes a byte at a time or in one go. With cut 4 and piece 1, the
    // first read can give "POST" and the following ones a single byte each; at the last cut the
    // whole message can arrive at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
        for (std::size_t cut = 1; cut <= request.size(); ++cut) {
            SCOPED_TRACE(::testing::Message() << "piece " << piece << ", cut " << cut);
            auto [req, err] = ReadRequest(std::make_shared<StreamBody>(request, piece, cut));
            ASSERT_FALSE(err) << err.Text();
            EXPECT_EQ(req.Path, whole.value.Path);
            EXPECT_EQ(req.Headers, whole.value.Headers);
            EXPECT_EQ(BodyText(req.Body), "hello world");
        }
        for (std::size_t cut = 1; cut <= reply.size(); ++cut) {
            SCOPED_TRACE(::testing::Message() << "piece " << piece << ", reply cut " << cut);
            auto [res, err] = ReadResponse(std::make_shared<StreamBody>(reply, piece, cut));
            ASSERT_FALSE(err) << err.Text();
            EXPECT_EQ(res.Status, 200);
            EXPECT_EQ(res.Headers, wholeReply.value.Headers);
            EXPECT_EQ(res.TransactionID, "t1");
            EXPECT_EQ(BodyText(res.Body), "{\"a\":1}\r\n");
        }
    }
}

// A NUL or a bare CR put anywhere into the header lines (names, values,
// separators, line ends, the closing blank line) makes the request malformed,
// whether the block is read at once or a few bytes at a time.
TEST(ReadRequest, ControlByteAnywhereInTheHeaderBlockIsRefused) {
    // The start line is left undamaged because its errors are reported in other words, such as
    // "malformed HTTP request".
    const std::string start = "POST /x HTTP/1.1\r\n";
    const std::string block = "A-Name: some value\r\nX-Request-Id: abc\r\n\r\n";
    for (char control : {'\0', '\r'}) {
        for (std::size_t at = 0; at < block.size(); ++at) {
            // A CR put where the block already has one changes nothing and leaves a valid request,
            // so the three line ends are left out at that byte.
            if (block[at] == control) continue;
            std::string bad = block;
            bad[at] = control;
            // Three bytes at a time makes the lines straddle several reads; 4096 is enough for the
            // whole request in one.
            for (std::size_t piece : {std::size_t{3}, std::size_t{4096}}) {
                SCOPED_TRACE(::testing::Message() << "byte " << static_cast<int>(control) << " at "
                                                  << at << ", piece " << piece);
                // The "\n" after the block ends a blank line whose own end was hit.
                auto [req, err] =
                    ReadRequest(std::make_shared<StreamBody>(start + bad + "\n", piece));
                ASSERT_TRUE(err);
                // This is the shared start of two messages, "malformed MIME header line" and
                // "malformed MIME header value"; which one comes depends on where the byte lands.
                EXPECT_TRUE(err.Contains("malformed MIME header")) << err.Text();
                EXPECT_TRUE(req.Headers.empty());
            }
        }
    }
}

// Each bound lets a request that reaches it exactly through and refuses one a
// byte (or a field) past it, for lines in the buffer and lines read on.
TEST(ReadRequest, LimitsHoldExactlyAtTheirBound) {
    const std::string start = "POST /x HTTP/1.1\r\n";  // 18 bytes of the block
    // Taking i modulo 10 keeps each line at 7 bytes for any n, so the size of the block follows
    // directly from the count.
    auto fields = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "H" + std::to_string(i % 10) + ": v\r\n";
        return out;
    };
    struct Case {
        const char* name;
        Limits limits;
        std::string atBound, pastBound;
        std::string error;
    };
    // The other bounds in a case are left wide enough that one alone can refuse. A line is
    // measured without its line end: "A: " with 37 bytes is 40, and a start line with 25 letters
    // is 6 + 25 + 9 = 40. The block is measured with its line ends and the closing blank line.
    const Case cases[] = {
        {"line length", SmallLimits(10000, 10, 40, 1000),
         start + "A: " + std::string(37, 'x') + "\r\n\r\n",
         start + "A: " + std::string(38, 'x') + "\r\n\r\n", "header line too long"},
        {"start line length", SmallLimits(10000, 10, 40, 1000),
         "POST /" + std::string(25, 'p') + " HTTP/1.1\r\n\r\n",
         "POST /" + std::string(26, 'p') + " HTTP/1.1\r\n\r\n", "header line too long"},
        {"field count", SmallLimits(10000, 5, 100, 1000), start + fields(5) + "\r\n",
         start + fields(6) + "\r\n", "too many header fields"},
        // 18 (start line) + 5 + value + 2 (blank line) = 100.
        {"block size", SmallLimits(100, 10, 1000, 1000),
         start + "A: " + std::string(75, 'v') + "\r\n\r\n",
         start + "A: " + std::string(76, 'v') + "\r\n\r\n", "header block too large"},
        {"body size", SmallLimits(10000, 10, 100, 5), start + "Content-Length: 5\r\n\r\nabcde",
         start + "Content-Length: 6\r\n\r\nabcdef", "message body too large"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{3}, std::size_t{4096}}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", piece " << piece);
            auto ok = ReadRequest(std::make_shared<StreamBody>(c.atBound, piece), c.limits);
            EXPECT_FALSE(ok.err) << ok.err.Text();
            auto refused = ReadRequest(std::make_shared<StreamBody>(c.pastBound, piece), c.limits);
            ASSERT_TRUE(refused.err);
            EXPECT_TRUE(refused.err.Contains(c.error)) << refused.err.Text();
        }
    }
}

TEST(ReadRequest, BadBodiesFailOnRead) {
    Limits small;
    small.maxBodyBytes = 16;
    struct Case {
        std::string input;
        std::string error;
    };
    // Chunk sizes are hexadecimal: "11" means 17 bytes, one past the bound of 16, and eighteen "f"
    // digits do not fit in 64 bits. A body that stops after a complete chunk still counts as cut
    // short, because the closing "0" chunk is missing.
    Case cases[] = {
        {"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "unexpected EOF"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
         "malformed chunk size"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY\r\n0\r\n\r\n",
         "malformed chunk end"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", "unexpected EOF"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("11\r\n") +
             std::string(17, 'a') + "\r\n0\r\n\r\n",
         "message body too large"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
         "malformed chunk size"},
    };
    for (const auto& c : cases) {
        auto res = ReadReq(c.input, small);
        // The header block is in order, so the request itself is accepted; whoever handles it
        // meets these errors only on reading the body.
        ASSERT_FALSE(res.err) << c.input;
        ASSERT_TRUE(res.value.Body);
        auto all = ReadAll(*res.value.Body);
        ASSERT_TRUE(all.err) << c.input;
        EXPECT_TRUE(all.err.Contains(c.error)) << c.input << " -> " << all.err.Text();
    }
}

TEST(ReadResponse, Framings) {
    struct Case {
        const char* name;
        std::string input;
        int status;
        std::string body;
        Headers headers;
        std::string txID;
    };
    // Without a stated length the body runs to the end of the stream. "Connection: close" is
    // dropped from the headers, while "keep-alive" is kept. Statuses 204, 304 and 100 have no
    // body, whatever follows, and when the stream ends right after the header block the body is
    // absent rather than empty.
    Case cases[] = {
        {"to end of stream",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nx-request-id: t1\r\n\r\nall of it",
         200,
         "all of it",
         {{"X-Request-Id", {"t1"}}},
         "t1"},
        {"204 ignores trailing bytes",
         "HTTP/1.1 204 No Content\r\nX-Request-Id: t\r\n\r\nJUNK",
         204,
         "<none>",
         {{"X-Request-Id", {"t"}}},
         "t"},
        {"304 ignores trailing bytes",
         "HTTP/1.1 304 Not Modified\r\n\r\nJUNK",
         304,
         "<none>",
         {},
         ""},
        {"1xx", "HTTP/1.1 100 Continue\r\n\r\nJUNK", 100, "<none>", {}, ""},
        {"content length",
         "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nabcdef",
         201,
         "abc",
         {{"Content-Length", {"3"}}},
         ""},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1\r\nd\r\n0\r\n\r\nJUNK",
         200,
         "abcd",
         {},
         ""},
        {"no reason phrase", "HTTP/1.1 299\r\n\r\n", 299, "<none>", {}, ""},
        {"other connection values stay",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n",
         200,
         "<none>",
         {{"Connection", {"keep-alive"}}},
         ""},
    };
    for (auto& c : cases) {
        auto [res, err] = ReadRes(c.input);
        ASSERT_FALSE(err) << c.name << ": " << err.Text();
        EXPECT_EQ(res.Status, c.status) << c.name;
        EXPECT_EQ(BodyText(res.Body), c.body) << c.name;
        EXPECT_EQ(res.Headers, c.headers) << c.name;
        EXPECT_EQ(res.TransactionID, c.txID) << c.name;
    }
}

TEST(ReadResponse, Errors) {
    Limits small;
    // Small enough for the last case: its 10 bytes come without a declared length, so the bound
    // can be noticed only while they are read.
    small.maxBodyBytes = 8;
    struct Case {
        std::string input;
        std::string error;
        bool partial;  // a reply with status 200 comes back with the error
    };
    // The last three cases break inside the body. A reply is read whole at once, so the error
    // comes from ReadResponse itself, unlike a request, whose body errors wait until the body is
    // read. The status 500 is lost on the way and only the transaction id is kept.
    Case cases[] = {
        {"", "EOF", false},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code", false},
        {"HTTP/1.1 099 Low\r\n\r\n", "malformed HTTP status code", false},
        {"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code", false},
        {"HTTP/2 200 OK\r\n\r\n", "malformed HTTP response", false},
        {"NOTHTTP 200 OK\r\n\r\n", "malformed HTTP response", false},
        {"HTTP/1.1 200 OK\r\nbroken\r\n\r\n", "malformed MIME header line", false},
        {"HTTP/1.1 200 OK\r\nA: b", "unexpected EOF", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: br\r\n\r\n", "unsupported transfer encoding",
         false},
        {"HTTP/1.1 500 Oops\r\nX-Request-Id: tx\r\nContent-Length: 5\r\n\r\nab", "unexpected EOF",
         true},
        {"HTTP/1.1 500 Oops\r\nX-Request-Id: tx\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         "unexpected EOF", true},
        {"HTTP/1.1 500 Oops\r\nX-Request-Id: tx\r\n\r\n0123456789", "message body too large", true},
    };
    for (const auto& c : cases) {
        auto [res, err] = ReadRes(c.input, small);
        ASSERT_TRUE(err) << c.input;
        EXPECT_TRUE(err.Contains(c.error)) << c.input << " -> " << err.Text();
        // This holds for the cases without a partial reply too, because a fresh Response starts at
        // 200. The status therefore says nothing about success, and a caller has to look at the
        // error first.
        EXPECT_EQ(res.Status, 200);
        EXPECT_TRUE(res.Headers.empty());
        EXPECT_FALSE(res.Body);
        EXPECT_EQ(res.TransactionID, c.partial ? "tx" : "");
    }
}

TEST(Reading, WithoutAStreamIsAnErrorNotACrash) {
    EXPECT_TRUE(ReadRequest(nullptr).err.Contains("no request stream"));
    auto res = ReadResponse(nullptr);
    EXPECT_TRUE(res.err.Contains("no response stream"));
    // The serializer reports a missing reader itself, in words of its own, so only the presence of
    // an error is checked.
    EXPECT_TRUE(ClientHTTPFactory().GetResponseSerializer()->Deserialize(nullptr).err);
}

TEST(RoundTrip, StoredReplyKeepsItsParts) {
    Response res = NewResponse();
    res.Headers.SetKeyValue("Halvern-Batch-Send", "true");
    // Written as spelled here but read back in canonical form, hence "Halvern-Lower" in the
    // expected headers.
    res.Headers.SetKeyValue("halvern-lower", "v");
    res.Body = NewBody("report body");
    res.TransactionID = "tx-9";
    ClientHTTPFactory factory;
    auto ser = factory.GetResponseSerializer();
    StringWriter stored;
    ASSERT_FALSE(ser->Serialize(res, stored));
    auto [back, err] = ser->Deserialize(NewBody(stored.String()));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(back.Status, 200);
    EXPECT_EQ(back.TransactionID, "tx-9");
    EXPECT_EQ(BodyText(back.Body), "report body");
    // "Connection: close" is in the stored text but not in this list, because the reader drops it.
    // The type was sniffed when the reply was written and is an ordinary header from then on.
    Headers want{{"Halvern-Batch-Send", {"true"}},
                 {"Halvern-Lower", {"v"}},
                 {"X-Request-Id", {"tx-9"}},
                 {"Content-Type", {"text/plain; charset=utf-8"}}};
    EXPECT_EQ(back.Headers, want);

    // Empty reply: status 200 with the single header X-Request-Id holding "".
    StringWriter empty;
    ASSERT_FALSE(ser->Serialize(NewResponse(), empty));
    auto again = ser->Deserialize(NewBody(empty.String()));
    ASSERT_FALSE(again.err);
    // The id line is written even when the id is empty, so the reply read back has this one
    // header. There is no body, so no type was sniffed.
    EXPECT_EQ(again.value.Headers, (Headers{{"X-Request-Id", {""}}}));
    EXPECT_FALSE(again.value.Body);
}

TEST(RoundTrip, EveryAcceptedReplySurvivesBeingStored) {
    // Replies are stored in their written form and read back later with the
    // same limits: whatever the reader accepted must come back.
    Limits limits = SmallLimits(1130, 8, 200, 1024);
    auto fields = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "F" + std::to_string(i) + ": v\r\n";
        return out;
    };
    // Header lines without a blank after the colon (the writer adds one), up
    // to the block's limit.
    std::string dense;  // 6 lines of 185 bytes: with the status line, 1126 bytes
    // Once stored, this block takes 1168 bytes: added are six blanks after the colons, one after
    // 299, 19 bytes for "Connection: close" and 16 for the empty "X-Request-Id" line. That is past
    // 1130 but within the serializer's 1130 + 8 + 256 = 1394.
    for (int i = 0; i < 6; ++i) {
        dense += "G" + std::to_string(i) + ":" + std::string(180, 'x') + "\r\n";
    }
    // For 204, 304 and 103 the reader has to drop "Content-Length", because a length that the body
    // does not match fails on writing. The eight fields grow to eleven, just what the widened
    // count allows, and the longest line grows from 200 bytes to 201.
    struct Case {
        std::string name;
        std::string input;
    } cases[] = {
        {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"},
        {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\n\r\n"},
        {"1xx with a length", "HTTP/1.1 103 Early Hints\r\nContent-Length: 3\r\n\r\n"},
        {"length", "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nabc"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        // The writer adds its framing line, "X-Request-Id" and a sniffed type.
        {"as many fields as allowed", "HTTP/1.1 200\r\n" + fields(8) + "\r\nbody text"},
        {"longest lines, fullest block", "HTTP/1.1 299\r\n" + dense + "\r\n"},
        {"line at the line limit", "HTTP/1.1 200 OK\r\nK:" + std::string(198, 'v') + "\r\n\r\n"},
    };
    // Gets the same limits as the first reading below; the widening happens inside the serializer.
    auto ser = ClientHTTPFactory(limits).GetResponseSerializer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = ReadRes(c.input, limits);
        ASSERT_FALSE(first.err) << first.err.Text();
        StringWriter stored;
        // Reports the failure and goes on, so one case that cannot be stored does not hide the
        // results of the others.
        if (Error err = ser->Serialize(first.value, stored)) {
            ADD_FAILURE() << "not stored: " << err.Text();
            continue;
        }
        auto back = ser->Deserialize(NewBody(stored.String()));
        if (back.err) {
            ADD_FAILURE() << "not read back: " << back.err.Text();
            continue;
        }
        EXPECT_EQ(back.value.Status, first.value.Status);
        EXPECT_EQ(back.value.TransactionID, first.value.TransactionID);
        // Stored once more, it is the same bytes.
        StringWriter again;
        // After the first pass the names are canonical, the type is set and the id line is there,
        // so the second has nothing left to add. Comparing the two texts also covers headers and
        // body, which are not checked one by one here.
        EXPECT_FALSE(ser->Serialize(back.value, again));
        EXPECT_EQ(again.String(), stored.String());
    }
}

TEST(RoundTrip, ClientAndServerOverStreams) {
    // Request through the client, read by the server with its routes.
    auto wire = std::make_shared<StringWriter>();
    ClientHTTPFactory cf;
    // This client only sends, so its response stream can stay null.
    auto client = cf.GetClient(wire, nullptr);
    Request req = NewRequest();
    req.Path = "/items/42?verbose=1";
    req.Headers.SetKeyValue("PROCESSID", "12");
    // The length is not known in advance, so the body crosses the wire in chunks. The source hands
    // out its 10000 bytes in at most 333 at a time, far less than the whole.
    req.Body = std::make_shared<StreamBody>(std::string(10000, 'z'), 333);
    ASSERT_FALSE(client->SendRequest(req));

    ServerHTTPFactory sf;
    auto out = std::make_shared<StringWriter>();
    // The server reads the finished text of the request, so the two ends take turns and need no
    // second thread.
    auto server = sf.GetServer(NewBody(wire->String()), out);
    ASSERT_FALSE(server->RegisterRoutes({{"/version", nullptr}, {"/items/{id}", nullptr}}));
    auto [got, err] = server->ReceiveRequest();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(got.Route);
    EXPECT_EQ(got.Route->Path, "/items/{id}");
    EXPECT_EQ(got.PathParams->at("id"), "42");
    // The route was found without the query, but the path handed on still has it.
    EXPECT_EQ(got.Path, "/items/42?verbose=1");
    EXPECT_EQ(got.Headers.GetKeyValue("Processid"), "12");
    EXPECT_EQ(BodyText(got.Body), std::string(10000, 'z'));

    Response res = NewResponse();
    res.Status = 404;
    res.TransactionID = "abc";
    ASSERT_FALSE(server->SendResponse(res));
    // A second client with the roles reversed: it only receives, so the request stream is the null
    // one.
    auto reader = cf.GetClient(nullptr, NewBody(out->String()));
    auto [reply, rerr] = reader->ReceiveResponse();
    ASSERT_FALSE(rerr);
    EXPECT_EQ(reply.Status, 404);
    EXPECT_EQ(reply.TransactionID, "abc");
}

// ---- routes -----------------------------------------------------------------------

TEST(Router, Templates) {
    // The order of the calls below gives the index each case expects. Braces inside an expression
    // have to be counted, as in "[a-z]{2}", and "(x|y)(z)?" brings groups of its own, so {h}
    // cannot simply be the second group. The dot in "/dot.{ext}" stands for itself, hence no match
    // for "/dotXjson".
    Router r;
    ASSERT_FALSE(r.Add("/version"));
    ASSERT_FALSE(r.Add("/items/{id}"));
    ASSERT_FALSE(r.Add("/num/{n:[0-9]+}"));
    ASSERT_FALSE(r.Add("/two/{a}/{b:[a-z]{2}}"));
    ASSERT_FALSE(r.Add("/grp/{g:(x|y)(z)?}/{h}"));
    ASSERT_FALSE(r.Add("/dot.{ext}"));
    ASSERT_FALSE(r.Add("/{plugin}/config/refresh"));
    struct Case {
        std::string path;
        int index;  // -1: no match
        std::map<std::string, std::string> params;
    };
    // Matching covers the whole path and minds letter case: a trailing slash, a further segment or
    // a capital "V" is enough to miss. "/items/" misses because {id} needs at least one byte. The
    // last path shows that the earlier "/version" is not taken as a mere prefix.
    Case cases[] = {
        {"/version", 0, {}},
        {"/version/", -1, {}},
        {"/Version", -1, {}},
        {"/items/42", 1, {{"id", "42"}}},
        {"/items/", -1, {}},
        {"/items/42/x", -1, {}},
        {"/num/123", 2, {{"n", "123"}}},
        {"/num/12a", -1, {}},
        {"/two/x/ab", 3, {{"a", "x"}, {"b", "ab"}}},
        {"/two/x/abc", -1, {}},
        {"/grp/xz/9", 4, {{"g", "xz"}, {"h", "9"}}},
        {"/dot.json", 5, {{"ext", "json"}}},
        {"/dotXjson", -1, {}},
        {"/version-probe/config/refresh", 6, {{"plugin", "version-probe"}}},
    };
    for (const auto& c : cases) {
        auto m = r.Find(c.path);
        // The index is signed only so that -1 can mark a miss; it is cast to the router's unsigned
        // type after this check.
        if (c.index < 0) {
            EXPECT_FALSE(m) << c.path;
            continue;
        }
        ASSERT_TRUE(m) << c.path;
        EXPECT_EQ(m->index, static_cast<std::size_t>(c.index)) << c.path;
        EXPECT_EQ(m->params, c.params) << c.path;
    }
    // In turn: a brace that is not closed, a closing brace without its opening, an expression that
    // does not compile, and a variable without a name.
    EXPECT_TRUE(r.Add("/bad/{x"));
    EXPECT_TRUE(r.Add("/bad/x}"));
    EXPECT_TRUE(r.Add("/bad/{x:[}"));
    EXPECT_TRUE(r.Add("/bad/{}"));
}

TEST(Router, VariablesTakeTheLongestTextThatLetsTheRestMatch) {
    struct Case {
        std::string tmpl;
        std::string path;
        bool match;
        std::map<std::string, std::string> params;
    };
    // For "/{a}-{b}" on "/x-y-z", {a} takes "x-y" and leaves "z". For "/{a}{b}" on "/xyz" it has
    // to leave one byte, because {b} cannot be empty. A variable does not reach past a "/", so
    // "/{a}/{b}" misses "/x/y/z".
    const Case cases[] = {
        {"/{a}-{b}", "/x-y-z", true, {{"a", "x-y"}, {"b", "z"}}},
        {"/f/{name}.json", "/f/a.b.json", true, {{"name", "a.b"}}},
        {"/f/{name}.json", "/f/.json", false, {}},
        {"/{a}{b}", "/xyz", true, {{"a", "xy"}, {"b", "z"}}},
        {"/{a}/{b}", "/x/y", true, {{"a", "x"}, {"b", "y"}}},
        {"/{a}/{b}", "/x/y/z", false, {}},
        {"/{a}/", "/x/", true, {{"a", "x"}}},
        {"/{a}/", "/x", false, {}},
        {"/{a}", "/", false, {}},
        {"/{a}/detail", "/x/detail", true, {{"a", "x"}}},
        {"/{a}/detail", "/x/y/detail", false, {}},
        {"/{plugin}/shutdown", "/version-probe/shutdown", true, {{"plugin", "version-probe"}}},
    };
    for (const auto& c : cases) {
        // Each case gets a new router, or a template from an earlier case could win over the one
        // being tried.
        Router r;
        ASSERT_FALSE(r.Add(c.tmpl)) << c.tmpl;
        auto m = r.Find(c.path);
        ASSERT_EQ(m.has_value(), c.match) << c.tmpl << " " << c.path;
        if (m) {
            EXPECT_EQ(m->params, c.params) << c.tmpl << " " << c.path;
        }
    }
}

// Runs `fn` on a task with a small stack, as a plugin's worker task may have.
void OnSmallStack(const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // This is 262144 bytes. Matching that used a stack frame for each byte of a 300000-byte path
    // would overrun it and end the whole test process.
    pthread_attr_setstacksize(&attr, 256 << 10);
    pthread_t t;
    // A lambda without captures converts to the plain function pointer that pthread_create takes,
    // so `fn` has to travel through the void pointer instead.
    auto call = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    // The const is cast away only to fit the void pointer and is put back inside the lambda. `fn`
    // and what it refers to stay alive because the join comes before the return.
    ASSERT_EQ(pthread_create(&t, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(Router, LongPathsDoNotExhaustTheStack) {
    // A request target may be as long as a header line (256 KiB by default);
    // matching it against a template must neither crash nor take long.
    const std::string longSeg(300000, 'a');
    // With the 5 bytes of "/num/" this makes a path of exactly 512 bytes, the longest that is
    // tried against an expression. The case with kMaxExpressionPath - 4 digits makes 513 and must
    // miss, although its digits fit the expression.
    const std::string digits(Router::kMaxExpressionPath - 5, '2');
    using Params = std::map<std::string, std::string>;
    struct Case {
        std::string tmpl;
        std::string path;
        std::optional<Params> params;  // none: no match
    };
    // In "/{a}{b}{c}" the first variable takes all but two of the 300000 bytes and leaves one for
    // each of the others. On 200000 dashes {a} gets 199998, one dash is the separator and one is
    // {b}, although many other splits would match too.
    const Case cases[] = {
        {"/items/{id}", "/items/" + longSeg, Params{{"id", longSeg}}},
        {"/items/{id}", "/items/" + longSeg + "/x", std::nullopt},
        {"/{a}{b}{c}", "/" + longSeg, Params{{"a", longSeg.substr(2)}, {"b", "a"}, {"c", "a"}}},
        {"/{a}-{b}", "/" + std::string(200000, '-'),
         Params{{"a", std::string(199998, '-')}, {"b", "-"}}},
        // Expressions are tried on paths of a bounded length only.
        {"/num/{n:(1|2|3)+}", "/num/" + digits, Params{{"n", digits}}},
        {"/num/{n:[0-9]+}", "/num/" + std::string(Router::kMaxExpressionPath - 4, '7'),
         std::nullopt},
        {"/num/{n:[0-9]+}", "/num/" + std::string(300000, '7'), std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<Router::Match> m;
        // Adding the template and finding the path both run on the small stack. A failed ASSERT in
        // here leaves only the lambda, so the checks after the call still run.
        OnSmallStack([&] {
            Router r;
            ASSERT_FALSE(r.Add(c.tmpl));
            m = r.Find(c.path);
        });
        ASSERT_EQ(m.has_value(), c.params.has_value())
            << c.tmpl << " on " << c.path.size() << " bytes";
        if (m) {
            // Compared as a bool because a failing EXPECT_EQ would print values of up to 300000
            // bytes; the message above gives only the size of the path for the same reason.
            EXPECT_TRUE(m->params == *c.params) << c.tmpl;
        }
    }

    // Through a server: the request is read and matched without a crash.
    auto server = ServerHTTPFactory().GetServer(nullptr, nullptr);
    (void)server->RegisterRoutes({{"/items/{id}", nullptr}});
    // The start line comes to 12 + 200000 + 13 = 200025 bytes, against a default bound of 262144.
    const std::string target(200000, 't');  // within the default line bound
    server->SetReqRespStream(NewBody("POST /items/" + target + "?q=1 HTTP/1.1\r\n\r\n"), nullptr);
    Result<Request> got;
    // `got` is declared outside the lambda so that the request can be checked here after the
    // thread has ended.
    OnSmallStack([&] { got = server->ReceiveRequest(); });
    ASSERT_FALSE(got.err) << got.err.Text();
    ASSERT_TRUE(got.value.Route);
    EXPECT_EQ(got.value.PathParams->at("id"), target);
}

TEST(Server, RouteMatchingIgnoresQueryAndFirstWins) {
    ServerHTTPFactory sf;
    // The streams can stay null for now, as registering routes does not touch them; each case sets
    // its own request stream.
    auto server = sf.GetServer(nullptr, nullptr);
    std::string hit;
    (void)server->RegisterRoutes({{"/version", [&](const Request&) {
                                       hit = "version";
                                       return Result<Response>{NewResponse(), nullptr};
                                   }}});
    (void)server->RegisterRoutes({{"/{any}", nullptr}});
    struct Case {
        std::string target;
        std::string route;
    };
    // "/{any}" would match "/version" too, but it was added by the second call and so comes later.
    // It takes one segment without a slash, which leaves "/version/" and "/a/b" without a route.
    Case cases[] = {
        {"/version?x=1", "/version"}, {"/version/", ""}, {"/other", "/{any}"}, {"/a/b", ""}};
    for (const auto& c : cases) {
        // Only the request stream changes between the cases; the routes registered above stay in
        // place.
        server->SetReqRespStream(NewBody("POST " + c.target + " HTTP/1.1\r\n\r\n"), nullptr);
        auto [req, err] = server->ReceiveRequest();
        ASSERT_FALSE(err);
        EXPECT_EQ(req.Path, c.target);
        EXPECT_TRUE(req.Params.empty());
        if (c.route.empty()) {
            // A path without a route still counts as received: there is no error, and the two
            // fields are left unset.
            EXPECT_FALSE(req.Route) << c.target;
            EXPECT_FALSE(req.PathParams) << c.target;
        } else {
            ASSERT_TRUE(req.Route) << c.target;
            EXPECT_EQ(req.Route->Path, c.route);
            // "/{any}" was registered with a null handler, so the handler is checked before it is
            // called.
            if (req.Route->Handle) (void)req.Route->Handle(req);
        }
    }
    // Shows that the route handed out carries the handler it was registered with.
    EXPECT_EQ(hit, "version");
}

// ---- helpers ----------------------------------------------------------------------

TEST(CanonicalHeaderKey, Forms) {
    // A letter at the start or after a "-" is raised and the others are lowered, so "PROCESSID"
    // keeps only its first capital. An underscore starts no new word, and "bad name" comes back
    // unchanged because a blank is not allowed in a token.
    const std::pair<std::string, std::string> cases[] = {
        {"x-request-id", "X-Request-Id"},
        {"PROCESSID", "Processid"},
        {"Content-MD5", "Content-Md5"},
        {"halvern-agent-OS", "Halvern-Agent-Os"},
        {"a--b", "A--B"},
        {"under_score", "Under_score"},
        {"bad name", "bad name"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalHeaderKey(in), out) << in;
}

// White space before a tag is skipped and its letter case ignored, but "<html" without its end and
// "<br/>" stay plain text. Text that holds "LP" at offset 34 or starts with "OTTO" stays text as
// well. Escape and form feed pass as text, while a NUL or a vertical tab makes the data binary.
TEST(DetectContentType, Table) {
    // Inputs that hold a NUL are built with an explicit length. An \x escape takes in the hex
    // digits that follow it, so the "A" of "AIFF" and "AVI" is written as \x41, and "ftyp" starts
    // a new literal because "f" is a hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "text/plain; charset=utf-8"},
        {"{\"json\": true}\n", "text/plain; charset=utf-8"},
        {"\n\t <!DOCTYPE html><p>", "text/html; charset=utf-8"},
        {"<HtMl>", "text/html; charset=utf-8"},
        {"<html", "text/plain; charset=utf-8"},
        {"<b>bold", "text/html; charset=utf-8"},
        {"<!-- c -->", "text/html; charset=utf-8"},
        {"<br/>", "text/plain; charset=utf-8"},
        {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xFE\xFFxx", "text/plain; charset=utf-16be"},
        {"\xFF\xFExx", "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        {std::string("\x00\x00\x01\x00", 4), "image/x-icon"},
        {"BMxxxx", "image/bmp"},
        {"GIF89a...", "image/gif"},
        {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
        {"\x89PNG\r\n\x1a\n....", "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {std::string("FORM\x00\x00\x00\x00\x41IFF", 12), "audio/aiff"},
        {"ID3\x03", "audio/mpeg"},
        {std::string("OggS\x00\x02", 6), "application/ogg"},
        {std::string("MThd\x00\x00\x00\x06\x00\x01", 10), "audio/midi"},
        {std::string("RIFF\x00\x00\x00\x00\x41VI LIST", 16), "video/avi"},
        {std::string("RIFF\x00\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
        {std::string("\x00\x00\x00\x18"
                     "ftypmp42\x00\x00\x00\x00mp42isom",
                     24),
         "video/mp4"},
        {"\x1A\x45\xDF\xA3\x01", "video/webm"},
        {"\x1F\x8B\x08\x00", "application/x-gzip"},
        {"PK\x03\x04....", "application/zip"},
        {std::string("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
        {std::string("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
        {std::string("text then \x00 binary", 19), "application/octet-stream"},
        {"escape \x1b[0m is text", "text/plain; charset=utf-8"},
        {"form feed \x0c is text, vertical tab \x0b is not", "application/octet-stream"},
        {std::string(34, 'a') + "LP text is still text", "text/plain; charset=utf-8"},
        {"OTTO text", "text/plain; charset=utf-8"},
        {std::string(600, 'a') + std::string(1, '\0'),
         "text/plain; charset=utf-8"},  // only 512 bytes count
    };
    // Both functions go through the whole table, so the one that returns a string and the one that
    // returns a view cannot drift apart.
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(DetectContentType(in), out) << in;
        EXPECT_EQ(SniffContentType(in), out) << in;
    }
}

TEST(StatusText, Phrases) {
    // 299 has no entry in the table although it lies among the success codes, so it gives the
    // empty text.
    EXPECT_EQ(StatusText(200), "OK");
    EXPECT_EQ(StatusText(204), "No Content");
    EXPECT_EQ(StatusText(404), "Not Found");
    EXPECT_EQ(StatusText(500), "Internal Server Error");
    EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace keelkit::protocol::http
