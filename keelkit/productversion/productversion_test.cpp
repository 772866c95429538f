/*
 * Checks the version file and both ways of updating the receipt against real files, which each
 * test that needs them makes under its own temporary root. A refused library update must give an
 * error and leave the old bytes in place, while an accepted one is read back by Python's plistlib
 * rather than by the library that wrote it. The command way is run with small scripts in place of
 * the launcher, so these tests cover start, exit status and time limit but no change to a receipt.
 */
#include "keelkit/productversion/productversion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "tests/support/testutil/pidfile.h"
#include "tests/support/testutil/testutil.h"

namespace keelkit::productversion {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Empty parts count as parts: "1..2.3" splits into "1", "", "2" and "3", and the first three give
// "1..2". In "1.2.3." the loop stops after the third part, so the final dot goes too.
TEST(GetSemanticVersion, KeepsAtMostThreeParts) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"1.2.3.4", "1.2.3"},    {"1.2", "1.2"}, {"", ""},
                 {"10.4.2.77", "10.4.2"}, {"1", "1"},     {"1..2.3", "1..2"},
                 {"1.2.3.", "1.2.3"}};
    for (const auto& c : cases) EXPECT_EQ(GetSemanticVersion(c.in), c.want) << c.in;
}

TEST(VersionFile, ReadStripsLineBreaksAndWriteKeepsThreeParts) {
    testutil::TempRoot root;
    std::string path = root.WriteFile("/v", "1.0.700\n\n");
    EXPECT_EQ(ReadVersionFile(path).value, "1.0.700");
    auto w = WriteVersionFile(path, "10.4.2.77");
    ASSERT_FALSE(w.err);
    EXPECT_EQ(w.value, "10.4.2");
    EXPECT_EQ(root.ReadFile("/v"), "10.4.2");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(ReadVersionFile(root.Abs("/missing")).err);
}

TEST(Receipt, LibraryRefusesWhatIsNotAPropertyList) {
    testutil::TempRoot root;
    std::string path = root.WriteFile("/r.plist", "this is not a plist");
    EXPECT_TRUE(UpdateReceiptByLibrary("1.2.3", path));
    // Unchanged bytes show that the parse error is returned before anything is written.
    EXPECT_EQ(root.ReadFile("/r.plist"), "this is not a plist");
    EXPECT_TRUE(UpdateReceiptByLibrary("1.2.3", root.Abs("/missing.plist")));
}

TEST(Receipt, LibraryRefusesAReceiptNestedBeyondReason) {
    testutil::TempRoot root;
    std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>";
    // The arrays add about 700 KB, below the 4 MiB read limit, so the size check does not refuse
    // the file first. They are also left unclosed, which is why the error text is checked below:
    // it must name the depth and not the syntax.
    for (int i = 0; i < 100000; ++i) deep += "<array>";
    std::string path = root.WriteFile("/r.plist", deep);
    auto err = UpdateReceiptByLibrary("1.2.3", path);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("nested deeper"), std::string::npos) << err.Text();
    EXPECT_EQ(root.ReadFile("/r.plist"), deep);
}

// What another reader (Python's plistlib) finds in the receipt, as JSON.
std::string ReadByAnotherReader(const std::string& path) {
    // Sorted keys and ASCII escapes make the output fixed, so it can be compared as text; print
    // adds the line feed that the expected texts end with.
    return testutil::RunPython(
        "import plistlib,sys,json\n"
        "d=plistlib.load(open(sys.argv[1],'rb'))\n"
        "print(json.dumps(d,sort_keys=True,ensure_ascii=True))",
        {path});
}

TEST(Receipt, LibraryNeverWritesWhatCannotBeReadBack) {
    auto receipt = [](std::string_view other) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
               "<key>PackageVersion</key><string>1.0</string>"
               "<key>Other</key><string>" +
               std::string(other) + "</string></dict></plist>";
    };
    // The version with a NUL is given its length of 6, since a plain literal would end at the NUL
    // and become the valid "2.3". The byte e9 alone is not UTF-8, while c3 a9 encodes the same
    // letter properly.
    struct Case {
        std::string name;
        std::string receipt;
        std::string version;
        std::string want;  // what another reader finds; "" = refused, receipt left as it was
    } cases[] = {
        {"plain", receipt("x"), "2.3.4",
         R"({"Other": "x", "PackageVersion": "2.3.4"})"
         "\n"},
        {"UTF-8 beyond ASCII", receipt("caf\xc3\xa9"), "2.3.4",
         R"({"Other": "caf\u00e9", "PackageVersion": "2.3.4"})"
         "\n"},
        {"a text of the receipt that is not UTF-8", receipt("caf\xe9"), "2.3.4", ""},
        {"a version holding a NUL", receipt("x"), std::string("2.3\0.4", 6), ""},
        {"a version that is not UTF-8", receipt("x"), "2.3\xff", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempRoot root;
        std::string path = root.WriteFile("/r.plist", c.receipt);
        auto err = UpdateReceiptByLibrary(c.version, path);
        if (c.want.empty()) {
            EXPECT_TRUE(err);
            EXPECT_EQ(root.ReadFile("/r.plist"), c.receipt);
        } else {
            EXPECT_FALSE(err) << err.Text();
            EXPECT_EQ(ReadByAnotherReader(path), c.want);
        }
    }
}

TEST(Receipt, CommandThatHangsIsKilledAtItsLimit) {
    testutil::TempRoot root;
    std::string pidFile = root.Abs("/bg.pid");
    // One sleep runs in the background with its pid recorded and a second one blocks the script,
    // so killing only the script would leave a process behind.
    std::string hang = root.WriteScript("/hang", "sleep 30 & echo $! > " + pidFile + "\nsleep 30");
    auto started = Clock::now();
    auto err = UpdateReceiptByCommand({hang}, "1.2.3", "/r", 300ms);
    // Far less than the 30 s sleep, so returning in time proves that the limit ended the command.
    EXPECT_LT(Clock::now() - started, 10s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "signal: killed");
    pid_t bg = testutil::ReadPidFile(pidFile);
    ASSERT_GT(bg, 0);
    // Polled because the process may take a moment to vanish; 5 s is too short for its sleep to
    // have ended by itself.
    EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessRunning(bg); }, 5s));
}

TEST(Receipt, CommandFailureIsAnError) {
    testutil::TempRoot root;
    std::string ok = root.WriteScript("/ok", "exit 0");
    std::string bad = root.WriteScript("/bad", "exit 1");
    EXPECT_FALSE(UpdateReceiptByCommand({ok}, "1.2.3", "/r"));
    EXPECT_TRUE(UpdateReceiptByCommand({bad}, "1.2.3", "/r"));
    // A launcher that does not exist covers the failure to start, as opposed to a bad exit status.
    EXPECT_TRUE(UpdateReceiptByCommand({root.Abs("/none")}, "1.2.3", "/r"));
}

}  // namespace
}  // namespace keelkit::productversion
