// A log file writer that rotates by size.
//
// Before a write that would take the file over the limit the file is moved to
// its old-file name <dir>/<base>-<YYYY-MM-DD>T<hh-mm-ss>.<mmm><ext> (UTC) and a
// new file is started. A background task keeps the newest `maxBackups` old files
// not older than `maxAgeDays` days and gzips them to <old name>.gz.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "keelkit/runtime/logger/logger.h"

namespace keelkit::logger {

class RotatingFile : public Writer {
  public:
    struct Options {
        std::string fileName;
        std::int64_t maxSizeBytes = 20 * 1024 * 1024;
        int maxBackups = 5;
        int maxAgeDays = 30;
        bool compress = true;
    };

    explicit RotatingFile(Options options);
    ~RotatingFile() override;
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Writes the bytes in one piece; a write longer than the limit fails with
    // "write length N exceeds maximum file size M" and writes nothing.
    keelkit::Error Write(std::string_view data) override;
    // Closes the file; a later write opens it again.
    keelkit::Error Close() override;
    // Moves the current file away now and starts a new one.
    keelkit::Error Rotate();
    // Waits until the background clean-up has nothing left to do (for tests
    // and orderly shutdown).
    void WaitIdle();

    const Options& options() const { return options_; }

    // The old-file name for a rotation at time `t`.
    static std::string BackupName(const std::string& fileName,
                                  std::chrono::system_clock::time_point t);

  private:
    keelkit::Error OpenExistingOrNew(std::size_t writeLen);
    keelkit::Error OpenNew();
    keelkit::Error RotateLocked();
    void CloseLocked();
    void RequestCleanup();
    void CleanupLoop();
    void Cleanup();

    Options options_;
    std::mutex mutex_;
    int fd_ = -1;
    std::int64_t size_ = 0;

    std::mutex millMutex_;
    std::condition_variable millCv_;
    bool millPending_ = false;
    bool millBusy_ = false;
    bool millStop_ = false;
    std::thread mill_;
};

}  // namespace keelkit::logger
