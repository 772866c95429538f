// Byte streams for the fuzz targets of the local message framing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/plugin/protocol/stream.h"

namespace fuzzsupport {

// Hands out its bytes at most `piece` at a time, as a pipe or a socket does,
// so that lines and chunks break across reads.
class PieceReader : public keelkit::protocol::Reader {
  public:
    PieceReader(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
    keelkit::Result<std::size_t> Read(char* buf, std::size_t n) override {
        std::size_t k = std::min({n, piece_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return {k, nullptr};
    }

  private:
    std::string data_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

// Bounds small enough that short inputs reach every limit.
inline keelkit::protocol::http::Limits TightLimits() {
    keelkit::protocol::http::Limits l;
    l.maxHeaderBytes = 1024;
    l.maxHeaderCount = 8;
    l.maxLineLength = 128;
    l.maxBodyBytes = 1024;
    return l;
}

}  // namespace fuzzsupport
