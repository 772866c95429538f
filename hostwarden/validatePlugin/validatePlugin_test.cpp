/*
 * Exercises the validation service end to end on real files in a temporary root, with a fake
 * codesign that reports whatever team a test assigns. A check resolves a plugin path, opens the
 * file and hands the descriptor to Validate; the tests then look at the answer, the number of
 * codesign runs, the captured log and the reports sent. Pins and remembered failures belong to the
 * process, so the fixture clears them around each test. Two plain tests cover the parsing of the
 * tool's output and the path resolution without that setup.
 */
#include "hostwarden/validatePlugin/validatePlugin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/fakeplugin/fakeplugin.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::validatePlugin {
namespace {

// Takes the place of the cloud report and keeps what it gets. The mutex covers the list because
// validations may run in several tasks. The expectations inside hold for each report: never
// stored, sent at once, and carrying the "tx" identifier that the tests pass to Validate.
class RecordingErrors : public model::AgentErrorService {
  public:
    keelkit::Error HandleError(const keelschema::err::Message& record, const std::string& persist,
                               const std::string& forceSend, model::Transaction& tx) override {
        std::lock_guard lock(m);
        records.push_back(record);
        EXPECT_EQ(persist, "false");
        EXPECT_EQ(forceSend, "true");
        EXPECT_EQ(tx.TransactionID, "tx");
        return nullptr;
    }
    // Returns a copy made under the lock, so a test can keep it while later validations add
    // records.
    std::vector<keelschema::err::Message> Records() {
        std::lock_guard lock(m);
        return records;
    }

  private:
    std::mutex m;
    std::vector<keelschema::err::Message> records;
};

// An open descriptor on a file, closed at the end.
struct OpenFile {
    explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// Holds a signed-or-not agent and plugin below a temporary root. RunTool stays unset, so the
// default runner is used and finds the fake codesign under that root.
class ValidateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetValidationState();
        root.UseAsRoot();
        fakeplugin::WriteCodesign(root);
        agent = root.WriteFile("/opt/Velmora/hostwarden/hostwarden", "agent", 0755);
        host.AgentExecutable = agent;
        // The service asks for the error sink through this function; it captures the fixture,
        // which outlives the validators made in a test.
        host.AgentErrors = [this] { return errors; };
        plugin = root.WriteFile("/opt/Velmora/plugin/t/sonar-t-probe", "plugin v1", 0755);
    }
    void TearDown() override { ResetValidationState(); }

    // Opens the file by the same path resolution the service uses, so descriptor and path name one
    // file, as the codesign check requires. The descriptor closes only after Validate has
    // answered.
    bool validate(const std::string& path) {
        auto v = GetValidationService(path, host);
        EXPECT_FALSE(v.err);
        OpenFile f(AbsoluteExecutablePath(agent, path));
        return v.value->Validate("tx", f.fd);
    }
    // Counts runs for plugin and agent together, so a first successful check adds two.
    std::size_t codesignRuns() { return root.ToolCalls("/usr/bin/codesign").size(); }

    testutil::TempRoot root;
    std::string agent, plugin;
    ValidatorHost host;
    std::shared_ptr<RecordingErrors> errors = std::make_shared<RecordingErrors>();
};

// The second validation must compare only the checksum; the run count staying at 2 proves it.
TEST_F(ValidateTest, SameTeamPinsTheChecksumAndLaterRunsNoCodesign) {
    fakeplugin::SignAs(agent, "TEAM1");
    fakeplugin::SignAs(plugin, "TEAM1");
    EXPECT_TRUE(validate("../plugin/t/sonar-t-probe"));
    EXPECT_EQ(codesignRuns(), 2u);  // the plugin, then the agent
    EXPECT_TRUE(validate("../plugin/t/sonar-t-probe"));
    EXPECT_EQ(codesignRuns(), 2u);
    EXPECT_TRUE(errors->Records().empty());
}

// One way for the first check to fail. Only the start of the error trace is compared, since the
// rest may vary with the path.
struct SignCase {
    const char* name;
    std::string pluginTeam;  // "-": unsigned
    std::string agentTeam;
    std::string tracePrefix;
};

// Each case starts from cleared state and uses its own plugin file, then validates twice: once to
// fail and report, once to hit the remembered failure.
TEST_F(ValidateTest, FirstCheckFailuresAreReportedOnceAndRemembered) {
    const SignCase cases[] = {
        {"other team", "TEAM2", "TEAM1", "Certificates Don't Match plugin Certificate"},
        {"unsigned", "-", "TEAM1", "Unable to extract Plugin Certificate,in path"},
        {"both not set", "not set", "not set", "Certificates Don't Match plugin Certificate"},
        {"empty team", "", "TEAM1", "Unable to extract Plugin Certificate,in path"},
        {"agent unsigned", "TEAM1", "-", "Unable to extract Hostwarden Certificate"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ResetValidationState();
        std::string path = "../plugin/t/sonar-c" + std::to_string(n++) + "-probe";
        // The relative prefix "../plugin/t/" is 12 characters long, so substr(12) leaves
        // "sonar-c0-probe" for the first case, and the file lands where the relative path will
        // resolve.
        std::string full = root.WriteFile("/opt/Velmora/plugin/t/" + path.substr(12), "p", 0755);
        ::unlink((agent + ".team").c_str());
        if (c.agentTeam != "-") fakeplugin::SignAs(agent, c.agentTeam);
        if (c.pluginTeam != "-") fakeplugin::SignAs(full, c.pluginTeam);
        // The recorder is shared by the cases and keeps growing, so counts are compared with this
        // starting value.
        const auto before = errors->Records().size();
        auto cap = testutil::CaptureLog();
        EXPECT_FALSE(validate(path)) << c.name;
        auto records = errors->Records();
        ASSERT_EQ(records.size(), before + 1) << c.name;
        const auto& r = records.back();
        EXPECT_EQ(r.Type, "Plugin-Validation-Error") << c.name;
        EXPECT_EQ(r.Source, "hostwarden") << c.name;
        EXPECT_EQ(r.ErrorTrace.rfind(c.tracePrefix, 0), 0u) << c.name << ": " << r.ErrorTrace;
        EXPECT_EQ(cap->Count("PluginValidationError Verification of Signature failed"), 1)
            << c.name << cap->Text();
        // Remembered: false at once, no new report, no codesign.
        const auto runs = codesignRuns();
        EXPECT_FALSE(validate(path)) << c.name;
        EXPECT_EQ(errors->Records().size(), before + 1) << c.name;
        EXPECT_EQ(codesignRuns(), runs) << c.name;
        EXPECT_EQ(cap->Count("can not be validated as signature verification failed once"), 1)
            << c.name;
    }
}

// The new content has the same length as the old and goes into the same file, so only the hash can
// tell them apart. The second refusal shows that a mismatch stays unreported when repeated.
TEST_F(ValidateTest, FileChangedAfterPinningIsRefusedWithoutReport) {
    fakeplugin::SignAs(agent, "TEAM1");
    fakeplugin::SignAs(plugin, "TEAM1");
    ASSERT_TRUE(validate("../plugin/t/sonar-t-probe"));
    std::ofstream(plugin, std::ios::trunc) << "plugin v2";
    EXPECT_FALSE(validate("../plugin/t/sonar-t-probe"));
    EXPECT_FALSE(validate("../plugin/t/sonar-t-probe"));
    EXPECT_TRUE(errors->Records().empty());
}

// The descriptor is what is hashed: a file swapped in at the path after it
// was opened is not what the check saw.
TEST_F(ValidateTest, ChecksumIsTakenFromTheOpenFile) {
    fakeplugin::SignAs(agent, "TEAM1");
    fakeplugin::SignAs(plugin, "TEAM1");
    ASSERT_TRUE(validate("../plugin/t/sonar-t-probe"));
    // Opened before the rename, this descriptor keeps the pinned file alive after its name has
    // passed to another file.
    OpenFile original(plugin);
    std::string swapped = root.WriteFile("/opt/Velmora/plugin/t/other", "evil", 0755);
    ASSERT_EQ(::rename(swapped.c_str(), plugin.c_str()), 0);
    auto v = GetValidationService("../plugin/t/sonar-t-probe", host);
    EXPECT_TRUE(v.value->Validate("tx", original.fd));    // the pinned file, still open
    EXPECT_FALSE(validate("../plugin/t/sonar-t-probe"));  // what the path names now
}

// The first failure is recorded against the plugin's path, but the agent's missing team is not
// kept. A second plugin is needed to show this, because the first path stays refused for the life
// of the state.
TEST_F(ValidateTest, AgentExtractionThatFailedOnceIsTriedAgain) {
    fakeplugin::SignAs(plugin, "TEAM1");
    EXPECT_FALSE(validate("../plugin/t/sonar-t-probe"));  // agent unsigned
    std::string second = root.WriteFile("/opt/Velmora/plugin/t/sonar-u-probe", "p2", 0755);
    fakeplugin::SignAs(second, "TEAM1");
    fakeplugin::SignAs(agent, "TEAM1");
    EXPECT_TRUE(validate("../plugin/t/sonar-u-probe"));
}

// An empty team counts as a missing one and gives the same error, which names the path that was
// passed in.
TEST(ParseTeamIdentifierTest, TakesTheSecondFieldOfTheTeamLine) {
    struct Case {
        std::string output;
        std::string team;  // empty: an error
    } cases[] = {
        {"Executable=/x\nTeamIdentifier=ABCDE12345\n", "ABCDE12345"},
        {"TeamIdentifier = A \nTeamIdentifier=B\n", "B"},  // the last line wins
        {"TeamIdentifier=not set\n", "not set"},
        {"TeamIdentifier=\n", ""},
        {"Identifier=x\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto team = ParseTeamIdentifier(c.output, "/p");
        if (c.team.empty()) {
            EXPECT_EQ(team.err.Text(),
                      "InUnable to find TeamIdentifier attribute for plugin in path /p Error <nil>")
                << c.output;
        } else {
            EXPECT_EQ(team.value, c.team) << c.output;
        }
    }
}

// The agent's file name is dropped before joining: "/opt/Velmora/hostwarden" plus "../plugin/..."
// cleans to "/opt/Velmora/plugin/...". Absolute paths are cleaned as well.
TEST(AbsoluteExecutablePathTest, RelativeToTheAgentFolder) {
    EXPECT_EQ(AbsoluteExecutablePath("/opt/Velmora/hostwarden/hostwarden",
                                     "../plugin/version/sonar-version-probe"),
              "/opt/Velmora/plugin/version/sonar-version-probe");
    EXPECT_EQ(AbsoluteExecutablePath("/opt/Velmora/hostwarden/hostwarden", "/opt/x/../y"),
              "/opt/y");
}

}  // namespace
}  // namespace hostwarden::validatePlugin
