/*
 * Pins the JSON form of the agent records by comparing encoded text with expected strings, so a
 * change in key spelling, key order, omission or null handling makes a test fail. A test typically
 * fills a record, encodes it with Indented or Marshal, and often decodes text with Read to check
 * the way back. Writing uses one exact spelling per key, while the reading tests show that letter
 * case does not matter. The tests share no state, so their order is free.
 */
#include "keelschema/resourceModel/agent/agent.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/json/json.h"
#include "tests/support/testutil/recordjson.h"

namespace keelschema::agent {
namespace {

using keelkit::utils::Time;

using testutil::At;
using testutil::Indented;
using testutil::Read;

// ---- mailbox messages ----

TEST(MailboxMessage, GoldenJSONKeepsKeylessFieldsUnderTheirNames) {
    MailboxMessage m;
    m.Name = "Version Schedule";
    m.Type = "SCHEDULE";
    m.SubType = "cron";
    m.Version = "1.0";
    m.TimestampUTC = At("2024-05-01T10:20:30.5Z");
    m.Path = "/sonar/version";
    // The payload is itself JSON but travels as plain text, so its quotes come out escaped and it
    // is not nested as an object.
    m.Message = R"({"name":"x"})";
    m.MessageID = "m-1";
    m.Originator = "cloud";
    m.TransactionID = "t-1";
    m.CallerName = "mailbox";
    // MessageID and CallerName are written with a capital first letter while the other keys start
    // in lower case. The comparison is exact, so evening out the spelling would change the written
    // format and fail here.
    EXPECT_EQ(Indented(m), R"({
   "name": "Version Schedule",
   "type": "SCHEDULE",
   "subType": "cron",
   "version": "1.0",
   "timestampUTC": "2024-05-01T10:20:30.5Z",
   "path": "/sonar/version",
   "message": "{\"name\":\"x\"}",
   "MessageID": "m-1",
   "originator": "cloud",
   "transactionID": "t-1",
   "CallerName": "mailbox"
}
)");
}

TEST(MailboxMessage, ZeroRecordWritesEveryKeyAndTheZeroTime) {
    // No field of this record is left out when empty, and an unset time is written as the first
    // instant of year 1, not as null or an empty text.
    EXPECT_EQ(Indented(MailboxMessage{}), R"({
   "name": "",
   "type": "",
   "subType": "",
   "version": "",
   "timestampUTC": "0001-01-01T00:00:00Z",
   "path": "",
   "message": "",
   "MessageID": "",
   "originator": "",
   "transactionID": "",
   "CallerName": ""
}
)");
}

TEST(MailboxMessage, ReadsKeysInAnyLetterCaseAndWritesItsOwn) {
    // The keys differ from the written ones in letter case. The unknown key holds a whole object
    // and comes before Originator, so the reader must skip the nested value completely to reach
    // the last field.
    auto m = Read<MailboxMessage>(
        R"({"messageID":"abc","NAME":"n","TimestampUtc":"2017-01-11T12:24:53.489110938+05:30",)"
        R"("callername":"c","unknown":{"x":1},"Originator":"o"})");
    EXPECT_EQ(m.MessageID, "abc");
    EXPECT_EQ(m.Name, "n");
    EXPECT_EQ(m.CallerName, "c");
    EXPECT_EQ(m.Originator, "o");
    // All nine fractional digits must survive, so the time cannot pass through a type with only
    // microsecond or floating-point precision.
    EXPECT_EQ(m.TimestampUTC.Nanosecond(), 489110938);
    // The offset +05:30 is 5 * 3600 + 30 * 60 = 19800 seconds. It is kept with the time and not
    // converted to UTC, which is why the same text can be found in the output below.
    EXPECT_EQ(m.TimestampUTC.OffsetSeconds(), 5 * 3600 + 30 * 60);
    std::string out = Indented(m);
    EXPECT_NE(out.find(R"("MessageID": "abc")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("timestampUTC": "2017-01-11T12:24:53.489110938+05:30")"),
              std::string::npos)
        << out;
    // The search is case sensitive, so "MessageID" does not match it. This shows that the spelling
    // of the input is not carried over to the output.
    EXPECT_EQ(out.find("messageID"), std::string::npos) << out;
}

TEST(HeartbeatMessage, ReadsANoticeFromAHeartbeatReply) {
    auto list = Read<std::vector<HeartbeatMessage>>(R"([
        {"name":"cfg","type":"CONFIGURATION","timestampUTC":"2024-01-02T03:04:05Z",
         "index":7,"messageID":"id-7","messageURL":"/mailbox/id-7"}])");
    // The assertion ends the test on a wrong size, before list[0] is used on an empty list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Index, 7);
    EXPECT_EQ(list[0].MessageURL, "/mailbox/id-7");
    // In this record the key is messageID in lower case, whereas MailboxMessage writes MessageID.
    // The two records must keep their separate spellings.
    EXPECT_EQ(Indented(list[0]), R"({
   "name": "cfg",
   "type": "CONFIGURATION",
   "timestampUTC": "2024-01-02T03:04:05Z",
   "index": 7,
   "messageID": "id-7",
   "messageURL": "/mailbox/id-7"
}
)");
}

TEST(MailboxMessageStatus, Acknowledgement) {
    // Marshal gives compact text without a final newline, while the texts expected from Indented
    // use three spaces per level and end with one.
    auto r = keelkit::json::Marshal(MailboxMessageStatus{7});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, R"({"statusCode":7})");
}

// ---- schedule messages ----

TEST(ScheduleMessage, ZeroRecordHasNoTaskKeys) {
    // The embedded task has only empty fields, so it adds nothing at all: neither its own keys nor
    // an enclosing object for the task.
    EXPECT_EQ(Indented(ScheduleMessage{}), R"({
   "name": "",
   "type": "",
   "version": "",
   "timestampUTC": "0001-01-01T00:00:00Z",
   "path": "",
   "transactionID": ""
}
)");
}

TEST(ScheduleMessage, TaskFieldsAreFlattenedAtTheTopLevel) {
    ScheduleMessage m;
    m.Name = "Version Schedule";
    m.Path = "/sonar/version";
    m.ScheduleTask.Schedule = "@every 24h";
    m.ScheduleTask.TimeoutInSeconds = 90;
    // Credentials is optional and must be given a value before its members are reached through the
    // arrow. Having a value is also what makes the key appear.
    m.ScheduleTask.Credentials = Credentials{};
    m.ScheduleTask.Credentials->Username = "admin";
    EXPECT_EQ(Indented(m), R"({
   "name": "Version Schedule",
   "type": "",
   "version": "",
   "timestampUTC": "0001-01-01T00:00:00Z",
   "path": "/sonar/version",
   "transactionID": "",
   "schedule": "@every 24h",
   "timeout": 90,
   "credentials": {
      "username": "admin"
   }
}
)");
    // Reading the flattened text back must route top-level keys such as schedule and timeout into
    // the embedded task, so flattening has to work in both directions.
    auto back = Read<ScheduleMessage>(Indented(m));
    EXPECT_EQ(back.ScheduleTask.Schedule, "@every 24h");
    EXPECT_EQ(back.ScheduleTask.TimeoutInSeconds, 90);
    ASSERT_TRUE(back.ScheduleTask.Credentials.has_value());
    EXPECT_EQ(back.ScheduleTask.Credentials->Username, "admin");
}

TEST(ScheduleMessage, ReadsTaskKeysInOtherCase) {
    // ExecuteNow is a text field and takes the quoted "true", while ExecuteOnStartup is a real
    // boolean. Keys inside the nested credentials object are matched without regard to case as
    // well.
    auto m = Read<ScheduleMessage>(
        R"({"Name":"n","EXECUTENOW":"true","executeonstartup":true,"Credentials":)"
        R"({"USE_CURRENT_USER":true,"Password":"p"},"Timeout":30})");
    EXPECT_EQ(m.Name, "n");
    EXPECT_EQ(m.ScheduleTask.ExecuteNow, "true");
    EXPECT_TRUE(m.ScheduleTask.ExecuteOnStartup);
    EXPECT_EQ(m.ScheduleTask.TimeoutInSeconds, 30);
    ASSERT_TRUE(m.ScheduleTask.Credentials);
    EXPECT_TRUE(m.ScheduleTask.Credentials->UseCurrentUser);
    EXPECT_EQ(m.ScheduleTask.Credentials->Password, "p");
}

// Each field of a task left out when empty and written when set.
TEST(ScheduleTask, OmitEmptyTable) {
    // The key only labels failures. The written text is the complete object, so a case fails both
    // when its own key is absent and when a second key appears.
    struct Case {
        const char* key;
        std::function<void(ScheduleTask&)> set;
        const char* written;
    };
    // The credentials case sets an optional with nothing in it and expects an empty object:
    // presence decides whether the key is written, not the contents.
    const std::vector<Case> cases = {
        {"task", [](ScheduleTask& t) { t.Task = "run"; }, R"({"task":"run"})"},
        {"taskInput", [](ScheduleTask& t) { t.TaskInput = "in"; }, R"({"taskInput":"in"})"},
        {"executeNow", [](ScheduleTask& t) { t.ExecuteNow = "y"; }, R"({"executeNow":"y"})"},
        {"executeOnStartup", [](ScheduleTask& t) { t.ExecuteOnStartup = true; },
         R"({"executeOnStartup":true})"},
        {"schedule", [](ScheduleTask& t) { t.Schedule = "* * * * *"; },
         R"({"schedule":"* * * * *"})"},
        {"event", [](ScheduleTask& t) { t.Event = "boot"; }, R"({"event":"boot"})"},
        {"timeout", [](ScheduleTask& t) { t.TimeoutInSeconds = 5; }, R"({"timeout":5})"},
        {"credentials", [](ScheduleTask& t) { t.Credentials.emplace(); }, R"({"credentials":{}})"},
        {"executeOnReset", [](ScheduleTask& t) { t.ExecuteOnReset = true; },
         R"({"executeOnReset":true})"},
    };
    auto empty = keelkit::json::Marshal(ScheduleTask{});
    ASSERT_FALSE(empty.err);
    EXPECT_EQ(empty.value, "{}");
    for (const auto& c : cases) {
        // A fresh task for each case keeps a field set by one case from showing up in the next.
        ScheduleTask t;
        c.set(t);
        auto r = keelkit::json::Marshal(t);
        ASSERT_FALSE(r.err) << c.key;
        EXPECT_EQ(r.value, c.written) << c.key;
    }
}

TEST(Credentials, OmitEmptyTable) {
    // The second record is filled by position: flag, user name, domain, password. Three of these
    // are texts, so swapping their members in the struct would still compile and only show up in
    // the expected string.
    EXPECT_EQ(keelkit::json::Marshal(Credentials{}).value, "{}");
    EXPECT_EQ(keelkit::json::Marshal(Credentials{true, "u", "d", "p"}).value,
              R"({"use_current_user":true,"username":"u","domain":"d","password":"p"})");
}

TEST(WebhookScheduleTask, EveryFieldAlwaysWritten) {
    // Unlike ScheduleTask, this record omits nothing, so an unset timeout appears as 0 and unset
    // texts as empty strings.
    EXPECT_EQ(keelkit::json::Marshal(WebhookScheduleTask{}).value,
              R"({"subType":"","action":"","webhook":"","scheduleTimeoutInSeconds":0,)"
              R"("dataCompressionType":""})");
}

// ---- application messages ----

TEST(AppMessage, ManagementFieldsSitBetweenOriginatorAndMessageID) {
    // The position of a key follows the record layout and not the order of assignment. The
    // management fields are written in the middle without an enclosing object, and empty ones such
    // as packageName are still written.
    AppMessage m;
    m.Name = "update";
    m.Type = "APP";
    m.TimestampUTC = At("2024-02-29T23:59:59.123456789Z");
    m.Originator = "portal";
    m.AppManagement.Action = "update";
    m.AppManagement.ForceUpdate = true;
    m.AppManagement.AppName = "hostwarden";
    m.MessageID = "mid";
    m.TransactionID = "tid";
    EXPECT_EQ(Indented(m), R"({
   "name": "update",
   "type": "APP",
   "subType": "",
   "version": "",
   "timestampUTC": "2024-02-29T23:59:59.123456789Z",
   "path": "",
   "originator": "portal",
   "action": "update",
   "packageName": "",
   "forceUpdate": true,
   "manifestVersion": "",
   "autoUpdateVersion": "",
   "appname": "hostwarden",
   "MessageID": "mid",
   "transactionID": "tid"
}
)");
    // The management keys are read from the top level too, and AppName reaches the field that is
    // written as appname.
    auto back = Read<AppMessage>(R"({"Action":"update","AppName":"x","messageid":"m"})");
    EXPECT_EQ(back.AppManagement.Action, "update");
    EXPECT_EQ(back.AppManagement.AppName, "x");
    EXPECT_EQ(back.MessageID, "m");
}

// ---- downloads ----

TEST(DownloadMessage, AbsentListsAndMapsAreNullEmptyOnesAreEmpty) {
    // Items is an optional list with three distinct states: no value gives null, an empty list
    // gives [], and a filled list gives its elements.
    DownloadMessage absent;
    EXPECT_EQ(keelkit::json::Marshal(absent).value,
              R"({"executionID":"","downloadFolderPath":"","items":null})");

    DownloadMessage empty;
    empty.Items.emplace();
    EXPECT_EQ(keelkit::json::Marshal(empty).value,
              R"({"executionID":"","downloadFolderPath":"","items":[]})");

    DownloadMessage one;
    one.ExecutionID = "e1";
    // This builds a list of two default items, not one item holding 2. Only the second is filled
    // in, so the first shows the default form with a null header.
    one.Items.emplace(2);
    (*one.Items)[1].Header.emplace();
    (*one.Items)[1].Header->emplace("b", "2");
    (*one.Items)[1].Header->emplace("a", "1");
    (*one.Items)[1].ExpiredAt = At("2030-01-01T00:00:00.000100+02:00");
    // Header "b" was inserted before "a" but comes out after it, because the map is written in key
    // order. The fraction .000100 loses its trailing zeros and becomes .0001, while the +02:00
    // offset stays.
    EXPECT_EQ(Indented(one), R"({
   "executionID": "e1",
   "downloadFolderPath": "",
   "items": [
      {
         "url": "",
         "checksum": "",
         "checksumType": "",
         "keepOriginName": false,
         "expiredAt": "0001-01-01T00:00:00Z",
         "metadata": "",
         "header": null
      },
      {
         "url": "",
         "checksum": "",
         "checksumType": "",
         "keepOriginName": false,
         "expiredAt": "2030-01-01T00:00:00.0001+02:00",
         "metadata": "",
         "header": {
            "a": "1",
            "b": "2"
         }
      }
   ]
}
)");
}

TEST(DownloadMessage, ReadingKeepsNullApartFromEmpty) {
    // A null must leave the optional without a value, while the empty list read next must give it
    // one. Treating both alike would lose the difference when the record is written again.
    auto a = Read<DownloadMessage>(R"({"items":null})");
    EXPECT_FALSE(a.Items.has_value());
    auto b = Read<DownloadMessage>(R"({"items":[]})");
    ASSERT_TRUE(b.Items.has_value());
    EXPECT_TRUE(b.Items->empty());
    auto c = Read<DownloadMessage>(
        R"({"Items":[{"URL":"https://h/f","Header":{},"KeepOriginName":true,)"
        R"("ExpiredAt":"2030-01-01T00:00:00Z"},{"header":null}]})");
    // Both the presence and the size are asserted, since the checks below index elements 0 and 1.
    ASSERT_TRUE(c.Items && c.Items->size() == 2);
    EXPECT_EQ((*c.Items)[0].URL, "https://h/f");
    EXPECT_TRUE((*c.Items)[0].KeepOriginName);
    ASSERT_TRUE((*c.Items)[0].Header.has_value());
    EXPECT_TRUE((*c.Items)[0].Header->empty());
    EXPECT_FALSE((*c.Items)[1].Header.has_value());
    // 2030-01-01 is 21915 days after 1970-01-01, and 21915 * 86400 = 1893456000 seconds.
    EXPECT_EQ((*c.Items)[0].ExpiredAt.UnixSeconds(), 1893456000);
}

TEST(DownloadResultResponseMessage, Golden) {
    // The values are given by position and five of the six are texts, so the golden string also
    // guards the member order. One nanosecond needs all nine fractional digits.
    DownloadResultResponseMessage r{
        "e1",  "Failed", "checksum mismatch", "/opt/f", At("2024-05-01T00:00:00.000000001Z"),
        "meta"};
    EXPECT_EQ(keelkit::json::Marshal(r).value,
              R"({"executionID":"e1","status":"Failed","error":"checksum mismatch",)"
              R"("filePath":"/opt/f","timestampUTC":"2024-05-01T00:00:00.000000001Z",)"
              R"("metadata":"meta"})");
}

// ---- registration ----

TEST(ProvisioningData, EmptyMappingStartsWithSysInfo) {
    std::string out = Indented(ProvisioningData{});
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The endpoint mapping is flattened and empty, which leaves sysInfo as the first key.
    EXPECT_EQ(out.rfind("{\n   \"sysInfo\": {", 0), 0u) << out;
    auto compact = keelkit::json::Marshal(ProvisioningData{}).value;
    // The same text serves for sysInfo and sysInfoAPI, which have the same form. Its fields are
    // written even when empty, in contrast to the flattened mapping and to keys such as token and
    // tags.
    const std::string sys =
        R"({"timestamp_utc":"0001-01-01T00:00:00Z","osType":"","osName":"","osVersion":"",)"
        R"("osSerialNumber":"","hostName":"","macAddress":"","processorid":"",)"
        R"("processorType":"","hardDriveSerialNumber":"","memory":"","motherboardAdapter":"",)"
        R"("cdromSerial":"","logicalDiskVolumeSerialNumber":"","biosSerial":"",)"
        R"("virtualMachineIdentity":"","systemManufacturerReference":"","mode":"",)"
        R"("endpointType":""})";
    EXPECT_EQ(compact,
              R"({"sysInfo":)" + sys + R"(,"sysInfoAPI":)" + sys +
                  R"(,"dcTimestampUTC":"0001-01-01T00:00:00Z",)"
                  R"("dcAgentInstalledTSUTC":"0001-01-01T00:00:00Z","subResourceType":""})");
}

TEST(ProvisioningData, FullRecordGolden) {
    ProvisioningData p;
    // The ten values are positional: endpoint, agent, public agent, partner, site, client, legacy
    // registration, installed, mode and endpoint type.
    p.EndpointMapping = {"ep", "ag", "pub", "pa", "si", "cl", "leg", true, "m", "Desktop"};
    p.SysInfo.HostName = "mac-1";
    p.SysInfo.TimestampUTC = At("2024-05-01T10:00:00Z");
    p.PublicIPAddress = "203.0.113.9";
    p.Token = "tok";
    p.AgentInstalledVersion = "3.2.1";
    p.DcTimestampUTC = At("2024-05-01T10:00:00.25Z");
    p.CollectionMethod = "agent";
    p.AgentPublicKey = "KEY";
    p.QRVAUUID = "q";
    p.SubResourceType = "mac";
    p.HyperVisorName = "h";
    p.VMHostUUID = "v";
    p.ProbeEndpointID = "pe";
    p.Tags = {"t1", "t2"};
    std::string out = keelkit::json::Marshal(p).value;
    // Only the start and the end of the text are compared. The empty form of the long system
    // information between them is pinned by the test above.
    const std::string head =
        R"({"endpointID":"ep","agentID":"ag","agentPublicID":"pub","partnerID":"pa",)"
        R"("siteID":"si","clientID":"cl","legacyRegID":"leg","installed":true,"mode":"m",)"
        R"("endpointType":"Desktop","sysInfo":{"timestamp_utc":"2024-05-01T10:00:00Z",)";
    EXPECT_EQ(out.rfind(head, 0), 0u) << out;
    const std::string tail =
        R"(,"publicIPAddress":"203.0.113.9","token":"tok","agentInstalledVersion":"3.2.1",)"
        R"("dcTimestampUTC":"2024-05-01T10:00:00.25Z",)"
        R"("dcAgentInstalledTSUTC":"0001-01-01T00:00:00Z","collectionMethod":"agent",)"
        R"("agentPublicKey":"KEY","qrvauuid":"q","subResourceType":"mac","hyperVisorName":"h",)"
        R"("vmHostUUID":"v","probeEndpointID":"pe","tags":["t1","t2"]})";
    // Both sizes are unsigned, so without this check a short output would make the subtraction
    // below wrap round to a huge offset.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;

    auto back = Read<ProvisioningData>(out);
    EXPECT_EQ(back.EndpointMapping.EndpointID, "ep");
    EXPECT_TRUE(back.EndpointMapping.Installed);
    EXPECT_EQ(back.EndpointMapping.EndpointType, "Desktop");
    EXPECT_EQ(back.SysInfo.HostName, "mac-1");
    EXPECT_EQ(back.Tags, (std::vector<asset::Tag>{"t1", "t2"}));
    // Encoding the decoded record must give the identical text, which also covers the fields that
    // are not compared one by one.
    EXPECT_EQ(keelkit::json::Marshal(back).value, out);
}

TEST(EndpointMapping, OmitEmptyTable) {
    struct Case {
        std::function<void(EndpointMapping&)> set;
        const char* written;
    };
    // Each case sets one field of the mapping and gives the complete expected object, so a field
    // written under a wrong key, or an additional one, is noticed.
    const std::vector<Case> cases = {
        {[](EndpointMapping& m) { m.EndpointID = "x"; }, R"({"endpointID":"x"})"},
        {[](EndpointMapping& m) { m.AgentID = "x"; }, R"({"agentID":"x"})"},
        {[](EndpointMapping& m) { m.AgentPublicID = "x"; }, R"({"agentPublicID":"x"})"},
        {[](EndpointMapping& m) { m.PartnerID = "x"; }, R"({"partnerID":"x"})"},
        {[](EndpointMapping& m) { m.SiteID = "x"; }, R"({"siteID":"x"})"},
        {[](EndpointMapping& m) { m.ClientID = "x"; }, R"({"clientID":"x"})"},
        {[](EndpointMapping& m) { m.LegacyRegID = "x"; }, R"({"legacyRegID":"x"})"},
        {[](EndpointMapping& m) { m.Installed = true; }, R"({"installed":true})"},
        {[](EndpointMapping& m) { m.Mode = "x"; }, R"({"mode":"x"})"},
        {[](EndpointMapping& m) { m.EndpointType = "x"; }, R"({"endpointType":"x"})"},
    };
    EXPECT_EQ(keelkit::json::Marshal(EndpointMapping{}).value, "{}");
    for (const auto& c : cases) {
        EndpointMapping m;
        c.set(m);
        EXPECT_EQ(keelkit::json::Marshal(m).value, c.written);
    }
}

TEST(EndpointTypes, Lists) {
    // The size is pinned, so adding or removing an endpoint type needs a change here. The loop
    // then checks that the registration list is a subset of the full list.
    EXPECT_EQ(EndpointTypes.size(), 14u);
    for (auto t : EndpointTypeRegistration) {
        EXPECT_NE(std::find(EndpointTypes.begin(), EndpointTypes.end(), t), EndpointTypes.end())
            << t;
    }
}

// ---- replies and error records ----

TEST(CloudReplies, ReadAndWrite) {
    auto pair = Read<EndpointIDPair>(R"({"PrivateID":"a","publicid":"b"})");
    EXPECT_EQ(pair.PrivateID, "a");
    EXPECT_EQ(pair.PublicID, "b");
    EXPECT_EQ(keelkit::json::Marshal(EndpointIDPair{}).value, "{}");

    auto er = Read<ErrResponse>(R"({"error":{"code":"E1","description":"bad"}})");
    EXPECT_EQ(er.ResponseErr.Code, "E1");
    EXPECT_EQ(er.ResponseErr.Description, "bad");
    // The outer error object is written even when empty, while the code and description inside it
    // are left out. EndpointIDPair above shrinks to an empty object instead.
    EXPECT_EQ(keelkit::json::Marshal(ErrResponse{}).value, R"({"error":{}})");

    auto un = Read<UninstallViaHeartBeatErrorResponse>(
        R"({"errorCode":"Gone","uninstallConfirmationString":"c"})");
    EXPECT_EQ(un.UninstallConfirmationString, "c");
    EXPECT_EQ(keelkit::json::Marshal(ConfirmationSuccessResponse{"ok"}).value,
              R"({"status":"ok"})");
}

TEST(ErrorMessage, ErrorDataNullVersusEmpty) {
    ErrorMessage m;
    m.StatusCode = 500;
    // The shared text stops right after the errorData key, so each check below adds only the value
    // of the map and the closing brace.
    const std::string head =
        R"({"name":"","type":"","version":"","timeUUID":"","timestampUTC":"0001-01-01T00:00:00Z",)"
        R"("path":"","errorTrace":"","statusCode":500,"errorCode":"","errorData":)";
    EXPECT_EQ(keelkit::json::Marshal(m).value, head + "null}");
    m.ErrorData.emplace();
    EXPECT_EQ(keelkit::json::Marshal(m).value, head + "{}}");
    m.ErrorData->emplace("z", "1");
    m.ErrorData->emplace("a", "<&>");
    EXPECT_EQ(keelkit::json::Marshal(m).value, head + R"({"a":"\u003c\u0026\u003e","z":"1"}})");

    auto back = Read<ErrorMessage>(R"({"errorData":{"k":"v"},"StatusCode":404})");
    ASSERT_TRUE(back.ErrorData);
    EXPECT_EQ(back.ErrorData->at("k"), "v");
    EXPECT_EQ(back.StatusCode, 404);
    EXPECT_FALSE(Read<ErrorMessage>(R"({"errorData":null})").ErrorData.has_value());
}

TEST(Records, WrongTypeIsAReadError) {
    MailboxMessage m;
    // A returned error counts as true, so these checks expect the read to fail. The number 5 is
    // not turned into the text "5", and a time must be in the expected date format.
    EXPECT_TRUE(keelkit::json::ReadString(&m, R"({"name":5})"));
    HeartbeatMessage h;
    EXPECT_TRUE(keelkit::json::ReadString(&h, R"({"timestampUTC":"yesterday"})"));
}

}  // namespace
}  // namespace keelschema::agent
