// A log file writer that rotates by size.
//
// Before a write that would take the file over the limit the file is moved to
// its old-file name <dir>/<base>-<YYYY-MM-DD>T<hh-mm-ss>.<mmm><ext> (UTC) and a
// new file is started. After each rotation and on the first opening, one
// process-wide background task keeps the newest `maxBackups` old files not older
// than `maxAgeDays` days and gzips them to <old name>.gz. The clean-ups of all
// writers run one after the other, and destroying a writer never waits for a
// clean-up.
//
// Within a process there is one writer per log file: `Shared` hands it out.
// Writers of other processes may serve the same file at the same time (two
// plugin runs); no line of any of them is lost:
//   - the size that decides a rotation is read from the file, so lines of
//     other writers count. It is read before every write once other writers'
//     lines have been seen in the file, else every few writes: a file can pass
//     the limit by the few lines a writer adds before it sees that another one
//     has filled (or rotated) the file, and two writers looking at one moment
//     may each still add their line;
//   - a rotation never replaces an old file and never truncates a file that
//     another writer has just created: it appends to it;
//   - a writer whose file another one has moved away follows to the new file
//     when it finds its file full;
//   - a writer holds a shared lock on the file it has open; an old file is
//     compressed or removed only when no writer holds it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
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
    // The process's writer for `options.fileName`: the one that exists (with
    // these limits from now on), else a new one.
    static std::shared_ptr<RotatingFile> Shared(const Options& options);
    ~RotatingFile() override;
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Writes the bytes in one piece; a write longer than the limit fails with
    // "write length N exceeds maximum file size M" and writes nothing.
    keelkit::Error Write(std::string_view data) override;
    // Opens the file now (its folders made as needed) unless it is open; the
    // error says why the log cannot be written at all.
    keelkit::Error Open();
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

    // The old-file name for a rotation at time `t`.
    static std::string BackupName(const std::string& fileName,
                                  std::chrono::system_clock::time_point t);

  private:
    void SetOptions(const Options& options);
    keelkit::Error OpenExistingOrNew(std::size_t writeLen);
    // Opens (or creates with `mode`) the file at the log file name, locked.
    keelkit::Error OpenAtName(mode_t mode);
    keelkit::Error RotateLocked();
    void CloseLocked();
    void RequestCleanup();

    std::mutex mutex_;  // guards all of the following
    Options options_;
    // Writes between two looks at the file's real size while no other writer's
    // lines have been seen in it.
    static constexpr int kLookEvery = 8;

    int fd_ = -1;
    std::int64_t size_ = 0;
    bool othersSeen_ = false;  // another writer appended to the current file
    int writesSinceLook_ = 0;
};

}  // namespace keelkit::logger
