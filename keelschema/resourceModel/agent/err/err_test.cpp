/*
 * Pins the exact JSON text of an error report, going out and coming back in. Most tests set a few
 * fields, marshal through Compact and compare whole strings, so a renamed key, a changed order or
 * a field wrongly kept or dropped fails. Reading is checked by parsing, inspecting the members and
 * then marshalling the result again.
 */
#include "keelschema/resourceModel/agent/err/err.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "keelkit/json/json.h"

namespace keelschema::err {
namespace {

using keelkit::utils::Time;

// A marshalling error is recorded without ending the test, so the caller's comparison still runs
// and may report a second failure.
std::string Compact(const Message& m) {
    auto r = keelkit::json::Marshal(m);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

TEST(Message, FourFieldsAndTheTwoZeroTimes) {
    Message m;
    m.Source = AgentFailureSource::Recovery;
    m.Type = AgentFailureType::Recovery;
    m.ErrorCode = "ErrPanic";
    m.TransactionID = "txn";
    // Unlike Compact, this form is indented and ends in a newline, which is why the expected raw
    // string closes on a line of its own.
    auto r = keelkit::json::WriteByteStream(m);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, R"({
   "timestampUTC": "0001-01-01T00:00:00Z",
   "dcTimestampUTC": "0001-01-01T00:00:00Z",
   "source": "Hostwarden-Recovery",
   "type": "Recovery",
   "errorCode": "ErrPanic",
   "transactionID": "txn"
}
)");
}

TEST(Message, OmitEmptyTable) {
    // Holds no outer comma: fields listed before the times add one after themselves, later fields
    // put one in front.
    const std::string times =
        R"("timestampUTC":"0001-01-01T00:00:00Z","dcTimestampUTC":"0001-01-01T00:00:00Z")";
    struct Case {
        std::function<void(Message&)> set;
        std::string written;
    };
    // The last case spells out both times because it changes one; 120000000 nanoseconds come out
    // as .12, without trailing zeros.
    const std::vector<Case> cases = {
        {[](Message& m) { m.EndpointID = "x"; }, R"({"endpointID":"x",)" + times + "}"},
        {[](Message& m) { m.AgentID = "x"; }, R"({"agentID":"x",)" + times + "}"},
        {[](Message& m) { m.PartnerID = "x"; }, R"({"partnerID":"x",)" + times + "}"},
        {[](Message& m) { m.SiteID = "x"; }, R"({"siteID":"x",)" + times + "}"},
        {[](Message& m) { m.ClientID = "x"; }, R"({"clientID":"x",)" + times + "}"},
        {[](Message& m) { m.LegacyRegID = "x"; }, R"({"legacyRegID":"x",)" + times + "}"},
        {[](Message& m) { m.Source = "x"; }, "{" + times + R"(,"source":"x"})"},
        {[](Message& m) { m.Type = "x"; }, "{" + times + R"(,"type":"x"})"},
        {[](Message& m) { m.SubType = "x"; }, "{" + times + R"(,"subType":"x"})"},
        {[](Message& m) { m.ErrorCode = "x"; }, "{" + times + R"(,"errorCode":"x"})"},
        {[](Message& m) { m.ErrorTrace = "x"; }, "{" + times + R"(,"errorTrace":"x"})"},
        {[](Message& m) { m.Metadata["k"] = {"v"}; }, "{" + times + R"(,"metadata":{"k":["v"]}})"},
        {[](Message& m) { m.TransactionID = "x"; }, "{" + times + R"(,"transactionID":"x"})"},
        {[](Message& m) { m.DCTimestampUTC = Time::Unix(1700000000, 120000000); },
         R"({"timestampUTC":"0001-01-01T00:00:00Z","dcTimestampUTC":"2023-11-14T22:13:20.12Z"})"},
    };
    EXPECT_EQ(Compact(Message{}), "{" + times + "}");
    for (const auto& c : cases) {
        Message m;
        c.set(m);
        EXPECT_EQ(Compact(m), c.written);
    }
}

TEST(Message, MetadataKeysSortedAndReadBack) {
    Message m;
    m.Metadata["zeta"] = {"1", "2"};
    // Inserted second but written first, since std::map orders its keys. The key stays with []
    // because omission looks at the map, not at its entries.
    m.Metadata["alpha"] = {};
    EXPECT_EQ(Compact(m),
              R"({"timestampUTC":"0001-01-01T00:00:00Z","dcTimestampUTC":"0001-01-01T00:00:00Z",)"
              R"("metadata":{"alpha":[],"zeta":["1","2"]}})");

    Message back;
    // The keys differ in case from those in Fields(), so this read passes only if matching ignores
    // case.
    ASSERT_FALSE(keelkit::json::ReadString(
        &back, R"({"METADATA":{"k":["a","b"]},"TimeStampUTC":"2024-01-01T00:00:00.5-07:00",)"
               R"("DcTimestampUtc":"2024-01-01T07:00:00.5Z","SOURCE":"s"})"));
    EXPECT_EQ(back.Metadata.at("k"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(back.Source, "s");
    // Equal compares instants: 00:00:00.5 at -07:00 is 07:00:00.5Z. The offset survives
    // separately, so the rewritten text keeps -07:00.
    EXPECT_TRUE(back.TimestampUTC.Equal(back.DCTimestampUTC));
    EXPECT_EQ(back.TimestampUTC.OffsetSeconds(), -7 * 3600);
    EXPECT_EQ(
        Compact(back),
        R"({"timestampUTC":"2024-01-01T00:00:00.5-07:00",)"
        R"("dcTimestampUTC":"2024-01-01T07:00:00.5Z","source":"s","metadata":{"k":["a","b"]}})");
}

TEST(Message, FailureNames) {
    EXPECT_STREQ(AgentFailureSource::Reporting, "Pavlin-Manager-Reporting");
    EXPECT_STREQ(AgentFailureType::Reporting, "Reporting");
}

}  // namespace
}  // namespace keelschema::err
