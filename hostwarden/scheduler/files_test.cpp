/*
 * Drives the schedule file functions against files in a temporary root: finding the file, reading
 * it, filtering the set and writing it back. The tests call ReadScheduleFile, DropZeroIntervals,
 * WriteScheduleFile and ScheduleFileLocation directly and judge them by the names and order of the
 * resulting schedules and by the log lines counted. The last test ties the built-in schedules to
 * the default that the configuration side produces, so a change to one has to be made in the other
 * too.
 */
#include "hostwarden/scheduler/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "hostwarden/conf/records.h"
#include "keelkit/exception/exception.h"
#include "keelkit/json/json.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::scheduler {
namespace {

namespace agent = keelschema::agent;

class ScheduleFile : public ::testing::Test {
  protected:
    keelkit::Result<std::string> exeDir() { return {root.MakeDir("/opt/Velmora/bin"), nullptr}; }
    // The configured path is relative to the executable's folder: from /opt/Velmora/bin,
    // "../config/s.json" is /opt/Velmora/config/s.json, where the tests put their file.
    model::ScheduleMessages Read(const std::string& configured = "../config/s.json") {
        return ReadScheduleFile(exeDir(), keelkit::logger::Get(), configured);
    }
    std::vector<std::string> NamesOf(const model::ScheduleMessages& set) {
        std::vector<std::string> out;
        for (const auto& s : set.Schedules) out.push_back(s.Name);
        return out;
    }
    testutil::TempRoot root;
    std::shared_ptr<testutil::LogCapture> cap = testutil::CaptureLog();
};

using Names = std::vector<std::string>;

TEST_F(ScheduleFile, MissingOrUnreadableFileGivesTheBuiltInsAlone) {
    // The null case has to come first: the root is shared by all passes, so once a file is written
    // no later pass would see it missing. The other texts are broken JSON, an empty timestamp, a
    // timestamp that is no date, and a number where the name should be a string.
    for (const char* content : {static_cast<const char*>(nullptr), "{not json",
                                R"({"schedules": [{"name": "A", "timestampUTC": ""}]})",
                                R"({"schedules": [{"name": "A", "timestampUTC": "yesterday"}]})",
                                R"({"schedules": [{"name": 5}]})"}) {
        SCOPED_TRACE(content ? content : "missing");
        if (content) root.WriteFile("/opt/Velmora/config/s.json", content);
        auto set = Read();
        EXPECT_EQ(NamesOf(set), (Names{kAssetScheduleName, kVersionScheduleName}));
        EXPECT_EQ(set.Schedules[1].Path, "/version/version");
        EXPECT_TRUE(set.Schedules[1].ScheduleTask.ExecuteOnReset);
    }
    // One error line per input, the missing file included. One bad field spoils the whole file, so
    // schedule "A" never shows up beside the built-ins.
    EXPECT_EQ(cap->Count("GetDeserializerJSON Error"), 5) << cap->Text();
}

TEST_F(ScheduleFile, AScheduleOfABuiltInNameReplacesTheBuiltIn) {
    root.WriteFile("/opt/Velmora/config/s.json",
                   R"({"schedules": [{"name": "Version Schedule", "path": "/version/version",
                       "schedule": "@every 12h"}]})");
    auto set = Read();
    // The file's schedules come first and the built-ins whose names are not taken follow, which is
    // why the order differs from that of the plain built-ins.
    ASSERT_EQ(NamesOf(set), (Names{kVersionScheduleName, kAssetScheduleName}));
    EXPECT_EQ(set.Schedules[0].ScheduleTask.Schedule, "@every 12h");
    // The file's entry leaves this flag out and it reads as false.
    EXPECT_FALSE(set.Schedules[0].ScheduleTask.ExecuteOnStartup);
}

TEST_F(ScheduleFile, ZeroIntervalFilter) {
    struct Case {
        const char* text;
        bool kept;
    };
    // What the dropped texts share is a zero right after white space, be it a blank or a tab. So
    // "@every 05m" goes although it is five minutes, while "@every 10m" and "0 30 * * * *" stay,
    // their zeros being inside a number or at the very start.
    const Case cases[] = {
        {"@every 0s", false},   {"@every 00h", false},
        {"@every 05m", false},  {"0 0 12 * * *", false},
        {"@every 10m", true},   {"@every 24h", true},
        {"0 30 * * * *", true}, {"", true},
        {"@every\t0s", false},
    };
    model::ScheduleMessages set;
    for (const auto& c : cases) {
        agent::ScheduleMessage s;
        // The text doubles as the name so that NamesOf shows which cases were kept, in order.
        s.Name = c.text;
        s.ScheduleTask.Schedule = c.text;
        set.Schedules.push_back(s);
    }
    auto kept = DropZeroIntervals(set, keelkit::logger::Get());
    Names want;
    for (const auto& c : cases) {
        if (c.kept) want.push_back(c.text);
    }
    EXPECT_EQ(NamesOf(kept), want);
    EXPECT_EQ(cap->Count("Invalid schedule : "), 5) << cap->Text();
}

TEST_F(ScheduleFile, RoundTripDropsUnknownKeysAndWritesAtomically) {
    const std::string path = root.WriteFile("/opt/Velmora/config/s.json", R"({"schedules": [
        {"name": "Mine", "type": "SCHEDULE", "version": "1", "path": "/p/q",
         "timestampUTC": "2024-05-01T10:00:00Z", "transactionID": "m-1", "taskInput": "abc",
         "schedule": "@every 1h", "timeout": 30, "skipLastRunCheck": true,
         "credentials": {"use_current_user": true}}]})",
                                            0640);
    auto set = Read();
    // "Mine" and the two built-ins, whose names it does not take.
    ASSERT_EQ(set.Schedules.size(), 3u);
    ASSERT_FALSE(WriteScheduleFile(exeDir(), keelkit::logger::Get(), "../config/s.json", set));
    const std::string text = root.ReadFile("/opt/Velmora/config/s.json");
    EXPECT_EQ(text.find("skipLastRunCheck"), std::string::npos) << text;
    EXPECT_NE(text.find("\n   \"schedules\": [\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"use_current_user\": true"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The rewrite keeps the mode the file had before, not a default one.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // What was written reads back as the same set.
    auto again = Read();
    EXPECT_EQ(keelkit::json::Marshal(again).value, keelkit::json::Marshal(set).value);
}

TEST_F(ScheduleFile, LocationBelowTheExecutablesFolder) {
    const std::string bin = exeDir().value;
    // With nothing configured the location falls back to schedule.json beside the executable and
    // logs it once.
    EXPECT_EQ(ScheduleFileLocation(exeDir(), keelkit::logger::Get(), "").value,
              bin + "/schedule.json");
    EXPECT_EQ(cap->Count("UnknownConfiguration"), 1);
    // A leading slash does not make the path absolute: it is still joined below the executable's
    // folder.
    EXPECT_EQ(ScheduleFileLocation(exeDir(), keelkit::logger::Get(), "/etc/s.json").value,
              bin + "/etc/s.json");
    EXPECT_EQ(ScheduleFileLocation(exeDir(), keelkit::logger::Get(), "../config//s.json").value,
              root.Abs("/opt/Velmora/config/s.json"));
    // Without the executable's folder there is no location to give, so ScheduleFileLocation
    // returns an error, yet reading still yields the built-ins.
    keelkit::Result<std::string> unknown{
        "", keelkit::exception::New("EnvUnableToGetExeDirectory", nullptr)};
    EXPECT_TRUE(ScheduleFileLocation(unknown, keelkit::logger::Get(), "x").err);
    EXPECT_EQ(NamesOf(ReadScheduleFile(unknown, keelkit::logger::Get(), "x")),
              (Names{kAssetScheduleName, kVersionScheduleName}));
}

// The configuration store writes the schedule file when it cannot read it:
// what it writes is the text the scheduler writes for its built-in schedules.
TEST_F(ScheduleFile, ConfigurationStoreDefaultIsTheBuiltIns) {
    EXPECT_EQ(keelkit::json::WriteByteStream(conf::NewScheduleConfig()).value,
              keelkit::json::WriteByteStream(model::ScheduleMessages{BuiltInSchedules()}).value);
}

}  // namespace
}  // namespace hostwarden::scheduler
