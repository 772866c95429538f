// The structured writer behind loggers whose format is "JSON", and the
// in-memory sink of the MEMORY destination.
//
// The writer takes finished records (one JSON object and a line feed each) and
// hands each to its destination in one write, under its own lock:
//   FILE     the logger's destination writer as it was when the structured
//            writer was built (the rotating file; records share its lock with
//            text lines); never sampled;
//   STDOUT, STDERR
//            the standard stream;
//   MEMORY   the sink registered under the logger's name (RegisterMemorySink);
//            records are dropped while none is registered;
//   DISCARD  nowhere.
// Every destination but FILE is sampled per level in windows of one second: of
// a window's records the first 100 are written, then every 100th. A failed
// write is reported on standard error; the entry is lost.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"

namespace keelkit::logger {

class Writer;
struct Config;

// Keeps the newest records written by a MEMORY logger, up to a bound.
class MemorySink {
  public:
    static constexpr std::size_t kDefaultMaxRecords = 10000;
    explicit MemorySink(std::size_t maxRecords = kDefaultMaxRecords) : max_(maxRecords) {}

    void Write(std::string_view record);
    // The kept records, oldest first, each with its line feed.
    std::vector<std::string> Records() const;
    void Clear();

  private:
    const std::size_t max_;
    mutable std::mutex mutex_;  // guards records_
    std::deque<std::string> records_;
};

// Makes `sink` receive the records of the MEMORY logger named `loggerName`
// (null removes the registration). Loggers look their sink up per record, so a
// sink may be registered before or after the logger is made.
void RegisterMemorySink(const std::string& loggerName, std::shared_ptr<MemorySink> sink);

namespace detail {

// Level classes that records are counted and filtered by.
enum class RecordLevel : int {
    Debug = 0,
    Info = 1,
    Warn = 2,
    Error = 3,
    AboveError = 4,
    Fatal = 5
};

// The per-level one-second sampler.
class Sampler {
  public:
    static constexpr int kFirst = 100;
    static constexpr int kThereafter = 100;
    using Clock = std::chrono::steady_clock;

    // Whether a record of this level, counted at `now`, is written.
    bool Admit(RecordLevel level, Clock::time_point now);

  private:
    struct Window {
        Clock::time_point start{};
        long long count = 0;
    };
    std::array<Window, 6> windows_{};
};

class StructuredWriter {
  public:
    // `file` is the destination writer of the logger (used for FILE).
    StructuredWriter(const Config& config, std::shared_ptr<Writer> file);

    // LogEvent records pass at the info threshold.
    bool InfoEnabled() const { return threshold_ <= RecordLevel::Info; }
    // Writes one record (sampling aside).
    void Write(RecordLevel level, std::string_view record);
    // Flushes the destination: the standard streams ask the system; the others
    // have nothing to flush.
    keelkit::Error Sync();

  private:
    enum class Out { File, Stdout, Stderr, Memory, Discard };

    Out out_;
    RecordLevel threshold_;
    std::string name_;              // the logger's name, for its memory sink
    std::shared_ptr<Writer> file_;  // FILE only
    std::mutex mutex_;              // serialises writes and guards sampler_
    Sampler sampler_;
};

}  // namespace detail
}  // namespace keelkit::logger
