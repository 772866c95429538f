// Structured records are read back with Python's json module, an independent
// reader: what it accepts (and the key order it sees) is what log collectors get.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "keelkit/runtime/logger/logger.h"
#include "keelkit/runtime/logger/rotate.h"

namespace keelkit::logger {
namespace {

namespace fs = std::filesystem;

// The counter tells apart calls within one process, the process id tells apart test processes
// running at once. A result looks like "json-1-4321".
std::string Unique(std::string_view base) {
    static std::atomic<int> n{0};
    return std::string(base) + "-" + std::to_string(++n) + "-" + std::to_string(::getpid());
}

struct TempFolder {
    std::string dir;
    TempFolder() {
        // mkdtemp replaces the six X's in place, so the template has to be a string of our own,
        // and it holds the real folder name afterwards.
        std::string tmpl = (fs::temp_directory_path() / "slogtest-XXXXXX").string();
        EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    ~TempFolder() {
        // The wait must come before the removal, which would otherwise take the folder from under
        // RotatingFile. The error_code overload keeps a failed removal from throwing out of a
        // destructor.
        RotatingFile::WaitAllIdle();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// Runs a Python program on a file of records: `recs` holds the parsed lines
// (object key order kept). Gives the program's output; "" and a test failure
// when it fails.
std::string Py(const std::string& recordsFile, const std::string& body) {
    std::string script = recordsFile + ".py";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // script is complete on disk before python3 starts.
    std::ofstream(script) << "import json, re, sys\n"
                          << "recs = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8')"
                          << " if l.strip()]\n"
                          << body << "\n";
    // Standard error is joined to the pipe so that the traceback of a failed Python assert ends up
    // in `out`.
    std::string cmd = "python3 " + script + " " + recordsFile + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    // A Python assert that fails ends the interpreter with a non-zero status, which is how the
    // checks in the scripts become failures of the C++ test.
    EXPECT_EQ(status, 0) << out;
    return out;
}

// A file that cannot be opened gives an empty text, the same as an empty file;
// EventRecordPassesAtTheInfoThreshold relies on this for the levels that write nothing.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes a logger on a file in a folder of its own. The member order matters: `file` is built from
// `tmp.dir`, so `tmp` has to be declared first. Each instance takes a new name, so tests do not
// share a logger.
struct JsonLogger {
    TempFolder tmp;
    std::string file = tmp.dir + "/out.log";
    Log* log = nullptr;
    explicit JsonLogger(const LogLevel& level, std::string format = "JSON") {
        Config c;
        c.Name = Unique("json");
        c.FileName = file;
        c.LogLevel = level;
        c.LogFormat = std::move(format);
        c.ServiceName = "svc";
        c.ServiceVersion = "1.2.3";
        c.CommitSHA = "abc123";
        auto r = Create(c);
        EXPECT_FALSE(r.err) << r.err.Text();
        log = r.value;
    }
};

// Every identifier has its own value, so a mix-up between two fields shows in the record. The
// transaction id "t1" is expected back as CorrelationId.
contextutil::Context FullContext() {
    contextutil::RequestIdentifiers ids;
    ids.PartnerID = "p1";
    ids.UserID = "u1";
    ids.CompanyID = "c1";
    ids.SiteID = "s1";
    ids.EndpointID = "e1";
    ids.AgentID = "a1";
    ids.ClientID = "cl1";
    ids.TransactionID = "t1";
    ids.RequestID = "r1";
    return contextutil::WithIdentifiers(contextutil::Background(), ids);
}

TEST(StructuredRecords, InfoEntryHasTheFixedShape) {
    JsonLogger l(INFO);
    // Has to stay directly above the logging call: the record's Caller is compared with this
    // number, and a line put between the two makes the last check fail.
    const int line = __LINE__ + 1;
    l.log->Info("T-1", "loaded %d schedules", 3);
    // Comparing lists of keys checks their order as well as their presence. The date pattern wants
    // trailing zeros gone from the fraction: ".6Z" and a bare "Z" match, ".60Z" does not.
    std::string out = Py(l.file, R"PY(
r = recs[0]
assert list(r) == ['Caller', 'Event', 'Host', 'Service', 'Resource'], list(r)
assert list(r['Event']) == ['Date', 'Type', 'Message'], list(r['Event'])
assert r['Event']['Type'] == 'INFO'
assert r['Event']['Message'] == 'loaded 3 schedules'
assert re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z', r['Event']['Date']), r['Event']['Date']
assert r['Resource'] == {'CorrelationId': 'T-1'}, r['Resource']
assert list(r['Host']) == ['HostName'] and r['Host']['HostName']
assert r['Service'] == {'Name': 'svc', 'Version': '1.2.3', 'CommitId': 'abc123'}, r['Service']
print(r['Caller'])
)PY");
    EXPECT_EQ(out, "logger/structured_test.cpp:" + std::to_string(line) + "\n");
}

// Covers what is absent as well as how parts combine: the error code and the message are joined by
// a space, so "ErrX" and "failed here" become "ErrX failed here", while an empty Resource stays as
// {}.
TEST(StructuredRecords, EmptyPartsAreLeftOut) {
    JsonLogger l(TRACE);
    l.log->Info("", "");                                   // no message, no transaction id
    l.log->InfoC(contextutil::Background(), "plain ctx");  // a context without identifiers
    l.log->ErrorC(FullContext(), "ErrX", "failed %s", "here");
    l.log->Error("T-2", "ErrCode", "%d%%", 5);
    Py(l.file, R"PY(
assert 'Message' not in recs[0]['Event']
assert recs[0]['Resource'] == {}
assert recs[1]['Resource'] == {}
assert list(recs[2]['Resource']) == ['ClientId', 'PartnerId', 'CorrelationId', 'UserId',
    'CompanyId', 'SiteId', 'AgentId', 'EndpointId', 'RequestId'], list(recs[2]['Resource'])
assert recs[2]['Resource']['CorrelationId'] == 't1'
assert recs[2]['Event']['Type'] == 'ERROR' and recs[2]['Event']['Message'] == 'ErrX failed here'
assert recs[3]['Event']['Message'] == 'ErrCode 5%'
)PY");
}

// The records are read after the Fatal call, so this also needs Fatal to write its entry and
// return rather than end the process.
TEST(StructuredRecords, LevelTestStillComesFirst) {
    JsonLogger l(WARN);
    l.log->Info("T", "dropped");
    l.log->Warn("T", "kept");
    l.log->Fatal("T", "ErrF", "kept too");
    Py(l.file, R"PY(
assert [r['Event']['Type'] for r in recs] == ['WARN', 'FATAL'], recs
)PY");
}

// The bytes 0xff and 0xfe occur nowhere in UTF-8, and Py opens the file as strict UTF-8, so
// copying them raw would fail the read. What stands in their place is left open.
TEST(StructuredRecords, TextThatIsNotUtf8StillGivesValidJson) {
    JsonLogger l(INFO);
    l.log->Info("T", "bad \xff\xfe bytes \"quoted\" \n and a line feed");
    Py(l.file, R"PY(
m = recs[0]['Event']['Message']
assert m.startswith('bad ') and '"quoted"' in m and '\n' in m, m
)PY");
}

// An audit record that writes itself.
struct Audit : RecordMarshaler {
    // The two methods use different keys on purpose: "Who" in the output shows that the record
    // form was asked for, "who" the plain form.
    void AppendRecord(nlohmann::ordered_json& o) const override {
        o["Who"] = "admin";
        o["What"] = "login";
    }
    nlohmann::ordered_json PlainJSON() const override { return {{"who", "admin"}}; }
};

// Fills the fields that the two event tests compare. Some values are awkward by design: spaces
// around the level, a date in the past, an error with an empty last field, and data keys added out
// of order.
Event FullEvent() {
    Event e;
    e.Date = utils::Time::Date(2020, 1, 2, 3, 4, 5, 600000000);
    e.Source = "heartbeat";
    e.LogLevel = "  NOTICE ";
    e.Message = "sent";
    e.ID = "ev-1";
    e.Description = "a heartbeat";
    e.Duration = 42;
    e.Error = logger::Error{"E1", "timeout", "Network", ""};
    e.Data["zeta"] = 1;
    e.Data["alpha"] = std::string("x");
    e.Data["audit2"] = std::shared_ptr<const RecordMarshaler>(std::make_shared<Audit>());
    e.Audit = std::make_shared<Audit>();
    return e;
}

// The record's date is not the event's own 2020 date, and the level loses its spaces. The three
// data entries are sorted before the comparison because their order is not promised, but they must
// sit between Error and Audit.
TEST(StructuredRecords, EventRecordKeepsTheCallersFieldsInRecordForm) {
    JsonLogger l(INFO);
    l.log->LogEvent(FullContext(), FullEvent());
    Py(l.file, R"PY(
ev = recs[0]['Event']
keys = list(ev)
assert keys[:8] == ['Date', 'Source', 'Type', 'Message', 'Id', 'Description', 'Duration', 'Error'], keys
assert sorted(keys[8:11]) == ['alpha', 'audit2', 'zeta'] and keys[11] == 'Audit', keys
assert ev['Type'] == 'NOTICE'
assert not ev['Date'].startswith('2020-'), ev['Date']
assert ev['Duration'] == 42
assert ev['Error'] == {'ID': 'E1', 'Message': 'timeout', 'Type': 'Network'}, ev['Error']
assert ev['audit2'] == {'Who': 'admin', 'What': 'login'} and ev['zeta'] == 1
assert recs[0]['Resource']['CorrelationId'] == 't1'
)PY");
}

// An event's own level plays no part here, only the logger's. OFF passes because
// StructuredWriter's constructor maps it to Info; FATAL becomes AboveError, which is 4 against
// Info's 1, and is refused.
TEST(StructuredRecords, EventRecordPassesAtTheInfoThreshold) {
    struct Case {
        LogLevel level;
        bool written;
    };
    for (const Case& c : {Case{TRACE, true}, Case{INFO, true}, Case{OFF, true}, Case{WARN, false},
                          Case{ERROR, false}, Case{FATAL, false}}) {
        JsonLogger l(c.level);
        l.log->LogEvent(contextutil::Background(), FullEvent());
        EXPECT_EQ(!ReadAll(l.file).empty(), c.written) << c.level.name;
    }
}

// The logger is at OFF and both events are still written. The plain form differs from the record
// form: it keeps the event's own date and the level's spaces, nests the data under 'Data' with
// sorted keys, and names the error's key 'Id'.
TEST(StructuredRecords, TextLoggerWritesEventsAsPlainJsonWhateverItsLevel) {
    JsonLogger l(OFF, "Text");
    Event e = FullEvent();
    e.LogLevel = "NOTICE";
    l.log->LogEvent(contextutil::Background(), e);
    Event bare;
    // The spaces survive into the text line too: the separators around " odd " add one more on
    // each side, hence the doubled spaces expected below.
    bare.LogLevel = " odd ";
    l.log->LogEvent(contextutil::Background(), bare);
    std::string text = ReadAll(l.file);
    std::istringstream lines(text);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    // date time host service <empty txn> source level message
    EXPECT_NE(first.find(" svc  logger/structured_test.cpp:"), std::string::npos) << first;
    EXPECT_NE(first.find(": NOTICE {\"Event\":"), std::string::npos) << first;
    EXPECT_NE(second.find(":  odd  {\"Event\":"), std::string::npos) << second;
    std::string messages = l.tmp.dir + "/messages.json";
    // Cuts the text prefix off at the first brace, leaving one JSON object per line for Py to
    // parse.
    std::ofstream(messages) << first.substr(first.find('{')) << "\n"
                            << second.substr(second.find('{')) << "\n";
    Py(messages, R"PY(
ev = recs[0]['Event']
assert list(recs[0]) == ['Event', 'Resource']
assert ev['Date'] == '2020-01-02T03:04:05.6Z', ev['Date']
assert list(ev) == ['Date', 'Source', 'Type', 'Message', 'Id', 'Description', 'Duration', 'Error',
                    'Data', 'Audit'], list(ev)
assert list(ev['Data']) == ['alpha', 'audit2', 'zeta'], list(ev['Data'])
assert ev['Data']['audit2'] == {'who': 'admin'} and ev['Audit'] == {'who': 'admin'}
assert ev['Error'] == {'Id': 'E1', 'Message': 'timeout', 'Type': 'Network'}
assert recs[0]['Resource'] == {}
assert recs[1]['Event'] == {'Date': '0001-01-01T00:00:00Z', 'Type': ' odd '}, recs[1]
)PY");
}

// The update raises the original to ERROR, so its last Info call is dropped, while the copy made
// earlier goes on at INFO. Both write to one file, so a leak in either direction would show in the
// list.
TEST(StructuredRecords, CopyWritesToTheSameFileAndKeepsItsConfiguration) {
    JsonLogger l(INFO);
    auto copy = l.log->With();
    copy->Info("T", "from the copy");
    Config changed = l.log->GetConfig();
    changed.LogLevel = ERROR;
    ASSERT_FALSE(Update(changed).err);
    EXPECT_EQ(copy->LogLevel(), INFO);
    copy->Info("T", "copy still at info");
    l.log->Info("T", "original now at error");
    Py(l.file, R"PY(
assert [r['Event']['Message'] for r in recs] == ['from the copy', 'copy still at info'], recs
)PY");
}

// An option changes only the copy that With returns. Its context carries just an endpoint id, so
// CorrelationId comes from the transaction id of the call and the two are merged in Resource.
TEST(StructuredRecords, OptionsAttachADatumAndAContext) {
    struct Attach : Option {
        void Apply(OptionTarget& copy) const override {
            copy.SetDatum("module", std::string("heartbeat"));
            contextutil::RequestIdentifiers ids;
            ids.EndpointID = "ep-9";
            copy.SetContext(contextutil::WithIdentifiers(contextutil::Background(), ids));
        }
    };
    JsonLogger l(INFO);
    auto copy = l.log->With({std::make_shared<Attach>()});
    copy->Info("T-5", "with options");
    l.log->Info("T-6", "original untouched");
    Py(l.file, R"PY(
assert recs[0]['Event']['module'] == 'heartbeat'
assert recs[0]['Resource'] == {'CorrelationId': 'T-5', 'EndpointId': 'ep-9'}, recs[0]['Resource']
assert 'module' not in recs[1]['Event'] and recs[1]['Resource'] == {'CorrelationId': 'T-6'}
)PY");
}

TEST(StructuredRecords, MemoryDestinationFillsARegisteredSinkOnly) {
    Config c;
    c.Name = Unique("mem");
    c.Destination = Destination::MEMORY;
    c.LogFormat = "JSON";
    Log* log = Create(c).value;
    log->Info("T", "nobody listens");  // no sink: dropped, nothing fails
    EXPECT_FALSE(log->Sync());
    auto sink = std::make_shared<MemorySink>(2);
    // The sink arrives after the first record, which is therefore lost. Of the next three, the
    // bound of 2 pushes out "one" and leaves "two" and "three".
    RegisterMemorySink(c.Name, sink);
    for (const char* m : {"one", "two", "three"}) log->Info("T", "%s", m);
    auto records = sink->Records();
    ASSERT_EQ(records.size(), 2u);  // bounded: the newest kept
    EXPECT_NE(records[1].find("\"Message\":\"three\""), std::string::npos) << records[1];
    EXPECT_EQ(records[1].back(), '\n');
    // The registry holds a shared pointer of its own, so without this the sink would stay
    // registered after the test.
    RegisterMemorySink(c.Name, nullptr);
}

TEST(StructuredRecords, SyncAsksTheSystemForStandardStreamsOnly) {
    TempFolder tmp;
    Config c;
    c.Name = Unique("sync");
    c.Destination = Destination::STDERR;
    c.LogFormat = "JSON";
    Log* log = Create(c).value;
    // Descriptor 2 is pointed at a file and then at a pipe. The copy kept here restores it, and
    // the two Sync results are checked only after that.
    int saved = ::dup(2);
    // A regular file can be flushed; a pipe cannot, and the system says so.
    int file = ::open((tmp.dir + "/stderr").c_str(), O_CREAT | O_WRONLY, 0600);
    ::dup2(file, 2);
    keelkit::Error onFile = log->Sync();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::dup2(fds[1], 2);
    keelkit::Error onPipe = log->Sync();
    ::dup2(saved, 2);
    for (int fd : {saved, file, fds[0], fds[1]}) ::close(fd);
    EXPECT_FALSE(onFile) << onFile.Text();
    // fsync on a pipe fails with EINVAL; the text is made of the operation, the path and the
    // system's message for that errno.
    EXPECT_EQ(onPipe.Text(), "sync /dev/stderr: Invalid argument");

    JsonLogger l(INFO);
    EXPECT_FALSE(l.log->Sync());  // a file has nothing to flush
}

TEST(Sampling, FirstHundredThenEveryHundredthPerLevelAndSecond) {
    using namespace std::chrono_literals;
    detail::Sampler s;
    const auto t0 = detail::Sampler::Clock::time_point{} + 100s;
    int info = 0;
    // The times run from t0 to t0 + 349 ms, so all 350 records fall in the window that the first
    // one opens.
    for (int i = 1; i <= 350; ++i)
        info += s.Admit(detail::RecordLevel::Info, t0 + 1ms * ((i - 1) % 900));
    EXPECT_EQ(info, 100 + 2);  // the 200th and 300th
    // Another level in the same second has its own count.
    int errors = 0;
    for (int i = 0; i < 100; ++i) errors += s.Admit(detail::RecordLevel::Error, t0 + 500ms);
    EXPECT_EQ(errors, 100);
    // A record one second after the window began opens a new window.
    EXPECT_TRUE(s.Admit(detail::RecordLevel::Info, t0 + 1s));
    // Starts at 1 for the record admitted just above. The 150 that follow have counts 2 to 151, of
    // which 2 to 100 pass: 99 more, and 100 in total.
    int next = 1;
    for (int i = 0; i < 150; ++i) next += s.Admit(detail::RecordLevel::Info, t0 + 1500ms);
    EXPECT_EQ(next, 100);
}

TEST(Sampling, FileRecordsAreNeverDropped) {
    JsonLogger l(INFO);
    // Sampled within a single second, these 250 would shrink to 101, so a full count shows that
    // the sampler is bypassed.
    for (int i = 0; i < 250; ++i) l.log->Info("T", "n%d", i);
    std::string out = Py(l.file, "print(len(recs))");
    EXPECT_EQ(out, "250\n");
}

}  // namespace
}  // namespace keelkit::logger
