/*
 * Holds the logger's output in memory: the logger appends through Write, while Text and Count work
 * on a copy taken under the same mutex, so tests may read while other threads log.
 */
#include "tests/support/testutil/logcapture/logcapture.h"

namespace testutil {

keelkit::Error LogCapture::Write(std::string_view data) {
    std::lock_guard<std::mutex> lock(m_);
    text_.append(data);
    return {};
}

keelkit::Error LogCapture::Close() { return {}; }

std::string LogCapture::Text() const {
    std::lock_guard<std::mutex> lock(m_);
    return text_;
}

int LogCapture::Count(std::string_view part) const {
    // find() matches an empty part at every position, which would count meaningless hits.
    if (part.empty()) return 0;
    const std::string text = Text();
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

std::shared_ptr<LogCapture> CaptureLog() {
    auto& log = keelkit::logger::Get();
    auto config = log.GetConfig();
    config.LogLevel = keelkit::logger::DEBUG;
    config.Destination = keelkit::logger::Destination::STDERR;
    (void)keelkit::logger::Update(config);
    auto capture = std::make_shared<LogCapture>();
    // Installed after Update, because an Update can displace the writer.
    log.SetWriter(capture);
    return capture;
}

}  // namespace testutil
