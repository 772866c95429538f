/*
 * Pins the JSON text of AgentHealth exactly, in indented and compact form, and reads it back. The
 * first two tests differ only in whether the plugin maps are absent or present but empty, so they
 * share the surrounding text through two constants. The third fills a report, compares its compact
 * text, decodes it and marshals the copy again. A renamed key, a moved field or a changed rule for
 * empty values makes these comparisons fail.
 */
#include "keelschema/resourceModel/agent/health/health.h"

#include <gtest/gtest.h>

#include <string>

#include "keelkit/json/json.h"

namespace keelschema::health {
namespace {

// Uses EXPECT because a fatal ASSERT needs a function that returns void. After a write error the
// caller's comparison therefore still runs, on whatever value came back.
std::string Indented(const AgentHealth& h) {
    auto r = keelkit::json::WriteByteStream(h);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

// The default hostwarden section as it stands between the report's timestamp and its plugin maps.
// It is indented by three spaces per level and ends with a comma and a newline, so the next key
// can be appended directly.
const char* kHostwardenZero = R"(   "hostwarden": {
      "timestampUTC": "0001-01-01T00:00:00Z",
      "state": {
         "timestampUTC": "0001-01-01T00:00:00Z",
         "online": false,
         "activeBroker": false,
         "activeHeartbeat": false
      },
      "heartbeatStatus": {
         "timestampUTC": "0001-01-01T00:00:00Z",
         "totalAttempts": 0,
         "success": 0,
         "networkFailure": 0,
         "otherFailure": 0
      },
      "pendingMailboxMessages": {
         "timestampUTC": "0001-01-01T00:00:00Z",
         "count": 0
      },
      "offlineMessages": {
         "timestampUTC": "0001-01-01T00:00:00Z",
         "count": 0
      }
   },
)";

// Follows the plugin maps and closes the outer object. The final newline belongs to the expected
// text, since WriteByteStream ends its output with one.
const char* kTail = R"(   "serviceDetail": {
      "timestampUTC": "0001-01-01T00:00:00Z",
      "numberOfServiceRestarts": 0
   },
   "recommendedAction": ""
}
)";

TEST(AgentHealth, AbsentPluginMapsAreNull) {
    EXPECT_EQ(Indented(AgentHealth{}),
              std::string("{\n   \"timestampUTC\": \"0001-01-01T00:00:00Z\",\n") + kHostwardenZero +
                  "   \"shortRunningPlugins\": null,\n"
                  "   \"longRunningPlugins\": null,\n" +
                  kTail);
}

TEST(AgentHealth, EmptyPluginMapsAreEmptyObjects) {
    AgentHealth h;
    // emplace() makes the optional hold an empty map; without it the key would be written as null,
    // as in the test above.
    h.ShortRunningPlugins.emplace();
    h.LongRunningPlugins.emplace();
    EXPECT_EQ(Indented(h), std::string("{\n   \"timestampUTC\": \"0001-01-01T00:00:00Z\",\n") +
                               kHostwardenZero +
                               "   \"shortRunningPlugins\": {},\n"
                               "   \"longRunningPlugins\": {},\n" +
                               kTail);
}

TEST(AgentHealth, FilledReportGoldenAndReadBack) {
    AgentHealth h;
    // 1714558830 seconds is 2024-05-01T10:20:30Z, and the 123000000 nanoseconds are written as
    // .123 without trailing zeros.
    h.TimestampUTC = keelkit::utils::Time::Unix(1714558830, 123000000);
    // The values go by position: timestamp, online, active broker, active heartbeat. Reordering
    // the struct's members would silently change their meaning here.
    h.Hostwarden.State = {keelkit::utils::Time::Unix(1714558830), true, false, true};
    h.Hostwarden.HeartbeatStatus.TotalAttempts = 10;
    h.Hostwarden.HeartbeatStatus.NetworkFailure = 2;
    h.Hostwarden.OfflineMessages.Count = 4;
    // Counters are given as total, successful, failed, other. "version" is inserted first but
    // expected second, because the plugins come out in key order.
    h.ShortRunningPlugins.emplace();
    (*h.ShortRunningPlugins)["version"] = {5, 4, 1, 0};
    (*h.ShortRunningPlugins)["file-transfer"] = {1, 1, 0, 0};
    // An entry with nothing set must keep its key and be written as {}.
    h.LongRunningPlugins.emplace();
    (*h.LongRunningPlugins)["watcher"] = {};
    h.ServiceDetail.NumberOfServiceRestarts = 3;
    h.RecommendedAction = "None";
    auto compact = keelkit::json::Marshal(h);
    ASSERT_FALSE(compact.err);
    EXPECT_EQ(
        compact.value,
        R"({"timestampUTC":"2024-05-01T10:20:30.123Z","hostwarden":{"timestampUTC":"0001-01-01T00:00:00Z",)"
        R"("state":{"timestampUTC":"2024-05-01T10:20:30Z","online":true,"activeBroker":false,)"
        R"("activeHeartbeat":true},"heartbeatStatus":{"timestampUTC":"0001-01-01T00:00:00Z",)"
        R"("totalAttempts":10,"success":0,"networkFailure":2,"otherFailure":0},)"
        R"("pendingMailboxMessages":{"timestampUTC":"0001-01-01T00:00:00Z","count":0},)"
        R"("offlineMessages":{"timestampUTC":"0001-01-01T00:00:00Z","count":4}},)"
        R"("shortRunningPlugins":{"file-transfer":{"totalInvocation":1,"successfulInvocation":1,)"
        R"("failedInvocation":0,"otherFailures":0},"version":{"totalInvocation":5,)"
        R"("successfulInvocation":4,"failedInvocation":1,"otherFailures":0}},)"
        R"("longRunningPlugins":{"watcher":{}},"serviceDetail":{"timestampUTC":"0001-01-01T00:00:00Z",)"
        R"("numberOfServiceRestarts":3},"recommendedAction":"None"})");

    AgentHealth back;
    ASSERT_FALSE(keelkit::json::ReadString(&back, compact.value));
    // Both optionals must hold a map before they are dereferenced below, so a failure here ends
    // the test.
    ASSERT_TRUE(back.ShortRunningPlugins && back.LongRunningPlugins);
    EXPECT_EQ(back.ShortRunningPlugins->at("version").FailedInvocation, 1);
    EXPECT_EQ(back.LongRunningPlugins->count("watcher"), 1u);
    EXPECT_TRUE(back.Hostwarden.State.Online);
    EXPECT_EQ(back.TimestampUTC, h.TimestampUTC);
    // Marshalling the decoded copy also covers the fields that have no check of their own above.
    EXPECT_EQ(keelkit::json::Marshal(back).value, compact.value);

    AgentHealth nulls;
    // Neither key has the case used when writing, so the check on the long-running map passes only
    // if keys match regardless of case. null leaves the optional unset, while {} sets it to an
    // empty map.
    ASSERT_FALSE(keelkit::json::ReadString(
        &nulls, R"({"ShortRunningPlugins":null,"longrunningplugins":{}})"));
    EXPECT_FALSE(nulls.ShortRunningPlugins.has_value());
    ASSERT_TRUE(nulls.LongRunningPlugins.has_value());
    EXPECT_TRUE(nulls.LongRunningPlugins->empty());
}

}  // namespace
}  // namespace keelschema::health
