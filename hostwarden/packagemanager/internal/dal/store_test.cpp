/*
 * Exercises the package manager's SQLite store against a real database set up by
 * packagestore::Env, checking many results with direct SQL so that a mistake in the store's own
 * reads cannot hide one in its writes. The StoreTest fixture creates the schema first; the steps
 * inside a test then build on each other's rows, so their order matters. An Error converts to true
 * when a call failed, so ASSERT_FALSE around a store call means it must succeed. The last test
 * hands its rows to ConstructStatus in memory and checks the computed report instead of stored
 * data.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "hostwarden/model/installer.h"
#include "keelkit/platform/files.h"
#include "keelkit/platform/process.h"
#include "tests/support/packagestore/packagestore.h"

namespace hostwarden::dal {
namespace {

namespace au = keelschema::autoupdate;

class StoreTest : public ::testing::Test {
  protected:
    // Declared before dal, because members are initialised in this order and dal is made from env;
    // destruction runs the other way round, so the store goes first.
    packagestore::Env env;
    std::shared_ptr<packageManagerDalImpl> dal = env.Dal();
    model::Transaction tx{"tx-store"};

    void SetUp() override { ASSERT_FALSE(dal->Initialize()); }

    // Builds a package row with the least a save needs. The version may stay empty when the row is
    // saved as a child of a manifest, and the operation stays empty by default so that a test can
    // see what the store fills in. The one variable k=v shows up in SQL as the JSON text
    // {"k":"v"}.
    au::PackageInstallationStatus Row(std::string version, std::string name, std::string op = "") {
        au::PackageInstallationStatus r;
        r.ManifestVersion = std::move(version);
        r.Name = std::move(name);
        r.Status = model::kStatusCreated;
        r.Operation = std::move(op);
        r.InstallationVariables = {{"k", "v"}};
        return r;
    }
};

// SetUp has already run Initialize once, so the call in the body is the repeat. The table list and
// the single flag row would show a duplicate if the second run inserted again.
TEST_F(StoreTest, InitializeMakesTheSharedSchemaAndOneIdleFlagRow) {
    ASSERT_FALSE(dal->Initialize()) << "a second run adds nothing";
    EXPECT_EQ(env.Sql("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"),
              "installation_manager_statuses\ninstallation_statuses\ninstalled_profiles\n"
              "package_installation_statuses\nprofile_installation_statuses\n");
    EXPECT_EQ(env.Sql("SELECT application_name, in_progress FROM installation_manager_statuses;"),
              "InstallationManager|1\n");
    // The columns the installer reads and writes, by their shared names.
    std::string cols = env.Sql(
        "SELECT group_concat(name, ',') FROM "
        "pragma_table_info('package_installation_statuses');");
    // The comparison covers column order as well as names, so adding, renaming or moving a column
    // in the schema fails here. The installer works on the same tables, which makes such a change
    // one that concerns both programs.
    EXPECT_EQ(cols,
              "manifest_version,name,type,status,skip_restart,version,error_code,sub_error_code,"
              "stack_trace,installation_variables,timestamp_utc,installer_path,source_url,"
              "available_urls,operation,download_retry_count,checksum_type,checksum_value,"
              "installer_logs\n");
    EXPECT_EQ(
        env.Sql("SELECT group_concat(name, ',') FROM pragma_table_info('installation_statuses');"),
        "version,status,error_code,sub_error_code,status_message,message_id,originator,"
        "agent_timestamp_utc,install_retry_count,transaction_id,force_update,"
        "manifest_type_version\n");
    EXPECT_EQ(
        env.Sql("SELECT group_concat(name, ',') FROM pragma_table_info('installed_profiles');"),
        "profile_id,profile_details,create_timestamp_utc,update_timestamp_utc\n");
    EXPECT_EQ(env.Sql("SELECT group_concat(name, ',') FROM "
                      "pragma_table_info('profile_installation_statuses');"),
              "manifest_version,profile_id,profile_details,status,error_code,sub_error_code,"
              "stack_trace,timestamp_utc,operation\n");
    // Masking with 0777 drops the file type bits and leaves the permissions: 0600 lets the owner
    // read and write and gives group and others nothing.
    struct stat st {};
    ASSERT_EQ(::stat(env.db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The flag reads the opposite way to its column name: in_progress=1 is idle, while 0 and an
// unexpected value such as 2 count as running. A missing row gives false together with an error,
// so a caller has to look at the error before relying on the false.
TEST_F(StoreTest, InstallerFlagOnlyOneMeansIdle) {
    struct Case {
        const char* sql;
        bool running;
        const char* error;
    } cases[] = {
        {"UPDATE installation_manager_statuses SET in_progress=1;", false, ""},
        {"UPDATE installation_manager_statuses SET in_progress=0;", true, ""},
        {"UPDATE installation_manager_statuses SET in_progress=2;", true, ""},
        {"DELETE FROM installation_manager_statuses;", false, "record not found"},
    };
    // The cases share one flag row and run in order. The DELETE has to stay last, since an UPDATE
    // after it would match no row and test nothing.
    for (const auto& c : cases) {
        env.Sql(c.sql);
        auto got = dal->IsInstallationManagerRunning();
        EXPECT_EQ(got.value, c.running) << c.sql;
        if (*c.error) {
            EXPECT_TRUE(got.err.Contains(c.error)) << c.sql << got.err.Text();
        } else {
            EXPECT_FALSE(got.err) << c.sql << got.err.Text();
        }
    }
    // The row was deleted by the last case, so this call has to insert; the call with 0 further
    // down then finds the row present and has to update it.
    ASSERT_FALSE(dal->UpdateInstallationMgrStatus(1)) << "puts the row back";
    EXPECT_EQ(env.Sql("SELECT application_name, in_progress FROM installation_manager_statuses;"),
              "InstallationManager|1\n");
    ASSERT_FALSE(dal->UpdateInstallationMgrStatus(0));
    EXPECT_EQ(env.Sql("SELECT in_progress FROM installation_manager_statuses;"), "0\n");
}

// Follows one manifest with two packages from saving to deletion. Each block relies on the rows
// the previous one left behind.
TEST_F(StoreTest, ManifestAndPackageRowsThroughEveryOperation) {
    // On an empty table the answer is false plus an error, which lets a caller tell "no manifest
    // recorded" from "a manifest exists but is not in progress".
    auto none = dal->IsInstallationStatusInProgress("tx");
    EXPECT_FALSE(none.value);
    EXPECT_TRUE(none.err.Contains("ErrNoStatusRecordFound")) << none.err.Text();

    au::InstallationStatus m;
    m.Version = "5.1";
    m.Status = model::kStatusInProgress;
    m.MessageID = "msg-1";
    m.ManifestTypeVersion = "v2";
    // Both children leave their version empty and one leaves its operation empty, so the SQL below
    // shows which values the store supplied: version 5.1 for both, and install for agent-core,
    // while uninstall is kept as given.
    m.PackageStatus = {Row("", "agent-core"), Row("", "thing", "uninstall")};
    ASSERT_FALSE(dal->PersistManifestStatus(tx, m));
    EXPECT_EQ(env.Sql("SELECT version, status, message_id, manifest_type_version FROM "
                      "installation_statuses;"),
              "5.1|INPROGRESS|msg-1|v2\n");
    EXPECT_EQ(env.Sql("SELECT manifest_version, name, operation, installation_variables FROM "
                      "package_installation_statuses ORDER BY name;"),
              "5.1|agent-core|install|{\"k\":\"v\"}\n5.1|thing|uninstall|{\"k\":\"v\"}\n")
        << "children saved under the manifest's version; empty operation stored as install";

    auto inProgress = dal->IsInstallationStatusInProgress("tx");
    EXPECT_TRUE(inProgress.value);
    EXPECT_FALSE(inProgress.err);

    // The installer writes its outcome into the row.
    env.Sql(
        "UPDATE package_installation_statuses SET status='INSTALL_SUCCESS', "
        "installer_logs=CAST('log text' AS BLOB) WHERE name='agent-core';");
    // The log was written as a BLOB by the statement above, yet must come back as ordinary text.
    // The indexes below count on agent-core being returned before thing.
    auto pkgs = dal->GetPackageStatuses("5.1");
    ASSERT_FALSE(pkgs.err) << pkgs.err.Text();
    ASSERT_EQ(pkgs.value.size(), 2u);
    EXPECT_EQ(pkgs.value[0].Status, "INSTALL_SUCCESS");
    EXPECT_EQ(pkgs.value[0].InstallerLogs, "log text");
    // A version without package rows is an error here, unlike GetProfileInstallStatus, which
    // returns an empty list and no error for an unknown version.
    EXPECT_TRUE(dal->GetPackageStatuses("9.9").err.Contains("ErrNoStatusRecordFound"));

    // Works on a copy, so pkgs.value keeps the values first read; the deletion at the end of the
    // test makes use of that.
    auto changed = pkgs.value[1];
    changed.Status = model::kStatusDownloadSuccess;
    changed.DownloadRetryCount = 3;
    ASSERT_FALSE(dal->UpdateComponentStatus(changed));
    EXPECT_EQ(env.Sql("SELECT status, download_retry_count FROM package_installation_statuses "
                      "WHERE name='thing';"),
              "DOWNLOAD_SUCCESS|3\n");

    auto row = dal->GetManifestStatusByVersion("tx", "5.1");
    ASSERT_FALSE(row.err);
    EXPECT_TRUE(row.value.PackageStatus.empty()) << "reading never fills the list";
    row.value.Status = model::kStatusSuccess;
    ASSERT_FALSE(dal->UpdateManifestStatus(row.value, "tx"));
    EXPECT_EQ(env.Sql("SELECT status FROM installation_statuses;"), "SUCCESS\n");
    auto byStatus = dal->GetManifestStatus("tx", {"SUCCESS", "FAILURE"});
    ASSERT_FALSE(byStatus.err);
    EXPECT_EQ(byStatus.value.size(), 1u);
    // An unknown version is reported with a different error text here than by GetPackageStatuses,
    // so callers cannot match both with one string.
    EXPECT_TRUE(dal->GetManifestStatusByVersion("tx", "0").err.Contains("FileSystem | Database"));

    env.Sql("UPDATE installation_statuses SET status=NULL;");
    EXPECT_EQ(dal->GetManifestStatusByVersion("tx", "5.1").value.Status, "FAILURE")
        << "NULL reads as FAILURE";

    // Both arguments are stale by now: pkgs.value[1] still says CREATED where the table has
    // DOWNLOAD_SUCCESS, and row.value says SUCCESS where the table has NULL. The deletes must
    // therefore find their rows without comparing the status.
    ASSERT_FALSE(dal->Delete(tx, pkgs.value));
    ASSERT_FALSE(dal->DeleteManifestRecord(tx, row.value));
    EXPECT_EQ(env.Sql("SELECT count(*) FROM package_installation_statuses;"), "0\n");
    EXPECT_EQ(env.Sql("SELECT count(*) FROM installation_statuses;"), "0\n");
}

// Row b could be saved by itself and comes first in the batch; the clash on a comes second.
// Finding just a afterwards proves that the insert of b was rolled back with it.
TEST_F(StoreTest, PersistIsAllOrNothing) {
    ASSERT_FALSE(dal->Persist(tx, {Row("1", "a")}));
    auto err = dal->Persist(tx, {Row("1", "b"), Row("1", "a")});
    EXPECT_TRUE(err) << "the second row's key is taken";
    EXPECT_EQ(env.Sql("SELECT name FROM package_installation_statuses;"), "a\n");
}

// Saves the same ProfileID twice with different details; one row holding the second text shows
// that the id is the key and that the later save replaces the details.
TEST_F(StoreTest, ProfilesUpsertReadAndDelete) {
    au::InstalledProfiles p;
    p.ProfileID = "7b1d5a3e-0000-4000-8000-000000000001";
    p.ProfileDetails = R"({"tag":"one"})";
    ASSERT_FALSE(dal->UpsertInstalledProfile(tx, p));
    p.ProfileDetails = R"({"tag":"two"})";
    ASSERT_FALSE(dal->UpsertInstalledProfile(tx, p));
    EXPECT_EQ(env.Sql("SELECT profile_id, profile_details, update_timestamp_utc <> '' FROM "
                      "installed_profiles;"),
              "7b1d5a3e-0000-4000-8000-000000000001|{\"tag\":\"two\"}|1\n");
    EXPECT_EQ(dal->GetAllProfiles("tx").value.size(), 1u);

    au::ProfileInstallationStatuses s;
    s.ManifestVersion = "3";
    s.ProfileID = p.ProfileID;
    s.Status = model::kStatusCreated;
    ASSERT_FALSE(dal->PersistProfileInstallStatus(tx, s));
    EXPECT_EQ(env.Sql("SELECT manifest_version, operation FROM profile_installation_statuses;"),
              "3|install\n");
    EXPECT_EQ(dal->GetProfileInstallStatus("3").value.size(), 1u);
    auto empty = dal->GetProfileInstallStatus("4");
    EXPECT_FALSE(empty.err);
    EXPECT_TRUE(empty.value.empty());

    // The operation in s is still empty although the stored row says install, so the deletion
    // cannot depend on the two being equal.
    ASSERT_FALSE(dal->DeleteProfileInstallationStatus(tx, {s}));
    ASSERT_FALSE(dal->DeleteInstalledProfile(tx, p));
    EXPECT_EQ(env.Sql("SELECT count(*) FROM profile_installation_statuses;"), "0\n");
    EXPECT_EQ(env.Sql("SELECT count(*) FROM installed_profiles;"), "0\n");
}

// Deleting package rows also removes the archives of audit-diff packages, but a path is taken from
// the row and may lead anywhere. The rows try the ways out of the temporary folder, and each row
// must vanish from the table whatever happens to its file.
TEST_F(StoreTest, DeleteRemovesOnlyAuditArchivesInsideTheTemporaryFolder) {
    std::string inside = env.root.WriteFile("/opt/Velmora/tmp/audit.zip", "x");
    std::string outside = env.root.WriteFile("/opt/Velmora/config/keep.json", "x");
    std::string other = env.root.WriteFile("/opt/Velmora/tmp/other.zip", "x");
    env.root.MakeDir("/opt/Velmora/tmp");
    // A link inside the folder that points out of it: the link goes, not its target.
    std::string link = env.tmp + "/link.zip";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    // A folder link inside: nothing below it is reached.
    std::string dirLink = env.tmp + "/sub";
    ASSERT_EQ(::symlink(env.root.Abs("/opt/Velmora/config").c_str(), dirLink.c_str()), 0);

    auto row = [&](std::string name, std::string path) {
        auto r = Row("1", std::move(name));
        r.InstallerPath = std::move(path);
        return r;
    };
    // Rows 2 to 5 aim at the same keep.json: directly, through a file link, through a folder link
    // and through "..". One check that this file still exists therefore covers the four of them.
    // Row 6 names a file that is not there, which must not make Delete fail, and the last row is
    // in the right folder but has no audit-diff name.
    std::vector<au::PackageInstallationStatus> rows = {
        row("audit-diff-package", inside),
        row("audit-diff-package-2", outside),
        row("audit-diff-package-3", link),
        row("audit-diff-package-4", dirLink + "/keep.json"),
        row("audit-diff-package-5", env.tmp + "/../config/keep.json"),
        row("audit-diff-package-6", env.tmp + "/missing.zip"),
        row("plain", other),
    };
    ASSERT_FALSE(dal->Persist(tx, rows));
    ASSERT_FALSE(dal->Delete(tx, rows));
    EXPECT_FALSE(keelkit::platform::Exists(inside));
    EXPECT_TRUE(keelkit::platform::Exists(outside));
    // access follows links, so a link left in place would still resolve to keep.json, shown to
    // exist just above, and return 0. Failing with ENOENT hence means that the link itself was
    // removed.
    EXPECT_EQ(::access(link.c_str(), F_OK) == 0 || errno != ENOENT, false) << "the link is gone";
    EXPECT_TRUE(keelkit::platform::Exists(other)) << "only audit-diff archives are removed";
    EXPECT_EQ(env.Sql("SELECT count(*) FROM package_installation_statuses;"), "0\n")
        << "every row is deleted, also when its file could not be";
}

// The installer holds the lock: an operation waits for it (each statement up
// to the busy timeout, 5 seconds unless set), then fails with SQLite's words;
// a lock released within the wait is no failure.
TEST_F(StoreTest, WaitsForAnotherProcessHoldingTheLock) {
    EXPECT_EQ(Collaborators{}.busyTimeout, std::chrono::seconds(5));
    // The first lock lasts 0.3 s against a wait of up to 3 s, so the call succeeds late; the
    // second lasts 2 s against 400 ms, so the wait runs out while the lock is still held.
    struct Case {
        const char* hold;
        std::chrono::milliseconds busy;
        bool fails;
    } cases[] = {{"0.3", std::chrono::milliseconds(3000), false},
                 {"2", std::chrono::milliseconds(400), true}};
    for (const auto& c : cases) {
        // Each case needs its own busy timeout, so it builds a second store on the fixture's
        // database file instead of using dal.
        auto col = DefaultCollaborators(env.Config(), nullptr, packagestore::TestHost());
        col.dbPath = env.db;
        col.busyTimeout = c.busy;
        packageManagerDalImpl waiting(std::move(col));
        std::string marker = env.root.Abs("/held");
        // A marker left from the first case would end the wait below before the second lock is
        // taken.
        std::remove(marker.c_str());
        keelkit::platform::ProcessSpec cmdSpec;
        // sqlite3 carries out these arguments in order within one session. The marker is touched
        // after BEGIN EXCLUSIVE, so once it exists the lock is held, and it stays held through the
        // sleep until COMMIT.
        cmdSpec.argv = {"sqlite3",
                     env.db,
                     "BEGIN EXCLUSIVE;",
                     ".shell touch " + marker,
                     std::string(".shell sleep ") + c.hold,
                     "COMMIT;"};
        cmdSpec.timeout = std::chrono::seconds(30);
        // RunProcess returns when sqlite3 has ended, so it runs on a thread of its own while the
        // test competes for the lock.
        std::thread holder([&] { (void)keelkit::platform::RunProcess(cmdSpec); });
        ASSERT_TRUE(testutil::WaitUntil([&] { return keelkit::platform::Exists(marker); }));
        auto start = std::chrono::steady_clock::now();
        auto got = waiting.IsInstallationManagerRunning();
        auto waited = std::chrono::steady_clock::now() - start;
        // Joined before the next round, because the thread uses cmdSpec by reference and the lock
        // must be released before another holder starts.
        holder.join();
        if (c.fails) {
            EXPECT_TRUE(got.err.Contains(model::kDatabaseLocked)) << got.err.Text();
            // Guards against an immediate failure: the error may come no sooner than the full 400
            // ms.
            EXPECT_GE(waited, c.busy);
        } else {
            EXPECT_FALSE(got.err) << got.err.Text();
            // The flag is still 1 from Initialize, so a read that got through reports idle.
            EXPECT_FALSE(got.value);
        }
    }
}

TEST(ConstructStatus, CountsSettledRowsAndDropsDownloadOnlyOnes) {
    packagestore::Env env;
    auto dal = env.Dal();
    auto row = [](std::string name, std::string status, std::string type = "",
                  std::string op = "") {
        au::PackageInstallationStatus r;
        r.Name = std::move(name);
        r.Status = std::move(status);
        r.Type = std::move(type);
        r.Operation = std::move(op);
        return r;
    };
    // The table fixes how the overall status is derived. Rows with operation Download are dropped,
    // and with nothing left the result is FAILURE. A failed package-vendor row is kept but does
    // not spoil SUCCESS, whereas one settled row out of two ordinary ones gives PARTIAL_SUCCESS.
    // The in-progress argument overrides a result that would otherwise be SUCCESS.
    struct Case {
        const char* why;
        std::vector<au::PackageInstallationStatus> rows;
        bool inProgress;
        const char* status;
        std::size_t kept;
    } cases[] = {
        {"only download rows", {row("a", "DOWNLOAD_SUCCESS", "", "Download")}, false, "FAILURE", 0},
        {"no rows", {}, false, "FAILURE", 0},
        {"installed plus failed vendor",
         {row("a", "INSTALL_SUCCESS"), row("v", "BAD", "package-vendor")},
         false,
         "SUCCESS",
         2},
        {"one of two",
         {row("a", "UNINSTALL_SUCCESS"), row("b", "ERR_X")},
         false,
         "PARTIAL_SUCCESS",
         2},
        {"in progress wins", {row("a", "INSTALL_SUCCESS")}, true, "INPROGRESS", 1},
    };
    // ErrorCode and TransactionID are filled in to show that they do not reach the report, while
    // Version and ForceUpdate do.
    au::InstallationStatus m;
    m.Version = "7";
    m.MessageID = "m";
    m.ErrorCode = "not copied";
    m.TransactionID = "not copied";
    m.ManifestTypeVersion = "v1";
    m.ForceUpdate = true;
    for (const auto& c : cases) {
        auto s = dal->ConstructStatus(c.rows, m, c.inProgress);
        EXPECT_EQ(s.InstallationStatus.Status, c.status) << c.why;
        EXPECT_EQ(s.InstallationStatus.PackageStatus.size(), c.kept) << c.why;
        EXPECT_EQ(s.EndpointID, "EP-7");
        EXPECT_EQ(s.OSName, "macOS");
        EXPECT_EQ(s.OSArch, "amd64");
        EXPECT_EQ(s.InstallationStatus.Version, "7");
        EXPECT_TRUE(s.InstallationStatus.ForceUpdate);
        EXPECT_EQ(s.InstallationStatus.ErrorCode, "");
        EXPECT_EQ(s.InstallationStatus.TransactionID, "");
    }
}

}  // namespace
}  // namespace hostwarden::dal
