// Fields kept as written (RawMessage): the text of a value as it came, not the
// text of its parsed form.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "keelkit/json/json.h"

namespace keelkit::json {
namespace {

namespace fs = std::filesystem;

// Puts RawMessage in the three places the tests look at: a plain member, list elements and map
// values. OmitEmpty keeps unset members out of the output, so a document with just "name" and
// "raw" can be compared as a whole.
struct Holder {
    std::string Name;
    RawMessage Raw;
    std::vector<RawMessage> List;
    std::map<std::string, RawMessage> Map;
    static auto Fields() {
        return std::tuple{
            Field(&Holder::Name, "name", OmitEmpty), Field(&Holder::Raw, "raw", OmitEmpty),
            Field(&Holder::List, "list", OmitEmpty), Field(&Holder::Map, "map", OmitEmpty)};
    }
};

// A failed EXPECT marks the test but does not stop it, so the value is returned either way and the
// caller's own comparison still runs.
std::string Write(const auto& v) {
    auto r = WriteByteStream(v);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
        // string rather than a literal.
        std::string tmpl = (fs::temp_directory_path() / "kkraw-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload reports file errors through `ec`; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Runs `body` on a thread with the small stack secondary threads get on the
// product's platform.
void OnSmallStack(const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
#if defined(__SANITIZE_ADDRESS__)
    // Address-sanitizer builds use larger stack frames, so they get 2 MiB.
    const std::size_t size = 2u << 20;
#else
    // 512 << 10 is 524288 bytes, 512 KiB.
    const std::size_t size = 512u << 10;
#endif
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes,
    // so `body` has to travel through the void pointer.
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // The thread uses `body` through a pointer into the caller's data; the join below keeps that
    // alive until the thread has ended. The const_cast is there just to pass a void pointer, and
    // `run` puts the const back.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(RawMessageRead, KeepsEveryTokenAsWritten) {
    struct Case {
        const char* written;  // the value as it stands in the document
        const char* kept;     // what the field holds: the same, white space dropped
    };
    const Case cases[] = {
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"-98765432109876543210987654321.000000000000000000001",
         "-98765432109876543210987654321.000000000000000000001"},
        {"1e2", "1e2"},
        {"1E+02", "1E+02"},
        {"-0", "-0"},
        {"-0.0", "-0.0"},
        {"1.50", "1.50"},
        {"0.10e-3", "0.10e-3"},
        {"18446744073709551616", "18446744073709551616"},
        {"true", "true"},
        {"null", "null"},
        {R"("caf\u00e9 \/ \"q\" \\ \ud83d\ude00 \t é")",
         R"("caf\u00e9 \/ \"q\" \\ \ud83d\ude00 \t é")"},
        {R"(  {  "z" : 1.0 ,
              "a" : [ 1e2 , -0 , { "deep" : [ [ 18446744073709551616 ] ] } , [ ] , { } ],
              "s" : " keep  inner  blanks "
           }  )",
         R"({"z":1.0,"a":[1e2,-0,{"deep":[[18446744073709551616]]},[],{}],"s":" keep  inner  blanks "})"},
        {R"({"k\u0065y" : "v\n", "\u006b\u0065y2": 0E0})",
         R"({"k\u0065y":"v\n","\u006b\u0065y2":0E0})"},
        // Both members stay: the text is kept, not the parsed object.
        {R"({"a": 1.0, "a": 2.50})", R"({"a":1.0,"a":2.50})"},
    };
    for (const Case& c : cases) {
        // The value stands last in the object, so a number is ended by the closing brace itself,
        // with no white space between.
        const std::string doc = std::string(R"({"name": "n", "raw": )") + c.written + "}";
        Holder h;
        ASSERT_FALSE(ReadString(&h, doc)) << doc;
        EXPECT_EQ(h.Raw.text, c.kept) << doc;
        // Written back as kept, and read again unchanged.
        auto compact = Marshal(h);
        ASSERT_FALSE(compact.err) << doc;
        EXPECT_EQ(compact.value, std::string(R"({"name":"n","raw":)") + c.kept + "}");
        Holder again;
        // Write indents the document, so this read has to drop white space that was not in the
        // first text and still arrive at the same tokens.
        ASSERT_FALSE(ReadString(&again, Write(h))) << doc;
        EXPECT_EQ(again.Raw.text, c.kept) << doc;
    }
}

TEST(RawMessageRead, ListsMapsDuplicateKeysAndKeySpellings) {
    // The parsed map holds b, ab, c in that order. The walk over the text passes b and ab, then
    // meets "b" again while c is expected: it finds b by name, replaces its positions with those
    // of 3.00, and still expects c next.
    const std::string doc = R"({
        "RAW": 1.50,
        "list": [1e2, {"x": -0}, "\u0041", [ ]],
        "map": {"b": 1.0, "a\u0062": 2.0e0, "b": 3.00, "c": {"b": 1.10, "b": [1.20]}},
        "ignored": {"raw": 99.0},
        "raw": 7.0
    })";
    Holder h;
    ASSERT_FALSE(ReadString(&h, doc));
    EXPECT_EQ(h.Raw.text, "7.0");  // the last key that names the field wins
    ASSERT_EQ(h.List.size(), 4u);
    EXPECT_EQ(h.List[0].text, "1e2");
    EXPECT_EQ(h.List[1].text, R"({"x":-0})");
    EXPECT_EQ(h.List[2].text, R"("\u0041")");
    EXPECT_EQ(h.List[3].text, "[]");
    ASSERT_EQ(h.Map.size(), 3u);
    EXPECT_EQ(h.Map["b"].text, "3.00");
    EXPECT_EQ(h.Map["ab"].text, "2.0e0");
    // Duplicates are settled for the map's own keys, but inside a kept value nothing is merged, so
    // both "b" members of "c" remain.
    EXPECT_EQ(h.Map["c"].text, R"({"b":1.10,"b":[1.20]})");

    // With no later "raw" to override it, this shows that a key differing in case alone does name
    // the field.
    Holder first;
    ASSERT_FALSE(ReadString(&first, R"({"Raw": 1.50})"));
    EXPECT_EQ(first.Raw.text, "1.50");
}

TEST(RawMessageWrite, IndentedDocumentsKeepEveryScalarToken) {
    Holder h;
    ASSERT_FALSE(ReadString(&h, R"({"raw": {"n": [123456789012345678901234567890, -0, 1.50],)"
                                R"( "s": "\u00e9<x>", "e": {}, "l": []}})"));
    EXPECT_EQ(Write(h),
              "{\n"
              "   \"raw\": {\n"
              "      \"n\": [\n"
              "         123456789012345678901234567890,\n"
              "         -0,\n"
              "         1.50\n"
              "      ],\n"
              "      \"s\": \"\\u00e9\\u003cx\\u003e\",\n"
              "      \"e\": {},\n"
              "      \"l\": []\n"
              "   }\n"
              "}\n");
}

// The raw values of a document and of what we wrote, as an independent
// reader sees them: numbers as their token texts, strings decoded.
TEST(RawMessageWrite, PythonSeesTheSameTokensAndTexts) {
    TempDir dir;
    const std::string in =
        R"({"name": "p", "raw": {"big": 123456789012345678901234567890, "e": 1e2, "z": -0,)"
        R"( "p": 1.50, "s": "\u00e9\/\n <&> \ud83d\ude00", "n": [0.10e-3, 1E+300, null]},)"
        R"( "list": [-98765432109876543210987654321.000000000000000000001],)"
        R"( "map": {"k": {"d": 2.0, "d": 3.00}}})";
    { std::ofstream(dir.File("in.json"), std::ios::binary) << in; }
    // The output stream above is a temporary that ends with its statement, so the file is flushed
    // and closed before it is read here.
    Holder h;
    ASSERT_FALSE(ReadFile(&h, dir.File("in.json")));
    ASSERT_FALSE(WriteFile(dir.File("out.json"), h));
    // The number hooks receive the token text, so 1.50 and 1.5 would count as different. With list
    // as the pairs hook, objects become ordered pairs and both "d" members take part in the
    // comparison.
    const std::string script =
        "import json, sys\n"
        "def load(p):\n"
        "    return json.load(open(p, encoding='utf-8'), parse_float=lambda s: ('f', s),\n"
        "                     parse_int=lambda s: ('i', s), object_pairs_hook=list)\n"
        "a, b = load(sys.argv[1]), load(sys.argv[2])\n"
        "sys.exit(0 if a == b else 1)\n";
    { std::ofstream(dir.File("same.py")) << script; }
    std::string cmd =
        "python3 " + dir.File("same.py") + " " + dir.File("in.json") + " " + dir.File("out.json");
    // The script exits with 0 when both files load equal; otherwise the written file is printed
    // with the failure.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << std::ifstream(dir.File("out.json")).rdbuf();
}

TEST(RawMessageRead, StreamsFilesAndByteOrderMarks) {
    // Two documents share one stream: the first read has to stop after its own value, or the
    // second would find nothing left.
    std::istringstream in(" \n {\"raw\": [1.50, -0]} {\"raw\": 2}");
    Holder h;
    ASSERT_FALSE(Deserialize(&h, in));
    EXPECT_EQ(h.Raw.text, "[1.50,-0]");
    Holder second;
    ASSERT_FALSE(Deserialize(&second, in));
    EXPECT_EQ(second.Raw.text, "2");

    // A bare number has no closing bracket, so the end of the input ends the token, and the root
    // value itself is the one looked up.
    std::istringstream number("1e2");
    RawMessage top;
    ASSERT_FALSE(Deserialize(&top, number));
    EXPECT_EQ(top.text, "1e2");

    TempDir dir;
    { std::ofstream(dir.File("bom.json"), std::ios::binary) << "\xEF\xBB\xBF {\"raw\": 1.0}"; }
    Holder fromFile;
    ASSERT_FALSE(ReadFile(&fromFile, dir.File("bom.json")));
    EXPECT_EQ(fromFile.Raw.text, "1.0");
}

// A value read through a hook: from the document's own tree, and from
// another document read inside the hook.
struct Envelope {
    Holder Inner;     // read from the value handed to the hook
    Holder Embedded;  // read from a JSON text held in a string member
    Error UnmarshalJSON(const Value& v) {
        if (!v.is_object()) return exception::New("not an object");
        // Texts are found by the address of a value in the parsed tree, so the member itself is
        // handed on; a copy made here would have no text.
        if (auto it = v.find("inner"); it != v.end()) {
            if (Error err = DecodeValue(*it, Inner)) return err;
        }
        if (auto it = v.find("text"); it != v.end() && it->is_string()) {
            // The temporary string from get() lives until the full expression ends, so the text
            // outlasts the read that refers to it.
            if (Error err = ReadString(&Embedded, it->get<std::string>())) return err;
        }
        return nullptr;
    }
    Error MarshalJSON(std::string& out) const {
        out = "{}";
        return nullptr;
    }
};

TEST(RawMessageRead, HooksAndDocumentsReadInsideHooks) {
    struct Outer {
        Envelope E;
        // Stands after "e" in the document, so it is read once the hook's own document is done and
        // shows that the outer text is found again.
        RawMessage After;
        static auto Fields() {
            return std::tuple{Field(&Outer::E, "e"), Field(&Outer::After, "after")};
        }
    };
    Outer o;
    ASSERT_FALSE(ReadString(&o, R"({"e": {"inner": {"raw": 1.50},)"
                                R"( "text": "{\"raw\": [1e2, -0.0]}"}, "after": 2.50})"));
    EXPECT_EQ(o.E.Inner.Raw.text, "1.50");
    EXPECT_EQ(o.E.Embedded.Raw.text, "[1e2,-0.0]");
    EXPECT_EQ(o.After.text, "2.50");

    // A value made in code has no text: its compact form.
    Value made = Value::object();
    made["raw"] = 1.5;
    Holder h;
    ASSERT_FALSE(DecodeValue(made, h));
    EXPECT_EQ(h.Raw.text, "1.5");
}

TEST(RawMessageHostile, DeepValuesOnASmallStack) {
    // One record plus kMaxDepth - 1 arrays reaches the limit exactly; the extra array around
    // `inner` further down goes one past it and has to be refused.
    const int depth = kMaxDepth - 1;  // the record adds one level
    const std::string inner = std::string(depth, '[') + "1.50" + std::string(depth, ']');
    OnSmallStack([&] {
        Holder h;
        ASSERT_FALSE(ReadString(&h, "{\"raw\": " + inner + "}"));
        EXPECT_EQ(h.Raw.text, inner);
        EXPECT_NE(Write(h).find("1.50"), std::string::npos);
        Holder tooDeep;
        EXPECT_EQ(ReadString(&tooDeep, "{\"raw\": [" + inner + "]}").Text(),
                  kJSONFailedToDeserialize);
    });
}

TEST(RawMessageHostile, ManyDuplicateKeys) {
    std::string doc = "{\"raw\": {";
    // Seven names share 3000 members here, so nearly every member is a repeat. "raw" keeps them
    // all as text, while "map" below keeps one value for each of its five keys.
    for (int i = 0; i < 3000; ++i) {
        doc += "\"k" + std::to_string(i % 7) + "\": {\"v\": " + std::to_string(i) + ".0},";
    }
    doc += "\"k0\": 1.50}, \"map\": {";
    for (int i = 0; i < 3000; ++i)
        doc += "\"m" + std::to_string(i % 5) + "\": [" + std::to_string(i) + ".10],";
    doc += "\"m1\": 0E0}}";
    Holder h;
    ASSERT_FALSE(ReadString(&h, doc));
    EXPECT_EQ(h.Raw.text.substr(0, 18), R"({"k0":{"v":0.0},"k)");
    EXPECT_EQ(h.Raw.text.substr(h.Raw.text.size() - 10), R"("k0":1.50})");
    ASSERT_EQ(h.Map.size(), 5u);
    // The last i below 3000 divisible by 5 is 2995. For m1 the loop ends with 2996, but the member
    // added after it replaces that.
    EXPECT_EQ(h.Map["m0"].text, "[2995.10]");
    EXPECT_EQ(h.Map["m1"].text, "0E0");
    EXPECT_EQ(h.Map["m4"].text, "[2999.10]");
}

TEST(RawMessageHostile, DamagedDocumentsFailOrKeepValidText) {
    const std::string base =
        R"({"name": "x", "raw": {"a": [1.50, -0, "s\"\\\u00e9", {"b": null}], "c": 1e2},)"
        R"( "list": [1, [2.0], {"k\u0065": true}], "map": {"q": "\ud83d\ude00", "q": 3.0}})";
    // Either outcome is accepted for a damaged document: a failed read, or a successful one whose
    // kept texts all parse as JSON. `Raw` may be empty, since damage to its key can leave the
    // field unset.
    auto check = [](const std::string& doc) {
        Holder h;
        if (ReadString(&h, doc)) return;
        for (const RawMessage* r : {&h.Raw}) {
            if (!r->text.empty()) {
                EXPECT_TRUE(nlohmann::json::accept(r->text)) << doc << " -> " << r->text;
            }
        }
        for (const auto& r : h.List) EXPECT_TRUE(nlohmann::json::accept(r.text)) << doc;
        for (const auto& [k, r] : h.Map) EXPECT_TRUE(nlohmann::json::accept(r.text)) << doc;
    };
    // Cuts the document at every length, from the empty text to the whole.
    for (std::size_t n = 0; n <= base.size(); ++n) check(base.substr(0, n));
    // A fixed seed gives the same damaged documents on each run, so a failure can be repeated.
    std::mt19937 rng(20240229);
    const char bytes[] = "{}[]\",:\\ 0-.eEtnu\x01\xff";
    for (int i = 0; i < 3000; ++i) {
        std::string doc = base;
        for (int k = 0; k < 3; ++k) {
            // sizeof counts the literal's terminating zero, and the minus one leaves it out.
            // Places may coincide, so one to three positions are overwritten; the length stays the
            // same.
            doc[rng() % doc.size()] = bytes[rng() % (sizeof bytes - 1)];
        }
        check(doc);
    }
}

}  // namespace
}  // namespace keelkit::json
