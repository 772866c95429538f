// Levels and destinations inside records written and read by the JSON layer.
#include <gtest/gtest.h>

#include <tuple>

#include "keelkit/json/json.h"
#include "keelkit/runtime/logger/logger.h"

namespace keelkit::logger {
namespace {

// Fields binds each member to its JSON key, and its order is the order in which Marshal writes
// them.
struct Logging {
    logger::LogLevel LogLevel = INFO;
    logger::Destination Destination = Destination::FILE;
    static auto Fields() {
        return std::tuple{json::Field(&Logging::LogLevel, "LogLevel"),
                          json::Field(&Logging::Destination, "Destination")};
    }
};

TEST(LevelsInRecords, WrittenAsTheQuotedWordAndReadLeniently) {
    Logging l{DEBUG, Destination::STDERR};
    auto text = json::Marshal(l);
    ASSERT_FALSE(text.err) << text.err.Text();
    EXPECT_EQ(text.value, R"({"LogLevel":"DEBUG","Destination":"STDERR"})");

    struct Case {
        std::string json;
        LogLevel level;
        Destination destination;
    };
    // Words are compared with their quotes on: "trace" matches once in upper case, but the blanks
    // inside " TRACE " survive trimming, so it falls back to INFO. "MEMORY" is not among the words
    // read and gives FILE.
    const Case cases[] = {
        {R"({"LogLevel":"trace","Destination":"discard"})", TRACE, Destination::DISCARD},
        {R"({"LogLevel":" TRACE ","Destination":"MEMORY"})", INFO, Destination::FILE},
        {R"({"LogLevel":5,"Destination":null})", INFO, Destination::FILE},
        {R"({"loglevel":"Error"})", ERROR, Destination::STDOUT},
    };
    for (const auto& c : cases) {
        // These starting values differ from the fallbacks INFO and FILE, so a missing key, which
        // keeps STDOUT, can be told from an unknown word.
        Logging got{WARN, Destination::STDOUT};
        EXPECT_FALSE(json::Unmarshal(c.json, &got)) << c.json;
        EXPECT_EQ(got.LogLevel, c.level) << c.json;
        EXPECT_EQ(got.Destination, c.destination) << c.json;
    }
}

// A default-built level has no word to write, and Marshal must pass that error on.
TEST(LevelsInRecords, ZeroLevelCannotBeWritten) {
    Logging l{LogLevel{}, Destination::FILE};
    EXPECT_TRUE(json::Marshal(l).err);
}

}  // namespace
}  // namespace keelkit::logger
