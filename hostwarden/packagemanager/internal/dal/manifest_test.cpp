#include <gtest/gtest.h>
#include <sys/stat.h>

#include "keelkit/platform/files.h"
#include "tests/support/packagestore/packagestore.h"
#include "tests/support/testcloud/proxy.h"
#include "tests/support/testcloud/testcloud.h"

namespace hostwarden::dal {
namespace {

constexpr const char* kManifest = R"({"version":"3.1","packages":[{"name":"a","version":"1"}]})";

class ManifestFetch : public ::testing::Test {
  protected:
    packagestore::Env env;
    testcloud::Cloud cloud;
    testutil::ScopedEnv noHttps{"HTTPS_PROXY", std::nullopt};
    testutil::ScopedEnv noHttpsLower{"https_proxy", std::nullopt};
    testutil::ScopedEnv noHttp{"HTTP_PROXY", std::nullopt};
    testutil::ScopedEnv noHttpLower{"http_proxy", std::nullopt};
    testutil::ScopedEnv noProxy{"NO_PROXY", std::nullopt};
    testutil::ScopedEnv noProxyLower{"no_proxy", std::nullopt};

    void SetUp() override {
        cloud.InstallCA(env.root.Abs("/etc/ssl/cert.pem"));
        cloud.On("GET", "/*").Reply(testcloud::Reply(200, kManifest));
    }
};

TEST_F(ManifestFetch, PathsAndHeadersOfBothVersions) {
    struct Case {
        const char* why;
        std::string base;
        bool v2;
        bool force;
        std::string path;
        const char* forceHeader;  // nullptr: absent
    } cases[] = {
        {"v1", "/agent/v1", false, true, "/agent/v1/endpoint/EP-7/manifest", nullptr},
        {"v2 forced", "/agent/v1", true, true, "/agent/v2/endpoint/EP-7/manifest", "true"},
        {"v2 not forced", "/agent/v1", true, false, "/agent/v2/endpoint/EP-7/manifest", "false"},
        {"only the first v1 changes", "/v1/agent/v1", true, false,
         "/v2/agent/v1/endpoint/EP-7/manifest", "false"},
    };
    for (const auto& c : cases) {
        cloud.ClearRequests();
        env.core->AgentServiceURL = cloud.HttpsURL() + c.base;
        model::Transaction tx{"tx-m"};
        auto got = env.Dal()->DownloadManifest(tx, c.v2, c.force);
        ASSERT_FALSE(got.err) << c.why << ": " << got.err.Text();
        EXPECT_EQ(got.value, env.tmp) << c.why;
        EXPECT_EQ(env.root.ReadFile("/opt/Velmora/tmp/agent_packages.json"), kManifest);
        auto reqs = cloud.Requests();
        ASSERT_EQ(reqs.size(), 1u) << c.why;
        EXPECT_EQ(reqs[0].Path, c.path) << c.why;
        EXPECT_TRUE(reqs[0].TLS);
        EXPECT_EQ(reqs[0].Header("Velmora-OS-Name"), "macOS");
        EXPECT_EQ(reqs[0].Header("Velmora-OS-Type"), "darwin");
        EXPECT_EQ(reqs[0].Header("Velmora-OS-Version"), "14.2");
        EXPECT_EQ(reqs[0].HasHeader("Velmora-ForceUpdate"), c.forceHeader != nullptr) << c.why;
        if (c.forceHeader) {
            EXPECT_EQ(reqs[0].Header("Velmora-ForceUpdate"), c.forceHeader);
        }
    }
}

TEST_F(ManifestFetch, TemporaryFolderIsPrivateEvenWhenItWasOpen) {
    env.root.MakeDir("/opt/Velmora/tmp");
    ASSERT_EQ(::chmod(env.tmp.c_str(), 0777), 0);
    env.core->AgentServiceURL = cloud.HttpsURL() + "/agent/v1";
    model::Transaction tx{"tx"};
    ASSERT_FALSE(env.Dal()->DownloadManifest(tx, false, false).err);
    struct stat st {};
    ASSERT_EQ(::stat(env.tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ManifestFetch, ConfiguredProxyThenDirectThenSystemProxy) {
    struct Case {
        const char* why;
        bool configuredRejects;  // a proxy's 407 reply: the downloader goes direct itself
        int firstReplies;        // failing replies before the manifest
        std::size_t configuredSeen;
        std::size_t systemSeen;
    } cases[] = {
        {"configured proxy serves", false, 0, 1, 0},
        {"reply fails through the configured proxy: system proxy", false, 1, 1, 1},
        // The downloader's own retry leaves the configured proxy (its "direct"
        // client follows the environment, here the system proxy).
        {"configured proxy rejects: the retry leaves it", true, 0, 1, 1},
    };
    for (const auto& c : cases) {
        testcloud::Proxy configured, system;
        if (c.configuredRejects) configured.RejectWith(407);
        testutil::ScopedEnv sys("HTTPS_PROXY", system.URL());
        testutil::ScopedEnv sysPlain("HTTP_PROXY", system.URL());
        cloud.ClearScripts();
        auto script = cloud.On("GET", "/*");
        for (int i = 0; i < c.firstReplies; ++i) script.ReplyOnce(testcloud::Reply(500));
        script.Reply(testcloud::Reply(200, kManifest));
        // A plain request shows the proxy's own reply status.
        env.core->AgentServiceURL =
            (c.configuredRejects ? cloud.HttpURL() : cloud.HttpsURL()) + "/agent/v1";
        env.core->ProxySetting.IP = "127.0.0.1";
        env.core->ProxySetting.Port = configured.Port();
        env.core->ProxySetting.Protocol = "http";
        model::Transaction tx{"tx"};
        auto got = env.Dal()->DownloadManifest(tx, false, false);
        EXPECT_FALSE(got.err) << c.why << ": " << got.err.Text();
        EXPECT_EQ(configured.Count(), c.configuredSeen) << c.why;
        EXPECT_EQ(system.Count(), c.systemSeen) << c.why;
        env.core->ProxySetting = {};
    }
}

TEST_F(ManifestFetch, FailuresCarryTheirPairAndNoSecrets) {
    env.core->AgentServiceURL = cloud.HttpsURL() + "/agent/v1";
    cloud.On("GET", "/*").Reply(testcloud::Reply(404));
    model::Transaction tx{"tx"};
    auto dal = env.Dal();
    auto got = dal->DownloadManifest(tx, false, false);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(
        got.err.Text().rfind("Internal | Operational | Unable to Download file with config: ", 0),
        0u)
        << got.err.Text();

    keelkit::downloader::Config cfg;
    cfg.URL = "https://user:secret@127.0.0.1:1/x.zip?token=SECRET";
    cfg.DownloadLocation = env.tmp;
    cfg.CheckSumType = keelkit::checksum::NONE;
    cfg.Header["Authorization"] = "Bearer SECRET";
    auto refused = dal->Download(cfg);
    ASSERT_TRUE(refused.err);
    EXPECT_EQ(refused.err.Text().find("SECRET"), std::string::npos) << refused.err.Text();
    EXPECT_EQ(refused.err.Text().find("secret"), std::string::npos) << refused.err.Text();
    EXPECT_EQ(refused.err.Text().rfind("Network | Connection | ", 0), 0u) << refused.err.Text();

    cfg.URL = "file:///etc/passwd";
    auto notHttp = dal->Download(cfg);
    ASSERT_TRUE(notHttp.err);
    EXPECT_TRUE(notHttp.err.Contains("only http and https")) << notHttp.err.Text();
}

}  // namespace
}  // namespace hostwarden::dal
