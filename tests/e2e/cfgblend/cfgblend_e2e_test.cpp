// cfgblend through its command line on real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
// GCC 12 reports a false maybe-uninitialized inside <regex> in sanitizer builds
// (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <vector>

#include "keelkit/platform/process.h"
#include "tests/support/testutil/testutil.h"

namespace {

using json = nlohmann::json;

// LogLines also expects this path as the first word in the logged arguments.
const std::string kCfgblend = std::string(VELMORA_BIN_DIR) + "/cfgblend";

// The text of the last log entry (after "date time file:line: ").
std::string LastEntry(const std::string& log) {
    // The search starts before the final newline, or it would find that one and return an empty
    // line. For "a\nb\n" it starts at index 2, finds the newline at 1 and yields "b\n". The size
    // test keeps size() - 2 from wrapping on an empty log.
    std::size_t start = log.size() > 1 ? log.rfind('\n', log.size() - 2) : std::string::npos;
    std::string line = log.substr(start == std::string::npos ? 0 : start + 1);
    std::smatch m;
    static const std::regex kEntry(R"(^\S+ \S+ \S+?:\d+: ([^\n]*)\n$)");
    // A line of another form comes back marked, so the failing comparison shows what was really
    // logged.
    return std::regex_match(line, m, kEntry) ? m[1].str() : "<unparsable: " + line + ">";
}

// For the helper programs, ls and python3. No working folder is set here, so callers pass full
// paths for files of the test folder.
keelkit::platform::ProcessResult RunArgv(std::vector<std::string> argv) {
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = std::move(argv);
    cmdSpec.timeout = std::chrono::seconds(30);
    auto r = keelkit::platform::RunProcess(cmdSpec);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

class Cfgblend : public ::testing::Test {
  protected:
    // Runs cfgblend in the test folder; answers its exit status.
    int Blend(const std::vector<std::string>& args) {
        keelkit::platform::ProcessSpec cmdSpec;
        cmdSpec.argv = {kCfgblend};
        cmdSpec.argv.insert(cmdSpec.argv.end(), args.begin(), args.end());
        cmdSpec.cwd = dir_.Dir();
        cmdSpec.timeout = std::chrono::seconds(30);
        auto r = keelkit::platform::RunProcess(cmdSpec);
        EXPECT_FALSE(r.err) << r.err.Text();
        // No command may print to standard output; outcomes go to the log.
        EXPECT_EQ(r.value.out, "");
        // Holds the error output of the latest run alone.
        lastErr_ = r.value.err;
        // The status says little about the outcome: these tests expect 0 for failed merges, moves
        // and removals too, and read the reason from the log.
        return r.value.exitCode;
    }
    std::string Path(const std::string& name) const { return dir_.Dir() + "/" + name; }
    std::string Write(const std::string& name, const std::string& data, mode_t mode = 0644) {
        return dir_.WriteFile(name, data, mode);
    }
    std::string Read(const std::string& name) const { return dir_.ReadFile(name); }
    bool Exists(const std::string& name) const {
        struct stat st {};
        // lstat does not follow links, so a dangling link still counts as existing.
        return ::lstat(Path(name).c_str(), &st) == 0;
    }
    std::string Log() const { return Read("cfgblend.log"); }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        // -A lists hidden names too, so a leftover temporary file with a leading dot is seen.
        std::string all = RunArgv({"ls", "-A", dir_.Dir()}).out;
        // Relies on ls ending each name with a newline: for "a\nb\n" p goes 0, 2, 4 and stops at
        // the size.
        for (std::size_t p = 0; p < all.size();) {
            auto nl = all.find('\n', p);
            names.push_back(all.substr(p, nl - p));
            p = nl + 1;
        }
        return names;
    }

    testutil::TempRoot dir_;
    std::string lastErr_;
};

// Arrays of records are written in no fixed order: compare them sorted.
json Canonical(json v) {
    if (v.is_object()) {
        for (auto& [k, e] : v.items()) e = Canonical(e);
    } else if (v.is_array()) {
        // Elements are brought into canonical form before the sort, since their dumps are the sort
        // keys. Plain arrays get sorted as well, so a comparison through this function says
        // nothing about the order of elements.
        for (auto& e : v) e = Canonical(e);
        std::sort(v.begin(), v.end(),
                  [](const json& a, const json& b) { return a.dump() < b.dump(); });
    }
    return v;
}

// One run of merge. Rows that write a file carry "<nil>" as error; rows with a null expect name
// the failure instead. The error itself must not be null, since the loop makes a string_view of
// it.
struct MergeCase {
    const char* name;
    const char* mode;
    const char* source;
    const char* delta;
    const char* expect;  // the written file, or nullptr when nothing is written
    const char* error;   // the logged merge result
};

// The three modes on the same pair show the rules. Mode + overwrites and adds, giving c 3, d 4 and
// e 5. Mode = overwrites only what the source already has, so c becomes 3 while d and e are
// ignored. Mode - deletes what the delta names, so c goes, but the emptied object b stays. The
// word "add" is not a name for +: it acts as =.
TEST_F(Cfgblend, MergeTable) {
    const char* kAb = R"({"a": 1, "b": {"c": 2}})";
    const char* kAbDelta = R"({"b": {"c": 3, "d": 4}, "e": 5})";
    const char* kList = R"({"list": [{"name": "x", "v": 1}, {"name": "y", "v": 2}]})";
    // Records in arrays are paired by "name", or by the property given in the form {"prop": ...,
    // "value": [...]}. Mode - takes from a record the properties its delta partner names, whatever
    // their values, and drops a record that has none left: x with a 1 and b 2, less name and a,
    // leaves {"b": 2}, while a record holding just its name disappears. An object may replace a
    // plain value, but a plain value or null against an object is a TypeMismatch.
    MergeCase cases[] = {
        {"add, nested object", "+", kAb, kAbDelta, R"({"a": 1, "b": {"c": 3, "d": 4}, "e": 5})",
         "<nil>"},
        {"equal, nested object", "=", kAb, kAbDelta, R"({"a": 1, "b": {"c": 3}})", "<nil>"},
        {"remove, nested object", "-", kAb, kAbDelta, R"({"a": 1, "b": {}})", "<nil>"},
        {"the word add means equal", "add", kAb, kAbDelta, R"({"a": 1, "b": {"c": 3}})", "<nil>"},
        {"plain values", "+", R"({"s": "x", "n": 1, "t": true, "z": null})",
         R"({"s": "y", "n": 2.5, "t": false, "z": "now"})",
         R"({"s": "y", "n": 2.5, "t": false, "z": "now"})", "<nil>"},
        {"plain replaced by object, add", "+", R"({"a": 1})", R"({"a": {"b": 2}})",
         R"({"a": {"b": 2}})", "<nil>"},
        {"plain replaced by object, equal", "=", R"({"a": 1})", R"({"a": {"b": 2}})",
         R"({"a": {"b": 2}})", "<nil>"},
        {"plain deleted by object, remove", "-", R"({"a": 1})", R"({"a": {"b": 2}})", R"({})",
         "<nil>"},
        {"keyed by name, add", "+", kList,
         R"({"list": [{"name": "y", "v": 3}, {"name": "z", "v": 4}]})",
         R"({"list": [{"name": "x", "v": 1}, {"name": "y", "v": 3}, {"name": "z", "v": 4}]})",
         "<nil>"},
        {"keyed by name, equal", "=", kList,
         R"({"list": [{"name": "y", "v": 3}, {"name": "z", "v": 4}]})",
         R"({"list": [{"name": "x", "v": 1}, {"name": "y", "v": 3}]})", "<nil>"},
        {"keyed by prop, record dropped", "-", kList,
         R"({"list": {"prop": "name", "value": [{"name": "x", "v": 1}]}})",
         R"({"list": [{"name": "y", "v": 2}]})", "<nil>"},
        {"record thinned, remove", "-", kList, R"({"list": [{"name": "y"}]})",
         R"({"list": [{"name": "x", "v": 1}, {"v": 2}]})", "<nil>"},
        {"record thinned by other props, remove", "-", R"({"l": [{"name": "x", "a": 1, "b": 2}]})",
         R"({"l": [{"name": "x", "a": 0}]})", R"({"l": [{"b": 2}]})", "<nil>"},
        {"every record dropped", "-", R"({"l": [{"name": "x"}]})", R"({"l": [{"name": "x"}]})",
         R"({"l": []})", "<nil>"},
        {"keyed by another prop", "+", R"({"l": [{"id": "a", "v": 1}, {"id": "b", "v": 2}]})",
         R"({"l": {"prop": "id", "value": [{"id": "b", "v": 5, "w": 6}]}})",
         R"({"l": [{"id": "a", "v": 1}, {"id": "b", "v": 5, "w": 6}]})", "<nil>"},
        {"duplicates in the source, the later one counts", "+",
         R"({"l": [{"name": "x", "v": 1}, {"name": "x", "v": 2}]})",
         R"({"l": [{"name": "x", "w": 3}]})", R"({"l": [{"name": "x", "v": 2, "w": 3}]})", "<nil>"},
        {"duplicates in the delta, the later one counts", "+", R"({"l": []})",
         R"({"l": [{"name": "x", "v": 1}, {"name": "x", "v": 2}]})",
         R"({"l": [{"name": "x", "v": 2}]})", "<nil>"},
        {"nested records", "+", R"({"a": {"l": [{"name": "x", "o": {"p": 1}}]}})",
         R"({"a": {"l": [{"name": "x", "o": {"q": 2}}]}})",
         R"({"a": {"l": [{"name": "x", "o": {"p": 1, "q": 2}}]}})", "<nil>"},
        {"a failure inside a record does not stop the merge", "+",
         R"({"l": [{"name": "x", "o": {"p": 1}}, {"name": "y", "v": 1}]})",
         R"({"l": [{"name": "x", "o": 5}, {"name": "y", "v": 2}]})",
         R"({"l": [{"name": "x", "o": {"p": 1}}, {"name": "y", "v": 2}]})", "<nil>"},
        {"elements without a key are kept", "+", R"({"l": [1, "two", {"v": 3}, null]})",
         R"({"l": [{"name": "n", "v": 4}, 5]})",
         R"({"l": [1, "two", {"v": 3}, null, {"name": "n", "v": 4}]})", "<nil>"},
        {"array inside a record", "+", R"({"l": [{"name": "x", "s": [{"name": "p", "v": 1}]}]})",
         R"({"l": [{"name": "x", "s": [{"name": "q", "v": 2}]}]})",
         R"({"l": [{"name": "x", "s": [{"name": "p", "v": 1}, {"name": "q", "v": 2}]}]})", "<nil>"},
        {"prop that is not text keys by the empty name", "+",
         R"({"l": [{"name": "x", "v": 1}, {"": "k", "v": 2}]})",
         R"({"l": {"prop": 5, "value": [{"": "k", "w": 3}]}})",
         R"({"l": [{"name": "x", "v": 1}, {"": "k", "v": 2, "w": 3}]})", "<nil>"},
        {"object form without records", "+", R"({"l": [{"name": "x", "v": 1}]})",
         R"({"l": {"prop": "name"}})", R"({"l": [{"name": "x", "v": 1}]})", "<nil>"},
        {"a repeated key in a file, the later one counts", "+", R"({"a": 1, "a": 2})",
         R"({"b": {"x": 1}, "b": {"y": 2}})", R"({"a": 2, "b": {"y": 2}})", "<nil>"},
        {"equal adds nothing at any depth", "=", R"({"o": {"p": {}}, "l": [{"name": "x"}]})",
         R"({"n": 1, "o": {"q": 1, "p": {"r": 1}}, "l": [{"name": "x", "s": 1}, {"name": "y"}]})",
         R"({"o": {"p": {}}, "l": [{"name": "x"}]})", "<nil>"},
        {"type mismatch", "+", R"({"a": {"b": 1}})", R"({"a": 5})", nullptr, "TypeMismatch: a"},
        {"type mismatch, keys innermost first", "+", R"({"a": {"b": {"c": {"d": 1}}}})",
         R"({"a": {"b": {"c": 7}}})", nullptr, "TypeMismatch: c:b:a"},
        {"type mismatch at depth", "+", R"({"a": {"b": {"c": 1}}})", R"({"a": {"b": 2}})", nullptr,
         "TypeMismatch: b:a"},
        {"type mismatch with null", "=", R"({"a": {"b": 1}})", R"({"a": null})", nullptr,
         "TypeMismatch: a"},
        {"array against text", "+", R"({"a": [{"name": "x"}]})", R"({"a": "text"})", nullptr,
         "Not supported format for delta file"},
        {"array against a number, nested", "-", R"({"o": {"a": [{"name": "x"}]}})",
         R"({"o": {"a": 1}})", nullptr, "Not supported format for delta file:o"},
        {"source not an object", "+", R"([1, 2])", R"({"a": 1})", nullptr, "not an object"},
        {"invalid delta", "+", R"({"a": 1})", R"({"a": )", nullptr, "parse"},
        {"text after the first value is ignored", "+", R"({"a": 1} trailing [)",
         R"({"b": 2}{"c": 3})", R"({"a": 1, "b": 2})", "<nil>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output and log of the previous row are removed as well. An old out.json could
        // otherwise pass for the result of a merge that wrote nothing.
        Write("source.json", c.source);
        Write("delta.json", c.delta);
        ::unlink(Path("out.json").c_str());
        ::unlink(Path("cfgblend.log").c_str());
        EXPECT_EQ(Blend({"merge", c.mode, "source.json", "delta.json", "out.json"}), 0);
        std::string log = Log();
        std::string_view error = c.error;
        // The merge's own results are compared whole, which also pins the key path, such as c:b:a.
        // For other failures a fragment is enough, because the rest of the message is not fixed
        // here.
        if (error == "<nil>" || error.starts_with("TypeMismatch") ||
            error.starts_with("Not supported")) {
            EXPECT_EQ(LastEntry(log), error) << log;
        } else {
            EXPECT_NE(LastEntry(log).find(error), std::string::npos) << log;
        }
        // A failed merge must not leave a destination behind, not even a partial one.
        if (c.expect == nullptr) {
            EXPECT_FALSE(Exists("out.json"));
            continue;
        }
        ASSERT_TRUE(Exists("out.json"));
        json got = json::parse(Read("out.json"));
        // Compares content alone; layout and number format are pinned by OutputFormat.
        EXPECT_EQ(Canonical(got), Canonical(json::parse(c.expect))) << got.dump();
        EXPECT_EQ(Read("source.json"), c.source);  // the source stays as it was
    }
}

// Pins the written bytes: keys in byte order, so "B" comes before "a", one tab per level, empty
// containers on one line, and a newline at the end.
TEST_F(Cfgblend, OutputFormat) {
    // Numbers pass through a double. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
    // it becomes ...992. 12345678901234567890 keeps the 17 digits needed to read back the same
    // double and is filled up with zeros. The "nz" list checks that negative zero keeps its sign
    // as a number, while texts that merely contain -0 are left alone.
    Write("source.json", R"({"z": 1, "a": {"y": [], "x": {}}, "B": "<a href='x'>&amp;</a>",
        "esc": "q\"b\\s\/t\tn\nc\u0001\u2028e\u00e9", "big": 9007199254740993, "e21": 1e21,
        "huge": 12345678901234567890, "e20": 2.5007301531837225e20, "negzero": -0.0,
        "nz": [-0, 0, -0e1, "-0", "\"-0"],
        "small": 0.0000001, "half": 0.5, "neg": -12, "exp": 1.5e300, "list": [1, true, null, "s"]})");
    Write("delta.json", "{}");
    EXPECT_EQ(Blend({"merge", "=", "source.json", "delta.json", "out.json"}), 0);
    const std::string expect =
        "{\n"
        "\t\"B\": \"\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e\",\n"
        "\t\"a\": {\n"
        "\t\t\"x\": {},\n"
        "\t\t\"y\": []\n"
        "\t},\n"
        "\t\"big\": 9007199254740992,\n"
        "\t\"e20\": 250073015318372250000,\n"
        "\t\"e21\": 1e+21,\n"
        "\t\"esc\": \"q\\\"b\\\\s/t\\tn\\nc\\u0001\\u2028e\xc3\xa9\",\n"
        "\t\"exp\": 1.5e+300,\n"
        "\t\"half\": 0.5,\n"
        "\t\"huge\": 12345678901234567000,\n"
        "\t\"list\": [\n"
        "\t\t1,\n"
        "\t\ttrue,\n"
        "\t\tnull,\n"
        "\t\t\"s\"\n"
        "\t],\n"
        "\t\"neg\": -12,\n"
        "\t\"negzero\": -0,\n"
        "\t\"nz\": [\n"
        "\t\t-0,\n"
        "\t\t0,\n"
        "\t\t-0,\n"
        "\t\t\"-0\",\n"
        "\t\t\"\\\"-0\"\n"
        "\t],\n"
        "\t\"small\": 1e-7,\n"
        "\t\"z\": 1\n"
        "}\n";
    EXPECT_EQ(Read("out.json"), expect);
    // An independent reader agrees on the content.
    auto r = RunArgv({"python3", "-c",
                      "import json,sys;d=json.load(open(sys.argv[1]));"
                      "assert d['B']==\"<a href='x'>&amp;</a>\";assert d['esc'][-1]=='\\u00e9';"
                      "assert d['small']==1e-7 and d['big']==9007199254740992",
                      Path("out.json")});
    // A failed assert in the script ends python3 with a nonzero status and leaves its trace in
    // r.err.
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The script runs twice with one fixed seed, so "check" rebuilds the very list that "make" printed
// and no values need to be passed along. Keys are padded to five digits, which makes the sorted
// output follow the order of the list: after the two braces are cut off, line i belongs to
// vals[i].
TEST_F(Cfgblend, NumbersUseTheShortestDigits) {
    // python3 makes doubles of every size, and checks each written number: it
    // reads back as the same double, has the fewest significant digits that do
    // so, and is written plainly in [1e-6, 1e21) (zeros fill up to the point),
    // with an exponent (e+21, e-7) outside.
    const std::string script = R"PY(
import json, random, re, struct, subprocess, sys
from decimal import Decimal
mode = sys.argv[1]
random.seed(20240501)
vals = [0.0, -0.0, 5e-324, 1e21, 1e-6, 9.999999999999999e20, 1.7976931348623157e308, 0.1]
while len(vals) < 3000:
    k = random.random()
    if k < 0.4:
        x = struct.unpack('d', struct.pack('Q', random.getrandbits(64)))[0]
    elif k < 0.7:
        x = random.uniform(-1e6, 1e6)
    else:
        x = random.choice([1, -1]) * 10 ** random.uniform(-30, 30)
    if x == x and abs(x) != float('inf'):
        vals.append(x)
if mode == 'make':
    print('{' + ','.join('"k%05d": %r' % (i, v) for i, v in enumerate(vals)) + '}')
    sys.exit(0)
lines = open(sys.argv[2]).read().splitlines()[1:-1]
assert len(lines) == len(vals)
for i, line in enumerate(lines):
    text = line.strip().split(': ', 1)[1].rstrip(',')
    x = vals[i]
    assert float(text) == x and str(float(text)) == str(x), (x, text)
    shortest = repr(x).split('e')[0].lstrip('-').replace('.', '').strip('0') or '0'
    a = abs(x)
    if a != 0 and (a < 1e-6 or a >= 1e21):
        assert re.fullmatch(r'-?\d(\.\d+)?e(\+\d\d+|-[1-9]\d*)', text), (x, text)
    else:
        assert re.fullmatch(r'-?\d+(\.\d*[1-9])?', text), (x, text)
    digits = text.split('e')[0].lstrip('-').replace('.', '').strip('0') or '0'
    assert digits == shortest, (x, text)
print('ok')
)PY";
    auto made = RunArgv({"python3", "-c", script, "make"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Write("s.json", made.out);
    // An empty delta changes no value, so differences can come only from reading and writing the
    // numbers.
    Write("d.json", "{}");
    EXPECT_EQ(Blend({"merge", "=", "s.json", "d.json", "o.json"}), 0);
    // Digits are compared without sign, point, exponent and outer zeros. For 1e-6 python's repr is
    // 1e-06 and the written text 0.000001; both reduce to "1".
    auto checked = RunArgv({"python3", "-c", script, "check", Path("o.json")});
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    // The script prints ok after its last line, so this proves that the whole list was checked.
    EXPECT_EQ(checked.out, "ok\n");
}

// The command word is matched without regard to case, yet logged as it was typed.
TEST_F(Cfgblend, LogLines) {
    Write("s.json", R"({"a": 1})");
    Write("d.json", R"({"a": 2})");
    EXPECT_EQ(Blend({"Merge", "+", "s.json", "d.json", "o.json"}), 0);
    EXPECT_EQ(Blend({"rename"}), 0);
    std::string log = Log();
    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [A-Za-z_.]+\.cpp:\d+: )";
    // One pattern covers the entire log, so both runs must be there in order with nothing between.
    // The usage entry spans several lines under a single stamp.
    std::regex expect("^" + stamp + "Arguments  \\[" + kCfgblend +
                      " Merge \\+ s\\.json d\\.json o\\.json\\]\n" + stamp + "Inside Add\n" +
                      stamp + "<nil>\n" + stamp + "Arguments  \\[" + kCfgblend + " rename\\]\n" +
                      stamp +
                      "Usage: \n\\$ cfgblend merge/copy <source\\.file> <delta\\.file> "
                      "\\[<destination\\.file>\\]\n\n# if <destination\\.file> is not passed, it "
                      "is set to <source\\.file>\n" +
                      stamp + "Missing operands for rename\n$");
    EXPECT_TRUE(std::regex_match(log, expect)) << log;

    // The time is UTC.
    std::tm tm{};
    // The stamp "YYYY/MM/DD HH:MM:SS" takes up the first 19 characters.
    ASSERT_NE(::strptime(log.substr(0, 19).c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr);
    // timegm reads the fields as UTC, where mktime would apply the local zone. A stamp in local
    // time would be off by the zone's offset, far more than the 120 s allowed for a slow run.
    std::time_t logged = ::timegm(&tm);
    EXPECT_LE(std::abs(std::difftime(std::time(nullptr), logged)), 120.0);

    struct stat st {};
    ASSERT_EQ(::stat(Path("cfgblend.log").c_str(), &st), 0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
    // umask of 022 the log gets 0644, with 077 it gets 0600.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(Cfgblend, InsideModeWords) {
    Write("s.json", "{}");
    Write("d.json", "{}");
    // The runs share one log, so its entries follow the order of this list.
    for (const char* mode : {"+", "-", "=", "equal"}) {
        EXPECT_EQ(Blend({"merge", mode, "s.json", "d.json", "o.json"}), 0);
    }
    std::string log = Log();
    auto at = [&](const char* text) { return log.find(text); };
    EXPECT_NE(at("Inside Add"), std::string::npos);
    // A text that is not found gives npos, the largest value. A missing "Inside Remove" would pass
    // this line but fail the next one, where it must be the smaller.
    EXPECT_LT(at("Inside Add"), at("Inside Remove"));
    EXPECT_LT(at("Inside Remove"), at("Inside equal"));
    // The search resumes one past the first hit, because "=" and "equal" must each have logged the
    // text.
    EXPECT_NE(log.find("Inside equal", at("Inside equal") + 1), std::string::npos);
}

TEST_F(Cfgblend, MergeRewritesAtomically) {
    // A longer old destination: no stale bytes, mode kept, no temporary left.
    Write("s.json", R"({"a": 1})");
    Write("d.json", R"({"a": 2})");
    // The new content is 12 bytes, so leftovers of the 4096 would show. Mode 0600 differs from the
    // 0644 that a new file gets under the common umask of 022.
    Write("o.json", std::string(4096, 'x'), 0600);
    EXPECT_EQ(Blend({"merge", "+", "s.json", "d.json", "o.json"}), 0);
    EXPECT_EQ(Read("o.json"), "{\n\t\"a\": 2\n}\n");
    struct stat st {};
    ASSERT_EQ(::stat(Path("o.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // In place: the destination is the source.
    EXPECT_EQ(Blend({"merge", "+", "s.json", "d.json", "s.json"}), 0);
    EXPECT_EQ(Read("s.json"), "{\n\t\"a\": 2\n}\n");

    // Through a symbolic link: the target is rewritten, the link stays.
    ASSERT_EQ(::symlink("o.json", Path("link.json").c_str()), 0);
    // A new value, so that a run that wrote nothing cannot pass on the 2 already in o.json.
    Write("d.json", R"({"a": 3})");
    EXPECT_EQ(Blend({"merge", "+", "s.json", "d.json", "link.json"}), 0);
    // Read by the target's own name: a link replaced by a regular file would leave the old 2 here.
    EXPECT_EQ(Read("o.json"), "{\n\t\"a\": 3\n}\n");
    struct stat lst {};
    ASSERT_EQ(::lstat(Path("link.json").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));

    auto files = Files();
    std::sort(files.begin(), files.end());
    // The complete listing is compared, so a temporary file left by any of the three merges
    // appears as an extra name.
    EXPECT_EQ(files, (std::vector<std::string>{"cfgblend.log", "d.json", "link.json", "o.json",
                                               "s.json"}));
}

TEST_F(Cfgblend, MergeWithoutDestinationChangesNothing) {
    Write("s.json", R"({"a": 1})");
    Write("d.json", R"({"a": 2})");
    EXPECT_EQ(Blend({"merge", "+", "s.json", "d.json"}), 0);
    // The raw text is compared, so even a rewrite with equal values would show through its tabs
    // and newlines.
    EXPECT_EQ(Read("s.json"), R"({"a": 1})");
    // Nothing stands between "open" and the colon: the absent destination is opened as an empty
    // path, which fails.
    EXPECT_NE(Log().find("open : no such file or directory"), std::string::npos) << Log();
}

TEST_F(Cfgblend, HostileInputDoesNotCrash) {
    Write("d.json", R"({"a": 1})");
    // The rows fail at different points: nesting that could exhaust the stack of a recursive
    // parser, no value at all, a valid value that is not an object, a number beyond the range of a
    // double, and a byte that is not UTF-8. The outcome must be the same for each: status 0 and no
    // o.json.
    struct Case {
        const char* name;
        std::string source;
    } cases[] = {
        {"deep nesting", "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}"},
        {"empty file", ""},
        {"null", "null"},
        {"huge number", R"({"a": 1e400})"},
        {"bad utf-8", "{\"a\": \"\xff\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write("s.json", c.source);
        ::unlink(Path("o.json").c_str());
        EXPECT_EQ(Blend({"merge", "+", "s.json", "d.json", "o.json"}), 0);
        EXPECT_FALSE(Exists("o.json"));
        // A message from the runtime or a sanitizer would appear on the error output.
        EXPECT_EQ(lastErr_, "");
    }
    // Missing operands: nothing runs, nothing crashes.
    for (auto args : std::vector<std::vector<std::string>>{{"merge", "+", "s.json"},
                                                           {"move", "d.json"},
                                                           {"rename", "d.json"},
                                                           {"removefile", "a", "d.json"},
                                                           {"unknown", "a", "b"},
                                                           {}}) {
        EXPECT_EQ(Blend(args), 0);
        // d.json is the operand most of these commands are given, so its survival shows that none
        // of them acted on half its operands.
        EXPECT_TRUE(Exists("d.json"));
        // The size is tested first because the last row is empty and has no args[0]. An unknown
        // word is no command, so no operands are reported missing for it.
        if (args.size() > 1 && args[0] != "unknown") {
            EXPECT_EQ(LastEntry(Log()), "Missing operands for " + args[0]);
        }
    }
}

TEST_F(Cfgblend, ParseErrorsDoNotRepeatTheFile) {
    // Configuration files carry credentials: a file that cannot be read is
    // named in the log, its content is not.
    Write("d.json", R"({"a": 1})");
    // Each row breaks inside the token's value or right at it, where a parser's message would tend
    // to quote the text it has just read.
    const std::string cases[] = {
        "{\"token\": \"s3cr3t\x01\"}",     // a control character inside a text
        "{\"token\": \"s3cr3t\\q\"}",      // a bad escape
        "{\"token\": \"s3cr3t\xff\"}",     // not UTF-8
        "{\"token\": \"s3cr3t\\ud800\"}",  // a lone surrogate
        "{\"token\": s3cr3t}",             // a bare word
    };
    for (const auto& source : cases) {
        SCOPED_TRACE(source);
        Write("s.json", source);
        ::unlink(Path("cfgblend.log").c_str());
        EXPECT_EQ(Blend({"merge", "+", "s.json", "d.json", "o.json"}), 0);
        std::string entry = LastEntry(Log());
        // The file name and the line must remain, so that the fault can be found without the
        // content.
        EXPECT_TRUE(entry.starts_with("parse s.json: ")) << entry;
        EXPECT_NE(entry.find("line 1"), std::string::npos) << entry;
        // Searches the whole log of this run, not just its last entry.
        EXPECT_EQ(Log().find("s3cr3t"), std::string::npos) << Log();
        EXPECT_FALSE(Exists("o.json"));
    }
}

TEST_F(Cfgblend, NewFilesGetMode0666LessTheUmask) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The inputs are 0600, so a new file that took over the mode of its source would be noticed.
    // With a umask of 022 the expected mode is 0644.
    Write("s.json", R"({"a": 1})", 0600);
    Write("d.json", R"({"b": 2})", 0600);
    EXPECT_EQ(Blend({"MERGE", "+", "s.json", "d.json", "new.json"}), 0);
    EXPECT_EQ(Read("new.json"), "{\n\t\"a\": 1,\n\t\"b\": 2\n}\n");
    EXPECT_EQ(Blend({"move", "s.json", "copy.json"}), 0);
    // Moving copies the bytes as they are; it does not lay the JSON out anew as merge does.
    EXPECT_EQ(Read("copy.json"), R"({"a": 1})");
    for (const char* name : {"new.json", "copy.json"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    }
}

// Despite its name, move leaves the source in place. It removes the destination first and then
// copies, which is why a source that cannot be read still costs the destination in the later
// steps.
TEST_F(Cfgblend, Move) {
    Write("a", "new content\n");
    // Much longer than the new content, so old bytes left at the end would show.
    Write("b", std::string(1000, 'o'));
    EXPECT_EQ(Blend({"move", "a", "b"}), 0);
    EXPECT_EQ(Read("a"), "new content\n");
    EXPECT_EQ(Read("b"), "new content\n");

    // The destination does not exist yet: the failed removal is logged.
    EXPECT_EQ(Blend({"move", "a", "c"}), 0);
    EXPECT_EQ(Read("c"), "new content\n");
    EXPECT_NE(Log().find("remove c: no such file or directory"), std::string::npos);

    // A missing source: the destination is removed and the source named.
    EXPECT_EQ(Blend({"move", "missing", "b"}), 0);
    EXPECT_FALSE(Exists("b"));
    EXPECT_NE(Log().find(": File  missing  Does not exist\n"), std::string::npos) << Log();

    // A source that cannot be looked at is not called missing: the reason is logged.
    const std::string longName(300, 'n');
    // 300 characters exceed the usual limit of 255 for one file name, so the open fails for a
    // reason other than a missing file.
    EXPECT_EQ(Blend({"move", longName, "a"}), 0);
    EXPECT_FALSE(Exists("a"));
    EXPECT_EQ(LastEntry(Log()), "open " + longName + ": file name too long");
}

TEST_F(Cfgblend, MoveOntoItselfKeepsTheFile) {
    // Since move removes the destination before it copies, a destination that is the source itself
    // would lose the content. Each row spells such a pair in another way.
    struct Case {
        std::string from, to;
        bool toBecomesCopy;  // else the move is refused and both names stay as they were
    } cases[] = {
        {"a", "a", false},
        {"a", "./a", false},
        {"a", "hard", false},   // another name of the same file
        {"alias", "a", false},  // removing a would leave the source dangling
        // A link as destination is a name of its own: it is replaced by a copy.
        {"a", "alias", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        ::unlink(Path("a").c_str());
        ::unlink(Path("alias").c_str());
        ::unlink(Path("hard").c_str());
        // All three names are made anew for each row, because a row may turn alias into a regular
        // file.
        Write("a", "precious\n");
        ASSERT_EQ(::symlink("a", Path("alias").c_str()), 0);
        ASSERT_EQ(::link(Path("a").c_str(), Path("hard").c_str()), 0);
        EXPECT_EQ(Blend({"move", c.from, c.to}), 0);
        EXPECT_EQ(Read("a"), "precious\n");
        EXPECT_EQ(Read(c.to), "precious\n");
        struct stat st {};
        // lstat looks at the destination name itself; stat would follow alias and report a regular
        // file even if the link were still there.
        ASSERT_EQ(::lstat(Path(c.to).c_str(), &st), 0);
        if (c.toBecomesCopy) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            struct stat orig {};
            ASSERT_EQ(::stat(Path("a").c_str(), &orig), 0);
            // Another inode proves a real copy, not a second hard link to a.
            EXPECT_NE(st.st_ino, orig.st_ino);
        } else {
            // The log grows over the rows, but its last entry belongs to this run.
            EXPECT_NE(LastEntry(Log()).find("are the same file: nothing to move"),
                      std::string::npos)
                << Log();
        }
    }
}

TEST_F(Cfgblend, RenameAndRemovefile) {
    Write("a", "1");
    EXPECT_EQ(Blend({"RENAME", "a", "b"}), 0);
    EXPECT_FALSE(Exists("a"));
    EXPECT_EQ(Read("b"), "1");
    // The first rename took a away, so this one fails; the status stays 0 and the log alone tells.
    EXPECT_EQ(Blend({"rename", "a", "c"}), 0);
    EXPECT_NE(Log().find("rename a c: no such file or directory"), std::string::npos) << Log();

    Write("x", "x");
    Write("y", "y");
    // Only the third operand is removed; the first two must be given but are left untouched.
    EXPECT_EQ(Blend({"removefile", "x", "y", "b"}), 0);
    EXPECT_FALSE(Exists("b"));
    EXPECT_TRUE(Exists("x"));
    EXPECT_TRUE(Exists("y"));
    EXPECT_EQ(Blend({"removefile", "x", "y", "b"}), 0);
    EXPECT_NE(Log().find("remove b: no such file or directory"), std::string::npos) << Log();
}

TEST_F(Cfgblend, UnopenableLogEndsWithStatusTwo) {
    // A folder in the place of the log cannot be opened for writing, not even by root, as a file
    // without permissions could.
    ASSERT_EQ(::mkdir(Path("cfgblend.log").c_str(), 0755), 0);
    Write("a", "1");
    EXPECT_EQ(Blend({"removefile", "x", "y", "a"}), 2);
    // Without a log the reason can go only to the error output.
    EXPECT_NE(lastErr_.find("cfgblend.log"), std::string::npos);
    // The log is opened before the command is carried out, so the file that was to be removed is
    // still there.
    EXPECT_TRUE(Exists("a"));
}

}  // namespace
