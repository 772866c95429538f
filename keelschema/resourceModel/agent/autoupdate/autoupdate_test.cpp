/*
 * Checks the JSON form and the SQLite form of the update records, so that a changed key, column or
 * default shows up as a failed comparison. The JSON tests build a record, compare its exact text,
 * and read text back, including keys in another letter case and values of the wrong type. The
 * value tests call the conversions for states, variables and times directly, without a database.
 * The fixture tests at the end write through the database service and look at the file with the
 * sqlite3 shell, or insert by shell and read through the service, so neither side is checked
 * merely against itself.
 */
#include "keelschema/resourceModel/agent/autoupdate/autoupdate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "keelkit/db/sqlite/sqlite.h"
#include "keelkit/json/json.h"
#include "tests/support/testutil/recordjson.h"
#include "keelkit/platform/process.h"
#include "tests/support/testutil/testutil.h"

namespace keelschema::autoupdate {
namespace {

namespace sql = keelkit::sqlite;

using testutil::At;
using testutil::Compact;
using testutil::Indented;
using testutil::Read;

// ---- manifest ----

TEST(Package, SkipRestartAlwaysCacheableOnlyWhenTrue) {
    // SkipRestart is declared without OmitEmpty, so a default package is not an empty object: the
    // false flag is written while the false Cacheable is left out.
    EXPECT_EQ(Compact(Package{}), R"({"skipRestart":false})");
    Package p;
    p.Cacheable = true;
    p.SkipRestart = true;
    // The keys come in the order of Fields(), not in the order of assignment: Cacheable was set
    // first here, yet it is written last.
    EXPECT_EQ(Compact(p), R"({"skipRestart":true,"cacheable":true})");
}

// Sets a single field per case, so the expected text shows both the key's spelling and its place
// relative to "skipRestart", which is present in all cases. Note that "operating_system" has an
// underscore while "sourceUrl" is in camel case. A new field with OmitEmpty needs its own row
// here.
TEST(Package, OmitEmptyTable) {
    struct Case {
        std::function<void(Package&)> set;
        const char* written;
    };
    // The "urls" case adds a default URL and expects [{}]. OmitEmpty looks at whether the list has
    // elements, not at what they hold, so a list with one empty object is still written.
    const std::vector<Case> cases = {
        {[](Package& p) { p.Name = "x"; }, R"({"name":"x","skipRestart":false})"},
        {[](Package& p) { p.Type = "x"; }, R"({"type":"x","skipRestart":false})"},
        {[](Package& p) { p.OperatingSystem = "x"; },
         R"({"skipRestart":false,"operating_system":"x"})"},
        {[](Package& p) { p.Version = "x"; }, R"({"skipRestart":false,"version":"x"})"},
        {[](Package& p) { p.SourceURL = "x"; }, R"({"skipRestart":false,"sourceUrl":"x"})"},
        {[](Package& p) { p.URLs.emplace_back(); }, R"({"skipRestart":false,"urls":[{}]})"},
        {[](Package& p) { p.Operation = "x"; }, R"({"skipRestart":false,"operation":"x"})"},
        {[](Package& p) { p.Arch = "x"; }, R"({"skipRestart":false,"arch":"x"})"},
        {[](Package& p) {
             // The braces fill Checksum by position, Type and then Value, so swapping those two
             // members in the struct would compile and silently exchange the two texts.
             p.Checksum.push_back({"SHA256", "ab"});
         },
         R"({"skipRestart":false,"checksum":[{"type":"SHA256","value":"ab"}]})"},
    };
    for (const auto& c : cases) {
        // A fresh package for each case keeps a field set by an earlier case out of the text that
        // is compared.
        Package p;
        c.set(p);
        EXPECT_EQ(Compact(p), c.written);
    }
}

// Compares a filled manifest with its full indented text, nested lists and objects included, then
// reads keys in another letter case. As the text is also the form of the local manifest file, a
// change in key order or indentation here changes that file.
TEST(GlobalManifest, GoldenAndReadBackInOtherCase) {
    GlobalManifest m;
    m.ProductVersion = "4.0.0";
    m.Version = "17";
    m.SupportedOS = {{"macOS", "darwin", "13"}};
    m.SupportedArch = {"arm64", "amd64"};
    Package p;
    p.Name = "hostwarden";
    p.Type = "agent-core";
    p.Version = "4.0.0.12";
    p.SourceURL = "https://dl.example/hw.tar.gz";
    // The outermost braces are the list, the next the URL, the innermost its Schemes. The
    // remaining texts fill BaseURL and ResourcePath by position.
    p.URLs = {{{"https", "http"}, "dl.example", "/hw.tar.gz"}};
    p.Operation = "install";
    p.Checksum = {{"SHA256", "00ff"}};
    m.Packages = {p};
    // The indented form uses three spaces per level and ends with a line break. Arch,
    // OperatingSystem and Cacheable were left at their defaults, so their keys are absent, while
    // "skipRestart" appears although it was not set either.
    EXPECT_EQ(Indented(m), R"({
   "productVersion": "4.0.0",
   "version": "17",
   "supportedOS": [
      {
         "name": "macOS",
         "type": "darwin",
         "version": "13"
      }
   ],
   "supportedArch": [
      "arm64",
      "amd64"
   ],
   "packages": [
      {
         "name": "hostwarden",
         "type": "agent-core",
         "skipRestart": false,
         "version": "4.0.0.12",
         "sourceUrl": "https://dl.example/hw.tar.gz",
         "urls": [
            {
               "schemes": [
                  "https",
                  "http"
               ],
               "baseUrl": "dl.example",
               "resourcePath": "/hw.tar.gz"
            }
         ],
         "operation": "install",
         "checksum": [
            {
               "type": "SHA256",
               "value": "00ff"
            }
         ]
      }
   ]
}
)");
    EXPECT_EQ(Indented(GlobalManifest{}), "{}\n");

    // Keys are matched without regard to letter case, at the top level as well as inside packages
    // and URLs: "SUPPORTEDARCH" fills SupportedArch and "SourceURL" fills the field that is
    // written as "sourceUrl".
    auto back = Read<GlobalManifest>(
        R"({"ProductVersion":"1","SUPPORTEDARCH":["x"],"Packages":[{"NAME":"a",)"
        R"("Operating_System":"mac","SourceURL":"u","URLS":[{"BaseURL":"b"}],"Cacheable":true}]})");
    EXPECT_EQ(back.ProductVersion, "1");
    EXPECT_EQ(back.SupportedArch, std::vector<std::string>{"x"});
    // The size is asserted, not merely expected, because the lines below index the list and would
    // read past its end if no package had been read.
    ASSERT_EQ(back.Packages.size(), 1u);
    EXPECT_EQ(back.Packages[0].OperatingSystem, "mac");
    EXPECT_EQ(back.Packages[0].SourceURL, "u");
    ASSERT_EQ(back.Packages[0].URLs.size(), 1u);
    EXPECT_EQ(back.Packages[0].URLs[0].BaseURL, "b");
    EXPECT_TRUE(back.Packages[0].Cacheable);
}

// ---- installation statuses ----

TEST(InstallationStatus, EmptyWritesOnlyTimeAndForceUpdate) {
    // The time and ForceUpdate are the two fields without OmitEmpty. A zero time is therefore
    // written out as year 1 and not dropped.
    EXPECT_EQ(Compact(InstallationStatus{}),
              R"({"agentTimestampUTC":"0001-01-01T00:00:00Z","forceUpdate":false})");
}

TEST(InstallationStatus, OmitEmptyTable) {
    // Holds the two members that are written in all cases, without the enclosing braces, so that a
    // case can place its own key before, between or after them.
    const std::string fixed = R"("agentTimestampUTC":"0001-01-01T00:00:00Z","forceUpdate":false)";
    struct Case {
        std::function<void(InstallationStatus&)> set;
        std::string written;
    };
    // Keys declared before AgentTimestampUTC stand in front of the fixed part, and
    // "manifestTypeVersion" stands behind it. "installRetryCount" and "transactionID" fall between
    // its two members. The transaction case cuts the fixed text at its first comma, which leaves
    // just the time member, since the time itself contains no comma.
    const std::vector<Case> cases = {
        {[](InstallationStatus& s) { s.Version = "x"; }, R"({"version":"x",)" + fixed + "}"},
        {[](InstallationStatus& s) { s.Status = "x"; }, R"({"status":"x",)" + fixed + "}"},
        {[](InstallationStatus& s) { s.ErrorCode = "x"; }, R"({"errorCode":"x",)" + fixed + "}"},
        {[](InstallationStatus& s) { s.SubErrorCode = "x"; },
         R"({"subErrorCode":"x",)" + fixed + "}"},
        {[](InstallationStatus& s) { s.StatusMessage = "x"; },
         R"({"statusMessage":"x",)" + fixed + "}"},
        {[](InstallationStatus& s) { s.MessageID = "x"; }, R"({"messageID":"x",)" + fixed + "}"},
        {[](InstallationStatus& s) { s.Originator = "x"; }, R"({"originator":"x",)" + fixed + "}"},
        {[](InstallationStatus& s) { s.PackageStatus.emplace_back(); },
         R"({"packageStatus":[{"skipRestart":false,"timestampUTC":"0001-01-01T00:00:00Z"}],)" +
             fixed + "}"},
        {[](InstallationStatus& s) { s.InstallRetryCount = 2; },
         R"({"agentTimestampUTC":"0001-01-01T00:00:00Z","installRetryCount":2,"forceUpdate":false})"},
        {[](InstallationStatus& s) { s.TransactionID = "x"; },
         "{" + fixed.substr(0, fixed.find(',')) + R"(,"transactionID":"x","forceUpdate":false})"},
        {[](InstallationStatus& s) { s.ForceUpdate = true; },
         R"({"agentTimestampUTC":"0001-01-01T00:00:00Z","forceUpdate":true})"},
        {[](InstallationStatus& s) { s.ManifestTypeVersion = "x"; },
         "{" + fixed + R"(,"manifestTypeVersion":"x"})"},
    };
    // The case text is built completely before the record is written, so a failure shows the full
    // expected JSON next to the actual one.
    for (const auto& c : cases) {
        InstallationStatus s;
        c.set(s);
        EXPECT_EQ(Compact(s), c.written);
    }
}

// Here the time member sits in the middle of the record: keys up to "installationVariables" are
// expected before it, those from "installerPath" on after it. "skipRestart" is written in all
// cases, as in Package.
TEST(PackageInstallationStatus, OmitEmptyTable) {
    const std::string ts = R"("timestampUTC":"0001-01-01T00:00:00Z")";
    struct Case {
        std::function<void(PackageInstallationStatus&)> set;
        std::string written;
    };
    using P = PackageInstallationStatus;
    // There is no row for TimestampUTC because it has no OmitEmpty and is therefore already part
    // of each expected text through ts.
    const std::vector<Case> cases = {
        {[](P& p) { p.ManifestVersion = "x"; },
         R"({"manifestversion":"x","skipRestart":false,)" + ts + "}"},
        {[](P& p) { p.Name = "x"; }, R"({"name":"x","skipRestart":false,)" + ts + "}"},
        {[](P& p) { p.Type = "x"; }, R"({"type":"x","skipRestart":false,)" + ts + "}"},
        {[](P& p) { p.Status = "x"; }, R"({"status":"x","skipRestart":false,)" + ts + "}"},
        {[](P& p) { p.SkipRestart = true; }, R"({"skipRestart":true,)" + ts + "}"},
        {[](P& p) { p.Version = "x"; }, R"({"skipRestart":false,"version":"x",)" + ts + "}"},
        {[](P& p) { p.ErrorCode = "x"; }, R"({"skipRestart":false,"errorCode":"x",)" + ts + "}"},
        {[](P& p) { p.SubErrorCode = "x"; },
         R"({"skipRestart":false,"subErrorCode":"x",)" + ts + "}"},
        {[](P& p) { p.StackTrace = "x"; }, R"({"skipRestart":false,"stackTrace":"x",)" + ts + "}"},
        {[](P& p) { p.InstallationVariables["k"] = "v"; },
         R"({"skipRestart":false,"installationVariables":{"k":"v"},)" + ts + "}"},
        {[](P& p) { p.InstallerPath = "x"; },
         R"({"skipRestart":false,)" + ts + R"(,"installerPath":"x"})"},
        {[](P& p) { p.SourceURL = "x"; }, R"({"skipRestart":false,)" + ts + R"(,"sourceURL":"x"})"},
        {[](P& p) { p.AvailableURLs = "a|b"; },
         R"({"skipRestart":false,)" + ts + R"(,"availableURLs":"a|b"})"},
        {[](P& p) { p.Operation = "x"; }, R"({"skipRestart":false,)" + ts + R"(,"operation":"x"})"},
        {[](P& p) { p.DownloadRetryCount = 3; },
         R"({"skipRestart":false,)" + ts + R"(,"downloadRetryCount":3})"},
        {[](P& p) { p.ChecksumType = "x"; },
         R"({"skipRestart":false,)" + ts + R"(,"checksumType":"x"})"},
        {[](P& p) { p.ChecksumValue = "x"; },
         R"({"skipRestart":false,)" + ts + R"(,"checksumValue":"x"})"},
        {[](P& p) { p.InstallerLogs = "x"; },
         R"({"skipRestart":false,)" + ts + R"(,"installerLogs":"x"})"},
    };
    for (const auto& c : cases) {
        P p;
        c.set(p);
        EXPECT_EQ(Compact(p), c.written);
    }
}

// Package rows write "manifestversion" in lower case while profile rows write "manifestVersion".
// Readers ignore the case, but the written spelling is part of each record's format, so the two
// must not be made alike.
TEST(InstallationStatuses, ManifestVersionKeysDifferInCaseAndReadEitherWay) {
    PackageInstallationStatus p;
    p.ManifestVersion = "7";
    ProfileInstallationStatuses q;
    q.ManifestVersion = "7";
    // rfind with start position 0 can match at the very beginning alone, so a result of 0 means
    // that the text starts with this key. The rest of the record does not matter here.
    EXPECT_EQ(Compact(p).rfind(R"({"manifestversion":"7")", 0), 0u);
    EXPECT_EQ(Compact(q).rfind(R"({"manifestVersion":"7")", 0), 0u);
    EXPECT_EQ(Read<PackageInstallationStatus>(R"({"manifestVersion":"8"})").ManifestVersion, "8");
    EXPECT_EQ(Read<ProfileInstallationStatuses>(R"({"manifestversion":"9"})").ManifestVersion, "9");
}

// Covers the JSON of the remaining records, whose times are all written even when they are zero.
TEST(ProfileInstallationStatuses, Golden) {
    ProfileInstallationStatuses q;
    q.ProfileID = "p1";
    q.Status = "SUCCESS";
    q.TimestampUTC = At("2024-03-01T08:00:00.010Z");
    // JSON keeps the offset of a time: 09:00 at +01:00 is written with +01:00 and not turned into
    // 08:00Z. The database form differs in this, as FormatDBTime converts to UTC. In the other
    // time, the fraction .010 loses its trailing zero and becomes .01.
    q.ModifiedTime = At("2024-03-01T09:00:00+01:00");
    EXPECT_EQ(Compact(q),
              R"({"profileID":"p1","status":"SUCCESS","timestampUTC":"2024-03-01T08:00:00.01Z",)"
              R"("modifiedTime":"2024-03-01T09:00:00+01:00"})");
    InstalledProfiles i;
    EXPECT_EQ(
        Compact(i),
        R"({"createTimestampUTC":"0001-01-01T00:00:00Z","updateTimestampUTC":"0001-01-01T00:00:00Z"})");
    // Both fields of this record lack OmitEmpty, so an InProgress of 0 would be written too and a
    // reader can tell an idle flag from an absent one.
    InstallationManagerStatus m{"hostwarden", 1};
    EXPECT_EQ(Compact(m), R"({"appname":"hostwarden","inprogress":1})");
    EXPECT_EQ(Read<InstallationManagerStatus>(R"({"AppName":"x","InProgress":0})").ApplicationName,
              "x");
}

// The status is declared with Embed, so its keys follow "dcTimestampUTC" in the same object with
// no "installationStatus" level around them. A new key in either struct must therefore not clash
// with a key of the other.
TEST(ManifestStatus, StatusFieldsAreFlattenedAfterTheIdentity) {
    ManifestStatus m;
    m.EndpointID = "ep";
    m.OSArch = "arm64";
    m.DCTimestampUTC = At("2024-06-01T12:00:00Z");
    m.InstallationStatus.Version = "17";
    m.InstallationStatus.Status = "SUCCESS";
    m.InstallationStatus.AgentTimestampUTC = At("2024-06-01T11:59:59.999999999Z");
    PackageInstallationStatus p;
    p.ManifestVersion = "17";
    p.Name = "hostwarden";
    p.Status = "SUCCESS";
    // The variables are given as b, a and are written as a, b, because the map keeps its keys in
    // ascending order.
    p.InstallationVariables = {{"b", "2"}, {"a", "1"}};
    m.InstallationStatus.PackageStatus = {p};
    EXPECT_EQ(Indented(m), R"({
   "endpointID": "ep",
   "osArch": "arm64",
   "dcTimestampUTC": "2024-06-01T12:00:00Z",
   "version": "17",
   "status": "SUCCESS",
   "packageStatus": [
      {
         "manifestversion": "17",
         "name": "hostwarden",
         "status": "SUCCESS",
         "skipRestart": false,
         "installationVariables": {
            "a": "1",
            "b": "2"
         },
         "timestampUTC": "0001-01-01T00:00:00Z"
      }
   ],
   "agentTimestampUTC": "2024-06-01T11:59:59.999999999Z",
   "forceUpdate": false
}
)");
    // Reading has to undo the flattening: the top-level "version" and "status" go back into the
    // nested record, while the same key names inside "packageStatus" belong to the package.
    auto back = Read<ManifestStatus>(Indented(m));
    EXPECT_EQ(back.InstallationStatus.Version, "17");
    EXPECT_EQ(back.InstallationStatus.Status, "SUCCESS");
    ASSERT_EQ(back.InstallationStatus.PackageStatus.size(), 1u);
    EXPECT_EQ(back.InstallationStatus.PackageStatus[0].InstallationVariables.at("a"), "1");
    // All nine digits of the fraction must survive. A time kept in milliseconds or microseconds
    // would lose the end of 999999999.
    EXPECT_EQ(back.InstallationStatus.AgentTimestampUTC.Nanosecond(), 999999999);
    // Writing the record again and comparing the texts covers all the written fields at once,
    // beyond the few that are checked one by one above.
    EXPECT_EQ(Indented(back), Indented(m));
}

// ---- database values ----

TEST(Status, ValueAndScan) {
    // The state is handed to the database as text, not as bytes. The comparison covers the kind of
    // the value as well as its content.
    EXPECT_EQ(Status("SUCCESS").Value(), sql::Value(std::string("SUCCESS")));
    struct Case {
        sql::Value in;
        const char* want;
    };
    // NULL is the one input that is replaced by a state, "FAILURE". Numbers are accepted and
    // turned into their plain text, 42 into "42" and 2.5 into "2.5", so a strange column value
    // does not stop a row from being read.
    const std::vector<Case> cases = {
        {sql::Null{}, "FAILURE"},
        {std::string("INSTALLED"), "INSTALLED"},
        {sql::Blob(std::string("DOWNLOADED")), "DOWNLOADED"},
        {std::int64_t{42}, "42"},
        {2.5, "2.5"},
        {std::string(), ""},
    };
    for (const auto& c : cases) {
        // The earlier content makes it visible if Scan returns without setting the state. An Error
        // converts to true when there is an error, so EXPECT_FALSE means success here and below.
        Status s = "before";
        EXPECT_FALSE(s.Scan(c.in));
        EXPECT_EQ(s, c.want);
    }
}

// The stored bytes are the same for equal maps, whatever the order of insertion, because the keys
// are sorted and no spaces are written.
TEST(InstallVariables, ValueIsCompactSortedJSONBytes) {
    InstallVariables v;
    v["b"] = "2";
    v["a"] = "1";
    EXPECT_EQ(v.Value(), sql::Value(sql::Blob(std::string(R"({"a":"1","b":"2"})"))));
    // An empty map is stored as an empty JSON object and not as NULL, although both read back as
    // an empty map.
    EXPECT_EQ(InstallVariables{}.Value(), sql::Value(sql::Blob(std::string("{}"))));

    // The "stale" entry must be gone after the read. Scan fills a new map, so the result holds the
    // stored keys alone and is not merged with what the target held before.
    InstallVariables back{{"stale", "x"}};
    ASSERT_FALSE(back.Scan(v.Value()));
    EXPECT_EQ(back, v);

    InstallVariables fromNull{{"stale", "x"}};
    ASSERT_FALSE(fromNull.Scan(sql::Null{}));
    EXPECT_TRUE(fromNull.empty());
}

// Two separate ways to fail: a value of the wrong kind, which gives one fixed message, and bytes
// that are not a JSON object of texts, which give the error of the JSON reader.
TEST(InstallVariables, ScanErrors) {
    // The first value is text with perfectly valid JSON, yet it is refused. The kind of the value
    // decides before its content is looked at, and bytes are the accepted kind.
    for (const sql::Value& other :
         {sql::Value(std::string(R"({"a":"1"})")), sql::Value(std::int64_t{1}), sql::Value(1.5)}) {
        InstallVariables v;
        keelkit::Error err = v.Scan(other);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), "Failed to scan Install Variables");
    }
    // "[1,2]" is valid JSON but not an object, and {"a":1} is an object whose value is a number.
    // Numbers are not converted to text here, unlike in the Scan of a Status.
    for (const char* bad : {"not json", "[1,2]", R"({"a":1})", ""}) {
        InstallVariables v;
        EXPECT_TRUE(v.Scan(sql::Blob(std::string(bad)))) << bad;
    }
}

TEST(DBTime, FormatAndScan) {
    // The zero time has a text of its own and is not stored as NULL. The next case moves 12:30 at
    // +02:00 to 10:30 UTC and shortens .120 to .12, and the last one keeps a single nanosecond.
    EXPECT_EQ(FormatDBTime(Time()), "0001-01-01 00:00:00+00:00");
    EXPECT_EQ(FormatDBTime(At("2024-05-01T12:30:00.120+02:00")), "2024-05-01 10:30:00.12+00:00");
    EXPECT_EQ(FormatDBTime(At("2024-05-01T10:30:00.000000001Z")),
              "2024-05-01 10:30:00.000000001+00:00");

    struct Case {
        sql::Value in;
        const char* want;  // RFC 3339 of the instant, UTC
    };
    // An offset is applied: 10:30 at -01:00 becomes 11:30 UTC. Text without a zone counts as UTC,
    // and a date alone means midnight. The integer is 19844 days of 86400 seconds since 1970 plus
    // 37800 seconds, which is 2024-05-01 10:30 UTC.
    const std::vector<Case> cases = {
        {std::string("2024-05-01 10:30:00.12+00:00"), "2024-05-01T10:30:00.12Z"},
        {std::string("2024-05-01 12:30:00+02:00"), "2024-05-01T10:30:00Z"},
        {std::string("2024-05-01T10:30:00Z"), "2024-05-01T10:30:00Z"},
        {std::string("2024-05-01 10:30:00.5"), "2024-05-01T10:30:00.5Z"},
        {std::string("2024-05-01"), "2024-05-01T00:00:00Z"},
        {std::string("0001-01-01 00:00:00+00:00"), "0001-01-01T00:00:00Z"},
        {sql::Blob(std::string("2024-05-01 10:30:00-01:00")), "2024-05-01T11:30:00Z"},
        {std::int64_t{1714559400}, "2024-05-01T10:30:00Z"},
        {sql::Null{}, "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        // Starting from a time other than zero shows that NULL really sets the zero time and does
        // not just leave the target alone.
        Time t = Time::Unix(5);
        ASSERT_FALSE(ScanDBTime(c.in, t)) << c.want;
        EXPECT_EQ(t.UTC().FormatRFC3339Nano(), c.want);
    }
    Time t;
    // Text that is not a time is an error, and so is a floating-point value: numbers are taken as
    // whole seconds.
    EXPECT_TRUE(ScanDBTime(std::string("yesterday"), t));
    EXPECT_TRUE(ScanDBTime(1.5, t));
}

// Checks both edges of the accepted range, the first second of year 0 and the last second of year
// 9999, and the values one second beyond them.
TEST(DBTime, IntegerSecondsOnlyWithinTheWritableYears) {
    struct Case {
        std::int64_t seconds;
        const char* want;  // nullptr: a read error, the time left as it was
    };
    // 1714559400123 would be a time in 2024 if it were milliseconds. Taken as seconds it is larger
    // than 253402300799, the end of year 9999, so it is an error and not a date far in the future.
    const std::vector<Case> cases = {
        {-62167219200, "0000-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {-62167219201, nullptr},
        {253402300800, nullptr},
        {std::numeric_limits<std::int64_t>::max(), nullptr},
        {std::numeric_limits<std::int64_t>::min(), nullptr},
        {1714559400123, nullptr},  // milliseconds are not seconds
    };
    for (const auto& c : cases) {
        Time t = Time::Unix(5);
        keelkit::Error err = ScanDBTime(sql::Value(c.seconds), t);
        // On failure the target must keep its former value, so a caller does not find a
        // half-converted time in it. The check of the stored form below makes sense for successful
        // reads alone, hence the continue.
        if (c.want == nullptr) {
            ASSERT_TRUE(err) << c.seconds;
            EXPECT_TRUE(err.Contains("out of the range of a time")) << err.Text();
            EXPECT_TRUE(t.Equal(Time::Unix(5)));
            continue;
        }
        ASSERT_FALSE(err) << c.seconds;
        EXPECT_EQ(t.UTC().FormatRFC3339Nano(), c.want);
        // What was read can be stored again as it was.
        Time back;
        ASSERT_FALSE(ScanDBTime(sql::Value(FormatDBTime(t)), back));
        EXPECT_TRUE(back.Equal(t)) << FormatDBTime(t);
    }
}

// A wrong value in one field makes the read return an error but does not end it: "name" stands
// after the bad key in each text and must still be filled. A caller can thus find a partly filled
// record next to an error.
TEST(JSONReading, WrongTypesAreReadErrorsAndTheRestIsRead) {
    struct Case {
        const char* text;
    };
    // The two large counts lie one step outside the 64-bit signed range. 1e3 is refused although
    // it equals 1000, because an exponent is not accepted for an integer field, and "3" is refused
    // because quoted numbers are not converted.
    const std::vector<Case> cases = {
        {R"({"status":5,"name":"n"})"},
        {R"({"status":{"a":1},"name":"n"})"},
        {R"({"installationVariables":[1],"name":"n"})"},
        {R"({"installationVariables":{"a":1},"name":"n"})"},
        {R"({"installationVariables":"a=1","name":"n"})"},
        {R"({"downloadRetryCount":9223372036854775808,"name":"n"})"},
        {R"({"downloadRetryCount":-9223372036854775809,"name":"n"})"},
        {R"({"downloadRetryCount":1e3,"name":"n"})"},
        {R"({"downloadRetryCount":"3","name":"n"})"},
        {R"({"timestampUTC":12,"name":"n"})"},
        {R"({"timestampUTC":"2024-13-01T00:00:00Z","name":"n"})"},
        {R"({"skipRestart":"true","name":"n"})"},
    };
    for (const auto& c : cases) {
        PackageInstallationStatus p;
        keelkit::Error err = keelkit::json::ReadString(&p, c.text);
        EXPECT_TRUE(err) << c.text;
        EXPECT_EQ(p.Name, "n") << c.text;
    }
    // The largest counts read back exactly.
    auto p = Read<PackageInstallationStatus>(R"({"downloadRetryCount":9223372036854775807})");
    // 9223372036854775807 cannot be held exactly by a double, so this fails if the number passes
    // through floating point on the way in.
    EXPECT_EQ(p.DownloadRetryCount, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Compact(p), R"({"skipRestart":false,"timestampUTC":"0001-01-01T00:00:00Z",)"
                          R"("downloadRetryCount":9223372036854775807})");
    auto s = Read<InstallationStatus>(R"({"installRetryCount":-9223372036854775808})");
    EXPECT_EQ(s.InstallRetryCount, std::numeric_limits<std::int64_t>::min());
}

// ---- the package status database, checked with the sqlite3 shell ----

class StatusDatabase : public ::testing::Test {
  protected:
    // Runs before each test of the fixture with a new object, so tests share no rows. Init comes
    // before the tables are created. A failed ASSERT here is fatal, and the test body is then
    // skipped.
    void SetUp() override {
        file_ = root_.MakeDir("/db") + "/agent_packages_status.db";
        svc_ = sql::GetService(sql::Config{file_});
        ASSERT_FALSE(svc_->Init());
        ASSERT_FALSE(svc_->CreateTable<InstallationStatus>());
        ASSERT_FALSE(svc_->CreateTable<PackageInstallationStatus>());
        ASSERT_FALSE(svc_->CreateTable<ProfileInstallationStatuses>());
        ASSERT_FALSE(svc_->CreateTable<InstalledProfiles>());
        ASSERT_FALSE(svc_->CreateTable<InstallationManagerStatus>());
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped early, so the service may still be null. Closing
        // here happens before the members are destroyed.
        if (svc_) (void)svc_->Close();
    }

    // Sends SQL to a separate sqlite3 process on the same file and returns its output, one line
    // per row with columns joined by "|". It sees what the service has really committed, not what
    // its connection holds. The sqlite3 program must be installed where the tests run.
    std::string Shell(const std::string& sqlText) {
        keelkit::platform::ProcessSpec cmdSpec;
        cmdSpec.argv = {"sqlite3", "-batch", file_};
        cmdSpec.stdinData = sqlText;
        auto r = keelkit::platform::RunProcess(cmdSpec);
        // These are EXPECT and not ASSERT because ASSERT needs a function that returns void. After
        // a failure the output so far is still returned, and the caller's comparison fails as
        // well.
        EXPECT_FALSE(r.err) << r.err.Text();
        // err tells that the process could not be run, while a non-zero exit code comes from
        // sqlite3 itself, for instance for bad SQL. Its error text is added to the message.
        EXPECT_EQ(r.value.exitCode, 0) << r.value.err;
        return r.value.out;
    }

    // Members are destroyed in reverse order, so the service goes before the path and the
    // directory that its file lies in.
    testutil::TempRoot root_;
    std::string file_;
    std::unique_ptr<sql::Service> svc_;
};

// Compares names, types, defaults and keys column by column. ifnull is needed because joining with
// a NULL default would make the whole line NULL. The last number is the column's position in the
// primary key: 0 for none, 1 and 2 for the parts of a combined key.
TEST_F(StatusDatabase, TablesAndColumnsAsTheInstallerKnowsThem) {
    // name|type|notnull|default|pk for every column, in order.
    const std::string q =
        "SELECT name||'|'||lower(type)||'|'||ifnull(dflt_value,'')||'|'||pk "
        "FROM pragma_table_info('%s');\n";
    // Works on a copy of the query, so the "%s" is still there for the next table.
    auto info = [&](const std::string& table) {
        std::string text = q;
        text.replace(text.find("%s"), 2, table);
        return Shell(text);
    };
    // PackageStatus is absent from the columns, since it is kept as rows of the package table.
    EXPECT_EQ(info("installation_statuses"),
              "version|varchar(255)||1\n"
              "status|varchar(255)||0\n"
              "error_code|varchar(255)||0\n"
              "sub_error_code|varchar(255)||0\n"
              "status_message|varchar(255)||0\n"
              "message_id|varchar(255)||0\n"
              "originator|varchar(255)||0\n"
              "agent_timestamp_utc|datetime||0\n"
              "install_retry_count|integer||0\n"
              "transaction_id|varchar(255)||0\n"
              "force_update|bool||0\n"
              "manifest_type_version|varchar(255)||0\n");
    // manifest_version and name together form the key, so a package can occur once per update and
    // again in another one. The default is shown with quotes because SQLite reports it as the text
    // of an SQL expression.
    EXPECT_EQ(info("package_installation_statuses"),
              "manifest_version|varchar(255)||1\n"
              "name|varchar(255)||2\n"
              "type|varchar(255)||0\n"
              "status|varchar(255)||0\n"
              "skip_restart|bool||0\n"
              "version|varchar(255)||0\n"
              "error_code|varchar(255)||0\n"
              "sub_error_code|varchar(255)||0\n"
              "stack_trace|varchar(255)||0\n"
              "installation_variables|blob||0\n"
              "timestamp_utc|datetime||0\n"
              "installer_path|varchar(255)||0\n"
              "source_url|varchar(255)||0\n"
              "available_urls|varchar(255)||0\n"
              "operation|varchar(255)|'install'|0\n"
              "download_retry_count|integer||0\n"
              "checksum_type|varchar(255)||0\n"
              "checksum_value|varchar(255)||0\n"
              "installer_logs|blob||0\n");
    // ModifiedTime has no column here, although it is a field of the record and part of its JSON.
    EXPECT_EQ(info("profile_installation_statuses"),
              "manifest_version|varchar(255)||1\n"
              "profile_id|varchar(255)||2\n"
              "profile_details|varchar(255)||0\n"
              "status|varchar(255)||0\n"
              "error_code|varchar(255)||0\n"
              "sub_error_code|varchar(255)||0\n"
              "stack_trace|varchar(255)||0\n"
              "timestamp_utc|datetime||0\n"
              "operation|varchar(255)|'install'|0\n");
    EXPECT_EQ(info("installed_profiles"),
              "profile_id|varchar(255)||1\n"
              "profile_details|varchar(255)||0\n"
              "create_timestamp_utc|datetime||0\n"
              "update_timestamp_utc|datetime||0\n");
    EXPECT_EQ(info("installation_manager_statuses"),
              "application_name|varchar(255)||1\n"
              "in_progress|integer||0\n");
}

// SQLite keeps the CREATE TABLE text as it was given, so even the blanks around commas must match.
// Sorting by name puts the sqlite_autoindex entries last. They have no SQL text, which is why
// their lines end with the separator.
TEST_F(StatusDatabase, TableDefinitionsAsStored) {
    // The installer reads these definitions too: column types in lower case,
    // the default of "operation", the primary keys, nothing else (no index).
    EXPECT_EQ(Shell("SELECT type, name, sql FROM sqlite_master ORDER BY name;\n"),
              "table|installation_manager_statuses|CREATE TABLE \"installation_manager_statuses\" "
              "(\"application_name\" varchar(255),\"in_progress\" integer , "
              "PRIMARY KEY (\"application_name\"))\n"
              "table|installation_statuses|CREATE TABLE \"installation_statuses\" "
              "(\"version\" varchar(255),\"status\" varchar(255),\"error_code\" varchar(255),"
              "\"sub_error_code\" varchar(255),\"status_message\" varchar(255),"
              "\"message_id\" varchar(255),\"originator\" varchar(255),"
              "\"agent_timestamp_utc\" datetime,\"install_retry_count\" integer,"
              "\"transaction_id\" varchar(255),\"force_update\" bool,"
              "\"manifest_type_version\" varchar(255) , PRIMARY KEY (\"version\"))\n"
              "table|installed_profiles|CREATE TABLE \"installed_profiles\" "
              "(\"profile_id\" varchar(255),\"profile_details\" varchar(255),"
              "\"create_timestamp_utc\" datetime,\"update_timestamp_utc\" datetime , "
              "PRIMARY KEY (\"profile_id\"))\n"
              "table|package_installation_statuses|CREATE TABLE \"package_installation_statuses\" "
              "(\"manifest_version\" varchar(255),\"name\" varchar(255),\"type\" varchar(255),"
              "\"status\" varchar(255),\"skip_restart\" bool,\"version\" varchar(255),"
              "\"error_code\" varchar(255),\"sub_error_code\" varchar(255),"
              "\"stack_trace\" varchar(255),\"installation_variables\" blob,"
              "\"timestamp_utc\" datetime,\"installer_path\" varchar(255),"
              "\"source_url\" varchar(255),\"available_urls\" varchar(255),"
              "\"operation\" varchar(255) DEFAULT 'install',\"download_retry_count\" integer,"
              "\"checksum_type\" varchar(255),\"checksum_value\" varchar(255),"
              "\"installer_logs\" blob , PRIMARY KEY (\"manifest_version\",\"name\"))\n"
              "table|profile_installation_statuses|CREATE TABLE \"profile_installation_statuses\" "
              "(\"manifest_version\" varchar(255),\"profile_id\" varchar(255),"
              "\"profile_details\" varchar(255),\"status\" varchar(255),"
              "\"error_code\" varchar(255),\"sub_error_code\" varchar(255),"
              "\"stack_trace\" varchar(255),\"timestamp_utc\" datetime,"
              "\"operation\" varchar(255) DEFAULT 'install' , "
              "PRIMARY KEY (\"manifest_version\",\"profile_id\"))\n"
              // The automatic indexes of the primary keys.
              "index|sqlite_autoindex_installation_manager_statuses_1|\n"
              "index|sqlite_autoindex_installation_statuses_1|\n"
              "index|sqlite_autoindex_installed_profiles_1|\n"
              "index|sqlite_autoindex_package_installation_statuses_1|\n"
              "index|sqlite_autoindex_profile_installation_statuses_1|\n");
}

// Covers rows that another program has inserted with few columns. timestamp_utc is not named in
// the INSERT, so it is NULL as well and reads as the zero time.
TEST_F(StatusDatabase, RowWithNullStatusReadsAsFailure) {
    Shell(
        "INSERT INTO package_installation_statuses (manifest_version, name, status, "
        "installation_variables) VALUES ('5', 'hostwarden', NULL, NULL);\n");
    std::vector<PackageInstallationStatus> rows;
    ASSERT_FALSE(svc_->GetWhere(0, "manifest_version = ?", "5", rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Status, "FAILURE");
    EXPECT_TRUE(rows[0].InstallationVariables.empty());
    EXPECT_TRUE(rows[0].TimestampUTC.IsZero());
}

// Writes one row through the service, checks how SQLite holds it, and reads it back. Operation is
// deliberately left unset in the record.
TEST_F(StatusDatabase, PackageRowRoundTripAndStoredForms) {
    PackageInstallationStatus p;
    p.ManifestVersion = "17";
    p.Name = "hostwarden";
    p.Status = "DOWNLOADED";
    p.SkipRestart = true;
    p.InstallationVariables = {{"b", "2"}, {"a", "1"}};
    p.TimestampUTC = At("2024-05-01T12:30:00.120+02:00");
    p.AvailableURLs = "https://a|https://b";
    p.DownloadRetryCount = 2;
    p.InstallerLogs = "line 1\nline 2";
    ASSERT_FALSE(svc_->Add(p));

    // The unset Operation is stored as "install", so the column default applies and no empty text
    // is written over it. The time is stored in UTC, the flag as 1, and the variables as a blob,
    // which needs the CAST to be shown as text.
    EXPECT_EQ(Shell("SELECT typeof(installation_variables), CAST(installation_variables AS TEXT), "
                    "timestamp_utc, operation, skip_restart, typeof(download_retry_count) "
                    "FROM package_installation_statuses;\n"),
              "blob|{\"a\":\"1\",\"b\":\"2\"}|2024-05-01 10:30:00.12+00:00|install|1|integer\n");
    // The installer's log text is kept as bytes, like every blob column.
    EXPECT_EQ(Shell("SELECT typeof(installer_logs), hex(installer_logs) "
                    "FROM package_installation_statuses;\n"),
              "blob|6C696E6520310A6C696E652032\n");

    PackageInstallationStatus back;
    ASSERT_FALSE(svc_->GetWhere(0, "name = ?", "hostwarden", back));
    EXPECT_EQ(back.Status, "DOWNLOADED");
    EXPECT_TRUE(back.SkipRestart);
    EXPECT_EQ(back.InstallationVariables, p.InstallationVariables);
    // Equal compares the instant. The original carries +02:00 and the stored text is in UTC, so a
    // comparison of their written forms would differ.
    EXPECT_TRUE(back.TimestampUTC.Equal(p.TimestampUTC));
    EXPECT_EQ(back.Operation, "install");  // the column default
    EXPECT_EQ(back.DownloadRetryCount, 2);
    EXPECT_EQ(back.InstallerLogs, p.InstallerLogs);
    EXPECT_EQ(back.AvailableURLs, p.AvailableURLs);
}

// One Add stores the update and its packages. The package records are given no manifest version:
// the rows get "17" from the parent's Version, which links them to it.
TEST_F(StatusDatabase, InstallationStatusSavesItsPackageRows) {
    InstallationStatus s;
    s.Version = "17";
    s.Status = "PENDING";
    s.Originator = "cloud";
    s.ForceUpdate = true;
    s.PackageStatus.resize(2);
    s.PackageStatus[0].Name = "hostwarden";
    s.PackageStatus[1].Name = "sonar-version-probe";
    // A value that is set wins over the column default: this row keeps "uninstall" while the first
    // package gets "install".
    s.PackageStatus[1].Operation = "uninstall";
    ASSERT_FALSE(svc_->Add(s));

    EXPECT_EQ(Shell("SELECT version, status, originator, force_update, agent_timestamp_utc "
                    "FROM installation_statuses;\n"
                    "SELECT manifest_version, name, operation FROM package_installation_statuses "
                    "ORDER BY name;\n"),
              "17|PENDING|cloud|1|0001-01-01 00:00:00+00:00\n"
              "17|hostwarden|install\n"
              "17|sonar-version-probe|uninstall\n");

    InstallationStatus back;
    ASSERT_FALSE(svc_->GetWhere(0, "version = ?", "17", back));
    EXPECT_EQ(back.Status, "PENDING");
    EXPECT_TRUE(back.ForceUpdate);
    EXPECT_TRUE(back.AgentTimestampUTC.IsZero());
    // A caller that needs the packages must query them by manifest_version. Treating the empty
    // list as an update without packages would be wrong.
    EXPECT_TRUE(back.PackageStatus.empty());  // rows are read separately
}

// Covers the three smaller tables, including a field that is dropped on saving and a record that
// is saved twice.
TEST_F(StatusDatabase, ProfilesAndInstallerFlag) {
    ProfileInstallationStatuses q;
    q.ManifestVersion = "3";
    q.ProfileID = "0b6c2f0e-8f2a-4a7c-9a51-3c2f4a1b7d10";
    q.Status = "SUCCESS";
    q.TimestampUTC = At("2024-01-01T00:00:00.000001Z");
    q.ModifiedTime = At("2024-01-02T00:00:00Z");  // not stored
    ASSERT_FALSE(svc_->Add(q));
    // The second time is left at zero and is stored as the year 1 text, not as NULL, as the shell
    // output below shows.
    InstalledProfiles i{"p", "details", At("2024-01-01T00:00:00Z"), Time()};
    ASSERT_FALSE(svc_->Add(i));
    InstallationManagerStatus flag{"hostwarden", 1};
    // There is no row for this name yet, and Update creates it. The second Update changes the same
    // row, found by its primary key, so a single line is expected at the end. The new value 0 is
    // written too and not skipped for being zero.
    ASSERT_FALSE(svc_->Update(flag));
    flag.InProgress = 0;
    ASSERT_FALSE(svc_->Update(flag));

    EXPECT_EQ(Shell("SELECT timestamp_utc, operation FROM profile_installation_statuses;\n"
                    "SELECT create_timestamp_utc, update_timestamp_utc FROM installed_profiles;\n"
                    "SELECT application_name, in_progress FROM installation_manager_statuses;\n"),
              "2024-01-01 00:00:00.000001+00:00|install\n"
              "2024-01-01 00:00:00+00:00|0001-01-01 00:00:00+00:00\n"
              "hostwarden|0\n");

    ProfileInstallationStatuses qb;
    ASSERT_FALSE(svc_->GetWhere(0, "profile_id = ?", q.ProfileID, qb));
    // The fraction of one microsecond survives, while ModifiedTime comes back as zero because
    // there was no column to keep it.
    EXPECT_TRUE(qb.TimestampUTC.Equal(q.TimestampUTC));
    EXPECT_TRUE(qb.ModifiedTime.IsZero());
    InstalledProfiles ib;
    ASSERT_FALSE(svc_->GetWhere(0, "profile_id = ?", "p", ib));
    EXPECT_TRUE(ib.CreateTimestampUTC.Equal(i.CreateTimestampUTC));
    EXPECT_TRUE(ib.UpdateTimestampUTC.IsZero());
}

// A blob column does not convert what is put into it, so the same log can be stored as text or as
// bytes, depending on the writer. Both must read as the same string. The \n is a C++ escape, so
// the SQL contains a real line break.
TEST_F(StatusDatabase, InstallerLogsReadFromTextOrBytes) {
    Shell(
        "INSERT INTO package_installation_statuses (manifest_version, name, installer_logs) "
        "VALUES ('1', 'text', 'done\nok'), ('1', 'bytes', X'646F6E650A6F6B'), "
        "('1', 'null', NULL);\n");
    std::vector<PackageInstallationStatus> rows;
    // Sorting by name fixes the order as bytes, null, text, which the indexes below depend on. The
    // NULL row is therefore the middle one, and it must not make the read fail.
    ASSERT_FALSE(svc_->GetWhereOrderBy(0, "name", "manifest_version = ?", "1", rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Name, "bytes");
    EXPECT_EQ(rows[0].InstallerLogs, "done\nok");
    EXPECT_EQ(rows[1].InstallerLogs, "");
    EXPECT_EQ(rows[2].InstallerLogs, "done\nok");
}

// The integer is stored without complaint by SQLite, since a datetime column also takes numbers.
// The range check of ScanDBTime rejects it on reading, and GetWhere passes that error on, so one
// bad time makes the query fail.
TEST_F(StatusDatabase, TimeColumnWithAnOutOfRangeIntegerFailsTheRead) {
    Shell(
        "INSERT INTO installed_profiles (profile_id, create_timestamp_utc) "
        "VALUES ('p', 9223372036854775807);\n");
    InstalledProfiles row;
    keelkit::Error err = svc_->GetWhere(0, "profile_id = ?", "p", row);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Contains("out of the range of a time")) << err.Text();
}

// The blob column keeps the inserted text as text, so Scan gets the wrong kind of value. Unlike a
// strange status, which is turned into text, this fails the whole query, even when a list of rows
// is asked for.
TEST_F(StatusDatabase, InstallVariablesOfTextColumnFailTheRead) {
    Shell(
        "INSERT INTO package_installation_statuses (manifest_version, name, "
        "installation_variables) VALUES ('1', 'x', 'text');\n");
    std::vector<PackageInstallationStatus> rows;
    keelkit::Error err = svc_->GetWhere(0, "name = ?", "x", rows);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Contains("Failed to scan Install Variables")) << err.Text();
}

}  // namespace
}  // namespace keelschema::autoupdate
