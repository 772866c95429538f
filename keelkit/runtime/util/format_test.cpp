/*
 * Checks the formatter by its finished strings: each table row pairs a Sprintf call with the exact
 * text it must give. The calls run while the table is being built, and a loop then compares the
 * rows. A small record with its own Format member stands in for user types, so rows also reach the
 * pointer, list and map branches that hand values back to Render. A second test covers ToString,
 * which skips format parsing.
 */
#include "keelkit/runtime/util/format.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace keelkit::util {
namespace {

using namespace std::chrono_literals;

struct Person {
    std::string Name;
    int Age = 0;
    // Having this member makes Render hand over before its own %T check, so the record must answer
    // %T itself; without the branch FormatRecord would apply the verb to each field and give
    // {string int}. TypeNameOf also calls it on a default-constructed Person to build
    // *model.Person.
    void Format(std::string& out, const Verb& v) const {
        if (v.verb == 'T') {
            Pad(out, "model.Person", v);
            return;
        }
        FormatRecord(out, v, Field("Name", Name), Field("Age", Age));
    }
};

struct Case {
    std::string got;
    std::string want;
};

TEST(Sprintf, RendersTheVerbsOurTextsUse) {
    std::map<std::string, int> m{{"b", 2}, {"a", 1}};
    // Hash order is unspecified, so the expected map[alpha:1 mid:2 zeta:3] relies on Render
    // sorting the entries of maps other than std::map.
    std::unordered_map<std::string, int> um{{"zeta", 3}, {"alpha", 1}, {"mid", 2}};
    std::vector<int> list{1, 2, 3};
    std::optional<int> none;
    std::optional<int> some = 7;
    Person p{"ann", 31};
    auto shared = std::make_shared<Person>(Person{"bob", 4});
    // Typed nulls must print <nil> without the & prefix, which Render adds only after its null
    // check.
    std::shared_ptr<Person> nullShared;
    const Person* nullPerson = nullptr;
    const char* nullText = nullptr;
    // With %x the bytes are joined into one text, dead; with %v they stay a list of numbers, [222
    // 173].
    std::vector<std::uint8_t> bytes{0xde, 0xad};
    auto epoch = std::chrono::system_clock::time_point{} + 1711133495123456789ns;
    // Widths count characters: été has three in five bytes, so %5s adds two spaces. 4294967303 is
    // 2^32 + 7, so a parser that wrapped at 32 bits would pad to 7 instead of reporting BADWIDTH.
    const Case cases[] = {
        // texts
        {Sprintf("%s|%v|%q", "x", std::string("y"), "a\"b\n"), "x|y|\"a\\\"b\\n\""},
        {Sprintf("%x %X", std::string("hi"), std::string("hi")), "6869 6869"},
        {Sprintf("%6s|%-6s|%.2s", "ab", "ab", "abc"), "    ab|ab    |ab"},
        {Sprintf("%5s|", "\u00e9t\u00e9"), "  \u00e9t\u00e9|"},
        {Sprintf("%s %v", nullText, nullptr), "<nil> <nil>"},
        // numbers and booleans
        {Sprintf("%d %v %x %X %05d %-4d|", 42, -7, 255, 255, 42, 3), "42 -7 ff FF 00042 3   |"},
        {Sprintf("%+d %+v %#x", 5, 5, 255), "+5 5 0xff"},
        {Sprintf("%t %v", true, false), "true false"},
        {Sprintf("% d|%5t|%-6v|%d|%v", 7, true, false, std::numeric_limits<long long>::min(),
                 std::numeric_limits<unsigned long long>::max()),
         " 7| true|false |-9223372036854775808|18446744073709551615"},
        {Sprintf("%.2f %v %v %v", 1.5, 2.25, 1e6, 100000.0), "1.50 2.25 1e+06 100000"},
        {Sprintf("%v %v", 123456789.0, 0.0001), "1.23456789e+08 0.0001"},
        // lists, maps, optionals
        {Sprintf("%v %v", list, m), "[1 2 3] map[a:1 b:2]"},
        {Sprintf("%v", um), "map[alpha:1 mid:2 zeta:3]"},
        {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
        {Sprintf("%v", std::set<int>{3, 1}), "[1 3]"},
        {Sprintf("%v", std::array<int, 2>{4, 5}), "[4 5]"},
        {Sprintf("%v %v", none, some), "<nil> 7"},
        {Sprintf("%x %v", bytes, bytes), "dead [222 173]"},
        // records and references
        {Sprintf("%v", p), "{ann 31}"},
        {Sprintf("%+v", p), "{Name:ann Age:31}"},
        {Sprintf("%v %+v", &p, shared), "&{ann 31} &{Name:bob Age:4}"},
        {Sprintf("%v %v", nullShared, nullPerson), "<nil> <nil>"},
        {Sprintf("%v", std::vector<Person>{p, p}), "[{ann 31} {ann 31}]"},
        {Sprintf("%v", std::map<std::string, Person>{{"k", p}}), "map[k:{ann 31}]"},
        // type names
        {Sprintf("%T %T %T %T %T", "s", 1, true, 1.5, list), "string int bool float64 []int"},
        {Sprintf("%T %T %T", m, p, &p), "map[string]int model.Person *model.Person"},
        // durations and times
        {Sprintf("%v", 90s), "1m30s"},
        {Sprintf("%v %v %v", 0s, 1500us, 2h), "0s 1.5ms 2h0m0s"},
        {Sprintf("%v %v %s", 10ns, 1500ns, 3723500ms), "10ns 1.5\u00b5s 1h2m3.5s"},
        {Sprintf("%v %d", -90s, 2s), "-1m30s 2000000000"},
        {Sprintf("%v", epoch), "2024-03-22 18:51:35.123456789 +0000 UTC"},
        // errors from the standard library
        {Sprintf("%v", std::runtime_error("boom")), "boom"},
        // placeholders that do not match
        {Sprintf("100%%"), "100%"},
        {Sprintf("%s"), "%!s(MISSING)"},
        {Sprintf("%d", "text"), "%!d(string=text)"},
        {Sprintf("a", 1), "a%!(EXTRA 1)"},
        {Sprintf("50%"), "50%!(NOVERB)"},
        // widths and precisions beyond the bound: a marker, then the plain form
        {Sprintf("%1000001d|%.1000001s|", 7, "abc"), "%!(BADWIDTH)7|%!(BADPREC)abc|"},
        {Sprintf("%4294967303d|%.99999999999f", 7, 1.5), "%!(BADWIDTH)7|%!(BADPREC)1.500000"},
        {Sprintf("%-2147483648s|", "x"), "%!(BADWIDTH)x|"},
        {Sprintf("%.400f", 0.5), "0.5" + std::string(399, '0')},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, ToStringIsThePlainForm) {
    EXPECT_EQ(ToString(std::vector<std::string>{"a", "b"}), "[a b]");
    // Zero seconds stay in the text once minutes are present.
    EXPECT_EQ(ToString(std::chrono::minutes(5)), "5m0s");
}

}  // namespace
}  // namespace keelkit::util
