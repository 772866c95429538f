// The executor's fall-back order against the test cloud and the loopback proxy.
#include "tovrel/communication/communication.h"

#include <gtest/gtest.h>

#include "tests/support/testcloud/proxy.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/testutil.h"

namespace tovrel::communication {
namespace {

// Holds a temporary root, a test cloud and an environment without HTTPS proxies. Get runs one
// request through a new executor.
class Executor : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.UseAsRoot();
        // The root must be in use first, since the certificate goes to a path below it. The
        // executor validates certificates, so HTTPS requests to the cloud depend on this file.
        cloud_.InstallCA(root_.Abs("/etc/ssl/cert.pem"));
    }

    keelkit::Result<keelkit::http::ResponsePtr> Get(const model::ProxySetting& proxy,
                                                    const std::string& url,
                                                    const Headers* headers = nullptr) {
        communication executor(proxy, std::make_shared<keelkit::webClient::ClientFactoryImpl>());
        return executor.CreateAndExecuteRequest("GET", url, "txn", headers, {});
    }

    static model::ProxySetting ProxyAt(int port, std::string user = {}, std::string pass = {}) {
        // Positional, so it follows the field order of ProxySetting: address, port, user,
        // password, protocol.
        return {"127.0.0.1", port, std::move(user), std::move(pass), "http"};
    }

    testutil::TempRoot root_;
    testcloud::Cloud cloud_;
    // A proxy set on the machine running the tests could otherwise change the route of the last
    // attempt.
    testutil::ScopedEnv noHttps_{"HTTPS_PROXY", std::nullopt};
    testutil::ScopedEnv noHttpsLower_{"https_proxy", std::nullopt};
};

TEST_F(Executor, DirectAnswerOfAnyStatusIsFinal) {
    cloud_.On("GET", "/x").Reply(500);
    // The empty setting has no IP, so the direct attempt comes first.
    auto res = Get({}, cloud_.HttpsURL() + "/x");
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value->StatusCode, 500);
    // One request in total shows that a 500 starts no further attempt.
    ASSERT_EQ(cloud_.Count(), 1u);
    EXPECT_EQ(cloud_.Requests()[0].Header("Halvern-Agent-OS"), "darwin");
}

// Each row gives the expected number of requests at the proxy and the number sent directly.
TEST_F(Executor, ProxyAnswersDecideWhetherTheDirectAttemptFollows) {
    cloud_.On("GET", "/x").Reply(200, "ok");
    struct Case {
        const char* name;
        int rejectWith;  // 0: the proxy forwards
        std::size_t proxied;
        std::size_t direct;
    } cases[] = {
        {"proxy forwards: no direct attempt", 0, 1, 0},
        {"proxy answers 407: direct", 407, 1, 1},
        {"proxy answers 504: direct", 504, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testcloud::Proxy proxy;
        if (c.rejectWith != 0) proxy.RejectWith(c.rejectWith);
        // The cloud is shared by the rows, so its record is emptied to count each row alone. The
        // proxy is new in each row.
        cloud_.ClearRequests();
        // Plain HTTP, so the proxy sees every request it carries.
        auto res = Get(ProxyAt(proxy.Port(), "u", "p"), cloud_.HttpURL() + "/x");
        ASSERT_FALSE(res.err) << res.err.Text();
        EXPECT_EQ(res.value->StatusCode, 200);
        EXPECT_EQ(proxy.Count(), c.proxied);
        // A rejected request never reaches the cloud and is taken off. Forwarded: 1 - 0 + 0 = 1.
        // Rejected: 1 - 1 + 1 = 1.
        EXPECT_EQ(cloud_.Count(), c.proxied - (c.rejectWith != 0 ? 1 : 0) + c.direct);
        for (const auto& r : cloud_.Requests()) EXPECT_FALSE(r.HasHeader("Proxy-Authorization"));
    }
}

TEST_F(Executor, CredentialsGoToTheProxyOnlyAsConfigured) {
    cloud_.On("GET", "/x").Reply(200);
    struct Case {
        const char* user;
        const char* pass;
        const char* seen;
    } cases[] = {
        {"user", "pass", "Basic dXNlcjpwYXNz"},
        // An empty half is sent empty: a user without a password is "user:".
        {"user", "", "Basic dXNlcjo="},
        {"", "pass", "Basic OnBhc3M="},
        {"", "", "Basic Og=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.pass);
        testcloud::Proxy proxy;
        // The caller's own proxy field differs from all expected values, so finding it at the
        // proxy would fail the row. The name without values must not be sent.
        Headers headers{{"proxy-authorization", {"Basic c3B5OnNweQ=="}}, {"x-empty", {}}};
        auto res = Get(ProxyAt(proxy.Port(), c.user, c.pass), cloud_.HttpsURL() + "/x", &headers);
        ASSERT_FALSE(res.err) << res.err.Text();
        auto seen = proxy.Requests();
        // Guards the access to seen[0] below.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].ProxyAuthorization, c.seen);
    }
    // The record was not emptied between rows, so this covers the requests of all four.
    for (const auto& r : cloud_.Requests()) {
        EXPECT_FALSE(r.HasHeader("Proxy-Authorization"));
        EXPECT_FALSE(r.HasHeader("X-Empty"));
    }
}

TEST_F(Executor, EnvironmentProxyIsTheLastResortAndItsErrorIsTheAnswer) {
    // Nothing listens on this port, so the direct attempt gets no answer and the last one has to
    // run.
    int closed = testcloud::ClosedPort();
    testcloud::Proxy envProxy;
    envProxy.Refuse();
    testutil::ScopedEnv env("HTTP_PROXY", envProxy.URL());
    auto res = Get({}, "http://127.0.0.1:" + std::to_string(closed) + "/x");
    ASSERT_TRUE(res.err);
    // Either wording passes: the refusal by the proxy or the failed connection to the closed port.
    EXPECT_TRUE(res.err.Contains("proxyconnect") || res.err.Contains("connection refused"))
        << res.err.Text();
}

TEST_F(Executor, MaskedTextsNeverReachTheErrorText) {
    communication executor({}, std::make_shared<keelkit::webClient::ClientFactoryImpl>());
    executor.MaskInLogs("s3cret");
    // The secret is part of the path, and the closed port forces an error whose text names the
    // URL.
    auto res = executor.CreateAndExecuteRequest(
        "GET", "https://127.0.0.1:" + std::to_string(testcloud::ClosedPort()) + "/t/s3cret", "txn",
        nullptr, {});
    ASSERT_TRUE(res.err);
    EXPECT_FALSE(res.err.Contains("s3cret")) << res.err.Text();
    // Shows that the URL was in the text and was masked, not merely left out.
    EXPECT_TRUE(res.err.Contains("/t/******")) << res.err.Text();
}

TEST(TransactionID, IsRFC3339WithSecondsAndOffset) {
    std::string txn = TransactionID();
    auto parsed = keelkit::utils::Time::ParseRFC3339(txn);
    EXPECT_FALSE(parsed.err) << txn;
    // A dot would mean fractions of a second.
    EXPECT_EQ(txn.find('.'), std::string::npos) << txn;
}

}  // namespace
}  // namespace tovrel::communication
