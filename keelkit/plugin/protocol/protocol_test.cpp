/*
 * Checks the header map, error replies, Base64, the buffered line reader, ReadAll and the choice
 * of a transaction id, all on in-memory streams. Small Reader subclasses stand in for real streams
 * and decide how many bytes one read delivers. The reader tests run the same bytes down two paths,
 * such as lines against views or memory against a trickling stream, and require equal results, so
 * a change to one path has to be matched in the other.
 */
#include "keelkit/plugin/protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstring>

#include "keelkit/exception/exception.h"
#include "keelkit/plugin/protocol/transaction.h"
#include "keelkit/runtime/util/format.h"

namespace keelkit::protocol {
namespace {

TEST(Headers, ExactKeysAndLists) {
    Headers h;
    h.SetKeyValues("X-Request-Id", {"a", "b"});
    // Leaves a key in the map with no values, which is a different state from "Missing" although
    // both must read as "".
    h.SetKeyValues("Empty", {});
    EXPECT_EQ(h.GetKeyValue("X-Request-Id"), "a");
    EXPECT_EQ(h.GetKeyValue("x-request-id"), "");  // case counts
    EXPECT_EQ(h.GetKeyValue("Empty"), "");
    EXPECT_EQ(h.GetKeyValue("Missing"), "");
    EXPECT_EQ(h.GetKeyValues("X-Request-Id"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(h.GetKeyValues("Missing").empty());
    // The list of two shrinks to one, which shows that setting replaces and does not append.
    h.SetKeyValue("X-Request-Id", "c");
    EXPECT_EQ(h.GetKeyValues("X-Request-Id"), (std::vector<std::string>{"c"}));
}

TEST(Constructors, Defaults) {
    Request req = NewRequest();
    EXPECT_TRUE(req.Headers.empty());
    EXPECT_TRUE(req.Params.empty());
    EXPECT_FALSE(req.Body);
    EXPECT_FALSE(req.Route);
    EXPECT_FALSE(req.PathParams);
    Response res = NewResponse();
    EXPECT_EQ(res.Status, 200);
    EXPECT_TRUE(res.Headers.empty());
    EXPECT_FALSE(res.Body);
}

TEST(SetError, CodedErrorWithOldBody) {
    Response res = NewResponse();
    // The control byte at the end shows that the old body may be binary, which is why it travels
    // as Base64.
    res.Body = NewBody("old body\x01");
    Error err = exception::New("ErrPluginFailed", exception::New("disk full"));
    res.SetError(500, err);
    EXPECT_EQ(res.Status, 500);
    EXPECT_EQ(res.Headers.GetKeyValue("Halvern-Plugin-Error-Code"), err.Text());
    // With start position 0, rfind can match only at the front, so this is a prefix test.
    EXPECT_EQ(res.Headers.GetKeyValue("Halvern-Plugin-Error-Code").rfind("ErrPluginFailed", 0), 0u);
    EXPECT_EQ(res.Headers.GetKeyValue("Content-Type"), "text/plain");
    auto body = ReadAll(*res.Body);
    ASSERT_FALSE(body.err);
    // The expected text formats the same error again, so the test fixes the layout of the body and
    // not the wording of the detailed form.
    EXPECT_EQ(body.value, util::Sprintf("%+v", err) + "\nContent (Base64 Encoded):\n" +
                              Base64Encode("old body\x01"));
}

TEST(SetError, NoOldBody) {
    Response res = NewResponse();
    res.SetError(404, exception::New("UnsupportedPluginPath not supported"));
    auto body = ReadAll(*res.Body);
    // With no old body the Base64 heading must be missing too, so the comparison is with the whole
    // body.
    EXPECT_EQ(body.value, "UnsupportedPluginPath not supported");
    EXPECT_EQ(res.Status, 404);
}

TEST(SetError, WithoutErrorOnlyStatusAndCodeHeader) {
    Response res = NewResponse();
    res.Headers.SetKeyValue("Keep", "me");
    res.Body = NewBody("kept");
    res.SetError(404, Error());
    EXPECT_EQ(res.Status, 404);
    EXPECT_EQ(res.Headers.GetKeyValue("Halvern-Plugin-Error-Code"), "Halvern-Plugin-Error-Code");
    EXPECT_EQ(res.Headers.GetKeyValue("Keep"), "me");
    EXPECT_FALSE(res.Headers.count("Content-Type"));
    EXPECT_EQ(ReadAll(*res.Body).value, "kept");
}

TEST(Base64, Rfc4648Vectors) {
    // The lengths cover each remainder modulo 3: one byte left over gives two '=', two give one.
    // The bytes ff fe split into the 6-bit values 63, 63 and 56, giving "//4=", which fails if
    // chars are sign-extended or the URL alphabet is used.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe", "//4="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in), out) << in;
}

TEST(BufferedReader, LinesAndLimits) {
    auto br = std::make_shared<BufferedReader>(NewBody("one\r\ntwo\nthree"), 16);
    std::string line;
    const Error tooLong = exception::New("too long");
    ASSERT_FALSE(br->ReadLine(line, 10, tooLong));
    EXPECT_EQ(line, "one");
    line.clear();
    ASSERT_FALSE(br->ReadLine(line, 10, tooLong));
    EXPECT_EQ(line, "two");
    line.clear();
    // "three" has no newline, so the stream ends inside a line. The failed call still consumes
    // those bytes, and the next one therefore reports a plain end of stream.
    EXPECT_TRUE(br->ReadLine(line, 10, tooLong).Is(ErrUnexpectedEOF()));
    line.clear();
    EXPECT_TRUE(br->ReadLine(line, 10, tooLong).Is(ErrEOF()));

    auto longLine = std::make_shared<BufferedReader>(NewBody(std::string(100, 'x') + "\n"), 16);
    line.clear();
    // The caller's own error value comes back, so callers can tell which limit was hit.
    EXPECT_TRUE(longLine->ReadLine(line, 50, tooLong).Is(tooLong));
    // The bound counts the line without its ending: 50 characters plus CR and LF pass with a
    // maximum of 50.
    auto exact = std::make_shared<BufferedReader>(NewBody(std::string(50, 'x') + "\r\n"), 16);
    line.clear();
    EXPECT_FALSE(exact->ReadLine(line, 50, tooLong));
    EXPECT_EQ(line.size(), 50u);
}

// A stream that hands out its bytes up to `cut` in the first read and the rest
// in pieces of at most `piece` bytes: a message split across reads anywhere.
class SplitReader : public Reader {
  public:
    SplitReader(std::string data, std::size_t cut, std::size_t piece)
        : data_(std::move(data)), cut_(cut), piece_(piece) {}
    // No read crosses the cut, and the end shows as 0 bytes with no error. With 14 bytes, cut 4,
    // piece 5 and n 16, the reads give 4, 5, 5 and then 0. As pos_ never passes the size, the
    // subtraction cannot wrap.
    Result<std::size_t> Read(char* buf, std::size_t n) override {
        std::size_t limit = pos_ < cut_ ? cut_ - pos_ : piece_;
        std::size_t k = std::min({n, limit, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return {k, nullptr};
    }

  private:
    std::string data_;
    std::size_t cut_, piece_;
    std::size_t pos_ = 0;
};

// Lines read as views give what ReadLine gives, line by line and failure by
// failure, wherever the reads split the stream and whether a line lies whole
// in the read-ahead buffer, must be read on into it, or is longer than it.
TEST(BufferedReader, LineViewsMatchLinesWhereverReadsSplitThem) {
    const Error tooLong = exception::New("too long");
    // Larger than the 16-byte buffer used below, so even a line within the bound may not fit in
    // that buffer.
    constexpr std::size_t kMax = 20;
    const std::string inputs[] = {
        "",
        "one\r\ntwo\nthree",                             // CRLF, LF, end inside a line
        "\r\n\n\r\r\n",                                  // empty lines, a lone CR kept
        std::string(kMax, 'x') + "\r\nnext\n",           // exactly the bound
        std::string(kMax + 1, 'y') + "\nnext\n",         // one past it
        std::string(kMax, 'z') + "\r\r\n",               // the bound and a kept CR
        "short\n" + std::string(40, 'l') + "\nafter\n",  // longer than a small buffer
    };
    for (const std::string& in : inputs) {
        for (std::size_t bufSize : {std::size_t{16}, BufferedReader::kDefaultSize}) {
            // Both ends count: cut 0 starts straight away with small pieces, and a cut at the full
            // size offers the whole input to the first read.
            for (std::size_t cut = 0; cut <= in.size(); ++cut) {
                for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "input " << in.size() << " bytes, buffer " << bufSize
                                 << ", cut " << cut << ", piece " << piece);
                    // Reading consumes a stream, so each reader gets its own copy of the same
                    // split and the two advance in step.
                    BufferedReader lines(std::make_shared<SplitReader>(in, cut, piece), bufSize);
                    BufferedReader views(std::make_shared<SplitReader>(in, cut, piece), bufSize);
                    std::string scratch;
                    Error last;
                    // Stops at the first error. The inputs need at most four calls, so 10 only
                    // bounds a reader that fails to report its end.
                    for (int n = 0; n < 10 && !last; ++n) {
                        std::string line;
                        last = lines.ReadLine(line, kMax, tooLong);
                        // The view is compared before the next call, because every call is handed
                        // the same scratch string.
                        auto [view, got] = views.ReadLineView(scratch, kMax, tooLong);
                        // An assertion that ends the test, since readers that disagree once are
                        // out of step for all later lines.
                        ASSERT_EQ(got.Text(), last.Text()) << "line " << n;
                        EXPECT_TRUE(last ? got.Is(last) : view == line) << "line " << n;
                    }
                    // What a line too long leaves unread is not part of the contract.
                    if (!last.Is(tooLong)) {
                        EXPECT_EQ(ReadAll(views).value, ReadAll(lines).value);
                    }
                }
            }
        }
    }
}

// Readers made one after another, and several alive at once, each read their
// own stream (they share read-ahead buffers only once one is done with it).
TEST(BufferedReader, ReadersAfterAndBesideEachOther) {
    const Error tooLong = exception::New("too long");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Destroyed at the end of each round, so later rounds can run on buffers that earlier
        // readers gave back.
        std::vector<std::shared_ptr<BufferedReader>> readers;
        for (int i = 0; i < 3; ++i) {
            // Each reader has its own fill letter, so bytes leaking from another reader's buffer
            // would show in the comparison.
            readers.push_back(std::make_shared<BufferedReader>(
                NewBody("reader " + std::to_string(i) + "\n" + std::string(5000, 'a' + i))));
        }
        readers.push_back(std::make_shared<BufferedReader>(NewBody("small\n"), 16));
        for (int i = 0; i < 3; ++i) {
            std::string line;
            ASSERT_FALSE(readers[i]->ReadLine(line, 100, tooLong));
            EXPECT_EQ(line, "reader " + std::to_string(i));
            auto rest = ReadAll(*readers[i]);
            EXPECT_EQ(rest.value, std::string(5000, 'a' + i));
        }
        std::string line;
        ASSERT_FALSE(readers[3]->ReadLine(line, 100, tooLong));
        EXPECT_EQ(line, "small");
    }
}

TEST(ReadAll, Limit) {
    BytesReader r(std::string(100, 'a'));
    auto all = ReadAll(r, 10);
    EXPECT_TRUE(all.err);
    // Exceeding the limit still returns the bytes up to it, along with the error.
    EXPECT_EQ(all.value.size(), 10u);
}

// The in-memory body and a stream (a reader that knows no length, in small
// pieces) read alike: whole up to the limit, the limit itself included.
TEST(ReadAll, InMemoryAndStreamedBodiesAlike) {
    struct Trickle : Reader {
        std::string data;
        std::size_t at = 0;
        Result<std::size_t> Read(char* buf, std::size_t n) override {
            // At most 7 bytes a read: the 20-byte text arrives as 7, 7, 6 and then 0 for the end.
            std::size_t k = std::min({n, data.size() - at, std::size_t{7}});
            std::memcpy(buf, data.data() + at, k);
            at += k;
            return {k, nullptr};
        }
    };
    const std::string text = "0123456789abcdefghij";
    // The limits sit around the text's 20 bytes: 19 is one short, 20 fits exactly, and SIZE_MAX
    // would expose a "limit + 1" that wraps to 0.
    for (std::size_t limit : {std::size_t{0}, std::size_t{19}, std::size_t{20}, SIZE_MAX}) {
        SCOPED_TRACE(limit);
        BytesReader mem(text);
        Trickle stream;
        stream.data = text;
        for (Reader* r : {static_cast<Reader*>(&mem), static_cast<Reader*>(&stream)}) {
            auto all = ReadAll(*r, limit);
            EXPECT_EQ(all.value, text.substr(0, std::min(limit, text.size())));
            // At 19 the first 19 characters come with an error; at 20 the whole text comes without
            // one.
            EXPECT_EQ(static_cast<bool>(all.err), limit < text.size());
        }
        if (limit >= text.size()) {
            EXPECT_EQ(mem.Remaining(), 0u);
        }
    }
}

}  // namespace
}  // namespace keelkit::protocol

namespace keelkit::protocol {
namespace {

TEST(TransactionID, HeaderThenOwnThenFresh) {
    Request req = NewRequest();
    req.TransactionID = "own";
    // Both sources are set, so this shows that the header wins over the field and that its first
    // value counts.
    req.Headers.SetKeyValues("X-Request-Id", {"from-header", "second"});
    EXPECT_EQ(TransactionID(req), "from-header");
    // An empty header value counts as absent and lets the request's own id through.
    req.Headers.SetKeyValue("X-Request-Id", "");
    EXPECT_EQ(TransactionID(req), "own");
    req.TransactionID.clear();
    std::string fresh = TransactionID(req);
    // A UUID's text form has 36 characters, and index 14, after 8 digits, a hyphen, 4 digits and a
    // hyphen, holds the version. Asserting the size first keeps that index in range.
    ASSERT_EQ(fresh.size(), 36u);
    EXPECT_EQ(fresh[14], '4');
    // The fresh id is not stored in the request, so a caller that needs one stable id must keep
    // the first result.
    EXPECT_NE(TransactionID(req), fresh);
}

}  // namespace
}  // namespace keelkit::protocol
