/*
 * Checks the identity file from both sides: what is written is read by Python's plistlib as well
 * as by the module's own reader, and damaged or refused content is tried against both directions.
 * Each test works under its own temporary root, which must be set before a path is resolved.
 */
#include "hostwarden/arbiter/arbiter.h"

#include <gtest/gtest.h>

#include "tests/support/testutil/testutil.h"

namespace hostwarden::arbiter {
namespace {

// Reads the identity file with Python's plistlib, an independent reader.
std::string PlistlibRead(const std::string& path) {
    // The path travels as an argument, so it needs no quoting inside the script. Sorted keys give
    // a fixed order, which lets the caller compare the whole output as one string.
    return testutil::RunPython(
        "import plistlib, sys, json\n"
        "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "print(json.dumps(d, sort_keys=True))",
        {path});
}

TEST(Identity, WrittenFileReadsBackWithItsExactKeys) {
    testutil::TempRoot root;
    root.UseAsRoot();
    root.MakeDir("/Library/Preferences");
    ASSERT_FALSE(WriteAgentPublicID("ignored", "ep-1 <&>", "priv-2"));
    EXPECT_EQ(PlistlibRead(IdentityFilePath()),
              "{\"arbiterversion\": \"1\", \"endpointid\": \"ep-1 <&>\", "
              "\"pivateendpointid\": \"priv-2\"}\n");
    std::string text = root.ReadFile(cfgFilePath);
    EXPECT_EQ(text.find("privateendpointid"), std::string::npos);
    // With start position 0, rfind can match only at the beginning, so this tests the prefix.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist", 0), 0u);
    EXPECT_EQ(text.find('\t'), std::string::npos);  // no indentation

    auto id = ReadAgentPublicID();
    EXPECT_FALSE(id.err);
    EXPECT_EQ(id.value, "ep-1 <&>");
}

TEST(Identity, ReadingIsForgivingOfContentButNotOfAMissingFile) {
    testutil::TempRoot root;
    root.UseAsRoot();
    auto missing = ReadAgentPublicID();
    EXPECT_TRUE(missing.err);
    EXPECT_EQ(missing.value, "");

    struct Case {
        const char* why;
        std::string content;
    };
    // The first three cases stop at the parse or dictionary check; the number id passes both and
    // is dropped by the string type test.
    for (const Case& c : {Case{"not a property list", "hello"}, Case{"empty", ""},
                          Case{"an array", "<plist version=\"1.0\"><array/></plist>"},
                          Case{"a number id",
                               "<plist version=\"1.0\"><dict><key>endpointid</key>"
                               "<integer>5</integer></dict></plist>"}}) {
        root.WriteFile(cfgFilePath, c.content);
        auto id = ReadAgentPublicID();
        EXPECT_FALSE(id.err) << c.why << ": " << id.err.Text();
        EXPECT_EQ(id.value, "") << c.why;
    }
}

TEST(Identity, ValuesXmlCannotCarryAreRefusedAndTheOldFileStays) {
    testutil::TempRoot root;
    root.UseAsRoot();
    root.MakeDir("/Library/Preferences");
    ASSERT_FALSE(WriteAgentPublicID("", "ep-1", "p"));
    // The length of 3 covers "e", "p" and the control byte 0x01.
    EXPECT_TRUE(WriteAgentPublicID("", std::string("ep\x01", 3), "p"));
    // The byte 0xff never occurs in UTF-8, and here it sits in the private id, so the check is
    // shown to cover more than the public one.
    EXPECT_TRUE(WriteAgentPublicID("", "ep", "\xff"));
    EXPECT_EQ(ReadAgentPublicID().value, "ep-1");
}

}  // namespace
}  // namespace hostwarden::arbiter
