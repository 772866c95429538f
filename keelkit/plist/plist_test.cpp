#include "keelkit/plist/plist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "keelkit/platform/files.h"
#include "keelkit/platform/process.h"

namespace keelkit::plist {
namespace {

using namespace std::chrono_literals;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out.append(s);
    return out;
}

std::string xml(std::string_view body) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                       R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
                       R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd">)"
                       R"(<plist version="1.0">)") +
           std::string(body) + "</plist>";
}

void bigEndian(std::string& out, std::uint64_t v, int size) {
    for (int k = size - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// A binary list of arrays: objects[i] holds the indexes it refers to; an
// extra last object is a string "x". Four-byte references and offsets.
std::string binaryArrays(const std::vector<std::vector<std::uint64_t>>& objects,
                         std::uint64_t top = 0) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& refs : objects) {
        offsets.push_back(out.size());
        if (refs.size() < 15) {
            out.push_back(static_cast<char>(0xA0 | refs.size()));
        } else {
            out.push_back(static_cast<char>(0xAF));
            out.push_back(static_cast<char>(0x12));
            bigEndian(out, refs.size(), 4);
        }
        for (auto r : refs) bigEndian(out, r, 4);
    }
    offsets.push_back(out.size());
    out += "\x51x";  // one-character ASCII string as the last object
    std::uint64_t tableAt = out.size();
    for (auto o : offsets) bigEndian(out, o, 4);
    out.append(6, '\0');
    out.push_back(4);  // offset size
    out.push_back(4);  // reference size
    bigEndian(out, offsets.size(), 8);
    bigEndian(out, top, 8);
    bigEndian(out, tableAt, 8);
    return out;
}

TEST(PlistShape, RefusesWhatTheLibraryCannotReadSafely) {
    const std::size_t deep = 100000;
    std::vector<std::vector<std::uint64_t>> chain(deep);
    for (std::size_t i = 0; i < deep; ++i) chain[i] = {i + 1};
    chain.back() = {};
    // Sixty levels of arrays that each refer twice to the next: 2^60 nodes.
    std::vector<std::vector<std::uint64_t>> doubling(61);
    for (std::size_t i = 0; i < 60; ++i) doubling[i] = {i + 1, i + 1};
    doubling[60] = {61};
    // A shared chain of 200 arrays used once near the top and once 200 levels
    // down: each use is fine alone, together they nest 400 deep.
    std::vector<std::vector<std::uint64_t>> shared(401);
    shared[0] = {1, 201};
    for (std::size_t i = 1; i < 200; ++i) shared[i] = {i + 1};
    shared[200] = {201};
    for (std::size_t i = 201; i < 400; ++i) shared[i] = {i + 1};
    shared[400] = {401};

    struct Case {
        std::string name;
        std::string data;
        std::string wantError;  // "" = accepted
    } cases[] = {
        {"xml flat", xml("<array><dict><key>a</key><string>b</string></dict><array/></array>"), ""},
        {"xml at the limit",
         xml(repeat("<array>", kMaxPlistDepth) + repeat("</array>", kMaxPlistDepth)), ""},
        {"xml too deep",
         xml(repeat("<array>", kMaxPlistDepth + 1) + repeat("</array>", kMaxPlistDepth + 1)),
         "nested deeper"},
        {"xml deep dicts", xml(repeat("<dict><key>a</key>", deep)), "nested deeper"},
        {"xml closings hidden in comments and CDATA do not count",
         xml("<array><!-- " + repeat("</array>", 50) + " --><string><![CDATA[" +
             repeat("</dict>", 50) + "]]></string>" + repeat("<array>", kMaxPlistDepth)),
         "nested deeper"},
        {"xml self-closing containers", xml(repeat("<array/><dict/>", 10000)), ""},
        // The library passes over a document type's internal subset up to "]>",
        // and a single quote in a tag is text to it.
        {"xml closings hidden in a document type's internal subset",
         xml("<array>" +
             repeat("<!DOCTYPE x [ <!ENTITY e \"y\"> </array> ]><array>", kMaxPlistDepth) +
             repeat("</array>", kMaxPlistDepth + 1)),
         "nested deeper"},
        {"xml a single quote in a tag hides nothing",
         xml("<array x=y'>" + repeat("<array>", kMaxPlistDepth) + "<array x=y'>" +
             repeat("</array>", kMaxPlistDepth + 2)),
         "nested deeper"},
        {"binary flat", binaryArrays({{1, 1, 1}, {}}), ""},
        {"binary too deep", binaryArrays(chain), "nested deeper"},
        {"binary loop", binaryArrays({{1}, {0}}), "refers to itself"},
        {"binary self reference", binaryArrays({{0}}), "refers to itself"},
        {"binary unfolds too far", binaryArrays(doubling), "unfolds to more than"},
        {"binary shared object nests too deep", binaryArrays(shared), "nested deeper"},
        {"binary reference out of range", binaryArrays({{7}}), "object reference"},
        {"binary top out of range", binaryArrays({{}}, 9), "object count"},
        {"binary cut short", binaryArrays({{1}, {}}).substr(0, 20), "too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        auto err = CheckPlistShape(c.data);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        if (c.wantError.empty()) {
            EXPECT_FALSE(err) << err.Text();
            auto parsed = ParsePlist(c.data);
            EXPECT_FALSE(parsed.err) << parsed.err.Text();
        } else {
            ASSERT_TRUE(err);
            EXPECT_NE(err.Text().find(c.wantError), std::string::npos) << err.Text();
            auto parsed = ParsePlist(c.data);
            EXPECT_TRUE(parsed.err);
            EXPECT_FALSE(parsed.value);
        }
    }
}

TEST(PlistTree, ADeepTreeIsFreedWithoutExhaustingTheStack) {
    // Far deeper than a free that recurses once per level survives.
    plist_t tree = plist_new_array();
    for (int i = 0; i < 2000000; ++i) {
        plist_t parent = plist_new_array();
        plist_array_append_item(parent, tree);
        tree = parent;
    }
    PlistPtr owned(tree);
    owned.reset();
    SUCCEED();
}

// A binary list holding one array of `objects`, each given as its marker byte
// and payload; one-byte offsets and references.
std::string binaryList(const std::vector<std::string>& objects) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets{out.size()};
    out.push_back(static_cast<char>(0xA0 | objects.size()));
    for (std::size_t i = 0; i < objects.size(); ++i) out.push_back(static_cast<char>(i + 1));
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    std::uint64_t tableAt = out.size();
    for (auto o : offsets) bigEndian(out, o, 2);
    out.append(6, '\0');
    out.push_back(2);
    out.push_back(1);
    bigEndian(out, offsets.size(), 8);
    bigEndian(out, 0, 8);
    bigEndian(out, tableAt, 8);
    return out;
}

std::string dateObject(double secondsSince2001) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &secondsSince2001, sizeof bits);
    std::string out = "\x33";
    bigEndian(out, bits, 8);
    return out;
}

TEST(PlistValues, StringsByLengthAndDatesOverTheWholeRange) {
    // A NUL inside a text: raw in XML, U+0000 in a binary list's UTF-16 text.
    auto fromXml = ParsePlist(xml(std::string("<array><string>a\0b</string></array>", 36)));
    ASSERT_FALSE(fromXml.err) << fromXml.err.Text();
    auto fromBinary = ParsePlist(binaryList({std::string("\x63\0a\0\0\0b", 7)}));
    ASSERT_FALSE(fromBinary.err) << fromBinary.err.Text();
    // The binary form keeps the whole text; the library's XML reader keeps its
    // length but not the bytes after the NUL.
    std::string text;
    ASSERT_TRUE(StringValue(plist_array_get_item(fromBinary.value.get(), 0), text));
    EXPECT_EQ(text, std::string("a\0b", 3));
    ASSERT_TRUE(StringValue(plist_array_get_item(fromXml.value.get(), 0), text));
    EXPECT_EQ(text.substr(0, 2), std::string("a\0", 2));
    EXPECT_EQ(text.size(), 3U);
    EXPECT_FALSE(StringValue(nullptr, *std::make_unique<std::string>()));

    struct Case {
        double since2001;
        std::int64_t unixSeconds;
        std::int32_t microseconds;
    } cases[] = {
        {732826295.0, 1711133495, 0},        // 2024-03-22T18:51:35Z
        {3155673600.5, 4133980800, 500000},  // 2101-01-01, past 32-bit seconds
        {-3187296000.0, -2208988800, 0},     // 1900-01-01
        {1e12, 1000978307200, 0},            // year 33689
        {-2147483648.0, -1169176448, 0},     // the smallest 32-bit value itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since2001);
        auto parsed = ParsePlist(binaryList({dateObject(c.since2001)}));
        ASSERT_FALSE(parsed.err) << parsed.err.Text();
        auto date = DateValue(plist_array_get_item(parsed.value.get(), 0));
        ASSERT_TRUE(date);
        EXPECT_EQ(date->unixSeconds, c.unixSeconds);
        EXPECT_EQ(date->microseconds, c.microseconds);
    }
    EXPECT_FALSE(DateValue(plist_array_get_item(fromXml.value.get(), 0)));
}

TEST(PlistTree, KeysHoldingANulAreWalked) {
    // A damaged binary list whose text of NUL bytes also serves as a
    // dictionary key (found by fuzzing): the depth check walks every
    // dictionary and must not stop the reader on that key.
    auto data = platform::ReadFile(std::string(VELMORA_SOURCE_DIR) +
                                   "/fuzz/plist/corpus/regression_shared_nul_text_as_key");
    ASSERT_FALSE(data.err) << data.err.Text();
    auto parsed = ParsePlist(data.value);
    EXPECT_FALSE(parsed.err) << parsed.err.Text();
}

// Lists written by an independent writer (Python's plistlib) pass.
TEST(PlistShape, AcceptsListsOfAnotherWriter) {
    for (const char* fmt : {"FMT_XML", "FMT_BINARY"}) {
        SCOPED_TRACE(fmt);
        keelkit::platform::ProcessSpec cmdSpec;
        cmdSpec.argv = {
            "python3", "-c",
            std::string("import plistlib,sys,datetime\n"
                        "shared={'k':[1,2,{'z':True}]}\n"
                        "v=[{'_items':[{'_name':'A','version':'1','lastModified':"
                        "datetime.datetime(2024,1,2),'s':shared} for _ in range(50)]}]\n"
                        "sys.stdout.buffer.write(plistlib.dumps(v,fmt=plistlib.") +
                fmt + "))"};
        cmdSpec.timeout = 30s;
        auto run = keelkit::platform::RunProcess(cmdSpec);
        ASSERT_FALSE(run.err);
        ASSERT_EQ(run.value.exitCode, 0) << run.value.err;
        EXPECT_FALSE(CheckPlistShape(run.value.out));
        auto parsed = ParsePlist(run.value.out);
        ASSERT_FALSE(parsed.err) << parsed.err.Text();
        EXPECT_EQ(plist_get_node_type(parsed.value.get()), PLIST_ARRAY);
    }
}

// Damaged lists are refused or read, never a crash (run under the sanitizers).
TEST(PlistShape, DamagedListsNeverCrash) {
    std::vector<std::string> seeds = {
        binaryArrays({{1, 2}, {2}, {}}),
        xml("<array><dict><key>_name</key><string>A</string><key>lastModified</key>"
            "<date>2024-01-02T00:00:00Z</date></dict></array>"),
    };
    std::mt19937 rng(12345);
    for (const auto& seed : seeds) {
        for (int round = 0; round < 3000; ++round) {
            std::string data = seed;
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                std::size_t at = rng() % data.size();
                switch (rng() % 3) {
                    case 0:
                        data[at] = static_cast<char>(rng());
                        break;
                    case 1:
                        data.erase(at, 1 + rng() % 3);
                        break;
                    default:
                        data.insert(at, 1, static_cast<char>(rng()));
                }
                if (data.empty()) data = "x";
            }
            auto parsed = ParsePlist(data);
            EXPECT_EQ(parsed.err == nullptr, parsed.value != nullptr);
        }
    }
}

}  // namespace
}  // namespace keelkit::plist
