/*
 * Checks the version update, the version read and the starting of a sudo command against a
 * temporary root, where recording scripts stand in for sudo and plutil. The version tests share a
 * fixture that plants a receipt. Most then choose how plutil behaves, call the function and look
 * at the returned value, the files below the root and the recorded tool calls. The start tests run
 * real processes, held open by a gate file, to watch process groups, waiting and reaping.
 */
#include "hostwarden/utility/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "keelkit/platform/process.h"
#include "keelkit/platform/root.h"
#include "keelkit/productversion/productversion.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::utility {
namespace {

using namespace std::chrono_literals;

// The receipt as Python's plistlib reads it: sorted JSON of its keys (dates as text).
std::string ReceiptJSON(const std::string& path) {
    // The first six bytes tell the two encodings apart, so a caller can see who wrote the receipt
    // last: plistlib.dump in the fake plutil writes XML by default, the library fallback writes
    // binary. print() adds the line feed that exact comparisons must include.
    return testutil::RunPython(
        "import plistlib, sys, json\n"
        "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "fmt = 'binary' if open(sys.argv[1], 'rb').read(6) == b'bplist' else 'xml'\n"
        "print(fmt, json.dumps(d, sort_keys=True, default=str))",
        {path});
}

// The date and the nested dictionary with an integer are values other than strings, so a rewrite
// that dropped or flattened them would show in the JSON.
const char* const kReceiptXML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>InstallDate</key><date>2024-03-01T10:00:00Z</date>"
    "<key>InstallPrefixPath</key><string>/</string>"
    "<key>InstallProcessName</key><string>installer</string>"
    "<key>PackageFileName</key><string>Velmora.pkg</string>"
    "<key>PackageIdentifier</key><string>com.Velmora.Velmora</string>"
    "<key>PackageVersion</key><string>1.0.0</string>"
    "<key>PathACLs</key><dict><key>Library</key><integer>1</integer></dict>"
    "</dict></plist>\n";

class ProductVersion : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.UseAsRoot();
        root_.MakeDir("/opt/Velmora/tmptools");
        // The real path is kept because both the expected sudo arguments and the Python reader
        // need it, not the path relative to the root.
        receipt_ = root_.WriteFile(keelkit::productversion::kReceiptPath, kReceiptXML);
        // exec makes plutil's exit status that of sudo, which is how a failing plutil reaches the
        // code under test.
        root_.WriteRecordingTool("/usr/bin/sudo", "exec \"$@\"");
    }
    // A plutil that does what the real one does for -replace KEY -string VALUE FILE.
    void RealisticPlutil() {
        // With python3 -c, sys.argv[0] is "-c" and argv[1] is "-replace", so key, value and file
        // stand at 2, 4 and 5.
        root_.WriteRecordingTool("/usr/bin/plutil",
                                 "python3 -c 'import plistlib,sys\n"
                                 "k, v, f = sys.argv[2], sys.argv[4], sys.argv[5]\n"
                                 "d = plistlib.load(open(f, \"rb\")); d[k] = v\n"
                                 "plistlib.dump(d, open(f, \"wb\"))' \"$@\"");
    }
    testutil::TempRoot root_;
    std::string receipt_;
};

TEST_F(ProductVersion, PlutilThroughSudoRecordsTheFirstThreeParts) {
    RealisticPlutil();
    auto r = UpdateVelmoraVersion("txn", "10.4.2.77");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, "10.4.2");
    EXPECT_EQ(root_.ReadFile(keelkit::productversion::kVersionFilePath), "10.4.2");
    auto calls = root_.ToolCalls("/usr/bin/sudo");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0],
              root_.Abs("/usr/bin/plutil") + " -replace PackageVersion -string 10.4.2 " + receipt_);
    std::string read = ReceiptJSON(receipt_);
    EXPECT_NE(read.find("\"PackageVersion\": \"10.4.2\""), std::string::npos) << read;
    EXPECT_NE(read.find("\"PathACLs\""), std::string::npos) << read;
}

TEST_F(ProductVersion, FailingPlutilFallsBackToTheLibraryKeepingEveryKey) {
    root_.WriteRecordingTool("/usr/bin/plutil", "exit 1");
    auto r = UpdateVelmoraVersion("txn", "10.4");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, "10.4");
    EXPECT_EQ(root_.ToolCalls("/usr/bin/plutil").size(), 1u);
    std::string read = ReceiptJSON(receipt_);
    // The whole text is compared: "binary" shows that the library wrote the file, and the two-part
    // version stays "10.4" with no padding.
    EXPECT_EQ(read,
              "binary {\"InstallDate\": \"2024-03-01 10:00:00\", \"InstallPrefixPath\": \"/\", "
              "\"InstallProcessName\": \"installer\", \"PackageFileName\": \"Velmora.pkg\", "
              "\"PackageIdentifier\": \"com.Velmora.Velmora\", \"PackageVersion\": \"10.4\", "
              "\"PathACLs\": {\"Library\": 1}}\n");
}

TEST_F(ProductVersion, VersionsThatAreNotDigitsAndDotsAreRefusedBeforeAnythingIsWritten) {
    RealisticPlutil();
    // The last entry consists of 64 digits, a dot and a digit. Its characters are all allowed, so
    // its size is what gets it refused.
    for (const char* bad :
         {"", "1.2; rm -rf /", "-1.2", "1..2", "1.2.", "v1.2", "1.2\n", "1.2 -string x",
          "1234567890123456789012345678901234567890123456789012345678901234.5"}) {
        auto r = UpdateVelmoraVersion("txn", bad);
        EXPECT_EQ(r.err.Text(), kErrInvalidVersion) << bad;
    }
    EXPECT_TRUE(root_.ToolCalls("/usr/bin/sudo").empty());
    EXPECT_EQ(root_.ReadFile(keelkit::productversion::kVersionFilePath), "");
}

TEST_F(ProductVersion, FailedVersionFileLeavesTheReceiptAlone) {
    RealisticPlutil();
    // A folder can be neither opened for writing nor replaced by renaming a file onto it, so the
    // version file step fails.
    root_.WriteFile("/opt/Velmora/tmptools/.VelmoraVersionFile/blocker",
                    "");  // a folder in its place
    auto r = UpdateVelmoraVersion("txn", "2.0.0");
    EXPECT_TRUE(r.err);
    // The version file comes before the receipt, so its failure must end the update before sudo
    // runs.
    EXPECT_TRUE(root_.ToolCalls("/usr/bin/sudo").empty());
    EXPECT_NE(ReceiptJSON(receipt_).find("\"PackageVersion\": \"1.0.0\""), std::string::npos);
}

TEST_F(ProductVersion, VersionFileReadsWithoutTrailingLineFeeds) {
    root_.WriteFile(keelkit::productversion::kVersionFilePath, "3.1.4\n\n");
    auto r = GetVelmoraVersion();
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, "3.1.4");
}

TEST(StartExec, RunsSudoWithTheArgumentsAndDoesNotWait) {
    testutil::TempRoot root;
    root.UseAsRoot();
    // The fake sudo polls for this file every 10 ms, so the test decides when the process ends.
    // Field 5 of /proc/PID/stat is the process group.
    std::string gate = root.Abs("/gate");
    // The fake sudo reports its process group and then waits for the test.
    root.WriteRecordingTool("/usr/bin/sudo", "cut -d' ' -f5 /proc/$$/stat > " + root.Abs("/pgid") +
                                                 "\nwhile [ ! -e " + gate +
                                                 " ]; do sleep 0.01; done");
    for (bool group : {true, false}) {
        auto started = StartExecCommand(group, "/opt/Velmora/tmptools/uninstall.sh",
                                        {"--skip-confirm", "a b", "$(id)"});
        ASSERT_FALSE(started.err) << started.err.Text();
        ASSERT_TRUE(started.value);
        // Still running: StartExecCommand returned without waiting.
        pid_t pid = started.value->Pid();
        EXPECT_TRUE(testutil::ProcessRunning(pid));
        // The shell creates /pgid before cut fills it, hence the wait for content and not for
        // existence.
        ASSERT_TRUE(testutil::WaitUntil([&] { return !root.ReadFile("/pgid").empty(); }));
        std::string pgid = root.ReadFile("/pgid");
        if (group) {
            // A process that leads its own group has a group id equal to its pid; otherwise it
            // stays in the test's group.
            EXPECT_EQ(pgid, std::to_string(pid) + "\n");
        } else {
            EXPECT_EQ(pgid, std::to_string(::getpgrp()) + "\n");
        }
        started.value.reset();  // dropped, not waited for
        EXPECT_TRUE(testutil::ProcessRunning(pid)) << "dropping the handle must not kill it";
        // The gate opens only after the handle is gone. Both files are removed afterwards, since a
        // leftover gate would end the next pass's process at once and a leftover /pgid would
        // satisfy its wait with the old id.
        root.WriteFile("/gate", "");
        // Ended and reaped by nobody but the reaper: no zombie remains.
        EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessExists(pid); }));
        ::unlink(gate.c_str());
        ::unlink(root.Abs("/pgid").c_str());
    }
    auto calls = root.ToolCalls("/usr/bin/sudo");
    ASSERT_EQ(calls.size(), 2u);
    // The record joins arguments with spaces. The literal $(id) shows that no shell expanded it.
    EXPECT_EQ(calls[0], "/opt/Velmora/tmptools/uninstall.sh --skip-confirm a b $(id)");
}

TEST(StartExec, StartFailureIsReturned) {
    testutil::TempRoot root;
    root.UseAsRoot();  // no sudo below the root
    auto started = StartExecCommand(true, "x", {});
    EXPECT_TRUE(started.err);
}

}  // namespace
}  // namespace hostwarden::utility
