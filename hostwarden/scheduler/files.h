// The schedule file and the event schedule file: where they are, how they
// are read (with the two built-in schedules always present) and rewritten.
//
//   auto set = scheduler::ReadScheduleFile(env->GetExeDir(), log,
//   core.OtherFileLocation.ScheduleConfig); set = scheduler::DropZeroIntervals(set, log);     //
//   the cron schedules only Error err = scheduler::WriteScheduleFile(exeDir, log, configuredPath,
//   set);
//
// A file holds {"schedules": [ ... ]}, one schedule message each. Reading
// never fails towards the caller: a file that cannot be found, read or
// understood gives the built-in schedules alone (and a log line). Writing is
// atomic (a temporary file renamed over the file), in the usual layout of the
// agent's JSON files; keys that the schedule record does not know are not
// kept.
#pragma once

#include <string>
#include <vector>

#include "hostwarden/model/model.h"
#include "keelkit/exception/error.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::scheduler {

inline constexpr char kAssetScheduleName[] = "Asset Schedule";
inline constexpr char kVersionScheduleName[] = "Version Schedule";
// The file used when the configuration names none.
inline constexpr char kDefaultScheduleFile[] = "schedule.json";
inline constexpr char kErrFailedToProcess[] = "ErrFailedToProcess";
inline constexpr char kErrUnknownConfiguration[] = "UnknownConfiguration";

// "Asset Schedule" and "Version Schedule": daily, with a run at start-up and
// after a reset.
std::vector<keelschema::agent::ScheduleMessage> BuiltInSchedules();

// The file's place (`exeDir`: the executable's folder, or why it is unknown): the configured path
// below the executable's folder (cleaned, so "../config/x.json" names the folder beside it);
// "schedule.json" there when nothing is configured.
keelkit::Result<std::string> ScheduleFileLocation(const keelkit::Result<std::string>& exeDir,
                                                  keelkit::logger::Log& log,
                                                  const std::string& configured);

// The file's schedules with the built-in schedules added; the built-in
// schedules alone when the file cannot be read.
model::ScheduleMessages ReadScheduleFile(const keelkit::Result<std::string>& exeDir,
                                         keelkit::logger::Log& log, const std::string& configured);

// `set` followed by each built-in schedule whose name it does not hold.
model::ScheduleMessages WithBuiltIns(model::ScheduleMessages set);

// `set` without the schedules whose text has a blank followed by the digit
// 0 ("@every 0s", "@every 05m", "0 0 12 * * *"): each dropped one is
// logged. An empty text stays.
model::ScheduleMessages DropZeroIntervals(const model::ScheduleMessages& set,
                                          keelkit::logger::Log& log);

// Writes the whole set to the file.
keelkit::Error WriteScheduleFile(const keelkit::Result<std::string>& exeDir,
                                 keelkit::logger::Log& log, const std::string& configured,
                                 const model::ScheduleMessages& set);

}  // namespace hostwarden::scheduler
