/*
 * Feeds in-memory text to the parser and compares the resulting fields, map entries and errors.
 * Most tests go through ParseText, which makes a fresh standard parser and stream for each call.
 * The others need control over the stream or the parts: they call the line reader directly, use a
 * stream buffer that throws, reuse one stream for two parses, or plug in their own handler
 * factory.
 */
#include "keelkit/procParser/procParser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace keelkit::procParser {
namespace {

using Fields = std::vector<std::string>;

// The result owns its strings, so it stays valid after the local stream is gone.
Result<Data> ParseText(const Config& config, const std::string& text) {
    std::istringstream in(text);
    return ParserFactoryImpl{}.GetParser()->Parse(config, in);
}

// Strips the Line wrapper so that expected results can be written as plain nested lists.
std::vector<Fields> FieldsOf(const Data& data) {
    std::vector<Fields> out;
    for (const Line& l : data.Lines) out.push_back(l.Values);
    return out;
}

const Config kCodesign{ModeSeparator, true, 0, "="};

// What the signing tool prints for a signed plugin (it writes to standard
// error; the caller merges it).
const char* const kCodesignOutput =
    "Executable=/opt/Velmora/plugin/sonar-version-probe\n"
    "Identifier=com.velmora.sonar-version-probe\n"
    "Format=Mach-O universal (x86_64 arm64)\n"
    "CodeDirectory v=20500 size=5120 flags=0x10000(runtime) hashes=149+7 location=embedded\n"
    "Signature size=9043\n"
    "Authority=Developer ID Application: Velmora Inc. (9QX4T2M7LZ)\n"
    "Authority=Developer ID Certification Authority\n"
    "Authority=Apple Root CA\n"
    "Timestamp=Mar 4, 2024 at 10:41:07 AM\n"
    "Info.plist=not bound\n"
    "TeamIdentifier=9QX4T2M7LZ\n"
    "Runtime Version=13.3.0\n"
    "Sealed Resources=none\n"
    "Internal requirements count=1 size=212\n";

TEST(ProcParser, SigningToolOutputGivesTheTeam) {
    auto r = ParseText(kCodesign, kCodesignOutput);
    ASSERT_FALSE(r.err) << r.err.Text();
    // None of the 14 lines is empty, so IgnoreNewLine drops nothing. Three of them share the key
    // "Authority", which makes Map smaller than Lines.
    EXPECT_EQ(r.value.Lines.size(), 14u);
    // Looked up with count first, because operator[] on the map would insert an empty line for a
    // missing key.
    ASSERT_TRUE(r.value.Map.count("TeamIdentifier"));
    EXPECT_EQ(r.value.Map["TeamIdentifier"].Values, (Fields{"TeamIdentifier", "9QX4T2M7LZ"}));
    // A value with colons and blanks stays one field.
    EXPECT_EQ(r.value.Map["Timestamp"].Values, (Fields{"Timestamp", "Mar 4, 2024 at 10:41:07 AM"}));
    // A later line with the same key replaces an earlier one.
    EXPECT_EQ(r.value.Map["Authority"].Values, (Fields{"Authority", "Apple Root CA"}));
    // Further "=" cut further.
    EXPECT_EQ(r.value.Map["CodeDirectory v"].Values,
              (Fields{"CodeDirectory v", "20500 size", "5120 flags", "0x10000(runtime) hashes",
                      "149+7 location", "embedded"}));
}

// The message has no "=", so the whole line is one field and its own key. A missing signature thus
// shows as an absent map entry and not as a parse error.
TEST(ProcParser, UnsignedProgramHasNoTeam) {
    auto r = ParseText(kCodesign, "/opt/Velmora/plugin/x: code object is not signed at all\n");
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.Map.count("TeamIdentifier"), 0u);
    EXPECT_EQ(r.value.Lines.size(), 1u);
}

TEST(ProcParser, LinesOfEachMode) {
    struct Case {
        const char* why;
        Config config;
        std::string input;
        std::vector<Fields> lines;
    };
    // The config values stand for mode, IgnoreNewLine, KeyField and Separator. KeyField is 0
    // throughout, which every line with fields can satisfy, so no case should fail on its key.
    const Case cases[] = {
        {"a leading separator drops the empty first piece", kCodesign, "=value\n", {{"value"}}},
        {"two separators in a row give no empty field", kCodesign, "a==b\n", {{"a", "b"}}},
        {"blanks around pieces are trimmed",
         kCodesign,
         "  key  =  some value \t\n",
         {{"key", "some value"}}},
        {"a multi-character separator",
         {ModeSeparator, true, 0, "::"},
         "a::b:c::d\n",
         {{"a", "b:c", "d"}}},
        {"tabular: runs of blanks count as one",
         {ModeTabular, false, 0, ""},
         "one two   three\n",
         {{"one", "two", "three"}}},
        {"tabular: a tab is not a separator",
         {ModeTabular, false, 0, ""},
         "one\ttwo\n",
         {{"one\ttwo"}}},
        {"tabular: disk usage table",
         {ModeTabular, true, 0, ""},
         "Filesystem     1024-blocks      Used Available Capacity  Mounted on\n"
         "/dev/disk3s1s1   971350180  10054160 615236264     2%    /\n",
         {{"Filesystem", "1024-blocks", "Used", "Available", "Capacity", "Mounted", "on"},
          {"/dev/disk3s1s1", "971350180", "10054160", "615236264", "2%", "/"}}},
        {"key-value: key, colon and two words",
         {ModeKeyValue, false, 0, ""},
         "Model Name : MacBook Pro\n",
         {{"Model", "Name", "MacBook", "Pro"}}},
        {"key-value: key, blank, colon, blank, two words",
         {ModeKeyValue, false, 0, ""},
         "key : two words\n",
         {{"key", "two", "words"}}},
        {"key-value: product version lines with tabs",
         {ModeKeyValue, true, 0, ""},
         "ProductName:\t\tmacOS\nProductVersion:\t\t14.2.1\nBuildVersion:\t\t23C71\n",
         {{"ProductName", "macOS"}, {"ProductVersion", "14.2.1"}, {"BuildVersion", "23C71"}}},
        {"empty lines are kept when not ignored",
         {ModeSeparator, false, 0, "="},
         "a=1\n\nb=2\n",
         {{"a", "1"}, {}, {"b", "2"}}},
        {"a line of blanks is not empty", kCodesign, "a=1\n   \n", {{"a", "1"}, {}}},
        {"the last line needs no line feed", kCodesign, "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"carriage returns before line feeds are dropped",
         kCodesign,
         "a=1\r\nb=2\r\n",
         {{"a", "1"}, {"b", "2"}}},
        {"no input, no lines", kCodesign, "", {}},
    };
    for (const Case& c : cases) {
        auto r = ParseText(c.config, c.input);
        // A parse error ends the whole test here, while a mismatch in the next check lets the
        // remaining cases run; `why` names the case in both.
        ASSERT_FALSE(r.err) << c.why << ": " << r.err.Text();
        EXPECT_EQ(FieldsOf(r.value), c.lines) << c.why;
    }
}

TEST(ProcParser, EmptyLineAddsALineWithoutFieldsAndNoMapEntry) {
    // IgnoreNewLine is false, so the empty line reaches the handler and comes back without fields.
    auto r = ParseText({ModeSeparator, false, 0, "="}, "\n");
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.value.Lines.size(), 1u);
    EXPECT_TRUE(r.value.Lines[0].Values.empty());
    EXPECT_TRUE(r.value.Map.empty());
}

TEST(ProcParser, MissingKeyFieldEndsTheParseWithoutData) {
    // Position 1 fails on the second line, after "a=1" was already gathered; -1 fails on the
    // first. Both must return empty data, so the gathered line may not leak out.
    for (int keyField : {1, -1}) {
        auto r = ParseText({ModeSeparator, true, keyField, "="}, "a=1\nonlyone\nb=2\n");
        EXPECT_EQ(r.err.Text(), "index out of range") << keyField;
        EXPECT_TRUE(r.value.Lines.empty());
        EXPECT_TRUE(r.value.Map.empty());
    }
    // Lines without fields never need the key field.
    auto r = ParseText({ModeSeparator, false, 1, "="}, "a=1\n\n");
    EXPECT_FALSE(r.err);
    // Position 1 makes the value the key, so "a=1" is filed under "1".
    EXPECT_EQ(r.value.Map["1"].Values, (Fields{"a", "1"}));
}

TEST(ProcParser, UnknownModeIsRefused) {
    // Mode has the fixed underlying type int, so casting 40 is well defined even though no
    // enumerator has that value.
    auto r = ParseText({static_cast<Mode>(40), true, 0, "="}, "a=1\n");
    EXPECT_EQ(r.err.Text(), "unsupported parser mode 40");
}

TEST(ProcParser, OverlongLineEndsTheInputWithWhatCameBefore) {
    // 65,533 characters plus "=y" make exactly 65,535 bytes, the longest line accepted. The line
    // of "z" has 65,536 and ends the input, so "b=2" behind it must not appear.
    std::string longest(kMaxLineBytes - 2, 'x');
    std::string input =
        "a=1\n" + longest + "=y\n" + std::string(kMaxLineBytes + 1, 'z') + "\nb=2\n";
    auto r = ParseText(kCodesign, input);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.value.Lines.size(), 2u);
    EXPECT_EQ(r.value.Lines[1].Values, (Fields{longest, "y"}));
    EXPECT_EQ(r.value.Map.count("b"), 0u);
}

// A stream whose source fails after some bytes.
class FailingBuf : public std::streambuf {
  public:
    // The get area points into the member head_, not the parameter, so the bytes live as long as
    // the buffer object.
    explicit FailingBuf(std::string head) : head_(std::move(head)) {
        setg(head_.data(), head_.data(), head_.data() + head_.size());
    }

  protected:
    // Runs when the bytes of head_ are used up. The exception leaves sbumpc inside ReadLine, which
    // catches it and reports the end of the input.
    int_type underflow() override { throw std::runtime_error("read error"); }

  private:
    std::string head_;
};

TEST(ProcParser, ReadFailureEndsTheInputQuietly) {
    FailingBuf buf("TeamIdentifier=ABC\nIdentif");
    std::istream in(&buf);
    auto r = ParserFactoryImpl{}.GetParser()->Parse(kCodesign, in);
    ASSERT_FALSE(r.err);
    // The cut-off "Identif" is discarded, unlike a last line without a line feed at a regular end,
    // which is kept.
    EXPECT_EQ(r.value.Lines.size(), 1u);
    EXPECT_EQ(r.value.Map["TeamIdentifier"].Values[1], "ABC");
}

TEST(ProcParser, ReaderSaysEndOfFileForEver) {
    std::istringstream in("one\n");
    auto reader = procReaderFactoryImpl{}.GetReader(kCodesign, in);
    EXPECT_EQ(reader->ReadLine().value, "one");
    // This call meets the end of the stream and records it; the next one is answered from that
    // record without touching the stream.
    EXPECT_EQ(reader->ReadLine().err.Text(), "End of File");
    EXPECT_EQ(reader->ReadLine().err.Text(), "End of File");
    // An empty Error tests as false, so this expects Close to succeed.
    EXPECT_FALSE(reader->Close());
}

TEST(ProcParser, StreamIsLeftToItsOwner) {
    std::istringstream in("a=1\n");
    auto r = ParserFactoryImpl{}.GetParser()->Parse(kCodesign, in);
    ASSERT_FALSE(r.err);
    // Resets the state flags before new text is set. The second parse can only find "b" if the
    // first one left the stream usable.
    in.clear();
    in.str("b=2\n");
    auto again = ParserFactoryImpl{}.GetParser()->Parse(kCodesign, in);
    EXPECT_EQ(again.value.Map.count("b"), 1u);
}

// The parts can be replaced: a handler that keys every line by its length.
TEST(ProcParser, PartsCanBeReplaced) {
    // Gives two fields, the length and the text itself, so key position 0 files a line under its
    // length.
    struct LengthHandler : modeHandler {
        Line HandleLine(std::string_view line, const Config&) const override {
            return Line{{std::to_string(line.size()), std::string(line)}};
        }
    };
    // Ignores the mode it is asked for, which is why the parse below can use 99 without being
    // refused.
    struct Handlers : modeHandlerFactory {
        std::shared_ptr<const modeHandler> GetModeHandler(Mode) const override {
            return std::make_shared<LengthHandler>();
        }
    };
    // Only the handlers are replaced; the standard reader still cuts the input into lines.
    auto parser =
        NewParser({std::make_shared<Handlers>(), std::make_shared<procReaderFactoryImpl>()});
    std::istringstream in("abc\nde\n");
    auto r = parser->Parse({static_cast<Mode>(99), false, 0, ""}, in);
    ASSERT_FALSE(r.err);
    // "abc" has three characters and so sits under "3", with its text as the second field.
    EXPECT_EQ(r.value.Map["3"].Values[1], "abc");
    EXPECT_EQ(r.value.Map["2"].Values[1], "de");
}

}  // namespace
}  // namespace keelkit::procParser
