// A whole update run in process: an APP "update" message through the APP
// handler, the manifest and the archives from the test cloud, the package
// status store in a real SQLite file, the installer started through the
// recording fake sudo, the fake installer talking on the installer socket and
// writing its results, and the reports the cloud receives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "hostwarden/apps/apps.h"
#include "hostwarden/conf/conf.h"
#include "hostwarden/gateway/gateway.h"
#include "hostwarden/model/installer.h"
#include "hostwarden/model/plugins.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/packagemanager/internal/dal/dal.h"
#include "hostwarden/packagemanager/packagemanager.h"
#include "hostwarden/packagemanager/runstate.h"
#include "hostwarden/utility/host.h"
#include "keelkit/platform/process.h"
#include "keelkit/utils/utils.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/fakeinstaller/fakeinstaller.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace {

namespace model = hostwarden::model;
namespace pm = hostwarden::packagemanager;
namespace au = keelschema::autoupdate;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEpQIBAAKCAQEAupdatetestkey0123456789\n"
    "-----END RSA PRIVATE KEY-----\n";
constexpr const char* kStatusPath = "/agent/v1/endpoint/EP-1/installStatus";
constexpr const char* kManifestPath = "/agent/v1/endpoint/EP-1/manifest";
constexpr const char* kAlpha = "sonar-alpha-probe";  // a long-running plugin's package
constexpr const char* kGamma = "sonar-gamma-probe";

// Records the long-running plugin service's calls.
class RecordingLRP : public model::LRPService {
  public:
    keelkit::Error Start(const std::string& name, const std::string&) override {
        std::lock_guard lock(m);
        calls.push_back("start " + name);
        return nullptr;
    }
    keelkit::Error Stop(const std::string& name, std::optional<bool>) override {
        std::lock_guard lock(m);
        calls.push_back("stop " + name);
        return nullptr;
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(m);
        return calls;
    }

  private:
    std::mutex m;
    std::vector<std::string> calls;
};

class UpdateRun : public ::testing::Test {
  protected:
    testutil::TempRoot root;
    testcloud::Cloud cloud;
    model::SharedValues shared;
    std::shared_ptr<RecordingLRP> lrp = std::make_shared<RecordingLRP>();
    std::shared_ptr<std::atomic<int>> resets = std::make_shared<std::atomic<int>>(0);
    std::string oldCwd;
    std::string db;

    void SetUp() override {
        root.UseAsRoot();
        ::setenv("VELMORA_TIME_SCALE", "1000", 1);
        cloud.InstallCA(root.Abs("/etc/ssl/cert.pem"));
        for (const char* d :
             {"/opt/Velmora/hostwarden", "/opt/Velmora/db", "/opt/Velmora/tmp", "/opt/Velmora/log",
              "/opt/Velmora/config", "/opt/Velmora/tmptools", "/tmp"}) {
            root.MakeDir(d);
        }
        db = root.Abs("/opt/Velmora/db/agent_packages_status.db");
        char buf[4096];
        oldCwd = ::getcwd(buf, sizeof buf) ? buf : "/";
        ASSERT_EQ(::chdir(root.Abs("/opt/Velmora/hostwarden").c_str()), 0);
        fakeinstaller::WriteFakeSudo(root);
        fakeinstaller::WriteFakeInstaller(root);
        cloudcomm::SetConfig([&](auto& core, auto& st) {
            core.AgentServiceURL = cloud.HttpsURL() + "/agent/v1";
            core.EndpointID = "EP-1";
            core.OtherFileLocation.TempFolder = "../tmp";
            core.OtherFileLocation.GlobalManifest = "../config/agent_packages.json";
            core.OtherFileLocation.InstallationManager = "../installationmanager/installwright.exe";
            st.DownloadPackageRetryCount = 4;
            st.MaxRetryOnInstallationFailure = 2;
        });
        model::AgentKey.Set({kKey, "public"});
        model::ProductVersion.Set("1.0.0");
        shared.LongRunningPlugins.Set(lrp);
        cloud.On("POST", kStatusPath).Reply(200, "{}");
        ASSERT_FALSE(Service()->InitializeDB());
        root.WriteFile("/opt/Velmora/config/agent_packages.json",
                       Manifest("1.0.0", {{kAlpha, "1.0", "LRP"}, {kGamma, "1.0", "External"}}));
    }

    void TearDown() override {
        EXPECT_TRUE(pm::detail::WaitIdle(20s));
        pm::StopInstallerPipe();
        EXPECT_FALSE(pm::InstallerRunning());
        (void)::chdir(oldCwd.c_str());
        ::unsetenv("VELMORA_TIME_SCALE");
    }

    std::shared_ptr<pm::serviceImpl> Service() {
        model::PackagesHost host;
        host.GetOSInfo = [] { return model::OSInfo{"macOS", "darwin", "14.2"}; };
        host.ArchName = [] { return std::string("amd64"); };
        auto gw = hostwarden::gateway::GetGatewayDal(nullptr);
        auto c = hostwarden::dal::DefaultCollaborators(hostwarden::conf::Get(), gw, host);
        c.dbPath = db;
        auto store = std::make_shared<hostwarden::dal::packageManagerDalImpl>(std::move(c));
        pm::UpdateHost update;
        update.shared = &shared;
        update.ResetSchedules = [r = resets](const std::string&) { ++*r; };
        update.ServiceName = [] { return std::string("com.Velmora.hostwarden"); };
        update.UpdateVelmoraVersion = hostwarden::utility::UpdateVelmoraVersion;
        update.StartInstaller =
            [](const std::string& command,
               const std::vector<std::string>& args) -> keelkit::Result<pm::UpdateHost::Wait> {
            auto started = hostwarden::utility::StartExecCommand(true, command, args);
            if (started.err) return {{}, started.err};
            auto p = started.value;
            return {[p] { return keelkit::platform::ExitError(p->Wait()); }, nullptr};
        };
        update.NewService = [this] { return Service(); };
        return std::make_shared<pm::serviceImpl>(hostwarden::conf::Get(), store,
                                                 std::make_shared<cloudcomm::CloudCommunicator>(),
                                                 host, update, gw);
    }

    struct Pkg {
        std::string name, version, type;
    };
    // A manifest whose packages are served by the test cloud: each has a
    // mirror URL, its own URL and the source URL, and the MD5 of its archive.
    std::string Manifest(const std::string& version, const std::vector<Pkg>& pkgs) {
        json m = {{"version", version}, {"productVersion", version}, {"packages", json::array()}};
        const std::string host = "127.0.0.1:" + std::to_string(cloud.HttpsPort());
        for (const auto& p : pkgs) {
            m["packages"].push_back(
                {{"name", p.name},
                 {"type", p.type},
                 {"version", p.version},
                 {"operation", "install"},
                 {"sourceUrl", cloud.HttpsURL() + "/source/" + p.name + ".zip"},
                 {"urls",
                  {{{"schemes", {"https"}},
                    {"baseUrl", host},
                    {"resourcePath", "/mirror/" + p.name}},
                   {{"schemes", {"https"}},
                    {"baseUrl", host},
                    {"resourcePath", "/files/" + p.name}}}},
                 {"checksum",
                  {{{"type", "MD5"}, {"value", keelkit::utils::GetChecksum(Archive(p))}}}}});
        }
        return m.dump();
    }
    static std::string Archive(const Pkg& p) { return "PK archive of " + p.name + " " + p.version; }

    // The cloud serves the manifest and each archive at /files/<name>; the
    // mirror answers 404.
    void Serve(const std::string& version, const std::vector<Pkg>& pkgs) {
        cloud.On("GET", kManifestPath).Reply(200, Manifest(version, pkgs));
        cloud.On("GET", "/mirror/*").Reply(404, "not here");
        for (const auto& p : pkgs) cloud.On("GET", "/files/" + p.name).Reply(200, Archive(p));
    }

    std::vector<json> Reports() {
        std::vector<json> out;
        for (const auto& r : cloud.RequestsTo("POST", kStatusPath))
            out.push_back(json::parse(r.Body));
        return out;
    }
    int ReportsWith(const std::string& status) {
        int n = 0;
        for (const auto& r : Reports()) n += r["status"] == status;
        return n;
    }

    std::string Sql(const std::string& sql) {
        keelkit::platform::ProcessSpec spec;
        spec.argv = {"sqlite3", db, sql};
        spec.mergeStderr = true;
        auto run = keelkit::platform::RunProcess(spec);
        return run.err ? run.err.Text() : run.value.out;
    }
    std::string RowCounts() {
        return Sql(
            "SELECT (SELECT count(*) FROM installation_statuses) || ' ' || (SELECT count(*) FROM "
            "package_installation_statuses) || ' ' || (SELECT count(*) FROM "
            "profile_installation_statuses);");
    }

    std::vector<std::vector<std::string>> InstallerCalls() {
        std::vector<std::vector<std::string>> out;
        for (auto& c : fakeinstaller::SudoCalls(root)) {
            if (!c.empty() && c[0] == root.Abs(fakeinstaller::kInstallerPath)) out.push_back(c);
        }
        return out;
    }

    keelkit::Error SendApp(const json& order, const std::string& messageID = "msg-1") {
        emptyfactory::EmptyFactory f;
        hostwarden::apps::AppsHost host;
        host.PackageManager = [this] { return Service(); };
        f.appService = hostwarden::apps::AppServiceFactoryImpl(host).GetAppService(f);
        auto handler = hostwarden::apps::AppHandlerFactoryImpl(f).GetHandler();
        EXPECT_FALSE(handler.err);
        keelschema::agent::MailboxMessage msg;
        msg.Type = "APP";
        msg.MessageID = messageID;
        msg.Originator = "portal";
        msg.Version = "2.0.0";
        msg.Message = order.dump();
        model::Transaction tx{"txn-update"};
        return handler.value->HandleMessage(msg, tx);
    }
};

// Manifest, delta, downloads (a mirror that fails, an archive that fails once
// and comes on the retry), the installer started with its seven arguments,
// the socket messages, one final report, rows cleaned, version recorded.
TEST_F(UpdateRun, AnAppUpdateMessageRunsTheWholeUpdate) {
    std::vector<Pkg> fresh{{kAlpha, "2.0", "LRP"},
                           {kGamma, "1.0", "External"},
                           {"sonar-delta-probe", "1.0", "External"}};
    Serve("2.0.0", fresh);
    // The new package's archive fails everywhere in the first pass (each
    // address is tried through the configured proxy and the system's).
    cloud.On("GET", "/files/sonar-delta-probe")
        .ReplyOnce(testcloud::Reply(503, "busy"))
        .ReplyOnce(testcloud::Reply(503, "busy"))
        .Reply(200, Archive(fresh[2]));
    cloud.On("GET", "/source/sonar-delta-probe.zip")
        .ReplyOnce(testcloud::Reply(503, "busy"))
        .ReplyOnce(testcloud::Reply(503, "busy"));
    auto log = testutil::CaptureLog();

    EXPECT_FALSE(SendApp({{"action", "update"}, {"manifestVersion", "2.0.0"}}));
    ASSERT_TRUE(testutil::WaitUntil([&] { return ReportsWith("SUCCESS") == 1; }, 20s))
        << fakeinstaller::Trace(root) << log->Text();
    ASSERT_TRUE(pm::detail::WaitIdle(20s));

    // The delta: alpha changed, delta is new, gamma is unchanged.
    auto reports = Reports();
    EXPECT_EQ(reports.front()["status"], "AGENT_UPDATE_STARTED");
    EXPECT_EQ(reports.front()["messageID"], "msg-1");
    EXPECT_GE(ReportsWith("INVOKING_IM"), 2);
    EXPECT_EQ(ReportsWith("SUCCESS"), 1);
    json final;
    for (const auto& r : reports) {
        if (r["status"] == "SUCCESS") final = r;
    }
    std::set<std::string> installed;
    for (const auto& p : final["packageStatus"]) {
        EXPECT_EQ(p["status"], "INSTALL_SUCCESS") << p.dump();
        installed.insert(p["name"]);
    }
    EXPECT_EQ(installed, (std::set<std::string>{kAlpha, "sonar-delta-probe"}));
    EXPECT_EQ(final["version"], "2.0.0");

    // The mirror was tried first, and the retry came with the force flag.
    EXPECT_GE(cloud.Count("GET", "/mirror/*"), 2u);
    bool forced = false;
    for (const auto& r : cloud.RequestsTo("GET", "/files/sonar-delta-probe")) {
        forced = forced || r.Header("forceDownload") == "true";
    }
    EXPECT_TRUE(forced);

    // The installer: sudo, its absolute path and the seven arguments in order.
    auto calls = InstallerCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{root.Abs(fakeinstaller::kInstallerPath),
                                                  "../installationmanager/installwright_cfg.json",
                                                  "../log/installwright.log", "EP-1",
                                                  "com.Velmora.hostwarden",
                                                  cloud.HttpsURL() + "/agent/v1", "1.0.0", kKey}));
    const std::string trace = fakeinstaller::Trace(root);
    EXPECT_NE(
        trace.find(R"(said /installpackage -> {"Name":"sonar-alpha-probe","Type":"LRP"} 200)"),
        std::string::npos)
        << trace;
    EXPECT_NE(trace.find("said /installcomplete ->  200"), std::string::npos) << trace;
    // The long-running plugin was stopped for its installation and started again.
    auto lrpCalls = lrp->Calls();
    ASSERT_GE(lrpCalls.size(), 2u);
    EXPECT_EQ(lrpCalls[0], "stop sonar-alpha-probe");
    EXPECT_NE(std::find(lrpCalls.begin(), lrpCalls.end(), "start alpha"), lrpCalls.end());
    EXPECT_EQ(shared.CurrentPluginInstall.Get(), "");
    EXPECT_TRUE(testutil::WaitUntil([&] { return resets->load() >= 1; }, 5s));

    // Rows cleaned, product version and local manifest brought up to date.
    EXPECT_EQ(RowCounts(), "0 0 0\n");
    EXPECT_EQ(root.ReadFile("/opt/Velmora/tmptools/.VelmoraVersionFile").substr(0, 5), "2.0.0");
    auto local = json::parse(root.ReadFile("/opt/Velmora/config/agent_packages.json"));
    EXPECT_EQ(local["version"], "2.0.0");
    // The archives stayed inside the download folder.
    EXPECT_EQ(root.ReadFile("/opt/Velmora/tmp/sonar-delta-probe.zip"), Archive(fresh[2]));
    // The private key reached no log line.
    EXPECT_EQ(log->Text().find("updatetestkey"), std::string::npos);
    EXPECT_EQ(trace.find("updatetestkey"), std::string::npos);
}

TEST_F(UpdateRun, RefusesWhileAnUpdateIsInProgressAndRefusesDowngrades) {
    // In progress: refused before any manifest request.
    Sql("INSERT INTO installation_statuses (version, status) VALUES ('9.9', 'INPROGRESS');");
    auto err = SendApp({{"action", "update"}, {"manifestVersion", "2.0.0"}});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "Internal | Operational |AutoUpdateAlreadyInProgressError: Version:9.9");
    EXPECT_EQ(cloud.Count("GET", kManifestPath), 0u);
    ASSERT_EQ(ReportsWith("FAILURE"), 1);
    EXPECT_EQ(Reports().back()["statusMessage"], err.Text());
    Sql("DELETE FROM installation_statuses;");

    // A manifest older than the local one: refused, nothing recorded.
    Serve("0.9.0", {{kAlpha, "0.9", "LRP"}});
    err = SendApp({{"action", "update"}, {"manifestVersion", "0.9.0"}}, "msg-2");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("Downgrade not supported"), std::string::npos) << err.Text();
    EXPECT_EQ(Reports().back()["status"], "SUCCESS");
    EXPECT_EQ(RowCounts(), "0 0 0\n");
    EXPECT_TRUE(InstallerCalls().empty());
}

TEST_F(UpdateRun, AnArchiveNameThatLeavesTheDownloadFolderIsRefused) {
    Serve("2.0.0", {{"../escape", "1.0", "External"}});
    cloud.On("GET", "/files/*").Reply(200, "payload");
    EXPECT_FALSE(SendApp({{"action", "update"}, {"manifestVersion", "2.0.0"}}));
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            return Sql("SELECT status FROM package_installation_statuses;") == "DOWNLOAD_FAILURE\n";
        },
        10s));
    EXPECT_FALSE(std::filesystem::exists(root.Abs("/opt/Velmora/escape.zip")));
    EXPECT_EQ(cloud.Count("GET", "/files/*") + cloud.Count("GET", "/source/*"), 0u);
    // Let the passes end: the row is still in progress, so nothing reports it final.
    Sql("UPDATE installation_statuses SET status='FAILURE';");
}

// The agent stopped in the middle of an update: the rows in the database are
// all that is left. The reconciliation at start resumes the downloads from
// the stored retry count, starts the installer and reports once.
TEST_F(UpdateRun, ResumesAnInterruptedUpdateFromTheDatabaseAndReportsOnce) {
    std::vector<Pkg> fresh{{kAlpha, "2.0", "LRP"}, {"sonar-delta-probe", "1.0", "External"}};
    Serve("2.0.0", fresh);
    root.WriteFile("/opt/Velmora/tmp/agent_packages.json", Manifest("2.0.0", fresh));
    root.WriteFile("/opt/Velmora/tmp/sonar-alpha-probe.zip", Archive(fresh[0]));
    const std::string md5a = keelkit::utils::GetChecksum(Archive(fresh[0]));
    const std::string md5d = keelkit::utils::GetChecksum(Archive(fresh[1]));
    const std::string files = cloud.HttpsURL() + "/files/";
    Sql("INSERT INTO installation_statuses (version, status, message_id, originator, "
        "transaction_id, manifest_type_version, install_retry_count) VALUES ('2.0.0', "
        "'INPROGRESS', 'msg-7', 'portal', 'txn-7', 'v1', 0);");
    Sql("INSERT INTO package_installation_statuses (manifest_version, name, type, status, "
        "version, operation, installer_path, available_urls, download_retry_count, checksum_type, "
        "checksum_value) VALUES ('2.0.0', 'sonar-alpha-probe', 'LRP', 'DOWNLOAD_SUCCESS', '2.0', "
        "'install', '" +
        root.Abs("/opt/Velmora/tmp/sonar-alpha-probe.zip") + "', '" + files +
        "sonar-alpha-probe', 1, 'MD5', '" + md5a +
        "'), ('2.0.0', 'sonar-delta-probe', "
        "'External', 'DOWNLOADING', '1.0', 'install', '', '" +
        files +
        "sonar-delta-probe', 1, "
        "'MD5', '" +
        md5d + "');");

    EXPECT_FALSE(Service()->ProcessInstallationStatus());
    ASSERT_TRUE(testutil::WaitUntil([&] { return ReportsWith("SUCCESS") == 1; }, 20s))
        << fakeinstaller::Trace(root);
    ASSERT_TRUE(pm::detail::WaitIdle(20s));
    EXPECT_EQ(ReportsWith("SUCCESS"), 1);
    EXPECT_EQ(RowCounts(), "0 0 0\n");
    // Only the missing archive was fetched; the present one was reused.
    EXPECT_EQ(cloud.Count("GET", "/files/sonar-alpha-probe"), 0u);
    EXPECT_GE(cloud.Count("GET", "/files/sonar-delta-probe"), 1u);
    for (const auto& r : Reports()) EXPECT_EQ(r["messageID"], "msg-7");
    EXPECT_EQ(json::parse(root.ReadFile("/opt/Velmora/config/agent_packages.json"))["version"],
              "2.0.0");
}

}  // namespace

namespace {

// The reconciliation over rows the installer (or an earlier agent) left, one
// case per kind of row; each case starts from empty tables.
TEST_F(UpdateRun, ReconcilesWhatTheInstallerLeft) {
    root.WriteFile("/opt/Velmora/tmp/agent_packages.json",
                   Manifest("3.0.0", {{kAlpha, "3.0", "LRP"}, {kGamma, "3.0", "External"}}));
    struct Case {
        const char* what;
        const char* manifestRow;   // status, install_retry_count
        const char* packageRows;   // (name, type, status) values, "" for none
        const char* reportStatus;  // the one report's status, "" for none
        int entries;               // package entries in it
        const char* rowsLeft;      // manifest and package rows after the pass
        bool versionRecorded;
        bool installerStarted;
    } cases[] = {
        {"finished SUCCESS row: reported and deleted, version left alone", "'SUCCESS', 0",
         "('a', 'External', 'INSTALL_SUCCESS'), ('b', 'External', 'INSTALL_SUCCESS')", "SUCCESS", 2,
         "0 0", false, false},
        {"finished row whose vendor package waits for a retry: untouched", "'FAILURE', 1",
         "('v', 'package-vendor', 'INSTALL_FAILED')", "", 0, "1 1", false, false},
        {"row in progress without packages: deleted, reported as a failure", "'INPROGRESS', 0", "",
         "FAILURE", 0, "0 0", false, false},
        {"row in progress, all installed: finalised without an installer start", "'INPROGRESS', 0",
         "('a', 'External', 'INSTALL_SUCCESS')", "SUCCESS", 1, "0 0", true, false},
        {"row in progress whose failed package used up its retries: finalised", "'INPROGRESS', 2",
         "('a', 'External', 'INSTALL_FAILED')", "FAILURE", 1, "0 0", false, false},
        {"finished row whose vendor package used up its retries: reported (a vendor package "
         "does not fail the update)",
         "'FAILURE', 2", "('v', 'package-vendor', 'INSTALL_FAILED')", "SUCCESS", 1, "0 0", false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cloud.ClearRequests();
        root.WriteFile("/opt/Velmora/tmptools/.VelmoraVersionFile", "1.0.0\n");
        Sql(std::string("INSERT INTO installation_statuses (version, status, install_retry_count, "
                        "message_id, manifest_type_version) VALUES ('3.0.0', ") +
            c.manifestRow + ", 'msg-r', 'v1');");
        if (*c.packageRows) {
            std::string rows = c.packageRows;
            std::string values;
            // ('n', 't', 's') -> ('3.0.0', 'n', 't', 's', 'install')
            for (std::size_t at = 0; (at = rows.find('(', at)) != std::string::npos; ++at) {
                auto end = rows.find(')', at);
                if (!values.empty()) values += ", ";
                values += "('3.0.0', " + rows.substr(at + 1, end - at - 1) + ", 'install')";
            }
            Sql("INSERT INTO package_installation_statuses (manifest_version, name, type, status, "
                "operation) VALUES " +
                values + ";");
        }
        (void)Service()->ProcessInstallationStatus();
        ASSERT_TRUE(pm::detail::WaitIdle(10s));
        auto reports = Reports();
        if (*c.reportStatus) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0]["status"], c.reportStatus);
            EXPECT_EQ(reports[0].value("packageStatus", json::array()).size(),
                      static_cast<std::size_t>(c.entries));
        } else {
            EXPECT_TRUE(reports.empty());
        }
        EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM installation_statuses) || ' ' || (SELECT "
                      "count(*) FROM package_installation_statuses);"),
                  std::string(c.rowsLeft) + "\n");
        EXPECT_EQ(root.ReadFile("/opt/Velmora/tmptools/.VelmoraVersionFile").substr(0, 5),
                  c.versionRecorded ? "3.0.0" : "1.0.0");
        EXPECT_EQ(!InstallerCalls().empty(), c.installerStarted);
        Sql("DELETE FROM installation_statuses; DELETE FROM package_installation_statuses;");
    }
    // No rows at all: the pass says so.
    auto err = Service()->ProcessInstallationStatus();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("ErrNoStatusRecordFound"), std::string::npos) << err.Text();
}

TEST_F(UpdateRun, AnUnchangedManifestRecordsTheVersionAndStoresNothing) {
    Serve("1.0.0", {{kAlpha, "1.0", "LRP"}, {kGamma, "1.0", "External"}});
    root.WriteFile("/opt/Velmora/tmptools/.VelmoraVersionFile", "0.9.0\n");
    EXPECT_FALSE(SendApp({{"action", "update"}, {"manifestVersion", "1.0.0"}}));
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0]["status"], "SUCCESS");
    EXPECT_EQ(Reports()[0]["statusMessage"], "Agent already up-to-date with version: 1.0.0");
    EXPECT_EQ(RowCounts(), "0 0 0\n");
    EXPECT_EQ(root.ReadFile("/opt/Velmora/tmptools/.VelmoraVersionFile").substr(0, 5), "1.0.0");
    EXPECT_TRUE(InstallerCalls().empty());
}

}  // namespace

namespace {

TEST_F(UpdateRun, TwoRequestsAtOnceStartOneUpdate) {
    Serve("2.0.0", {{kAlpha, "2.0", "LRP"}});
    cloud.On("GET", "/files/*").Reply(404, "gone");  // the update stays in progress
    cloud.On("GET", "/source/*").Reply(404, "gone");
    keelkit::Error first, second;
    std::thread a([&] { first = SendApp({{"action", "update"}}, "msg-a"); });
    std::thread b([&] { second = SendApp({{"action", "update"}}, "msg-b"); });
    a.join();
    b.join();
    ASSERT_NE(!first, !second) << "one starts, the other is refused";
    const auto& refused = first ? first : second;
    EXPECT_EQ(refused.Text(),
              "Internal | Operational |AutoUpdateAlreadyInProgressError: Version:2.0.0");
    EXPECT_EQ(cloud.Count("GET", kManifestPath), 1u);
    EXPECT_EQ(ReportsWith("AGENT_UPDATE_STARTED"), 1);
    EXPECT_EQ(Sql("SELECT count(*) FROM installation_statuses;"), "1\n");
    Sql("UPDATE installation_statuses SET status='FAILURE';");  // ends the download passes
}

TEST_F(UpdateRun, AManifestThatCannotBeFetchedIsReportedAsAFailure) {
    cloud.On("GET", kManifestPath).Reply(500, "down");
    auto err = SendApp({{"action", "update"}, {"manifestVersion", "2.0.0"}});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("DownloadManifestError: ", 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find(". Version - 2.0.0. Failed to send manifest status to KVARD: <nil>"),
              std::string::npos)
        << err.Text();
    ASSERT_EQ(ReportsWith("FAILURE"), 1);
    EXPECT_EQ(Reports().back()["version"], "2.0.0");
    EXPECT_EQ(RowCounts(), "0 0 0\n");
}

}  // namespace
