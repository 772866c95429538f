// Installation status reports as the cloud receives them: the package manager
// service over the real package status store, posting through a message
// service to the test cloud.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/installer.h"
#include "hostwarden/packagemanager/internal/dal/dal.h"
#include "hostwarden/packagemanager/packagemanager.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/testutil.h"

namespace {

namespace model = hostwarden::model;
namespace au = keelschema::autoupdate;
using nlohmann::json;

class Reports : public ::testing::Test {
  protected:
    testutil::TempRoot root;
    testcloud::Cloud cloud;
    std::shared_ptr<hostwarden::dal::packageManagerDalImpl> dal;
    std::unique_ptr<hostwarden::packagemanager::serviceImpl> svc;

    void SetUp() override {
        root.UseAsRoot();
        cloud.InstallCA(root.Abs("/etc/ssl/cert.pem"));
        cloud.On("POST", "/*").Reply(200, "{}");
        std::string tmp = root.MakeDir("/opt/Velmora/tmp");
        root.MakeDir("/opt/Velmora/db");
        cloudcomm::SetConfig([&](auto& core, auto&) {
            core.AgentServiceURL = cloud.HttpsURL() + "/agent/v1";
            core.EndpointID = "EP-9";
            core.OtherFileLocation.TempFolder = tmp;
        });
        model::PackagesHost host;
        host.GetOSInfo = [] { return model::OSInfo{"macOS", "darwin", "14.2"}; };
        host.ArchName = [] { return std::string("amd64"); };
        auto c = hostwarden::dal::DefaultCollaborators(hostwarden::conf::Get(), nullptr, host);
        c.dbPath = root.Abs("/opt/Velmora/db/agent_packages_status.db");
        dal = std::make_shared<hostwarden::dal::packageManagerDalImpl>(std::move(c));
        svc = std::make_unique<hostwarden::packagemanager::serviceImpl>(
            hostwarden::conf::Get(), dal, std::make_shared<cloudcomm::CloudCommunicator>(), host);
        ASSERT_FALSE(svc->InitializeDB());
    }

    testcloud::Request Last() {
        auto reqs = cloud.RequestsTo("POST", "/agent/v1/endpoint/EP-9/installStatus");
        EXPECT_FALSE(reqs.empty());
        return reqs.empty() ? testcloud::Request{} : reqs.back();
    }

    au::PackageInstallationStatus Row(std::string name, std::string status, std::string type = "",
                                      std::string op = "install") {
        au::PackageInstallationStatus r;
        r.ManifestVersion = "4.0";
        r.Name = std::move(name);
        r.Status = std::move(status);
        r.Type = std::move(type);
        r.Operation = std::move(op);
        return r;
    }
};

TEST_F(Reports, SummaryFieldsHeadersAndErrorCodes) {
    struct Case {
        const char* status;
        const char* message;
        const char* errorCode;  // "" : absent
        const char* subErrorCode;
    } cases[] = {
        {"FAILURE", "Network | Connection | refused", "Err_Hostwarden_Network",
         "Err_Hostwarden_Connection"},
        {"SUCCESS", "Internal | FalseAlarm | nothing to do", "Err_Hostwarden_Internal",
         "Err_Hostwarden_FalseAlarm"},
        {"SUCCESS", "all good", "", ""},
        {"FAILURE", "something odd", "Err_Hostwarden_Internal", "Err_Hostwarden_Operational"},
        {"AGENT_UPDATE_STARTED", "Network | Connection", "", ""},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(svc->sendManifestStatusWOPackageStatus("tx-sum", "msg-1", "4.0", c.message,
                                                            c.status, "cloud", true));
        auto req = Last();
        EXPECT_TRUE(req.TLS);
        EXPECT_EQ(req.Header("X-Request-Id"), "tx-sum");
        EXPECT_EQ(req.Header("User-Agent"), "Hostwarden");
        EXPECT_EQ(req.Header("Agent-Auto-Update-Packages"), "");
        json body = json::parse(req.Body);
        EXPECT_EQ(body["endpointID"], "EP-9");
        EXPECT_EQ(body["osName"], "macOS");
        EXPECT_EQ(body["osType"], "darwin");
        EXPECT_EQ(body["osVersion"], "14.2");
        EXPECT_FALSE(body.contains("osArch"));
        EXPECT_EQ(body["version"], "4.0");
        EXPECT_EQ(body["status"], c.status);
        EXPECT_EQ(body["statusMessage"], c.message);
        EXPECT_EQ(body["messageID"], "msg-1");
        EXPECT_EQ(body["originator"], "cloud");
        EXPECT_EQ(body["forceUpdate"], true);
        EXPECT_EQ(body["transactionID"], "tx-sum");
        EXPECT_FALSE(body.contains("packageStatus"));
        EXPECT_EQ(body.value("errorCode", ""), c.errorCode) << c.status << " " << c.message;
        EXPECT_EQ(body.value("subErrorCode", ""), c.subErrorCode) << c.status << " " << c.message;
    }
}

TEST_F(Reports, FullAndIntermediateReportsFromTheStore) {
    au::InstallationStatus m;
    m.Version = "4.0";
    m.Status = model::kStatusInProgress;
    m.MessageID = "msg-2";
    m.ManifestTypeVersion = "v2";
    m.PackageStatus = {Row("agent-core", "INSTALL_SUCCESS"), Row("extra", "ERR_X"),
                       Row("dl-only", "DOWNLOAD_SUCCESS", "", "Download")};
    model::Transaction tx{"tx-full"};
    ASSERT_FALSE(dal->PersistManifestStatus(tx, m));
    au::ProfileInstallationStatuses p;
    p.ManifestVersion = "4.0";
    p.ProfileID = "7b1d5a3e-0000-4000-8000-00000000000a";
    p.Status = "SUCCESS";
    p.Operation = "install";
    ASSERT_FALSE(dal->PersistProfileInstallStatus(tx, p));

    ASSERT_FALSE(svc->sendIntermediateStatus("tx-full", "4.0"));
    json mid = json::parse(Last().Body);
    EXPECT_EQ(mid["status"], "INPROGRESS");
    ASSERT_EQ(mid["packageStatus"].size(), 2u) << "download-only rows and profiles left out";
    EXPECT_EQ(Last().Header("Agent-Auto-Update-Packages"), "agent-core,extra");

    auto rows = dal->GetPackageStatuses("4.0").value;
    auto row = dal->GetManifestStatusByVersion("tx", "4.0").value;
    ASSERT_FALSE(svc->constructAndSendInstallationStatus(rows, false, "tx-full", row));
    json fin = json::parse(Last().Body);
    EXPECT_EQ(fin["status"], "PARTIAL_SUCCESS");
    ASSERT_EQ(fin["packageStatus"].size(), 3u);
    EXPECT_EQ(fin["packageStatus"][2]["type"], "Profile");
    EXPECT_EQ(fin["packageStatus"][2]["name"], p.ProfileID);
    EXPECT_EQ(fin["packageStatus"][2]["manifestversion"], "4.0");
    EXPECT_EQ(Last().Header("Agent-Auto-Update-Packages"), "agent-core,extra")
        << "profile entries are not package names";
    EXPECT_EQ(fin["osArch"], "amd64");

    // Only profile rows left: FAILURE becomes SUCCESS, the header is empty.
    ASSERT_FALSE(svc->constructAndSendInstallationStatus({}, false, "tx-full", row));
    json only = json::parse(Last().Body);
    EXPECT_EQ(only["status"], "SUCCESS");
    EXPECT_EQ(only["packageStatus"].size(), 1u);
    EXPECT_EQ(Last().Header("Agent-Auto-Update-Packages"), "");

    row.ManifestTypeVersion = "V2";
    ASSERT_FALSE(svc->constructAndSendInstallationStatus({}, false, "tx-full", row));
    EXPECT_EQ(json::parse(Last().Body)["status"], "FAILURE") << "only \"v2\" carries profiles";
}

TEST_F(Reports, AnyReplyButSuccessIsAFailure) {
    struct Case {
        int status;
        bool fails;
    } cases[] = {{200, false}, {204, false}, {404, true}, {500, true}, {302, true}};
    for (const auto& c : cases) {
        cloud.ClearScripts();
        cloud.On("POST", "/*").Reply(c.status, "{}");
        auto err =
            svc->sendManifestStatusWOPackageStatus("tx", "m", "1", "x", "SUCCESS", "o", false);
        EXPECT_EQ(static_cast<bool>(err), c.fails) << c.status;
        if (c.fails) {
            EXPECT_TRUE(err.Contains("ErrPostingManifestStatus")) << err.Text();
        }
    }
}

TEST_F(Reports, TheFrameCallsReachTheStore) {
    auto running = svc->IsInstallationManagerRunning();
    EXPECT_FALSE(running.err);
    EXPECT_FALSE(running.value);
    ASSERT_FALSE(svc->UpdateInstallationMgrStatus(0));
    EXPECT_TRUE(svc->IsInstallationManagerRunning().value);
    auto busy = svc->IsInstallationStatusInProgressSrv("tx");
    EXPECT_FALSE(busy.value);
    EXPECT_TRUE(busy.err.Contains("ErrNoStatusRecordFound"));
}

}  // namespace
