/*
 * Runs the legacy settings readers and the site id rewrite against a temporary root, with a shell
 * script in the place of the veilcrypt tool. The script's cipher is a marker plus Base64, so tests
 * can build any layer with Enc and take rewritten files apart again. The fixture uses the real
 * file reader and the real veilcrypt wrapper. Its tests plant settings.plist, kestrix.xml, both or
 * neither, then check values, error texts, log lines and the number of tool calls. The last two
 * tests need no files and exercise the document round trip and the decoding of a message.
 */
#include "hostwarden/utility/legacy.h"

#include <gtest/gtest.h>

#include "keelkit/encoding/base64/base64.h"
#include "keelkit/veilcrypt/veilcrypt.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::utility {
namespace {

// The fake tool's cipher: "E:" and the Base64 of the text. It records every
// call in <tool>.calls.
std::string Enc(const std::string& plain) { return "E:" + keelkit::base64::Encode(plain); }

// Results come after a "DecryptedString=" or "EncryptedString=" marker, and a text without "E:" in
// front gets a message that has no marker. base64 -w0 keeps a whole document on one line, where
// the default would break it every 76 columns.
const char* const kFakeVeilcrypt = R"SH(
case "$1" in
-encrypt) printf 'Jan 1 00:00:00 veilcrypt[1] EncryptedString=E:%s\n' "$(printf '%s' "$2" | base64 -w0)" ;;
-decrypt) case "$2" in
          E:*) printf 'DecryptedString=%s\n' "$(printf '%s' "${2#E:}" | base64 -d)" ;;
          *) echo "decryption failed" ;;
          esac ;;
esac)SH";

class LegacySettings : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.UseAsRoot();
        root_.MakeDir("/opt/Velmora/tmptools");
        root_.WriteRecordingTool("/opt/Velmora/tmptools/veilcrypt", kFakeVeilcrypt);
        keelkit::veilcrypt::SetVeilcryptPath("");
    }

    // Writes settings.plist with Python's plistlib from a Python literal.
    void WritePlist(const std::string& pythonDict, const char* format) {
        std::string path = root_.Abs(kLegacySettingsPlistPath);
        root_.MakeDir("/opt/local/share/halvern_mac/config");
        // The dictionary is pasted into the script as source, so a test can write anything Python
        // can express, NULs included. The format becomes the end of a constant's name: "XML" gives
        // plistlib.FMT_XML.
        testutil::RunPython(
            "import plistlib, sys\n"
            "d = " +
                pythonDict +
                "\n"
                "plistlib.dump(d, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_" +
                format + ")",
            {path});
    }

    // Laid out exactly as WriteDecryptedKestrixXML writes, with a tab per level, "&amp;" escaped
    // and no final line feed, so a rewritten file can be compared byte for byte with
    // Document(newID). The credentials are enciphered once here and a second time with the whole
    // document in WriteKestrix.
    std::string Document(const std::string& siteID = "77") {
        return "<macagentinfo>\n\t<controllerinfo>\n\t\t<memberid>501</memberid>\n\t\t<siteid>" +
               siteID +
               "</siteid>\n\t</controllerinfo>\n\t<drevoupdates>\n\t\t<downloadsite>https://"
               "dl.example/a?b=1&amp;c=2</downloadsite>\n\t</drevoupdates>\n\t<proxysettings>\n"
               "\t\t<proxyip>10.0.0.5</proxyip>\n\t\t<proxyport>3128</proxyport>\n"
               "\t\t<proxyusername>" +
               Enc("bob") + "</proxyusername>\n\t\t<proxypassword>" + Enc("s3cr&t<") +
               "</proxypassword>\n\t</proxysettings>\n</macagentinfo>";
    }

    void WriteKestrix(const std::string& document, const char* path = kKestrixXMLPath) {
        root_.WriteFile(path, "<macagentinfo><![CDATA[" + Enc(document) + "]]></macagentinfo>");
    }

    // Counts enciphering and deciphering together, from the start of the test.
    int Calls() {
        return static_cast<int>(root_.ToolCalls("/opt/Velmora/tmptools/veilcrypt").size());
    }

    testutil::TempRoot root_;
    // The order follows the struct's members: Veilcrypt, then ReadFile.
    LegacyHost host_{keelkit::veilcrypt::Veilcrypt, ReadLegacyFile};  // as the agent reads
};

TEST_F(LegacySettings, PlistCredentialsAreDecipheredTwiceInBothForms) {
    for (const char* format : {"XML", "BINARY"}) {
        SCOPED_TRACE(format);
        // Each credential is enciphered twice. The entry 'other' and the neighbouring
        // 'controllerinfo' must leave no trace in the result, which is compared as a whole map.
        WritePlist(
            "{'proxysettings': {'proxyip': '10.1.1.1', 'proxyport': 8080, "
            "'proxyprotocol': 'http', 'proxyusername': '" +
                Enc(Enc("alice")) + "', 'proxypassword': '" + Enc(Enc("pa ss")) +
                "', 'other': [1]}, 'controllerinfo': {'memberid': 5}}",
            format);
        auto r = GetTarnelValues(host_, "ignored", "txn");
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.value, (TarnelValues{{"ProxyIP", "10.1.1.1"},
                                         {"ProxyPort", "8080"},
                                         {"Protocol", "http"},
                                         {"ProxyUserName", "alice"},
                                         {"ProxyPassword", "pa ss"}}));
    }
    // Two credentials, two passes each, in two formats make 8 runs of the tool.
    EXPECT_EQ(Calls(), 8);
}

// A damaged list (another program wrote it) holding NULs in a key or a text
// must not end the agent inside the list library.
TEST_F(LegacySettings, KeysAndTextsHoldingANulAreReadWithoutEndingTheProcess) {
    // Python turns the \x00 in the literal into a real NUL, once inside a text and once inside a
    // key. The binary form is needed because XML cannot carry that character.
    WritePlist(
        "{'proxysettings': {'proxyip': '10.1.1.1\\x00tail', 'odd\\x00key': 'x', "
        "'proxyport': 8080}}",
        "BINARY");
    auto r = GetTarnelValues(host_, "ignored", "txn");
    ASSERT_FALSE(r.err) << r.err.Text();
    // Comparing the first 8 characters leaves open what becomes of the text behind the NUL.
    // Reading the port as well shows that the odd key did not stop the lookup.
    EXPECT_EQ(r.value.at("ProxyIP").substr(0, 8), "10.1.1.1");
    EXPECT_EQ(r.value.at("ProxyPort"), "8080");
}

TEST_F(LegacySettings, PlistWithoutProxySettingsGivesNothingAndKestrixIsNotRead) {
    WritePlist("{'controllerinfo': {'memberid': 5}}", "XML");
    // A readable kestrix.xml lies ready, so a mistaken fallback would fill the map and run the
    // tool.
    WriteKestrix(Document());
    auto r = GetTarnelValues(host_, "", "txn");
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(r.value.empty());
    EXPECT_EQ(Calls(), 0);
}

TEST_F(LegacySettings, WrongTypedValueGivesNothingAfterOneErrorLine) {
    // A port given as text, a negative port and an address given as a number: each takes a
    // different route to the wrong-type result.
    for (const char* dict :
         {"{'proxysettings': {'proxyport': '8080'}}", "{'proxysettings': {'proxyport': -1}}",
          "{'proxysettings': {'proxyip': 5}}"}) {
        SCOPED_TRACE(dict);
        WritePlist(dict, "BINARY");
        WriteKestrix(Document());
        // A new capture in each pass keeps the count of 1 from adding up over the three
        // dictionaries.
        auto cap = testutil::CaptureLog();
        auto r = GetTarnelValues(host_, "", "txn");
        EXPECT_FALSE(r.err);
        EXPECT_TRUE(r.value.empty());
        EXPECT_EQ(cap->Count(kErrFailedToProcess), 1) << cap->Text();
        // The message itself names no function, so this name can only come from the captured
        // stack.
        EXPECT_NE(cap->Text().find("ReadSettingsPlist"), std::string::npos)
            << "call stack expected";
    }
    // The tool was not run, which also shows that the kestrix.xml planted in each pass was not
    // deciphered.
    EXPECT_EQ(Calls(), 0);
}

TEST_F(LegacySettings, ValueThatDeciphersOnlyOnceFallsBackToKestrix) {
    // The first pass turns this into "once", which has no "E:" in front, so the fake tool refuses
    // the second pass.
    WritePlist("{'proxysettings': {'proxyusername': '" + Enc("once") + "'}}", "XML");
    WriteKestrix(Document());
    auto cap = testutil::CaptureLog();
    auto r = GetTarnelValues(host_, "", "txn");
    ASSERT_FALSE(r.err) << r.err.Text();
    // An exact match, so the map holds nothing from settings.plist and has no "Protocol" key.
    EXPECT_EQ(r.value, (TarnelValues{{"memberid", "501"},
                                     {"siteid", "77"},
                                     {"ProxyIP", "10.0.0.5"},
                                     {"ProxyPort", "3128"},
                                     {"ProxyUserName", "bob"},
                                     {"ProxyPassword", "s3cr&t<"}}));
    EXPECT_EQ(cap->Count("Failed to get Proxy data from settings.plist"), 1);
    EXPECT_EQ(cap->Count("Checking if proxy data is available in kestrix.xml."), 1);
    // "once" is the output of the first deciphering pass and counts as a secret too, although the
    // failure around it is logged.
    for (const char* secret : {"bob", "s3cr&t<", "once"}) {
        EXPECT_EQ(cap->Text().find(secret), std::string::npos) << secret;
    }
}

TEST_F(LegacySettings, MissingPlistFallsBackAndKestrixFailuresAreNamed) {
    struct Case {
        const char* why;
        std::optional<std::string> file;
        const char* error;
    };
    // The rows fail one layer deeper each time: the read, the outer XML, the deciphering of the
    // document, its XML, and a credential inside it. No settings.plist is planted, so every row
    // gets here through the fallback.
    const Case cases[] = {
        {"no file", std::nullopt, "Error reading kestrix.xml"},
        {"not XML", std::string("<macagentinfo><![CDATA[x"),
         "Failed to unmarshal kestrix.xml. Error:"},
        {"cipher the tool refuses", std::string("<macagentinfo>garbage</macagentinfo>"),
         "Failed to decrypt content of macagentinfo tag from kestrix.xml"},
        {"document not XML",
         "<macagentinfo><![CDATA[" + Enc("<macagentinfo><oops>") + "]]></macagentinfo>",
         "Failed to unmarshal decrypted kestrix xml. Error:"},
        {"user name the tool refuses",
         "<macagentinfo><![CDATA[" +
             Enc("<macagentinfo><proxysettings><proxyusername>plain</proxyusername>"
                 "</proxysettings></macagentinfo>") +
             "]]></macagentinfo>",
         "Failed to decrypt decryptedKestrixXML.Proxysettings.Proxyusername from kestrix.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ::unlink(root_.Abs(kKestrixXMLPath).c_str());
        // The file of the previous row is removed first, otherwise the row without a file would
        // depend on its place in the table.
        if (c.file) root_.WriteFile(kKestrixXMLPath, *c.file);
        auto r = GetTarnelValues(host_, "", "txn");
        // rfind with position 0 returns 0 only when the text begins with the expected error, so a
        // varying cause behind it does not matter.
        EXPECT_EQ(r.err.Text().rfind(c.error, 0), 0u) << r.err.Text();
        // "plain" is the user name that the tool refuses in the last row; the error may name the
        // element but not its content.
        EXPECT_EQ(r.err.Text().find("plain"), std::string::npos);
    }
}

TEST_F(LegacySettings, EmptyCredentialsInKestrixAreLeftOut) {
    // The user name is present but empty, the password and the member id are missing altogether.
    // Both credentials stay out of the map, while the missing member id appears as an empty text.
    WriteKestrix(
        "<macagentinfo><controllerinfo><siteid>9</siteid></controllerinfo>"
        "<proxysettings><proxyusername></proxyusername></proxysettings></macagentinfo>");
    auto r = GetTarnelValuesFromLegacyKestrixXML(host_, "");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, (TarnelValues{
                           {"memberid", ""}, {"siteid", "9"}, {"ProxyIP", ""}, {"ProxyPort", ""}}));
}

TEST_F(LegacySettings, SiteMoveRewritesBothFilesKeepingEverythingElse) {
    WriteKestrix(Document());
    WriteKestrix(Document(), kKestrixXMLBackupPath);
    auto cap = testutil::CaptureLog();
    ASSERT_FALSE(UpdateLegacyConfigSiteID(host_, "90210"));
    for (const char* path : {kKestrixXMLPath, kKestrixXMLBackupPath}) {
        SCOPED_TRACE(path);
        std::string file = root_.ReadFile(path);
        // The prefix is 25 characters long: 14 for the tag, 9 for the CDATA opening and 2 for
        // "E:". The closing part has 18. Cutting both off leaves the Base64 of the document.
        ASSERT_EQ(file.rfind("<macagentinfo><![CDATA[E:", 0), 0u) << file;
        ASSERT_EQ(file.substr(file.size() - 18), "]]></macagentinfo>");
        auto doc = keelkit::base64::Decode(file.substr(25, file.size() - 25 - 18));
        ASSERT_FALSE(doc.err);
        EXPECT_EQ(doc.value, Document("90210")) << "tab-indented, credentials still enciphered";
    }
    // Reading the file back through the normal path shows that the credentials still decipher
    // after the rewrite.
    auto r = GetTarnelValuesFromLegacyKestrixXML(host_, "");
    EXPECT_EQ(r.value["siteid"], "90210");
    EXPECT_EQ(r.value["ProxyPassword"], "s3cr&t<");
    // Neither the rewrite nor the read may put the new site id in the log.
    EXPECT_EQ(cap->Text().find("90210"), std::string::npos);
}

TEST_F(LegacySettings, SiteMoveReportsAFailedMainFileEvenWhenTheBackupWasWritten) {
    WriteKestrix(Document(), kKestrixXMLBackupPath);  // no main file
    keelkit::Error err = UpdateLegacyConfigSiteID(host_, "5");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("XML file not found", 0), 0u) << err.Text();
    // The text is the main file's error, a line feed and nothing, so the line feed comes last.
    EXPECT_EQ(err.Text().back(), '\n');  // the backup's part is empty
    EXPECT_NE(root_.ReadFile(kKestrixXMLBackupPath), "");

    // Now the other way round: the main file exists and the backup does not, which puts the line
    // feed first.
    WriteKestrix(Document());
    ::unlink(root_.Abs(kKestrixXMLBackupPath).c_str());
    err = UpdateLegacyConfigSiteID(host_, "6");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("\nXML file not found", 0), 0u) << err.Text();
    // The main file keeps its new id even though the call as a whole reports an error.
    EXPECT_EQ(GetTarnelValuesFromLegacyKestrixXML(host_, "").value["siteid"], "6");
}

TEST_F(LegacySettings, EmptySiteIDWritesNothing) {
    WriteKestrix(Document());
    // Comparing the whole file, not just the id, would also reveal a rewrite that enciphered the
    // same content again in another form.
    std::string before = root_.ReadFile(kKestrixXMLPath);
    EXPECT_EQ(UpdateLegacyConfigSiteID(host_, "").Text(), kErrEmptySiteID);
    EXPECT_EQ(root_.ReadFile(kKestrixXMLPath), before);
    EXPECT_EQ(Calls(), 0);
}

TEST_F(LegacySettings, FailedEnciphermentLeavesTheFileAsItWas) {
    WriteKestrix(Document());
    std::string before = root_.ReadFile(kKestrixXMLPath);
    LegacyHost failing = host_;
    // Deciphering still goes to the real wrapper, so the rewrite gets through reading and changing
    // the document and fails at the enciphering. The wrapper is captured by value from the
    // fixture's host, which stays unchanged.
    failing.Veilcrypt = [real = host_.Veilcrypt](const std::string& option,
                                                 const std::string& text) {
        if (option == "-encrypt")
            return keelkit::Result<std::string>{{}, keelkit::Errorf("exit status 1")};
        return real(option, text);
    };
    // UpdateINIFile adds no root prefix, so the test passes the absolute path.
    keelkit::Error err = UpdateINIFile(failing, root_.Abs(kKestrixXMLPath), "8");
    EXPECT_EQ(err.Text().rfind("Error encrypting kestrix.xml content. Error:", 0), 0u)
        << err.Text();
    EXPECT_EQ(root_.ReadFile(kKestrixXMLPath), before);
}

TEST(KestrixDocument, ValuesOfBlanksOnlySurviveARewrite) {
    struct Case {
        const char* name;
        std::string memberid;  // as the document holds it
        std::string value;     // as it reads
    };
    // Each row gives the form in the document and the text it must read as. The CDATA row comes
    // back in another form, since the writer turns a blank-only value into "&#32;". " 42\t" is not
    // blank as a whole and takes the ordinary escaping route.
    const Case cases[] = {
        {"space as a reference", "&#32;", " "},
        {"spaces", "&#32;&#32;&#32;", "   "},
        {"space inside CDATA", "<![CDATA[ ]]>", " "},
        {"tab, line feed, return", "&#9;&#10;&#13;", "\t\n\r"},
        {"blanks around a value", " 42\t", " 42\t"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "x" and the extra ">" give two elements character data of their own, so the writer
        // also has to place and escape that text without disturbing the values.
        auto doc = ParseDecryptedKestrixXML(
            "<macagentinfo><controllerinfo>x<memberid>" + c.memberid +
            "</memberid><siteid>&#32;7</siteid></controllerinfo>></macagentinfo>");
        ASSERT_FALSE(doc.err) << doc.err.Text();
        ASSERT_EQ(doc.value.Controllerinfo.Memberid, c.value);
        // Writing and parsing again must give the same value; plain blanks in the output would
        // come back empty.
        auto again = ParseDecryptedKestrixXML(WriteDecryptedKestrixXML(doc.value));
        ASSERT_FALSE(again.err) << again.err.Text();
        EXPECT_EQ(again.value.Controllerinfo.Memberid, c.value);
        EXPECT_EQ(again.value.Controllerinfo.Siteid, " 7");
    }
}

TEST(MoveAgent, SiteIDFromTheMessage) {
    // Base64 uses no character that JSON would need escaped, so the text can go between the quotes
    // as it is.
    auto input = [](const std::string& json) {
        return "{\"taskInput\": \"" + keelkit::base64::Encode(json) + "\"}";
    };
    struct Case {
        std::string message;
        std::string siteID;
        const char* error;
    };
    // The failing rows stop at successive steps: message that is no JSON, task input of the wrong
    // type, invalid Base64, and valid Base64 whose content is no JSON object. An object without
    // the id is a success with an empty id.
    const Case cases[] = {
        {input("{\"dest_site_id\": \"4242\", \"x\": 1}"), "4242", ""},
        {input("{}"), "", ""},
        {"not json", "", "error unmarshal mailbox msg , err : "},
        {"{\"taskInput\": 5}", "", "error unmarshal mailbox msg , err : "},
        {"{\"taskInput\": \"%%%\"}", "", "error decoding task input , err : "},
        {"{\"taskInput\": \"bm90IGpzb24=\"}", "", "error unmarshal mailbox task input , err : "},
    };
    for (const Case& c : cases) {
        auto r = GetSiteIDFromMoveAgentMailbox(c.message);
        EXPECT_EQ(r.value, c.siteID) << c.message;
        EXPECT_EQ(r.err.Text().rfind(c.error, 0), 0u) << c.message << ": " << r.err.Text();
        // An empty expected text is a prefix of anything, so the check above says nothing about
        // the rows that should succeed. This one requires an error exactly where a text is given.
        EXPECT_EQ(!r.err, std::string(c.error).empty()) << c.message;
    }
}

}  // namespace
}  // namespace hostwarden::utility
