/*
 * Takes finished log records to a file, a standard stream or an in-memory sink. The constructor
 * boils the configuration down to one destination and one threshold, and Write then does the whole
 * delivery under the writer's lock: sampling, output, and a report on descriptor 2 if the output
 * fails, so the caller gets no error. Memory sinks are found by logger name in a process-wide
 * registry that has its own lock, released before the sink takes its own.
 */
#include "keelkit/runtime/logger/structured.h"

#include <unistd.h>

#include <cerrno>
#include <map>

#include "keelkit/platform/files.h"
#include "keelkit/runtime/logger/logger.h"

namespace keelkit::logger {
namespace {

struct SinkRegistry {
    std::mutex mutex;  // guards sinks
    std::map<std::string, std::shared_ptr<MemorySink>, std::less<>> sinks;
};

SinkRegistry& Sinks() {
    static auto* registry = new SinkRegistry();  // lives until the process ends
    return *registry;
}

// Gives a shared pointer, so a sink that is unregistered while a record is on its way to it stays
// alive until that write ends.
std::shared_ptr<MemorySink> SinkOf(std::string_view name) {
    SinkRegistry& r = Sinks();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.sinks.find(name);
    return it == r.sinks.end() ? nullptr : it->second;
}

void WriteAll(int fd, std::string_view data, keelkit::Error& err) {
    if (!platform::WriteAll(fd, data))
        err = exception::NewSystemError("write", fd == 1 ? "/dev/stdout" : "/dev/stderr", errno);
}

// Goes straight to descriptor 2 and drops the result: if standard error is itself what failed,
// nothing is retried or reported again.
void ReportWriteFailure(const keelkit::Error& err) {
    std::string text = "structured log write error: " + err.Text() + "\n";
    (void)!::write(2, text.data(), text.size());
}

}  // namespace

void MemorySink::Write(std::string_view record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before the size test: with a bound of 0 that test holds for an empty deque, and
    // pop_front on it is undefined.
    if (max_ == 0) return;
    if (records_.size() >= max_) records_.pop_front();
    records_.emplace_back(record);
}

std::vector<std::string> MemorySink::Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {records_.begin(), records_.end()};
}

void MemorySink::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

void RegisterMemorySink(const std::string& loggerName, std::shared_ptr<MemorySink> sink) {
    SinkRegistry& r = Sinks();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (sink) {
        r.sinks[loggerName] = std::move(sink);
    } else {
        r.sinks.erase(loggerName);
    }
}

namespace detail {

bool Sampler::Admit(RecordLevel level, Clock::time_point now) {
    Window& w = windows_[static_cast<std::size_t>(level)];
    // The count of 0 opens a level's first window, whose start is still the clock's epoch. With
    // 250 records in one second, counts 1 to 100 and 200 pass: 101 records.
    if (w.count == 0 || now - w.start >= std::chrono::seconds(1)) {
        w.start = now;
        w.count = 0;
    }
    ++w.count;
    return w.count <= kFirst || w.count % kThereafter == 0;
}

StructuredWriter::StructuredWriter(const Config& config, std::shared_ptr<Writer> file)
    : name_(config.Name), file_(std::move(file)) {
    // threshold_ serves InfoEnabled only; Write does not look at it.
    const int order = config.LogLevel.name.empty() ? -1 : config.LogLevel.order;
    if (order == TRACE.order || order == DEBUG.order) {
        threshold_ = RecordLevel::Debug;
    } else if (order == WARN.order) {
        threshold_ = RecordLevel::Warn;
    } else if (order == ERROR.order) {
        threshold_ = RecordLevel::Error;
    } else if (order == FATAL.order) {
        threshold_ = RecordLevel::AboveError;
    } else {
        threshold_ = RecordLevel::Info;  // INFO, OFF and anything else
    }
    if (config.Destination == Destination::FILE) {
        out_ = Out::File;
    } else if (config.Destination == Destination::STDOUT) {
        out_ = Out::Stdout;
    } else if (config.Destination == Destination::STDERR) {
        out_ = Out::Stderr;
    } else if (config.Destination == Destination::MEMORY) {
        out_ = Out::Memory;
    } else {
        out_ = Out::Discard;
    }
}

void StructuredWriter::Write(RecordLevel level, std::string_view record) {
    if (out_ == Out::Discard) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Runs under mutex_, which guards the sampler's counts. File records skip the call, so they
    // are not counted either.
    if (out_ != Out::File && !sampler_.Admit(level, Sampler::Clock::now())) return;
    keelkit::Error err;
    switch (out_) {
        case Out::File:
            if (file_) err = file_->Write(record);
            break;
        case Out::Stdout:
            WriteAll(1, record, err);
            break;
        case Out::Stderr:
            WriteAll(2, record, err);
            break;
        case Out::Memory:
            if (auto sink = SinkOf(name_)) sink->Write(record);
            break;
        case Out::Discard:
            break;
    }
    if (err) ReportWriteFailure(err);
}

keelkit::Error StructuredWriter::Sync() {
    int fd = out_ == Out::Stdout ? 1 : out_ == Out::Stderr ? 2 : -1;
    if (fd < 0) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    if (::fsync(fd) != 0) {
        return exception::NewSystemError("sync", fd == 1 ? "/dev/stdout" : "/dev/stderr", errno);
    }
    return {};
}

}  // namespace detail
}  // namespace keelkit::logger
