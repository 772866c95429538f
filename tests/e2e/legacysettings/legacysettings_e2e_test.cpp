// The legacy settings file kestrix.xml through the real veilcrypt: what the
// agent writes, the tool deciphers, and what the tool enciphered, the agent reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include "hostwarden/utility/legacy.h"
#include "keelkit/veilcrypt/veilcrypt.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::utility {
namespace {

// Runs the legacy settings code against the built veilcrypt program inside a temporary root. Setup
// writes the secrets and links the program at the path where the agent expects it, so enciphering
// and deciphering go through the real tool. The test builds an enciphered file, reads it through
// the host object, changes the site ID and then deciphers the backup directly with the tool.
class RealVeilcrypt : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.UseAsRoot();
        root_.WriteSecrets();
        keelkit::veilcrypt::SetVeilcryptPath("");
        root_.MakeDir("/opt/Velmora/tmptools");
        // The directory must exist before this call, because symlink does not create missing
        // parents.
        ASSERT_EQ(::symlink((std::string(VELMORA_BIN_DIR) + "/veilcrypt").c_str(),
                            root_.Abs(keelkit::veilcrypt::kVeilcryptToolPath).c_str()),
                  0);
    }
    std::string Encrypt(const std::string& plain) {
        auto r = keelkit::veilcrypt::Veilcrypt("-encrypt", plain);
        EXPECT_FALSE(r.err) << r.err.Text();
        return r.value;
    }
    testutil::TempRoot root_;
    LegacyHost host_{keelkit::veilcrypt::Veilcrypt, ReadLegacyFile};  // as the agent reads
};

TEST_F(RealVeilcrypt, KestrixWrittenByTheToolReadsAndSurvivesASiteMove) {
    // Encryption is nested: user name and password are enciphered on their own, then the whole
    // document is enciphered again for the CDATA wrapper.
    std::string document =
        "<macagentinfo><controllerinfo><memberid>501</memberid><siteid>77</siteid>"
        "</controllerinfo><drevoupdates><downloadsite>https://dl.example/x</downloadsite>"
        "</drevoupdates><proxysettings><proxyip>10.0.0.5</proxyip><proxyport>3128</proxyport>"
        "<proxyusername>" +
        Encrypt("bob") + "</proxyusername><proxypassword>" + Encrypt("p&ss <word>") +
        "</proxypassword></proxysettings></macagentinfo>";
    std::string file = "<macagentinfo><![CDATA[" + Encrypt(document) + "]]></macagentinfo>";
    root_.WriteFile(kKestrixXMLPath, file);
    root_.WriteFile(kKestrixXMLBackupPath, file);

    // The download site is in the document but not among the values returned.
    const TarnelValues expected{{"memberid", "501"},      {"siteid", "77"},
                                {"ProxyIP", "10.0.0.5"},  {"ProxyPort", "3128"},
                                {"ProxyUserName", "bob"}, {"ProxyPassword", "p&ss <word>"}};
    auto read = GetTarnelValues(host_, "", "txn");  // no settings.plist: kestrix.xml
    ASSERT_FALSE(read.err) << read.err.Text();
    EXPECT_EQ(read.value, expected);

    ASSERT_FALSE(UpdateLegacyConfigSiteID(host_, "90210"));
    TarnelValues moved = expected;
    moved["siteid"] = "90210";
    EXPECT_EQ(GetTarnelValuesFromLegacyKestrixXML(host_, "").value, moved);
    // The backup too, deciphered by the tool itself.
    std::string backup = root_.ReadFile(kKestrixXMLBackupPath);
    ASSERT_EQ(backup.rfind("<macagentinfo><![CDATA[", 0), 0u);
    // The opening "<macagentinfo><![CDATA[" is 14 + 9 = 23 characters and the closing
    // "]]></macagentinfo>" is 3 + 15 = 18; what lies between is the ciphertext.
    auto plain =
        keelkit::veilcrypt::Veilcrypt("-decrypt", backup.substr(23, backup.size() - 23 - 18));
    ASSERT_FALSE(plain.err) << plain.err.Text();
    // The input document was a single line, so the tabs and newline show that the update writes it
    // out again with indentation.
    EXPECT_NE(plain.value.find("\t\t<siteid>90210</siteid>\n"), std::string::npos);
    EXPECT_EQ(plain.value.find("bob"), std::string::npos) << "credentials stay enciphered";
}

}  // namespace
}  // namespace hostwarden::utility
