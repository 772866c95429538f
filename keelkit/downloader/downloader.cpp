/*
 * Supplies the fallbacks for settings a download request leaves empty, and fixes the file name on
 * first use so that later calls to Destination agree.
 */
#include "keelkit/downloader/downloader.h"

#include <chrono>

namespace keelkit::downloader {

std::set<int> Config::GetRetryableStatuses() const {
    if (RetryableStatuses.empty()) return {404, 429};
    return RetryableStatuses;
}

logger::Log& Config::Logger() const {
    if (LoggerFunc) {
        if (logger::Log* l = LoggerFunc()) return *l;
    }
    // Reached also when LoggerFunc returns null. The static is set up once and shared by all
    // configs.
    static logger::Log* discard = [] {
        logger::Config c;
        c.Name = "downloader-service";
        c.Destination = logger::Destination::DISCARD;
        auto created = logger::Create(c);
        (void)created;  // already there is fine
        return &logger::GetViaName("downloader-service");
    }();
    return *discard;
}

std::string Config::GenerateFileName() {
    // Once a name is kept, changing FileName has no effect here; KeepGeneratedName replaces it.
    if (generatedFileName.empty()) {
        if (!FileName.empty()) {
            generatedFileName = FileName;
        } else if (!KeepOriginalName) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
            generatedFileName = "platform" + std::to_string(ns);
        } else {
            // With "." Destination names the download folder itself.
            generatedFileName = ".";
        }
    }
    return generatedFileName;
}

std::string Config::Destination() { return DownloadLocation + "/" + GenerateFileName(); }

}  // namespace keelkit::downloader
