/*
 * Drives the configuration update through real files and checks both what lands on disk and what
 * is reported. A test writes a document into its own Folder, passes its path and a change to
 * Apply, then reads the file back or inspects the returned list. Table tests build a fresh Folder
 * for each case, so no case sees a file left by another. The last tests turn to the JSON and log
 * forms of the changes, where secrets must be masked.
 */
#include "keelkit/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "keelkit/json/json.h"
#include "keelkit/platform/process.h"
#include "tests/support/testutil/testutil.h"

namespace keelkit::config {
namespace {

using nlohmann::json;

struct Folder {
    testutil::TempRoot root;
    std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        return root.WriteFile("/" + name, text, mode);
    }
    std::string Read(const std::string& name) { return root.ReadFile("/" + name); }
};

Result<std::vector<UpdatedConfig>> Apply(const std::string& path, const std::string& change,
                                         bool partial) {
    configurationImpl svc;
    return svc.Update(Configuration{path, change, "txn-1", partial});
}

// What an independent writer makes of the same document: a tab indent, keys in
// byte order, "<", ">" and "&" as they are, one final line feed.
std::string PythonForm(const std::string& path) {
    // The path travels as an argument, not inside the script text, so it needs no quoting. Python
    // parses the file after Update has rewritten it, so a match proves the layout and key order,
    // not that the merge chose the right values.
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {"python3", "-c",
                    "import json,sys\n"
                    "d=json.load(open(sys.argv[1]))\n"
                    "sys.stdout.write(json.dumps(d,indent='\\t',sort_keys=True,ensure_ascii=False,"
                    "separators=(',',': '))+'\\n')",
                    path};
    auto r = keelkit::platform::RunProcess(cmdSpec);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.exitCode, 0) << r.value.err;
    return r.value.out;
}

TEST(Update, MergeReportsNestedChangesOnlyAndKeepsOtherKeys) {
    Folder f;
    auto path = f.Write("a.json", R"({"a": 1, "b": {"c": 2, "d": 3}})");
    auto r = Apply(path, R"({"b": {"c": 5}, "e": 7})", true);
    ASSERT_FALSE(r.err) << r.err.Text();
    // "e" is new: it reaches the file but not the report, so the list has one entry although two
    // keys of the document differ.
    EXPECT_EQ(json::parse(f.Read("a.json")), json::parse(R"({"a":1,"b":{"c":5,"d":3},"e":7})"));
    ASSERT_EQ(r.value.size(), 1u);
    EXPECT_EQ(r.value[0].Key, "b");
    EXPECT_TRUE(r.value[0].Existing.is_null());
    EXPECT_EQ(r.value[0].Updated, json::parse(R"([{"Key":"c","Existing":2,"Updated":5}])"));
    EXPECT_EQ(f.Read("a.json"), PythonForm(path));
    EXPECT_EQ(f.Read("a.json"),
              "{\n\t\"a\": 1,\n\t\"b\": {\n\t\t\"c\": 5,\n\t\t\"d\": 3\n\t},\n\t\"e\": 7\n}\n");
}

TEST(Update, ReplaceWritesTheChangeAndReportsNothing) {
    Folder f;
    auto path = f.Write("a.json", R"({"a": 1, "b": {"c": 2, "d": 3}})");
    auto r = Apply(path, R"({"b": {"c": 5}, "e": 7})", false);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.value.empty());
    // Nothing is merged: "a" is gone, and so is "d" inside "b", because the whole of "b" comes
    // from the change.
    EXPECT_EQ(json::parse(f.Read("a.json")), json::parse(R"({"b":{"c":5},"e":7})"));
}

TEST(Update, TypeMismatchesNameTheKeyPathAndLeaveTheFileAlone) {
    struct Case {
        std::string file, change, error;
    };
    // An object met by a number, null, array, text or bool is refused, so null does not delete a
    // key. The error names the failing key first and then its parents outwards: "r" inside "q"
    // inside "p" gives r:q:p. The fourth case also changes "z" validly, which must not reach the
    // disk either.
    const Case cases[] = {
        {R"({"a": {"x": 1}})", R"({"a": 3})", "TypeMismatch: a"},
        {R"({"a": {"x": 1}})", R"({"a": null})", "TypeMismatch: a"},
        {R"({"a": {"x": 1}})", R"({"a": [1]})", "TypeMismatch: a"},
        {R"({"outer": {"inner": {"k": 1}}, "z": 1})", R"({"z": 2, "outer": {"inner": "s"}})",
         "TypeMismatch: inner:outer"},
        {R"({"p": {"q": {"r": {}}}})", R"({"p": {"q": {"r": false}}})", "TypeMismatch: r:q:p"},
    };
    for (const auto& c : cases) {
        Folder f;
        auto path = f.Write("a.json", c.file);
        // The inode is compared because a rewrite by rename puts a new inode under the same name;
        // the text alone could not show a rewrite with equal content.
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        auto r = Apply(path, c.change, true);
        ASSERT_TRUE(r.err) << c.change;
        EXPECT_EQ(r.err.Text(), c.error);
        EXPECT_EQ(f.Read("a.json"), c.file);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino) << "file was replaced";
    }
}

TEST(Update, ScalarOrArrayReplacedByObjectIsAChange) {
    Folder f;
    auto path = f.Write("a.json", R"({"s": 1, "l": [1, 2], "n": null})");
    // The mismatch rule works in one direction only: an object may take the place of a number, an
    // array or null. Such a change is reported flat, with the old value in Existing and the new
    // object itself in Updated, instead of a nested list.
    auto r = Apply(path, R"({"s": {"x": 1}, "l": {"y": 2}, "n": {"z": 3}})", true);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.value.size(), 3u);
    EXPECT_EQ(r.value[0].Key, "l");
    EXPECT_EQ(r.value[0].Existing, json::parse("[1,2]"));
    EXPECT_EQ(r.value[1].Key, "n");
    EXPECT_EQ(r.value[2].Key, "s");
    EXPECT_EQ(r.value[2].Updated, json::parse(R"({"x":1})"));
}

TEST(Update, EqualValuesAreNoChangeButTheFileIsRewritten) {
    Folder f;
    auto path = f.Write("a.json", "{\"b\": [1, 2], \"a\": 1.0, \"c\": \"x<y&z>\"}");
    // 1.0 in the file equals 1 in the change, so nothing is reported, yet the file comes out with
    // 1, sorted keys and tabs.
    auto r = Apply(path, R"({"b": [1, 2], "a": 1, "c": "x<y&z>"})", true);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.value.empty());
    EXPECT_EQ(f.Read("a.json"),
              "{\n\t\"a\": 1,\n\t\"b\": [\n\t\t1,\n\t\t2\n\t],\n\t\"c\": \"x<y&z>\"\n}\n");
    EXPECT_EQ(f.Read("a.json"), PythonForm(path));
}

TEST(Update, ChangesAreSortedByKeyInByteOrder) {
    Folder f;
    auto path = f.Write("a.json", R"({"z": 1, "b": 1, "B": 1, "a": {"y": 1, "x": 1}})");
    auto r = Apply(path, R"({"z": 2, "b": 2, "B": 2, "a": {"y": 2, "x": 2}})", true);
    ASSERT_FALSE(r.err) << r.err.Text();
    std::vector<std::string> keys;
    for (const auto& c : r.value) keys.push_back(c.Key);
    // Upper case sorts first in byte order: "B" is 0x42 and "a" is 0x61. The nested list under "a"
    // follows the same order, x before y.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "z"}));
    EXPECT_EQ(r.value[1].Updated[0]["Key"], "x");
    EXPECT_EQ(r.value[1].Updated[1]["Key"], "y");
}

TEST(Update, IntegersAreKeptExactly) {
    Folder f;
    auto path = f.Write(
        "a.json",
        R"({"big": 9007199254740993, "max": 9223372036854775807, "u": 18446744073709551615, "neg": -9223372036854775808, "f": 0.1})");
    auto r = Apply(path, R"({"big": 9007199254740992, "add": 12345678901234567})", true);
    ASSERT_FALSE(r.err) << r.err.Text();
    // As doubles both values of "big" would round to 9007199254740992 and count as equal, giving
    // an empty list. The new key "add" is written but not reported.
    ASSERT_EQ(r.value.size(), 1u);  // 2^53 + 1 and 2^53 differ
    std::string text = f.Read("a.json");
    for (const char* n : {"9007199254740992", "9223372036854775807", "18446744073709551615",
                          "-9223372036854775808", "12345678901234567", "0.1"}) {
        EXPECT_NE(text.find(n), std::string::npos) << n << " in " << text;
    }
}

TEST(Update, NumbersTakeTheirShortestFormWithExponentsOnlyAtTheEnds) {
    Folder f;
    // The values sit on both sides of each switch to exponents: 1e20 is written out in full and
    // 1e21 is not, 0.000001 stays plain and 1e-7 does not. A whole number such as 5.0 loses its
    // fraction.
    auto path = f.Write("a.json", R"({"a": 1e21, "b": 1e-7, "c": 0.000001, "d": 1e20, "e": 5.0,
                                     "f": 123456789.5, "g": 1.5e300, "h": 0.1})");
    ASSERT_FALSE(Apply(path, "{}", true).err);
    EXPECT_EQ(f.Read("a.json"),
              "{\n\t\"a\": 1e+21,\n\t\"b\": 1e-7,\n\t\"c\": 0.000001,\n\t\"d\": "
              "100000000000000000000,\n\t\"e\": 5,\n\t\"f\": 123456789.5,\n\t\"g\": "
              "1.5e+300,\n\t\"h\": 0.1\n}\n");
}

TEST(Update, WhatCountsAsAChange) {
    struct Case {
        std::string name, file, change;
        std::string report;  // the changes as JSON
    };
    // Arrays are compared as a whole: element order matters, key order inside an element does not,
    // and 1 equals 1.0 there too. The last case nests one list of changes inside another, with the
    // unchanged "l" and "m" left out.
    const Case cases[] = {
        {"new key inside an object", R"({"b": {"c": 2}})", R"({"b": {"n": 1}})", "[]"},
        {"objects inside arrays compare by content", R"({"a": [{"x": 1, "y": [2]}]})",
         R"({"a": [{"y": [2], "x": 1.0}]})", "[]"},
        {"array order counts", R"({"a": [1, 2]})", R"({"a": [2, 1]})",
         R"([{"Key":"a","Existing":[1,2],"Updated":[2,1]}])"},
        {"a text is no number", R"({"a": 1})", R"({"a": "1"})",
         R"([{"Key":"a","Existing":1,"Updated":"1"}])"},
        {"null to a value", R"({"a": null})", R"({"a": false})",
         R"([{"Key":"a","Existing":null,"Updated":false}])"},
        {"two levels", R"({"o": {"i": {"k": 1, "l": 1}, "m": 1}})",
         R"({"o": {"i": {"k": 2}, "m": 1}})",
         R"([{"Key":"o","Existing":null,"Updated":[{"Key":"i","Existing":null,)"
         R"("Updated":[{"Key":"k","Existing":1,"Updated":2}]}]}])"},
    };
    for (const auto& c : cases) {
        Folder f;
        auto path = f.Write("a.json", c.file);
        auto r = Apply(path, c.change, true);
        ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
        EXPECT_EQ(ToJSON(r.value), json::parse(c.report)) << c.name;
    }
}

TEST(Update, ReadFailuresWriteNothing) {
    struct Case {
        std::string name;
        // No value means that the file is not created at all, which differs from the empty file
        // "".
        std::optional<std::string> file;
        std::string change;
        bool partial;
        std::string error;
    };
    // Replacement fails on a missing or non-object file just as a merge does, so the old content
    // has to be readable even when it is about to be discarded. Empty input has its own code,
    // apart from malformed input.
    const Case cases[] = {
        {"missing file, merge", std::nullopt, "{}", true, "JSONFileNotFound"},
        {"missing file, replace", std::nullopt, "{}", false, "JSONFileNotFound"},
        {"file is an array", "[1]", "{}", false, "JSONFailedToDeserialize"},
        {"file is null", "null", "{}", true, "JSONFailedToDeserialize"},
        {"file is not JSON", "{oops", "{}", true, "JSONFailedToDeserialize"},
        {"empty file", "", "{}", true, "JSONInvalidStream"},
        {"change is a number", "{}", "5", false, "JSONFailedToDeserialize"},
        {"change is empty", "{}", "", true, "JSONInvalidStream"},
        {"change is broken", "{}", "{\"a\":", true, "JSONFailedToDeserialize"},
    };
    for (const auto& c : cases) {
        Folder f;
        std::string path = f.root.Dir() + "/a.json";
        if (c.file) f.Write("a.json", *c.file);
        auto r = Apply(path, c.change, c.partial);
        ASSERT_TRUE(r.err) << c.name;
        EXPECT_TRUE(r.err.HasCode(c.error)) << c.name << ": " << r.err.Text();
        if (c.file) {
            EXPECT_EQ(f.Read("a.json"), *c.file) << c.name;
        } else {
            struct stat st {};
            EXPECT_NE(::stat(path.c_str(), &st), 0) << c.name << ": file was created";
        }
    }
}

TEST(Update, ContentAfterTheFirstValueIsIgnored) {
    Folder f;
    auto path = f.Write("a.json", "{\"a\": 1} trailing {\"b\": 2}");
    // Decoding stops after the first JSON value on both sides, so "c" is never merged, and the
    // rewrite drops the trailing text from the file.
    auto r = Apply(path, "{\"a\": 2} {\"c\": 3}", true);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(json::parse(f.Read("a.json")), json::parse(R"({"a":2})"));
}

TEST(Update, FileModeIsKept) {
    Folder f;
    auto path = f.Write("a.json", R"({"a": 1})", 0600);
    ASSERT_FALSE(Apply(path, R"({"a": 2})", true).err);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Update, ChangesEncodeAsKeyExistingUpdated) {
    UpdatedConfig c{"k", 1, "two"};
    auto text = keelkit::json::Marshal(c);
    ASSERT_FALSE(text.err);
    // Members come out in the order of UpdatedConfig::Fields, while a nlohmann::json object sorts
    // them, as the expected text of LogFormOfAChange shows.
    EXPECT_EQ(text.value, R"({"Key":"k","Existing":1,"Updated":"two"})");
}

TEST(Update, LogFormOfChangesMasksSecrets) {
    // The change list is logged: keys, passwords, tokens and sealed values in
    // it, before and after, show as ******; everything else shows as it is.
    struct Case {
        std::string name, file, change;
        std::vector<std::string> hidden, shown;
    };
    // The search is case-sensitive, so the hidden text "tok" matches the values but not the key
    // name RegistrationToken. The third case puts secrets inside the values of harmless keys, so
    // masking has to descend into objects and arrays. The fourth hides a whole object because its
    // own key is secret, although "v" is not.
    const Case cases[] = {
        {"core record",
         R"({"PrivateKey": "OLD-PEM", "RegistrationToken": "old-tok", "UninstallFlag": "",
             "EndpointID": "ep-1",
             "ProxySetting": {"IP": "10.0.0.1", "UserName": "aa11", "Password": "bb22"}})",
         R"({"PrivateKey": "NEW-PEM", "RegistrationToken": "new-tok", "UninstallFlag": "cc33",
             "EndpointID": "ep-2",
             "ProxySetting": {"IP": "10.0.0.2", "UserName": "dd44", "Password": "ee55"}})",
         {"PEM", "tok", "aa11", "bb22", "cc33", "dd44", "ee55"},
         {"ep-1", "ep-2", "10.0.0.1", "10.0.0.2", "PrivateKey", "Password", "******"}},
        {"keys in other letter case",
         R"({"privatekey": "OLD-PEM", "proxysetting": {"password": "bb22"}})",
         R"({"privatekey": "NEW-PEM", "proxysetting": {"password": "ee55"}})",
         {"PEM", "bb22", "ee55"},
         {"privatekey", "******"}},
        {"a value that becomes an object holding secrets",
         R"({"ProxySetting": "", "List": [1]})",
         R"({"ProxySetting": {"UserName": "dd44", "Password": "ee55", "IP": "p1"},
             "List": [{"Password": "ff66"}]})",
         {"dd44", "ee55", "ff66"},
         {"p1", "******"}},
        {"a secret that becomes an object",
         R"({"RegistrationToken": "old-tok"})",
         R"({"RegistrationToken": {"v": "new-tok"}})",
         {"tok"},
         {"RegistrationToken", "******"}},
    };
    for (const auto& c : cases) {
        Folder f;
        auto changes = Apply(f.Write("c.json", c.file), c.change, true);
        ASSERT_FALSE(changes.err) << c.name << changes.err.Text();
        for (const char* verb : {"%v", "%+v", "%s"}) {
            const std::string logged = util::Sprintf(verb, changes.value);
            for (const auto& h : c.hidden) {
                EXPECT_EQ(logged.find(h), std::string::npos) << c.name << " " << verb << logged;
            }
            for (const auto& w : c.shown) {
                EXPECT_NE(logged.find(w), std::string::npos) << c.name << " " << verb << logged;
            }
        }
    }
}

TEST(Update, LogFormOfAChange) {
    // In the JSON form of a nested change the secret's name is a value under "Key", so Existing
    // and Updated must be masked because of their neighbour, not their own names. The absent old
    // value of "c" still shows as null.
    const std::vector<UpdatedConfig> changes{
        {"a", 1, "two"},
        {"b", nullptr, ToJSON({{"Password", "p", "q"}, {"c", nullptr, 5}})},
    };
    EXPECT_EQ(util::Sprintf("%+v", changes),
              R"([{Key:a Existing:1 Updated:"two"} {Key:b Existing:null )"
              R"(Updated:[{"Existing":"******","Key":"Password","Updated":"******"},)"
              R"({"Existing":null,"Key":"c","Updated":5}]}])");
    EXPECT_EQ(util::Sprintf("%v", changes[0]), R"({a 1 "two"})");
}

}  // namespace
}  // namespace keelkit::config
