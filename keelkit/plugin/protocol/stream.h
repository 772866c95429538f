// Byte streams that local messages travel on.
//
// A `Reader` hands out bytes until the end of its stream; a `Writer` takes
// them. Standard streams, socket connections and in-memory bodies all come as
// these two interfaces, so the message framing never cares where bytes go.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace keelkit::protocol {

class BytesReader;
class BufferedReader;

class Reader {
  public:
    virtual ~Reader() = default;
    // Reads at most `n` bytes into `buf`. A value of 0 without an error is the
    // end of the stream; a short read is not an error.
    virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
    // The number of bytes left when the reader knows it (in-memory bodies);
    // nullopt for a stream of unknown length.
    virtual std::optional<std::size_t> Remaining() const { return std::nullopt; }
    // The reader itself when it is an in-memory body, whose bytes can be
    // taken where they lie; nullptr for every other reader.
    virtual BytesReader* InMemory() { return nullptr; }
    // The reader itself when it reads ahead into a buffer; nullptr otherwise.
    virtual BufferedReader* ReadAhead() { return nullptr; }
};

class Writer {
  public:
    virtual ~Writer() = default;
    // Writes all of `data` or fails.
    virtual Error Write(std::string_view data) = 0;
    // Pushes out anything the writer holds back.
    virtual Error Flush() { return nullptr; }
};

// An in-memory body: reads the bytes it was made with.
class BytesReader : public Reader {
  public:
    explicit BytesReader(std::string data) : data_(std::move(data)) {}
    Result<std::size_t> Read(char* buf, std::size_t n) override;
    std::optional<std::size_t> Remaining() const override { return data_.size() - pos_; }
    BytesReader* InMemory() override { return this; }
    // The bytes not read yet.
    std::string_view Unread() const { return std::string_view(data_).substr(pos_); }
    // Marks `n` more bytes as read.
    void Advance(std::size_t n) { pos_ += std::min(n, data_.size() - pos_); }

  private:
    std::string data_;
    std::size_t pos_ = 0;
};

// Collects everything written to it.
class StringWriter : public Writer {
  public:
    Error Write(std::string_view data) override {
        out_.append(data);
        return nullptr;
    }
    const std::string& String() const { return out_; }
    std::string Take() { return std::move(out_); }

  private:
    std::string out_;
};

// A reader on a file descriptor (a pipe, a socket, standard input). Retries
// interrupted reads. Owns the descriptor only when asked to.
class FdReader : public Reader {
  public:
    explicit FdReader(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
    ~FdReader() override;
    FdReader(const FdReader&) = delete;
    FdReader& operator=(const FdReader&) = delete;
    Result<std::size_t> Read(char* buf, std::size_t n) override;
    int Fd() const { return fd_; }

  private:
    int fd_;
    bool owned_;
};

// A writer on a file descriptor; writes everything, retrying short and
// interrupted writes. Owns the descriptor only when asked to.
class FdWriter : public Writer {
  public:
    explicit FdWriter(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
    ~FdWriter() override;
    FdWriter(const FdWriter&) = delete;
    FdWriter& operator=(const FdWriter&) = delete;
    Error Write(std::string_view data) override;
    int Fd() const { return fd_; }

  private:
    int fd_;
    bool owned_;
};

// A reader with a read-ahead buffer; message readers use it to read header
// lines. Bytes buffered beyond what was consumed stay in the buffer.
class BufferedReader : public Reader {
  public:
    static constexpr std::size_t kDefaultSize = 4096;
    explicit BufferedReader(std::shared_ptr<Reader> inner, std::size_t size = kDefaultSize);
    ~BufferedReader() override;
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    Result<std::size_t> Read(char* buf, std::size_t n) override;
    BufferedReader* ReadAhead() override { return this; }
    std::size_t Capacity() const { return size_; }
    std::size_t Buffered() const { return end_ - pos_; }

    // Appends one line to `line`, up to and including "\n" (dropped together
    // with a "\r" before it). Fails with "EOF" when the stream ends before the
    // first byte, with "unexpected EOF" when it ends inside the line, and with
    // `tooLong` when the line would exceed `maxLen` bytes.
    Error ReadLine(std::string& line, std::size_t maxLen, const Error& tooLong);
    // The same line with the same failures, as a view: of the buffer itself
    // when the line fits in it (nothing is copied), else of `scratch`, which
    // then holds the line. The view is good until the next read from this
    // reader or change of `scratch`. What a line too long leaves unread may
    // differ from ReadLine.
    Result<std::string_view> ReadLineView(std::string& scratch, std::size_t maxLen,
                                          const Error& tooLong);

  private:
    Error fill();

    std::shared_ptr<Reader> inner_;
    std::size_t size_;
    std::unique_ptr<char[]> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// The error of a stream that ends where a message should begin ("EOF") and
// inside a message ("unexpected EOF").
Error ErrEOF();
Error ErrUnexpectedEOF();

// Reads the reader to its end. Fails when more than `limit` bytes come; the
// bytes read so far are in the value either way.
Result<std::string> ReadAll(Reader& r, std::size_t limit = SIZE_MAX);

// Copies the reader to the writer to the end of the reader; gives the number
// of bytes copied.
Result<std::size_t> Copy(Writer& w, Reader& r);

// An in-memory body holding `data`.
std::shared_ptr<Reader> NewBody(std::string data);

}  // namespace keelkit::protocol
