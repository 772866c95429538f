// A log file writer that rotates by size.
//
// Before a write that would take the file over the limit the file is moved to
// its old-file name <dir>/<base>-<YYYY-MM-DD>T<hh-mm-ss>.<mmm><ext> (UTC) and a
// new file is started. After each rotation and on the first opening, one
// process-wide background task keeps the newest `maxBackups` old files not older
// than `maxAgeDays` days and gzips them to <old name>.gz. The clean-ups of all
// writers run one after the other, so two writers on one file (the old and the
// new writer around a re-configuration) never compress the same old file at
// the same time, and destroying a writer never waits for a clean-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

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
    // Waits until no clean-up of this writer's file is queued or running (for
    // tests and orderly shutdown).
    void WaitIdle() const { WaitIdle(options_.fileName); }
    // The same for any log file name, also after its writer is gone.
    static void WaitIdle(const std::string& fileName);
    // Waits until no clean-up of any file is queued or running.
    static void WaitAllIdle();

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

    Options options_;
    std::mutex mutex_;
    int fd_ = -1;
    std::int64_t size_ = 0;
};

}  // namespace keelkit::logger
