/*
 * Drives the DOWNLOAD handler against a local test cloud over HTTPS and checks three things: the
 * results it posts, the files it leaves and the GET requests it makes. SetUp has to come first,
 * because it writes the settings that Handler later reads through conf::Get. Handle passes one
 * JSON request through a new handler, and the results are already at the test cloud when it
 * returns, so the tests read them without waiting.
 */
#include "hostwarden/download/download.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "keelkit/downloader/http/http.h"
#include "keelkit/webClient/webClient.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::download {
namespace {

using nlohmann::json;

// Gives the digest in lower-case hex with the high four bits of each byte first, so the byte 0x3f
// becomes "3f". Only the n bytes that EVP_Digest reports are used, not the whole buffer: MD5
// yields 16 bytes and therefore 32 characters.
std::string Digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += hex[out[i] >> 4];
        s += hex[out[i] & 15];
    }
    return s;
}

// Members are destroyed in reverse order, so the cloud goes away before the root that holds the
// file it serves.
class DownloadMessage : public ::testing::Test {
  protected:
    testutil::TempRoot root;
    testcloud::Cloud cloud;
    std::string product;
    const std::string payload = "archive bytes";

    void SetUp() override {
        root.UseAsRoot();
        // Handler turns certificate validation on, so the HTTPS fetches depend on this CA being in
        // place.
        cloud.InstallCA(root.Abs("/etc/ssl/cert.pem"));
        product = root.MakeDir("/opt/Velmora");
        root.MakeDir("/opt/Velmora/bin");
        root.WriteFile("/srv/pkg.zip", payload);
        cloud.On("GET", "/files/pkg.zip").Reply(testcloud::Reply::File(root.Abs("/srv/pkg.zip")));
        // Accepts a POST on whatever path it arrives; the path itself is checked by Results, which
        // selects only one.
        cloud.On("POST", "/*").Reply(200, "{}");
        cloudcomm::SetConfig([&](auto& core, auto&) {
            core.AgentServiceURL = cloud.HttpsURL() + "/agent/v1";
            core.EndpointID = "EP-3";
        });
    }

    downloadHandlerImpl Handler() {
        HandlerParts p;
        p.config = conf::Get();
        keelkit::webClient::ClientConfig settings;
        settings.ValidateSSLCertificate = true;
        p.downloader =
            keelkit::downloader::http::GetDownloader(settings, keelkit::webClient::TLSClientType);
        p.comm = std::make_shared<cloudcomm::CloudCommunicator>();
        // Set explicitly because the default, the parent of the working folder, would depend on
        // where the tests are started.
        p.productRoot = product;
        return downloadHandlerImpl(std::move(p));
    }

    std::vector<testcloud::Request> Results() {
        // The path is made of "/agent/v1" from the service URL, the endpoint id "EP-3" and the
        // broker path.
        return cloud.RequestsTo("POST", "/agent/v1/EP-3/agent_download_result");
    }

    keelkit::Error Handle(const json& request) {
        keelschema::agent::MailboxMessage m;
        m.Message = request.dump();
        model::Transaction tx{"tx-dl"};
        return Handler().HandleMessage(m, tx);
    }
};

// The four items are, in order, expired, good, one whose checksum does not match, and one with a
// scheme that is not fetched. Results come in item order, so the index into the results is the
// index of the item.
TEST_F(DownloadMessage, OneResultPerItem) {
    const std::string folder = product + "/files/in";
    const std::string url = cloud.HttpsURL() + "/files/pkg.zip";
    json request = {
        {"executionID", "exec-1"},
        {"downloadFolderPath", folder},
        {"items",
         {
             {{"url", url}, {"expiredAt", "2001-01-01T00:00:00Z"}, {"metadata", "m0"}},
             {{"url", url},
              {"checksum", Digest(EVP_md5(), payload)},
              {"checksumType", " md5 "},
              {"expiredAt", "2999-01-01T00:00:00Z"},
              {"metadata", "<b>"}},
             {{"url", url}, {"checksum", std::string(64, '0')}, {"checksumType", "sha256"}},
             {{"url", "file:///etc/passwd"}},
         }}};
    ASSERT_FALSE(Handle(request));
    auto results = Results();
    ASSERT_EQ(results.size(), 4u);
    // Of the four items only the second and third reach the server; the fourth is refused for its
    // scheme.
    EXPECT_EQ(cloud.Count("GET", "/files/pkg.zip"), 2u) << "no request for the expired item";

    json expired = json::parse(results[0].Body);
    EXPECT_EQ(expired["executionID"], "exec-1");
    EXPECT_EQ(expired["status"], "Failed");
    EXPECT_EQ(expired["error"], "download process expired");
    // No file name exists for an item that was not fetched, so the path is the bare folder.
    EXPECT_EQ(expired["filePath"], folder);
    EXPECT_EQ(expired["metadata"], "m0");
    EXPECT_EQ(results[0].Header("Halvern-Plugin-Broker-Path"), "/agent_download_result");

    json good = json::parse(results[1].Body);
    EXPECT_EQ(good["status"], "Success");
    EXPECT_EQ(good["error"], "");
    std::string path = good["filePath"];
    EXPECT_EQ(path.rfind(folder + "/", 0), 0u) << path;
    // ReadFile takes a path below the test root, so the root's own prefix is cut off first.
    EXPECT_EQ(root.ReadFile(path.substr(root.Dir().size())), payload);
    // The raw body is searched because parsing would turn the escapes back into "<b>" and hide
    // whether they were sent.
    EXPECT_NE(results[1].Body.find("\\u003cb\\u003e"), std::string::npos) << results[1].Body;
    EXPECT_EQ(results[1].Body.back(), '\n');
    EXPECT_FALSE(good["timestampUTC"].get<std::string>().empty());

    json bad = json::parse(results[2].Body);
    EXPECT_EQ(bad["status"], "Failed");
    EXPECT_NE(bad["error"].get<std::string>().find("Checksum"), std::string::npos) << bad;

    json notHttp = json::parse(results[3].Body);
    EXPECT_EQ(notHttp["status"], "Failed");
    EXPECT_EQ(notHttp["error"], "only http and https addresses are fetched");

    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Nothing in the fixture makes this folder, so its mode is the one the handler gave it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DownloadMessage, FolderConfinedToTheProduct) {
    const std::string url = cloud.HttpsURL() + "/files/pkg.zip";
    std::string outside = root.MakeDir("/elsewhere");
    // By its text this path lies inside the product folder, so only a check for links can refuse
    // it.
    ASSERT_EQ(::symlink(outside.c_str(), (product + "/linked").c_str()), 0);
    struct Case {
        std::string folder;
        bool ok;
    } cases[] = {
        {"/etc/velmora-test", false},  {product + "/../elsewhere", false},
        {product + "/linked", false},  {product + "/linked/deeper", false},
        {product + "/tmp/fine", true},
    };
    for (const auto& c : cases) {
        // Both counts below are per case; without this the second case would already see two
        // results.
        cloud.ClearRequests();
        // A refused folder is not an error of the message: the call succeeds and the item gets a
        // "Failed" result.
        ASSERT_FALSE(Handle(
            {{"executionID", "e"}, {"downloadFolderPath", c.folder}, {"items", {{{"url", url}}}}}));
        auto results = Results();
        ASSERT_EQ(results.size(), 1u) << c.folder;
        EXPECT_EQ(json::parse(results[0].Body)["status"], c.ok ? "Success" : "Failed") << c.folder;
        EXPECT_EQ(cloud.Count("GET", "/files/pkg.zip"), c.ok ? 1u : 0u) << c.folder;
    }
    EXPECT_NE(::access((outside + "/deeper").c_str(), F_OK), 0) << "nothing made through the link";
}

TEST_F(DownloadMessage, EmptyFolderMeansDownloadBelowTheWorkingFolder) {
    std::string bin = product + "/bin";
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    // The working folder belongs to the whole process. It is restored before the outcome is
    // asserted, so a failed request does not leave later tests running in bin.
    ASSERT_EQ(::chdir(bin.c_str()), 0);
    auto err =
        Handle({{"executionID", "e"}, {"items", {{{"url", cloud.HttpsURL() + "/files/pkg.zip"}}}}});
    ASSERT_EQ(::chdir(old), 0);
    ASSERT_FALSE(err);
    auto results = Results();
    ASSERT_EQ(results.size(), 1u);
    json r = json::parse(results[0].Body);
    EXPECT_EQ(r["status"], "Success") << r;
    // The reported path stays relative to the working folder when the request names no folder.
    EXPECT_EQ(r["filePath"].get<std::string>().rfind("download/", 0), 0u) << r;
}

// Text that does not parse is an error, while an empty item list is a valid request with nothing
// to do.
TEST_F(DownloadMessage, BadTextOrNoItemsSendNothing) {
    keelschema::agent::MailboxMessage m;
    m.Message = "not json";
    model::Transaction tx{"tx"};
    EXPECT_TRUE(Handler().HandleMessage(m, tx));
    EXPECT_FALSE(Handle({{"executionID", "e"}, {"items", json::array()}}));
    EXPECT_TRUE(Results().empty());
}

}  // namespace
}  // namespace hostwarden::download
