/*
 * Checks the host facts, the reply parsing and the poster's lookup of legacy ids against fixed
 * input. The parsers get literal text, while the code that runs tools or reads the settings file
 * works under a temporary root filled with stub scripts and files, so the results do not depend on
 * the machine running the tests. The legacy id test also goes through the shared
 * model::LegacyRegID, which it resets for each row before calling FetchRMMData.
 */
#include "hostwarden/registration/hostinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "hostwarden/registration/exchange.h"
#include "hostwarden/registration/reply.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::registration {
namespace {

TEST(HostInfoTest, MACAddressesAreLowerHexSortedAndWithoutEmptyOnes) {
    // The higher address comes first on purpose, so the expected text proves the sorting; five
    // entries shrink to two once the zero, empty and repeated ones are gone.
    std::vector<std::vector<std::uint8_t>> in{
        {0xf0, 0x18, 0x98, 0x00, 0x00, 0x02},
        {0xa4, 0x83, 0xe7, 0x00, 0x00, 0x01},
        {0, 0, 0, 0, 0, 0},                    // loopback on Linux
        {},                                    // loopback on macOS
        {0xa4, 0x83, 0xe7, 0x00, 0x00, 0x01},  // a bridge sharing an address
    };
    EXPECT_EQ(MACAddressesText(in), "a4:83:e7:00:00:01,f0:18:98:00:00:02");
    EXPECT_EQ(MACAddressesText({}), "");
}

TEST(HostInfoTest, ModelNamesOfVirtualMachines) {
    struct Case {
        const char* model;
        bool virtualMachine;
    } cases[] = {{"VMware7,1", true},
                 {"MacBookPro18,3", false},
                 {"VirtualMac2,1", true},
                 {"Parallels-ARM", false},
                 {"", false},
                 {"x-VMWARE", true}};
    // The model is printed on failure, as the row is otherwise not identifiable.
    for (const auto& c : cases) EXPECT_EQ(IsVirtualModel(c.model), c.virtualMachine) << c.model;
}

TEST(HostInfoTest, PlatformUUIDFromIoregOutput) {
    // The serial number stands before the UUID, so a parser that took the first quoted value would
    // fail.
    const std::string out =
        "+-o Mac  <class IOPlatformExpertDevice>\n"
        "    {\n"
        "      \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
        "      \"IOPlatformUUID\" = \"564D1A2B-0000-1111-2222-333344445555\"\n"
        "    }\n";
    EXPECT_EQ(ParseIOPlatformUUID(out), "564D1A2B-0000-1111-2222-333344445555");
    // The key and the equals sign are found, but the quote lies behind the line feed and must not
    // be accepted.
    EXPECT_EQ(ParseIOPlatformUUID("\"IOPlatformUUID\" = \n\"x\""), "");
    EXPECT_EQ(ParseIOPlatformUUID("nothing"), "");
}

TEST(HostInfoTest, ToolsAreReadThroughTheRootPrefix) {
    testutil::TempRoot root;
    // From here on the absolute tool paths resolve inside the temporary directory, so the
    // machine's own tools are not run.
    root.UseAsRoot();
    // One script serves both OSName and OSVersion by its first argument; a wrong flag would print
    // nothing and fail the checks. The extra line feeds, blanks and capital letter are there to be
    // cleaned up.
    root.WriteScript("/usr/bin/sw_vers",
                     "case \"$1\" in -productName) printf 'macOS\\n\\n';; "
                     "-productVersion) printf '  14.2.1-Beta \\n';; esac");
    root.WriteScript("/usr/sbin/sysctl", "printf '\\nMacBookPro18,3\\n'");
    root.WriteScript("/usr/sbin/ioreg", "echo '  \"IOPlatformUUID\" = \"U-1\"'");
    EXPECT_EQ(OSName().value, "macOS");
    EXPECT_EQ(OSVersion().value, "14.2.1-beta");
    EXPECT_EQ(GetModelName("t").value, "MacBookPro18,3");
    EXPECT_EQ(SystemIdentifier().value, "U-1");
    // Replaces the working script, so it has to stay below the check of the model name. A tool
    // that exits with a nonzero status must surface as an error, not as an empty model.
    root.WriteScript("/usr/sbin/sysctl", "exit 1");
    EXPECT_TRUE(GetModelName("t").err);
}

// The rows cover quotes inside line ends, line feeds and carriage returns in either order, plain
// blanks, and bodies of which nothing remains.
TEST(ReplyTest, V1IdsLoseQuotesAndLineEndsAroundThem) {
    struct Case {
        const char* body;
        const char* id;
    } cases[] = {{"\"abc-123\"\r\n", "abc-123"},
                 {"abc-123", "abc-123"},
                 {"\r\n\"x\"\n\r", "x"},
                 {"  y  ", "y"},
                 {"", ""},
                 {"\"\"", ""}};
    for (const auto& c : cases) EXPECT_EQ(ParseV1PrivateID(c.body), c.id) << c.body;
}

TEST(ReplyTest, EndpointIdsAreLettersDigitsAndDashes) {
    // The empty id passes, so this check alone does not show that an id was received.
    EXPECT_TRUE(ValidEndpointID(""));
    EXPECT_TRUE(ValidEndpointID("abc-DEF-123"));
    // The letter with an umlaut is made of bytes outside ASCII, and "a\n" guards against a pattern
    // match that would overlook a final line feed.
    for (const char* bad : {"a.b", "a b", "a/b", "ä", "a\n", "a_b"}) {
        EXPECT_FALSE(ValidEndpointID(bad)) << bad;
    }
}

TEST(ReplyTest, RefusalsShowTheCloudsCodeAndDescription) {
    EXPECT_EQ(
        RefusalError(R"({"error":{"code":"ErrRegistrationAgentUninstall","description":"x"}})")
            .Text(),
        "{Code:ErrRegistrationAgentUninstall Description:x}");
    // The code is compared as a code, never found inside a longer text.
    auto refusal =
        RefusalError(R"({"error":{"code":"ErrRegistrationAgentUninstall","description":"x"}})");
    EXPECT_TRUE(refusal.HasCode("ErrRegistrationAgentUninstall"));
    EXPECT_FALSE(
        RefusalError(R"({"error":{"code":"x","description":"ErrRegistrationAgentUninstall"}})")
            .HasCode("ErrRegistrationAgentUninstall"));
    // An empty body and an HTML page are not refusals the reader can decode, so its own error
    // comes back in place of a code and description.
    EXPECT_TRUE(RefusalError("").Contains("JSONBlankString"));
    EXPECT_TRUE(RefusalError("<html>").Contains("JSONFailedToDeserialize"));
    // One byte above the limit is enough; the size is tested before decoding, so the error is
    // about the size and not about the blanks.
    EXPECT_TRUE(RefusalError(std::string(kMaxReplyBytes + 1, ' ')).Contains("too large"));
}

// ---- legacy ids --------------------------------------------------------------------

std::string Plist(const std::string& controller, const std::string& machine) {
    // Both arguments are inserted as raw XML. An empty one gives a dictionary that is present but
    // lacks its key, which is how the row with the missing registration number is built.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>controllerinfo</key><dict>" +
           controller + "</dict><key>machineinfo</key><dict>" + machine + "</dict></dict></plist>";
}

TEST(LegacyIDsTest, SettingsFileThenProtectedSettingsFallback) {
    testutil::TempRoot root;
    root.UseAsRoot();
    auto log = testutil::CaptureLog();
    emptyfactory::EmptyFactory f;
    // The fallback offers 12 and 34 in all rows but the last. Rows that have a settings file and
    // still expect other ids, or empty ones, therefore show that a readable file rules the
    // fallback out, even when its content is garbage. An incomplete result still fills the record:
    // registration number 0 gives the error together with "P100S200R0".
    struct Case {
        const char* why;
        std::optional<std::string> plist;  // none: no settings file
        bool fallbackWorks;
        std::string partner, site, reg, legacyText;
        const char* err;  // "" none
    } cases[] = {
        {"complete ids",
         Plist("<key>memberid</key><integer>100</integer><key>siteid</key><integer>200</integer>",
               "<key>dcregid</key><integer>300</integer>"),
         true, "100", "200", "300", "P100S200R300", ""},
        {"registration number 0",
         Plist("<key>memberid</key><integer>100</integer><key>siteid</key><integer>200</integer>",
               "<key>dcregid</key><integer>0</integer>"),
         true, "100", "200", "0", "P100S200R0", kRMMDataNotAvailable},
        {"registration number missing",
         Plist("<key>memberid</key><integer>100</integer><key>siteid</key><integer>200</integer>",
               ""),
         true, "100", "200", "0", "P100S200R0", kRMMDataNotAvailable},
        {"a text where a number belongs",
         Plist("<key>memberid</key><string>100</string><key>siteid</key><integer>200</integer>",
               "<key>dcregid</key><integer>300</integer>"),
         true, "", "", "0", "PSR0", kRMMDataNotAvailable},
        {"not a property list", std::string("garbage"), true, "", "", "0", "PSR0",
         kRMMDataNotAvailable},
        {"no settings file", std::nullopt, true, "12", "34", "0", "P12S34R0", kRMMDataNotAvailable},
        {"neither file", std::nullopt, false, "", "", "", "NotExist", "kestrix.xml unreadable"},
    };
    for (const auto& c : cases) {
        // Removes the previous row's file, without which the rows that expect none would read old
        // ids.
        std::remove(root.Abs(kLegacySettingsPlist).c_str());
        if (c.plist) root.WriteFile(kLegacySettingsPlist, *c.plist);
        // A marker no lookup produces: the last row expects it unchanged, which proves that a
        // lookup failing on both sources leaves the shared text alone.
        model::LegacyRegID.Set("NotExist");
        model::RegistrationHost host;
        // Captures the row by reference, which holds because the host and poster are rebuilt for
        // each row.
        host.ReadLegacyIDs = [&](const std::string&) -> keelkit::Result<model::LegacyAgentIDs> {
            if (!c.fallbackWorks) return {{}, keelkit::exception::New("kestrix.xml unreadable")};
            return {{"12", "34"}, nullptr};
        };
        registrationservicedalimpl poster(f, host, keelkit::logger::Get());
        keelschema::agent::ProvisioningData data;
        keelkit::Error err = poster.FetchRMMData(data, "t");
        // Success is the empty text. The fields below are compared whatever the outcome, since the
        // record keeps what was read beside an error.
        EXPECT_EQ(err.Text(), c.err) << c.why;
        EXPECT_EQ(data.EndpointMapping.PartnerID, c.partner) << c.why;
        EXPECT_EQ(data.EndpointMapping.SiteID, c.site) << c.why;
        // The client id is expected to carry the site's number, hence the same column.
        EXPECT_EQ(data.EndpointMapping.ClientID, c.site) << c.why;
        EXPECT_EQ(data.EndpointMapping.LegacyRegID, c.reg) << c.why;
        EXPECT_EQ(model::LegacyRegID.Get(), c.legacyText) << c.why;
    }
}

}  // namespace
}  // namespace hostwarden::registration
