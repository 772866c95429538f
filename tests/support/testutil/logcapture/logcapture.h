// Captures what the process-wide logger writes, for tests that check log lines.
//
//   auto cap = testutil::CaptureLog();   // level DEBUG, lines go to `cap`
//   ... code under test ...
//   EXPECT_EQ(cap->Count("ErrFailedAgentConfiguration"), 1) << cap->Text();
//
// The capture stays the logger's writer until the next CaptureLog() (or any
// other SetWriter/Update of the logger).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "keelkit/runtime/logger/logger.h"

namespace testutil {

class LogCapture : public keelkit::logger::Writer {
  public:
    keelkit::Error Write(std::string_view data) override;
    keelkit::Error Close() override;

    // Everything written so far.
    std::string Text() const;
    // How often `part` occurs in Text() (occurrences may overlap).
    int Count(std::string_view part) const;

  private:
    mutable std::mutex m_;
    std::string text_;
};

// Sets the logger to level DEBUG on standard error and puts a fresh capture
// in place of its writer.
std::shared_ptr<LogCapture> CaptureLog();

}  // namespace testutil
