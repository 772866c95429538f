/*
 * Moves bytes between descriptors, memory and callers, with a read-ahead reader stacked on another
 * reader and helpers that drain a reader into a string or a writer. The end of a stream travels as
 * a count of 0 without an error; the line readers turn it into the two EOF errors through fill().
 * In the buffered reader the unread bytes lie in [pos_, end_) of buf_, and fill, Read and both
 * line readers work on that one range, so calls on the same reader must not overlap.
 */
#include "keelkit/plugin/protocol/stream.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "keelkit/platform/files.h"

namespace keelkit::protocol {

namespace {
Error ErrnoError(std::string_view what, int e) {
    // A non-blocking descriptor, or a socket with a timeout set, gives these codes when it cannot
    // proceed; both are tested because POSIX lets them differ.
    if (e == EAGAIN || e == EWOULDBLOCK) return Errorf("%s: i/o timeout", what);
    return Errorf("%s: %s", what, std::strerror(e));
}
}  // namespace

Error ErrEOF() {
    static const Error& e = exception::Constant("EOF");
    return e;
}

Error ErrUnexpectedEOF() {
    static const Error& e = exception::Constant("unexpected EOF");
    return e;
}

Result<std::size_t> BytesReader::Read(char* buf, std::size_t n) {
    // pos_ never passes data_.size(), so the subtraction cannot wrap. Once everything is read, k
    // is 0, which is the end of the stream.
    std::size_t k = std::min(n, data_.size() - pos_);
    if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return {k, nullptr};
}

FdReader::~FdReader() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
    for (;;) {
        ssize_t k = ::read(fd_, buf, n);
        if (k >= 0) return {static_cast<std::size_t>(k), nullptr};
        // A signal came before any byte was read, so nothing is lost by asking again.
        if (errno == EINTR) continue;
        return {0, ErrnoError("read", errno)};
    }
}

FdWriter::~FdWriter() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

Error FdWriter::Write(std::string_view data) {
    if (!platform::WriteAll(fd_, data)) return ErrnoError("write", errno);
    return nullptr;
}

namespace {
// A few spare read-ahead buffers of the default size per thread: each message
// read makes a buffered reader (a request's body keeps its reader while the
// reply is read), and the next ones take the buffers the last ones gave back
// instead of asking the allocator for 4 KiB again.
struct SpareBuffers {
    static constexpr std::size_t kKept = 4;
    std::unique_ptr<char[]> buffers[kKept];
    std::size_t count = 0;
};
thread_local SpareBuffers spares;

std::unique_ptr<char[]> TakeBuffer(std::size_t size) {
    // A spare is known to hold exactly kDefaultSize bytes because GiveBack accepts no other size.
    if (size == BufferedReader::kDefaultSize && spares.count > 0) {
        return std::move(spares.buffers[--spares.count]);
    }
    return std::unique_ptr<char[]>(new char[size]);  // bytes are written before they are read
}

void GiveBack(std::unique_ptr<char[]>& buf, std::size_t size) {
    // When the size differs or the store is full, `buf` keeps its array and the reader being
    // destroyed frees it.
    if (size == BufferedReader::kDefaultSize && spares.count < SpareBuffers::kKept) {
        spares.buffers[spares.count++] = std::move(buf);
    }
}
}  // namespace

// size_ is declared before buf_ in the class, so it is already set when TakeBuffer uses it;
// swapping the two members would pass an unset size.
BufferedReader::BufferedReader(std::shared_ptr<Reader> inner, std::size_t size)
    : inner_(std::move(inner)), size_(std::max<std::size_t>(size, 16)), buf_(TakeBuffer(size_)) {}

BufferedReader::~BufferedReader() { GiveBack(buf_, size_); }

// Slides the unread bytes to the front and makes one read into the space behind them. With size_
// 4096, pos_ 4000 and end_ 4096, 96 bytes move to the front and up to 4000 can follow. The move
// spoils earlier pointers and views into buf_.
Error BufferedReader::fill() {
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    // A read of 0 bytes would look like the end of the stream, so a full buffer returns early.
    // Callers must consume something or stop, or they would loop here.
    if (end_ == size_) return nullptr;
    auto [k, err] = inner_->Read(buf_.get() + end_, size_ - end_);
    end_ += k;
    if (err) return err;
    if (k == 0) return ErrEOF();
    return nullptr;
}

Result<std::size_t> BufferedReader::Read(char* buf, std::size_t n) {
    if (n == 0) return {0, nullptr};
    // inner_ is asked only when nothing is buffered, and then once, so a caller may get fewer
    // bytes than it wanted.
    if (pos_ == end_) {
        // Large reads bypass the buffer.
        if (n >= size_) return inner_->Read(buf, n);
        pos_ = end_ = 0;
        auto [k, err] = inner_->Read(buf_.get(), size_);
        end_ = k;
        if (k == 0) return {0, err};
    }
    std::size_t k = std::min(n, end_ - pos_);
    std::memcpy(buf, buf_.get() + pos_, k);
    pos_ += k;
    return {k, nullptr};
}

Error BufferedReader::ReadLine(std::string& line, std::size_t maxLen, const Error& tooLong) {
    const std::size_t initial = line.size();
    // Counts the raw bytes of this line over all refills, which tells an end before the line (0)
    // from one inside it.
    std::size_t taken = 0;
    for (;;) {
        const char* start = buf_.get() + pos_;
        const void* nl = std::memchr(start, '\n', end_ - pos_);
        std::size_t chunk =
            nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
        // The line itself plus at most "\r\n".
        if (taken + chunk > maxLen + 2) return tooLong;
        line.append(start, chunk);
        taken += chunk;
        // Without a line feed this consumes the whole buffer, so fill() below has room to read.
        pos_ += chunk;
        if (nl) {
            line.pop_back();
            // The comparison with `initial` protects a "\r" that the caller's string already ended
            // with.
            if (line.size() > initial && line.back() == '\r') line.pop_back();
            // With maxLen 10, a chunk of 12 bytes passes the earlier bound. Ten characters and
            // "\r\n" are fine, but eleven and "\n" are caught here.
            if (line.size() - initial > maxLen) return tooLong;
            return nullptr;
        }
        Error err = fill();
        if (err) {
            if (err.Is(ErrEOF())) return taken == 0 ? ErrEOF() : ErrUnexpectedEOF();
            return err;
        }
    }
}

Result<std::string_view> BufferedReader::ReadLineView(std::string& scratch, std::size_t maxLen,
                                                      const Error& tooLong) {
    for (;;) {
        // Taken afresh in each round because fill() moves the bytes.
        const char* start = buf_.get() + pos_;
        const std::size_t avail = end_ - pos_;
        if (const void* nl = std::memchr(start, '\n', avail)) {
            // The checks of ReadLine for a line found whole in the buffer.
            std::size_t chunk = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
            if (chunk > maxLen + 2) return {{}, tooLong};
            pos_ += chunk;
            std::size_t len = chunk - 1;
            if (len > 0 && start[len - 1] == '\r') --len;
            if (len > maxLen) return {{}, tooLong};
            return {std::string_view(start, len), nullptr};
        }
        // A line longer than the buffer (or than the bound, which ReadLine
        // reports) is put together in `scratch`; a shorter one is read on
        // into the buffer.
        if (avail == size_ || avail > maxLen + 2) break;
        if (Error err = fill()) {
            // As ReadLine leaves it: the part of the line read is consumed.
            pos_ += avail;
            if (err.Is(ErrEOF())) return {{}, avail == 0 ? ErrEOF() : ErrUnexpectedEOF()};
            return {{}, err};
        }
    }
    // pos_ still stands at the start of the line, so ReadLine collects it whole; it appends, hence
    // the clearing.
    scratch.clear();
    Error err = ReadLine(scratch, maxLen, tooLong);
    return {scratch, err};
}

Result<std::string> ReadAll(Reader& r, std::size_t limit) {
    Result<std::string> res;
    std::string& out = res.value;
    // An in-memory body is copied once, whole.
    if (auto* bytes = r.InMemory()) {
        std::string_view unread = bytes->Unread();
        out.assign(unread.substr(0, std::min(unread.size(), limit)));
        bytes->Advance(out.size());
        // `unread` was taken before Advance, so its size still covers the whole rest of the body.
        if (unread.size() > limit) {
            res.err = Errorf("body larger than %d bytes", static_cast<long long>(limit));
        }
        return res;
    }
    if (auto rem = r.Remaining()) out.reserve(std::min(*rem, limit));
    char buf[16384];
    for (;;) {
        auto [k, err] = r.Read(buf, sizeof buf);
        if (k > 0) {
            // With limit 10, 8 bytes held and 5 read, 2 are appended and the call fails; the other
            // 3 are gone from the reader. Exactly 10 bytes pass.
            if (out.size() + k > limit) {
                out.append(buf, limit - out.size());
                res.err = Errorf("body larger than %d bytes", static_cast<long long>(limit));
                return res;
            }
            out.append(buf, k);
        }
        if (err) {
            res.err = err;
            return res;
        }
        if (k == 0) return res;
    }
}

Result<std::size_t> Copy(Writer& w, Reader& r) {
    std::size_t total = 0;
    char buf[32768];
    for (;;) {
        auto [k, err] = r.Read(buf, sizeof buf);
        if (k > 0) {
            // A chunk whose write fails has left the reader but is not counted in `total`.
            if (Error werr = w.Write(std::string_view(buf, k))) return {total, werr};
            total += k;
        }
        if (err) return {total, err};
        if (k == 0) return {total, nullptr};
    }
}

std::shared_ptr<Reader> NewBody(std::string data) {
    return std::make_shared<BytesReader>(std::move(data));
}

}  // namespace keelkit::protocol
