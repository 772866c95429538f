// The real hostwarden binary finishing an update with the fake installer: the
// agent is stopped in the middle of a download, and the next start resumes
// the update from the package status database, starts the installer through
// sudo, posts the installation report once and records the product version.
//
// The update itself is recorded the way an APP "update" message records it
// (the mailbox that delivers such messages to the binary is not part of this
// build; the whole road from the APP handler is pinned in process by
// tests/e2e/update).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "keelkit/platform/process.h"
#include "keelkit/utils/utils.h"
#include "tests/e2e/hostwarden/agent_fixture.h"
#include "tests/support/fakeinstaller/fakeinstaller.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kStatusPath = "/agent/v1/endpoint/ep-1/installStatus";
constexpr const char* kDb = "/opt/Velmora/db/agent_packages_status.db";

class AgentUpdate : public ::testing::Test {
  protected:
    AgentRoot agent;

    void SetUp() override {
        fakeinstaller::WriteFakeSudo(agent.root);
        fakeinstaller::WriteFakeInstaller(agent.root);
        agent.Core["EndpointID"] = "ep-1";
        agent.Static["DownloadPackageRetryCount"] = 5;
        agent.cloud.On("POST", "/agent/v2/registration")
            .Reply(testcloud::Reply(200, R"({"privateID":"ep-1","publicID":"pub-ep-1"})")
                       .WithContentType("application/json"));
        agent.cloud.On("POST", "re:/agent/v1/[^/]+/heartbeat").Reply(200, "[]");
        agent.cloud.On("POST", kStatusPath).Reply(200, "{}");
    }
    void TearDown() override {
        agent.Stop();
        // The private key the installer was handed must not be in any log.
        for (const auto& call : fakeinstaller::SudoCalls(agent.root)) {
            if (call.size() == 8) agent.testSecrets.push_back(call[7]);
        }
        ExpectNoSecretsInLogs(agent);
    }

    std::string Sql(const std::string& sql) {
        keelkit::platform::ProcessSpec spec;
        spec.argv = {"sqlite3", "-cmd", ".timeout 5000", agent.root.Abs(kDb), sql};
        spec.mergeStderr = true;
        auto run = keelkit::platform::RunProcess(spec);
        return run.err ? run.err.Text() : run.value.out;
    }
    int FinalReports() {
        int n = 0;
        for (const auto& r : agent.cloud.RequestsTo("POST", kStatusPath)) {
            auto body = json::parse(r.Body, nullptr, false);
            n += body.is_object() && body.value("status", "") == "SUCCESS";
        }
        return n;
    }
};

TEST_F(AgentUpdate, AnUpdateStoppedMidDownloadResumesAtTheNextStartAndReportsOnce) {
    const std::string alpha = "PK alpha 2.0", delta = "PK delta 1.0";
    const std::string files = agent.cloud.HttpURL() + "/files/";
    auto& cloud = agent.cloud;
    cloud.On("GET", "/files/sonar-delta-probe").Reply(testcloud::Reply(200, delta).WithDelay(30s));

    // The first start makes the package status database.
    agent.Start();
    ASSERT_TRUE(agent.WaitForLog("Agent started")) << agent.Log();
    ASSERT_TRUE(agent.Stop(5s).has_value());

    // An update recorded by an APP message: version 2.0.1, one archive
    // downloaded already, the other not yet.
    agent.root.WriteFile("/opt/Velmora/config/agent_packages.json",
                         json{{"version", "1.0.3707"},
                              {"packages", {{{"name", "sonar-alpha-probe"}, {"version", "1.0"}}}}}
                             .dump());
    agent.root.WriteFile("/opt/Velmora/tmp/sonar-alpha-probe.zip", alpha);
    agent.root.WriteFile("/opt/Velmora/tmp/agent_packages.json",
                         json{{"version", "2.0.1"},
                              {"packages",
                               {{{"name", "sonar-alpha-probe"}, {"version", "2.0"}},
                                {{"name", "sonar-delta-probe"}, {"version", "1.0"}}}}}
                             .dump());
    ASSERT_EQ(
        Sql("INSERT INTO installation_statuses (version, status, message_id, originator, "
            "transaction_id, manifest_type_version) VALUES ('2.0.1', 'INPROGRESS', "
            "'msg-9', 'portal', 'txn-9', 'v1');"
            "INSERT INTO package_installation_statuses (manifest_version, name, type, "
            "status, version, operation, installer_path, available_urls, "
            "download_retry_count, checksum_type, checksum_value) VALUES ('2.0.1', "
            "'sonar-alpha-probe', 'LRP', 'DOWNLOAD_SUCCESS', '2.0', 'install', '" +
            agent.root.Abs("/opt/Velmora/tmp/sonar-alpha-probe.zip") + "', '" + files +
            "sonar-alpha-probe', 1, 'MD5', '" + keelkit::utils::GetChecksum(alpha) +
            "'), ('2.0.1', 'sonar-delta-probe', 'External', 'CREATED', '1.0', 'install', "
            "'', '" +
            files + "sonar-delta-probe', 0, 'MD5', '" + keelkit::utils::GetChecksum(delta) + "');"),
        "");

    // The second start resumes the download; the agent stops while it hangs.
    agent.Start();
    ASSERT_TRUE(cloud.WaitForRequests(1, 10s, "GET", "/files/sonar-delta-probe")) << agent.Log();
    ASSERT_TRUE(agent.Stop(5s).has_value());
    EXPECT_EQ(Sql("SELECT status, download_retry_count FROM package_installation_statuses WHERE "
                  "name='sonar-delta-probe';"),
              "DOWNLOADING|1\n");
    EXPECT_EQ(FinalReports(), 0);
    EXPECT_TRUE(fakeinstaller::SudoCalls(agent.root).empty());

    // The third start finishes it.
    cloud.On("GET", "/files/sonar-delta-probe").Reply(200, delta);
    agent.Start();
    ASSERT_TRUE(testutil::WaitUntil([&] { return FinalReports() == 1; }, 8s))
        << agent.Log() << fakeinstaller::Trace(agent.root);
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return Sql("SELECT count(*) FROM installation_statuses;") == "0\n"; }, 5s));
    EXPECT_EQ(Sql("SELECT count(*) FROM package_installation_statuses;"), "0\n");
    EXPECT_EQ(agent.root.ReadFile("/opt/Velmora/tmptools/.VelmoraVersionFile").substr(0, 5),
              "2.0.1");
    EXPECT_EQ(
        json::parse(agent.root.ReadFile("/opt/Velmora/config/agent_packages.json"))["version"],
        "2.0.1");

    // The installer: through sudo, with seven arguments, announcing on the socket.
    auto calls = fakeinstaller::SudoCalls(agent.root);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].size(), 8u);
    EXPECT_EQ(calls[0][0], agent.root.Abs(fakeinstaller::kInstallerPath));
    EXPECT_EQ(calls[0][3], "ep-1");
    EXPECT_NE(calls[0][7].find("PRIVATE KEY"), std::string::npos);
    const std::string trace = fakeinstaller::Trace(agent.root);
    EXPECT_NE(trace.find("installed sonar-delta-probe INSTALL_SUCCESS"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("said /installcomplete ->  200"), std::string::npos) << trace;

    // Reported once, even after the passes that follow.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(FinalReports(), 1);
}

}  // namespace
}  // namespace e2e
