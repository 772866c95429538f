// The schedule file reader: the schedule files are written by the agent, the
// configuration store and installers. Any content gives a schedule set (the
// built-in schedules at least), which the filter and the writer accept, and
// what is written reads back as the same set.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/support/scratch.h"
#include "hostwarden/model/model.h"
#include "hostwarden/scheduler/files.h"
#include "keelkit/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace s = hostwarden::scheduler;
    const std::string& dir = fuzzsupport::ScratchFolder();
    auto& log = keelkit::logger::Get();
    keelkit::Result<std::string> exeDir{dir, nullptr};
    {
        std::ofstream out(dir + "/s.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto set = s::ReadScheduleFile(exeDir, log, "s.json");
    if (set.Schedules.size() < 2) std::abort();
    auto kept = s::DropZeroIntervals(set, log);
    if (kept.Schedules.size() > set.Schedules.size()) std::abort();
    if (s::WriteScheduleFile(exeDir, log, "s.json", set)) std::abort();
    hostwarden::model::ScheduleMessages again;
    if (keelkit::json::ReadFile(&again, dir + "/s.json")) std::abort();
    if (keelkit::json::Marshal(again).value != keelkit::json::Marshal(set).value) std::abort();
    return 0;
}
