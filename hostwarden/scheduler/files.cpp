/*
 * Finds, reads, filters and writes the JSON file that holds the schedules. Reading and writing get
 * the path from the same function, so with the same arguments they use the same file. Each way out
 * of a read passes through WithBuiltIns, so the caller gets the asset and version schedules even
 * when the file is of no use. Dropping zero intervals is a separate step that the caller applies
 * to a set.
 */
#include "hostwarden/scheduler/files.h"

#include <cctype>
#include <utility>

#include "hostwarden/model/model.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/paths.h"

namespace hostwarden::scheduler {

namespace agent = keelschema::agent;

std::vector<agent::ScheduleMessage> BuiltInSchedules() {
    auto daily = [](std::string name, std::string path, std::string task, std::string now) {
        agent::ScheduleMessage s;
        s.Name = std::move(name);
        s.Type = "schedule";
        s.Version = "2.0";
        s.Path = std::move(path);
        s.ScheduleTask.Task = std::move(task);
        s.ScheduleTask.ExecuteNow = std::move(now);
        s.ScheduleTask.Schedule = "@every 24h";
        s.ScheduleTask.ExecuteOnStartup = true;
        s.ScheduleTask.ExecuteOnReset = true;
        return s;
    };
    // The two differ in name, path, task and ExecuteNow, which is text and not a bool.
    return {daily(kAssetScheduleName, "/asset/asset", "/schedule/asset", "true"),
            daily(kVersionScheduleName, "/version/version", "/schedule/version", "false")};
}

keelkit::Result<std::string> ScheduleFileLocation(const keelkit::Result<std::string>& exeDir,
                                                  keelkit::logger::Log& log,
                                                  const std::string& configured) {
    if (exeDir.err) return {"", exeDir.err};
    std::string path = configured;
    if (path.empty()) {
        log.Error(model::MainTransactionID.Get(), kErrUnknownConfiguration,
                  "getConfig : Schedule file location not found in the hostwarden primary config "
                  "file, using default %s",
                  kDefaultScheduleFile);
        path = kDefaultScheduleFile;
    }
    // The configured path is always appended, even when it begins with a slash. With the folder
    // "/opt/app/bin", "../config/x.json" becomes "/opt/app/config/x.json".
    return {keelkit::platform::CleanPath(exeDir.value + "/" + path), nullptr};
}

model::ScheduleMessages WithBuiltIns(model::ScheduleMessages set) {
    for (auto& builtIn : BuiltInSchedules()) {
        bool present = false;
        // Names must match exactly. A file entry called "Asset Schedule" takes the place of the
        // built-in one with all its own settings, and only "Version Schedule" is then added.
        for (const auto& s : set.Schedules) present = present || s.Name == builtIn.Name;
        if (!present) set.Schedules.push_back(std::move(builtIn));
    }
    return set;
}

model::ScheduleMessages ReadScheduleFile(const keelkit::Result<std::string>& exeDir,
                                         keelkit::logger::Log& log, const std::string& configured) {
    auto path = ScheduleFileLocation(exeDir, log, configured);
    if (path.err) return WithBuiltIns({});
    model::ScheduleMessages set;
    if (keelkit::Error err = keelkit::json::ReadFile(&set, path.value); err) {
        log.Error(model::MainTransactionID.Get(), kErrFailedToProcess,
                  "GetDeserializerJSON Error : %v", err);
        // Starts from an empty set, so nothing that a failed read may have left in `set` gets
        // through.
        return WithBuiltIns({});
    }
    return WithBuiltIns(std::move(set));
}

namespace {
// A blank directly followed by the digit 0.
bool HasZeroField(const std::string& text) {
    // Written as i + 1 < size because size() - 1 would wrap around on an empty text. "5 0 * * *"
    // matches, while "@every 10s" does not, and neither does "0 12 * * *", whose 0 has no blank
    // before it.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') && text[i + 1] == '0') {
            return true;
        }
    }
    return false;
}
}  // namespace

model::ScheduleMessages DropZeroIntervals(const model::ScheduleMessages& set,
                                          keelkit::logger::Log& log) {
    model::ScheduleMessages kept;
    // The rest keep their order, and the caller's set is left as it was. The built-in "@every 24h"
    // passes, as a 2 follows its blank.
    for (const auto& s : set.Schedules) {
        if (HasZeroField(s.ScheduleTask.Schedule)) {
            auto text = keelkit::json::Marshal(s);
            log.Error(model::MainTransactionID.Get(), kErrFailedToProcess, "Invalid schedule : %s",
                      text.value);
            continue;
        }
        kept.Schedules.push_back(s);
    }
    return kept;
}

keelkit::Error WriteScheduleFile(const keelkit::Result<std::string>& exeDir,
                                 keelkit::logger::Log& log, const std::string& configured,
                                 const model::ScheduleMessages& set) {
    auto path = ScheduleFileLocation(exeDir, log, configured);
    // Unlike a read, a write has no fallback: without the executable's folder nothing is written
    // and the caller gets the error.
    if (path.err) return path.err;
    return keelkit::json::WriteFile(path.value, set);
}

}  // namespace hostwarden::scheduler
