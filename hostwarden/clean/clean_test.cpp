/*
 * Exercises the folder cleaner against a real directory tree under a temporary root. The fixture
 * builds the product folder, its "tmp" and an "/outside" folder, sets the age limit to 720 hours
 * and hands the cleaner fakes for the factory and the package manager. Tests write files, push
 * their modification times back, run one pass directly or the whole loop, then look at what is
 * left on disk. Product type and configuration are set through process-wide calls, so a test that
 * changes them affects what runs after it unless they are set again.
 */
#include "hostwarden/clean/clean.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/model.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/framefakes/framefakes.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::clean {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the modification time of what stands at `path` (a link itself, not
// its target) to `hoursAgo` hours before now.
void Age(const std::string& path, double hoursAgo) {
    // Fractional hours are accepted; the result is cut to whole seconds, which is far finer than
    // the one-hour margins the cases use.
    const auto when = std::chrono::system_clock::now() -
                      std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::duration<double, std::ratio<3600>>(hoursAgo));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
    struct timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
    // A failed assertion here leaves only this helper, not the calling test, which goes on with a
    // file of the wrong age but is still marked as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Looks at the link itself, so a dangling link counts as present. A path that cannot be examined
// gives a type other than not_found and counts as present too.
bool Present(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

class CleanerTest : public ::testing::Test {
  public:
    void SetUp() override {
        root.UseAsRoot();
        product = root.Abs("/opt/Velmora");
        tmp = root.MakeDir("/opt/Velmora/tmp");
        outside = root.MakeDir("/outside");
        factory.serviceInit = std::make_shared<cloudcomm::PathInit>("", product);
        SetLimit(720);
        model::ProductType.Set("Velmora");
    }
    // The product type outlives the fixture, so the value a test such as the "Quartz" one sets has
    // to be put back here.
    void TearDown() override { model::ProductType.Set("Velmora"); }

    void SetLimit(int hours) {
        cloudcomm::SetConfig([hours](conf::CoreConfig&, conf::CoreStaticConfig& st) {
            st.RemoveOldFileTimeHR = hours;
        });
    }
    // Creating a file renews the modification time of the folder that holds it. Cases therefore
    // call Age on a folder only after the last File call below it; the other way round the folder
    // would look young.
    std::string File(const std::string& rel, double hoursAgo) {
        auto path = root.WriteFile("/opt/Velmora/tmp/" + rel, "x");
        Age(path, hoursAgo);
        return path;
    }
    Cleaner Make() {
        // The lambda reads `packages` when the cleaner asks, not when it is made, and it holds the
        // fixture by pointer, so a cleaner must not outlive its test.
        return Cleaner(factory, {[this] { return packages; }});
    }

    testutil::TempRoot root;
    emptyfactory::EmptyFactory factory;
    std::shared_ptr<framefakes::PackageManager> packages =
        std::make_shared<framefakes::PackageManager>();
    std::string product, tmp, outside;
};

TEST_F(CleanerTest, RemovesWhatIsOlderThanTheLimitAndNothingOutsideTheFolder) {
    // Each case lays out below tmp (and /outside), runs one pass and says
    // what must be gone and what must stay.
    struct Case {
        std::string name;
        std::function<void(CleanerTest&)> layout;
        std::vector<std::string> gone;  // below tmp
        std::vector<std::string> kept;  // below the root
    };
    const std::vector<Case> cases = {
        {"a file one hour past the default limit goes, one an hour short stays",
         [](CleanerTest& t) {
             t.File("old.pkg", 721);
             t.File("young.pkg", 719);
         },
         {"old.pkg"},
         {"/opt/Velmora/tmp/young.pkg"}},
        {"an old folder whose files are all old goes in the same pass",
         [](CleanerTest& t) {
             // Removing b.bin and c.bin renews the times of the folders around them. The case
             // passes only if the cleaner compares the folder times it read before it removed
             // anything.
             t.File("Velmora-update/a/b.bin", 800);
             t.File("Velmora-update/c.bin", 800);
             Age(t.tmp + "/Velmora-update/a", 800);
             Age(t.tmp + "/Velmora-update", 800);
         },
         {"Velmora-update"},
         {"/opt/Velmora/tmp"}},
        {"a folder that still holds a young file stays, its old file goes",
         [](CleanerTest& t) {
             t.File("Velmora-mixed/old.bin", 800);
             t.File("Velmora-mixed/new.bin", 1);
             Age(t.tmp + "/Velmora-mixed", 800);
         },
         {"Velmora-mixed/old.bin"},
         {"/opt/Velmora/tmp/Velmora-mixed/new.bin"}},
        {"an old link to a folder outside goes as a link; nothing behind it is touched",
         [](CleanerTest& t) {
             t.root.WriteFile("/outside/keep.bin", "x");
             Age(t.outside + "/keep.bin", 900);
             Age(t.outside, 900);
             fs::create_symlink(t.outside, t.tmp + "/Velmora-link");
             Age(t.tmp + "/Velmora-link", 900);
         },
         {"Velmora-link"},
         {"/outside/keep.bin", "/outside"}},
        {"a young link to an old file outside stays, and so does its target",
         [](CleanerTest& t) {
             t.root.WriteFile("/outside/target.bin", "x");
             Age(t.outside + "/target.bin", 900);
             // The link keeps its creation time of now while its target is 900 hours old, so a
             // pass that judged by the target would remove it.
             fs::create_symlink(t.outside + "/target.bin", t.tmp + "/Velmora-young-link");
         },
         {},
         {"/opt/Velmora/tmp/Velmora-young-link", "/outside/target.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so both folders are emptied and made again; leftovers of
        // one case would otherwise show up in the next one's checks.
        fs::remove_all(tmp);
        fs::remove_all(outside);
        root.MakeDir("/opt/Velmora/tmp");
        root.MakeDir("/outside");
        c.layout(*this);
        auto cleaner = Make();
        EXPECT_FALSE(cleaner.ClearFolder("tx-1"));
        for (const auto& g : c.gone) EXPECT_FALSE(Present(tmp + "/" + g)) << g;
        for (const auto& k : c.kept) EXPECT_TRUE(Present(root.Abs(k))) << k;
    }
}

TEST_F(CleanerTest, AZeroOrNegativeLimitFailsThePassAndRemovesNothing) {
    for (int hours : {0, -5}) {
        SetLimit(hours);
        auto old = File("old.pkg", 5000);
        auto err = Make().ClearFolder("tx-1");
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(),
                  "RemoveOldFileTimeHR should not have zero or negative value. Got value : " +
                      std::to_string(hours));
        EXPECT_TRUE(Present(old));
    }
}

TEST_F(CleanerTest, AnotherProductTypeKeepsTheWalkOutOfFoldersButCleansTopFiles) {
    model::ProductType.Set("Quartz");
    auto top = File("Velmora-top.pkg", 800);
    // Both files are 800 hours old and past the limit of 720. The inner one survives only because
    // no part of its path holds "Quartz", so its folder is never entered.
    auto inner = File("Velmora-dir/inner.pkg", 800);
    Age(tmp + "/Velmora-dir", 800);
    EXPECT_FALSE(Make().ClearFolder("tx-1"));
    EXPECT_FALSE(Present(top));
    EXPECT_TRUE(Present(inner));
}

TEST_F(CleanerTest, NoProductFolderFailsThePass) {
    factory.serviceInit = std::make_shared<cloudcomm::PathInit>("", "");
    auto err = Make().ClearFolder("tx-1");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "Velmora directory path is empty");
}

TEST_F(CleanerTest, ALinkInPlaceOfTheFolderItselfIsNotFollowed) {
    fs::remove_all(tmp);
    root.WriteFile("/outside/Velmora-keep.bin", "x");
    Age(outside + "/Velmora-keep.bin", 900);
    // The link needs the free name that remove_all left. The pass then reports success although
    // the folder could not be opened: the failure shows only as one log line.
    fs::create_symlink(outside, tmp);
    auto cap = testutil::CaptureLog();
    EXPECT_FALSE(Make().ClearFolder("tx-1"));
    EXPECT_TRUE(Present(outside + "/Velmora-keep.bin"));
    EXPECT_EQ(cap->Count("Unable to read directory"), 1) << cap->Text();
}

TEST_F(CleanerTest, TheLoopCleansAtOnceUnlessAnInstallationIsInProgressAndStopsPromptly) {
    struct Case {
        std::string name;
        bool inProgress;
        keelkit::Error askError;
        bool removed;
    };
    const Case cases[] = {
        {"no installation", false, nullptr, true},
        {"an installation in progress", true, nullptr, false},
        {"the status store cannot answer: counts as none", false,
         keelkit::exception::New("database is locked"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cap = testutil::CaptureLog();
        // A fresh fake starts the question count at zero, which the exact check for one question
        // below relies on.
        packages = std::make_shared<framefakes::PackageManager>();
        packages->inProgress = c.inProgress;
        packages->inProgressError = c.askError;
        auto old = File("old.pkg", 800);
        auto cleaner = Make();
        model::Loop loop("startFolderCleaner",
                         [&](model::Loop& l) { cleaner.StartFolderCleanerRecovered(l, "MAIN"); });
        loop.Start();
        // The question comes before the removal, so seeing it proves only that the pass has begun.
        // Cases that expect a removal wait for that separately, and the others are checked after
        // Stop.
        ASSERT_TRUE(testutil::WaitUntil([&] { return packages->inProgressQuestions > 0; }, 5s));
        if (c.removed) {
            EXPECT_TRUE(testutil::WaitUntil([&] { return !Present(old); }, 5s));
        }
        const auto before = std::chrono::steady_clock::now();
        loop.Stop();
        // The loop is in its 24-hour pause by now, so a quick return shows that Stop interrupts
        // that wait.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
        EXPECT_EQ(packages->inProgressQuestions, 1);  // one pass, then the day's wait
        EXPECT_EQ(Present(old), !c.removed);
        EXPECT_EQ(cap->Count("DBConnectionFailed"), c.askError ? 1 : 0) << cap->Text();
        fs::remove(old);
    }
}

}  // namespace
}  // namespace hostwarden::clean
