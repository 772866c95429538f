/*
 * Runs the web client against servers on the local machine and checks the error texts, the replies
 * and the requests those servers recorded. The network tests share a fixture that unsets the proxy
 * variables, switches to a temporary root for the trust store and holds a test cloud. A test adds
 * routes to the cloud, builds a service from a ClientConfig, calls Do, and then looks at both
 * ends: what the caller got, and what the cloud or the proxy saw. Trust and environment must be
 * set up before the request they affect, and counters must be cleared or remembered between
 * rounds. The tests outside the fixture check error classification, the choice of time limit and
 * credential masking without a server.
 */
#include "keelkit/webClient/webClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testcloud/proxy.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/testutil.h"

namespace keelkit::webClient {
namespace {

using namespace std::chrono_literals;

// A URL that cannot be parsed is reported through EXPECT, which does not stop the test, so the
// request is still returned and the test goes on to its own checks.
http::Request Get(const std::string& url) {
    auto r = http::NewRequest("GET", url);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

// Every test starts without proxy variables, whatever the machine has.
class WebClientTest : public ::testing::Test {
  protected:
    // The body runs after all members are built, so the cloud already exists when the variables
    // are cleared and the root is switched.
    WebClientTest() {
        // Both spellings are cleared because the client reads both: the environment cases below
        // set http_proxy as well as HTTP_PROXY. One left over from the machine could send a
        // request meant to go direct through a foreign proxy.
        for (const char* n :
             {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
            env_.emplace_back(std::make_unique<testutil::ScopedEnv>(n, std::nullopt));
        }
        root_.UseAsRoot();
    }

    // Puts the cloud's CA where the client looks for trusted roots, inside the temporary root.
    // Nothing here takes it away again, so within one test trust can be added but not withdrawn. A
    // test that needs an untrusted certificate makes that request first or never calls this.
    void TrustTestCA() { cloud_.InstallCA(root_.Abs("/etc/ssl/cert.pem")); }

    // Declared first and therefore destroyed last: the variables come back only after the factory,
    // the cloud and the temporary root are gone.
    std::vector<std::unique_ptr<testutil::ScopedEnv>> env_;
    testutil::TempRoot root_;
    testcloud::Cloud cloud_;
    ClientFactoryImpl factory_;
};

// The rows come in near pairs that fix how narrow the match is: " connection refused" after a
// blank counts as offline while the bare words do not, and "TLS handshake timeout" counts while
// "(Timeout)" does not. Loosening the matching would turn plain server slowness into offline
// errors.
TEST(CheckOfflineTest, ClassifiesByTextPieces) {
    struct Case {
        std::string text;
        bool offline;
    } cases[] = {
        {"Get \"http://x\": dial tcp 1.2.3.4:80: connect: connection refused", true},
        {"dial tcp: lookup nonexistent.invalid: no such host", true},
        {"dial tcp 10.0.0.1:80: i/o timeout", true},
        {"wsarecv: An established connection was aborted by the software", true},
        {"An existing connection was forcibly closed by the remote host", true},
        {"TLS handshake timeout", true},
        {"request deadline exceeded while awaiting headers (Timeout)", false},  // capital T only
        {"request deadline exceeded while reading body (Timeout)", false},
        {"malformed HTTP response: bad status line", false},
        {"connection refused", false},  // no leading blank
        {"tls: failed to verify certificate", false},
        {"read tcp 1.2.3.4:80: connection reset by peer", false},
    };
    for (const auto& c : cases) {
        Error in = exception::New(c.text);
        Error out = CheckOffline(in);
        if (c.offline) {
            EXPECT_EQ(out.Text(), "ErrClientOffline : " + c.text) << c.text;
            // Marking an error as offline must wrap it and not replace it, so that callers can
            // still find the original error in the chain.
            EXPECT_TRUE(out.Is(in));
        } else {
            EXPECT_EQ(out.Text(), c.text);
        }
    }
    // The "% d" in this text would be read as a conversion if the message were ever used as a
    // format string. Comparing the whole result shows that it passes through as plain data.
    Error pct = exception::New("50% done: connection refused? no: dial: connection refused");
    EXPECT_EQ(CheckOffline(pct).Text(), "ErrClientOffline : " + pct.Text());
    // No error in gives no error out, so a caller can pass on a result without testing it first.
    EXPECT_FALSE(CheckOffline(nullptr));
}

// Each row makes a real failure happen and checks the text that reaches the caller. The line being
// drawn is whether the server was reached: refused, unresolved or unanswered connections and a
// stuck TLS handshake under its own limit are offline, while slow replies, stalled bodies and
// certificate errors are not.
TEST_F(WebClientTest, OfflineClassificationAgainstRealFailures) {
    // Far longer than any limit below; the cloud cuts the wait short when it stops.
    cloud_.On("GET", "/slow").Reply(testcloud::Reply(200, "late").WithDelay(20s));
    cloud_.On("GET", "/busy").Reply(503, "busy");
    int closed = testcloud::ClosedPort();
    std::string closedURL = "http://127.0.0.1:" + std::to_string(closed) + "/x";

    ClientConfig quick;  // long enough for any loopback connect, short for the test
    // One second against the 20 second delay of /slow, so the limit ends the request long before
    // the reply would come.
    quick.TimeoutMillisecond = 1000;
    // For the server that never answers a TLS handshake (certificates are never
    // looked at, so no trust store is needed).
    ClientConfig quickNoCheck = quick;
    quickNoCheck.ValidateSSLCertificate = false;
    ClientConfig handshakeLimit;  // TLS handshake limit of one second; no whole limit
    handshakeLimit.TLSHandshakeTimeoutSecond = 1;
    handshakeLimit.DialTimeoutSecond = 1;
    handshakeLimit.ValidateSSLCertificate = false;
    // The handshake limit is a limit of its own: not added to the dial limit,
    // and there without one. The whole limit, far longer, only backs the
    // cases up.
    ClientConfig handshakeLongDial = handshakeLimit;
    // If the two limits were added, the handshake would get 1 + 30 = 31 seconds. The whole limit
    // would then end the request at 8 seconds with the "awaiting headers" text, which is not
    // offline, and the row would fail.
    handshakeLongDial.DialTimeoutSecond = 30;
    handshakeLongDial.TimeoutMillisecond = 8000;
    ClientConfig handshakeNoDial = handshakeLongDial;
    // Zero means no dial limit. The handshake must still end after its own second and not inherit
    // the missing limit.
    handshakeNoDial.DialTimeoutSecond = 0;
    testcloud::Proxy tunnel;
    ClientConfig handshakeViaProxy = handshakeNoDial;
    // For an https address the client first opens a tunnel through this proxy, and the handshake
    // with the silent server runs inside it. The row shows that the handshake limit holds there
    // too.
    handshakeViaProxy.ProxySetting = {"127.0.0.1", tunnel.Port(), "", "", "http"};
    testcloud::RawServer silent;  // accepts, never answers (no TLS handshake either)
    // Announces 1000 body bytes but sends only the 4 of "part", so the headers arrive and the
    // client then waits for the rest until its limit. That gives the "while reading body" text
    // instead of "awaiting headers".
    testcloud::RawServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart");
    const std::string silentTLS = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/x";
    testcloud::UnansweredPort dropped;  // connection requests are never answered
    const std::string droppedURL = "http://127.0.0.1:" + std::to_string(dropped.Port()) + "/x";
    ClientConfig dialLimit;
    dialLimit.DialTimeoutSecond = 1;
    ClientConfig viaDeadProxy;
    // The target itself is up, so a refused connection in this row can only come from the proxy's
    // address.
    viaDeadProxy.ProxySetting = {"127.0.0.1", testcloud::ClosedPort(), "u", "p", "http"};

    struct Case {
        std::string name;
        ClientConfig config;
        ClientType type;
        std::string url;
        // Used where the full text is predictable. Where part of it depends on the resolver, the
        // port or the TLS library, the row leaves this unset and lists fixed pieces instead.
        std::optional<std::string> exact;  // whole error text
        std::vector<std::string> pieces;   // or pieces of it
        bool offline;
    } cases[] = {
        {"closed port",
         {},
         0,
         closedURL,
         "ErrClientOffline : Get \"" + closedURL +
             "\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused",
         {},
         true},
        {"unresolvable name",
         {},
         0,
         "http://nonexistent.invalid/x",
         std::nullopt,
         {"ErrClientOffline : Get \"http://nonexistent.invalid/x\": dial tcp: lookup "
          "nonexistent.invalid",
          " no such host"},
         true},
        // No connection within a limit: the network did not answer.
        {"connection never answered, whole limit",
         quick,
         0,
         droppedURL,
         "ErrClientOffline : Get \"" + droppedURL +
             "\": dial tcp 127.0.0.1:" + std::to_string(dropped.Port()) + ": i/o timeout",
         {},
         true},
        {"connection never answered, dial limit",
         dialLimit,
         0,
         droppedURL,
         "ErrClientOffline : Get \"" + droppedURL +
             "\": dial tcp 127.0.0.1:" + std::to_string(dropped.Port()) + ": i/o timeout",
         {},
         true},
        // The whole-request limit after the server was reached: not offline.
        {"slow server",
         quick,
         0,
         cloud_.HttpURL() + "/slow",
         "Get \"" + cloud_.HttpURL() +
             "/slow\": request deadline exceeded while awaiting headers (Timeout)",
         {},
         false},
        {"body stops half-way",
         quick,
         0,
         stalling.URL() + "/x",
         "Get \"" + stalling.URL() + "/x\": request deadline exceeded while reading body (Timeout)",
         {},
         false},
        {"server never starts the TLS handshake, whole limit",
         quickNoCheck,
         TLSClientType,
         silentTLS,
         "Get \"" + silentTLS + "\": request deadline exceeded while awaiting headers (Timeout)",
         {},
         false},
        // The TLS handshake's own limit: offline.
        {"server never starts the TLS handshake, handshake limit",
         handshakeLimit,
         TLSClientType,
         silentTLS,
         "ErrClientOffline : Get \"" + silentTLS + "\": TLS handshake timeout",
         {},
         true},
        {"server never starts the TLS handshake, handshake limit, long dial limit",
         handshakeLongDial,
         TLSClientType,
         silentTLS,
         "ErrClientOffline : Get \"" + silentTLS + "\": TLS handshake timeout",
         {},
         true},
        {"server never starts the TLS handshake, handshake limit, no dial limit",
         handshakeNoDial,
         TLSClientType,
         silentTLS,
         "ErrClientOffline : Get \"" + silentTLS + "\": TLS handshake timeout",
         {},
         true},
        {"server never starts the TLS handshake, through a proxy tunnel",
         handshakeViaProxy,
         TLSClientType,
         silentTLS,
         "ErrClientOffline : Get \"" + silentTLS + "\": TLS handshake timeout",
         {},
         true},
        {"refusing proxy",
         viaDeadProxy,
         0,
         cloud_.HttpURL() + "/busy",
         std::nullopt,
         {"ErrClientOffline : Get ",
          "proxyconnect tcp: dial tcp 127.0.0.1:", ": connect: connection refused"},
         true},
        {"untrusted certificate",
         {},
         TLSClientType,
         cloud_.HttpsURL() + "/busy",
         std::nullopt,
         {"tls: failed to verify certificate"},
         false},
    };
    // The cases wait for their limits at the same time.
    std::vector<std::thread> runs;
    for (auto& c : cases) {
        // The lambda holds c by reference. This is sound because the reference is bound to an
        // element of the cases array, which outlives the threads: they are joined before the
        // function returns. All runs share one factory and one cloud.
        runs.emplace_back([&, this] {
            // Traces belong to the thread that sets them, so the name has to be set inside the
            // lambda to show up in its failures.
            SCOPED_TRACE(c.name);
            auto svc = factory_.GetClientServiceByType(c.type, c.config);
            auto start = std::chrono::steady_clock::now();
            auto res = svc->Do(Get(c.url));
            // A failed ASSERT returns from this lambda only. It keeps the checks below from
            // reading an error that is not there, and the other rows carry on.
            ASSERT_TRUE(res.err);
            // 15 seconds lies between the longest limit used, 8 seconds, and the 20 second delay
            // of /slow. A request that was ended by the late reply instead of by a limit therefore
            // fails here.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // a limit ended it
            if (c.exact) {
                EXPECT_EQ(res.err.Text(), *c.exact);
            }
            for (const auto& p : c.pieces)
                EXPECT_NE(res.err.Text().find(p), std::string::npos) << res.err.Text();
            // A search with rfind from position 0 can match only at the start, so this asks
            // whether the text begins with the marker and compares the answer with the row's flag.
            EXPECT_EQ(res.err.Text().rfind("ErrClientOffline : ", 0) == 0, c.offline)
                << res.err.Text();
        });
    }
    for (auto& t : runs) t.join();

    // A 503 is a reply, not an error.
    auto res = factory_.GetClientServiceByType(0, {})->Do(Get(cloud_.HttpURL() + "/busy"));
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value->StatusCode, 503);
    EXPECT_EQ(res.value->Body, "busy");
}

// Checks who sees the proxy credentials in four combinations: two client types, each with plain
// http and with https through a tunnel.
TEST_F(WebClientTest, ProxyCredentialsReachOnlyTheProxy) {
    TrustTestCA();
    testcloud::Proxy proxy;
    proxy.RequireCredentials("agent", "s3cret");
    cloud_.On("GET", "/hello").Reply(200, "hi");

    ClientConfig cfg;
    cfg.ProxySetting = {"127.0.0.1", proxy.Port(), "agent", "s3cret", "http"};
    // The header built from the configured user and password. The caller's own header below has a
    // different value, so equality proves that the configured one replaced it.
    const std::string expectedAuth = "Basic YWdlbnQ6czNjcmV0";

    for (ClientType type : {0, TLSClientType}) {
        for (const std::string& base : {cloud_.HttpURL(), cloud_.HttpsURL()}) {
            SCOPED_TRACE(base + " type " + std::to_string(type));
            cloud_.ClearRequests();
            // The cloud's record is cleared in each round but the proxy's is not, so the proxy
            // check needs this starting count: exactly one more request must have arrived.
            std::size_t before = proxy.Count();
            auto req = Get(base + "/hello");
            req.Header.Set("Proxy-Authorization", "Basic bGVhazpsZWFr");  // a caller's own
            auto res = factory_.GetClientServiceByType(type, cfg)->Do(req);
            ASSERT_FALSE(res.err) << res.err.Text();
            EXPECT_EQ(res.value->StatusCode, 200);
            EXPECT_EQ(res.value->Body, "hi");
            auto seen = proxy.Requests();
            ASSERT_EQ(seen.size(), before + 1);
            const auto& s = seen.back();
            // With https the proxy should see only a CONNECT. With http it should see the request
            // itself.
            EXPECT_EQ(s.Connect, base.rfind("https", 0) == 0);
            EXPECT_EQ(s.ProxyAuthorization, expectedAuth);
            auto origin = cloud_.RequestsTo("GET", "/hello");
            ASSERT_EQ(origin.size(), 1u);
            // The proxy header has to be dropped before the request reaches the origin, and the
            // configured credentials must not turn up there as ordinary Authorization either.
            EXPECT_FALSE(origin[0].HasHeader("Proxy-Authorization"));
            EXPECT_FALSE(origin[0].HasHeader("Authorization"));
        }
    }

    // Without a proxy a caller's proxy credentials go nowhere.
    for (const std::string& base : {cloud_.HttpURL(), cloud_.HttpsURL()}) {
        cloud_.ClearRequests();
        auto req = Get(base + "/hello");
        req.Header.Set("Proxy-Authorization", "Basic bGVhazpsZWFr");
        auto res = factory_.GetClientServiceByType(TLSClientType, {})->Do(req);
        ASSERT_FALSE(res.err) << res.err.Text();
        auto origin = cloud_.RequestsTo("GET", "/hello");
        ASSERT_EQ(origin.size(), 1u);
        EXPECT_FALSE(origin[0].HasHeader("Proxy-Authorization")) << base;
    }
}

// The same refusal shows up in two ways. For plain http the proxy's answer is the answer to the
// request; for https the tunnel never opens, so there is no reply to hand over and Do returns an
// error.
TEST_F(WebClientTest, ProxyRefusingCredentials) {
    TrustTestCA();
    testcloud::Proxy proxy;
    proxy.RequireCredentials("agent", "right");
    cloud_.On("GET", "/x").Reply(200, "x");
    ClientConfig cfg;
    cfg.ProxySetting = {"127.0.0.1", proxy.Port(), "agent", "wrong", "http"};
    auto svc = factory_.GetClientServiceByType(TLSClientType, cfg);

    // Plain http: the proxy's 407 is a reply.
    auto plain = svc->Do(Get(cloud_.HttpURL() + "/x"));
    ASSERT_FALSE(plain.err) << plain.err.Text();
    EXPECT_EQ(plain.value->StatusCode, 407);
    // Through a tunnel: an error naming the proxy, not offline.
    auto tls = svc->Do(Get(cloud_.HttpsURL() + "/x"));
    ASSERT_TRUE(tls.err);
    EXPECT_NE(tls.err.Text().find("proxyconnect tcp: CONNECT tunnel failed, response 407"),
              std::string::npos)
        << tls.err.Text();
    // The proxy was reached and answered, so the failure must not be counted as a missing network.
    EXPECT_FALSE(tls.err.Contains("ErrClientOffline"));
    // Covers both requests: neither got past the proxy to the origin.
    EXPECT_EQ(cloud_.Count(), 0u);
}

// This proxy never asks for credentials, yet the header must be there. Leaving user and password
// blank is not a way to switch it off.
TEST_F(WebClientTest, EmptyProxyCredentialsAreStillSent) {
    testcloud::Proxy proxy;
    cloud_.On("GET", "/x").Reply(200, "x");
    ClientConfig cfg;
    cfg.ProxySetting = {"127.0.0.1", proxy.Port(), "", "", "http"};
    auto res = factory_.GetClientServiceByType(0, cfg)->Do(Get(cloud_.HttpURL() + "/x"));
    ASSERT_FALSE(res.err) << res.err.Text();
    ASSERT_EQ(proxy.Count(), 1u);
    EXPECT_EQ(proxy.Requests()[0].ProxyAuthorization, "Basic Og==");
}

TEST_F(WebClientTest, EnvironmentProxyAndNoProxy) {
    TrustTestCA();
    testcloud::Proxy proxy;
    cloud_.On("GET", "/x").Reply(200, "x");

    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> env;
        ClientConfig config;
        bool https;
        bool viaProxy;
    };
    ClientConfig useEnv;
    useEnv.UseIEProxy = true;
    // Points at a closed port on purpose. If this setting were used in spite of UseIEProxy, the
    // request would be refused and the check for status 200 would fail.
    useEnv.ProxySetting = {"127.0.0.1", testcloud::ClosedPort(), "", "", "http"};  // ignored
    ClientConfig noScheme;
    noScheme.ProxySetting = {"127.0.0.1", testcloud::ClosedPort(), "", "",
                             ""};  // not a URL: environment
    // Has no proxy address at all, so the environment decides even though UseIEProxy was not set.
    ClientConfig none;
    ClientConfig configured;
    configured.ProxySetting = {"127.0.0.1", proxy.Port(), "", "", "http"};
    const std::string p = proxy.URL();
    const std::string hostPort = "127.0.0.1:" + std::to_string(proxy.Port());
    std::vector<Case> cases = {
        {"HTTP_PROXY for http", {{"HTTP_PROXY", p}}, useEnv, false, true},
        {"lower-case http_proxy", {{"http_proxy", p}}, useEnv, false, true},
        {"HTTP_PROXY does not cover https", {{"HTTP_PROXY", p}}, useEnv, true, false},
        {"HTTPS_PROXY for https", {{"HTTPS_PROXY", p}}, useEnv, true, true},
        {"proxy without scheme", {{"HTTP_PROXY", hostPort}}, useEnv, false, true},
        {"NO_PROXY names the host",
         {{"HTTP_PROXY", p}, {"NO_PROXY", "example.com, 127.0.0.1"}},
         useEnv,
         false,
         false},
        {"no_proxy with a CIDR",
         {{"HTTPS_PROXY", p}, {"no_proxy", "127.0.0.0/8"}},
         useEnv,
         true,
         false},
        {"NO_PROXY wildcard", {{"HTTP_PROXY", p}, {"NO_PROXY", "*"}}, useEnv, false, false},
        {"NO_PROXY other port",
         {{"HTTP_PROXY", p}, {"NO_PROXY", "127.0.0.1:1"}},
         useEnv,
         false,
         true},
        {"empty IP follows the environment", {{"HTTP_PROXY", p}}, none, false, true},
        {"empty protocol follows the environment", {{"HTTP_PROXY", p}}, noScheme, false, true},
        // NO_PROXY names the hosts that the environment's proxy skips; a
        // configured proxy carries every request.
        {"configured proxy ignores NO_PROXY",
         {{"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}},
         configured,
         false,
         true},
        {"configured proxy ignores NO_PROXY for tunnels too",
         {{"NO_PROXY", "*"}},
         configured,
         true,
         true},
        {"nothing set: direct", {}, none, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round only. Its destructor undoes the row's variables, so one row's
        // NO_PROXY cannot affect the next.
        std::vector<std::unique_ptr<testutil::ScopedEnv>> vars;
        for (const auto& [k, v] : c.env)
            vars.emplace_back(std::make_unique<testutil::ScopedEnv>(k, v));
        std::size_t before = proxy.Count();
        // A new service for each row, made after the variables are set, so that no client or
        // pooled connection from an earlier row is used again.
        auto svc = factory_.GetClientServiceByType(TLSClientType, c.config);
        auto res = svc->Do(Get((c.https ? cloud_.HttpsURL() : cloud_.HttpURL()) + "/x"));
        ASSERT_FALSE(res.err) << res.err.Text();
        EXPECT_EQ(res.value->StatusCode, 200);
        // Status 200 alone does not tell the two routes apart, since the cloud answers on both.
        // The proxy's count does: it grows by 1 when the request went through it and by 0 when it
        // went direct.
        EXPECT_EQ(proxy.Count() - before, c.viaProxy ? 1u : 0u);
    }
}

// Turning validation off works only for TLSClientType. Type 0 and the otherwise unused type 7
// check the certificate whatever the switch says.
TEST_F(WebClientTest, CertificateCheckFollowsTheSwitchOnlyForTheTLSClient) {
    cloud_.On("GET", "/x").Reply(200, "x");
    struct Case {
        ClientType type;
        bool validate;
        bool trusted;
        bool ok;
    } cases[] = {
        {TLSClientType, false, false, true},
        {TLSClientType, true, false, false},
        {0, false, false, false},
        {7, false, false, false},
        {TLSClientType, true, true, true},
        {0, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " validate " << c.validate
                                          << " trusted " << c.trusted);
        // The CA stays installed for the rest of the test, so the trusted rows must come last. An
        // untrusted row placed after one of them would find the CA and wrongly succeed.
        if (c.trusted) TrustTestCA();
        ClientConfig cfg;
        cfg.ValidateSSLCertificate = c.validate;
        auto res = factory_.GetClientServiceByType(c.type, cfg)->Do(Get(cloud_.HttpsURL() + "/x"));
        EXPECT_EQ(!res.err, c.ok) << res.err.Text();
        if (!c.ok) {
            EXPECT_NE(res.err.Text().find("certificate"), std::string::npos) << res.err.Text();
        }
    }
}

TEST_F(WebClientTest, HostNameIsCheckedToo) {
    testcloud::Cloud::Options o;
    o.Http = false;
    // This server's certificate names only "localhost". Both requests below reach the same server
    // and differ just in the host part of the URL.
    o.CertificateNames = {"localhost"};
    testcloud::Cloud named(o);
    // The CA is trusted here, so the second request can fail only because of the name and not
    // because of an unknown issuer.
    named.InstallCA(root_.Abs("/etc/ssl/cert.pem"));
    named.On("GET", "/x").Reply(200, "x");
    auto svc = factory_.GetClientServiceByType(TLSClientType, {});
    auto ok = svc->Do(Get("https://localhost:" + std::to_string(named.HttpsPort()) + "/x"));
    ASSERT_FALSE(ok.err) << ok.err.Text();
    auto bad = svc->Do(Get(named.HttpsURL() + "/x"));  // 127.0.0.1 is not in the certificate
    ASSERT_TRUE(bad.err);
    EXPECT_TRUE(bad.err.Contains("tls: failed to verify certificate")) << bad.err.Text();
}

TEST_F(WebClientTest, RedirectsAreCappedAtTenRequests) {
    // The number in the path is the count of redirects still to go, so /r/N needs N + 1 requests
    // to reach the 200 at /r/0.
    cloud_.On("GET", "re:/r/([0-9]+)").Handle([](const testcloud::Request& r) {
        int n = std::stoi(r.Matches.at(1));
        if (n == 0) return testcloud::Reply(200, "arrived");
        return testcloud::Reply::Redirect("/r/" + std::to_string(n - 1));
    });
    auto svc = factory_.GetClientServiceByType(0, {});

    auto nine = svc->Do(Get(cloud_.HttpURL() + "/r/9"));  // 10 requests in all
    ASSERT_FALSE(nine.err) << nine.err.Text();
    EXPECT_EQ(nine.value->Body, "arrived");
    EXPECT_EQ(nine.value->URL, cloud_.HttpURL() + "/r/0");
    EXPECT_EQ(cloud_.Count(), 10u);

    cloud_.ClearRequests();
    // The requests go to /r/10 down to /r/1, which makes ten. The last reply points to /r/0, so
    // the error names that address although it was never fetched.
    auto ten = svc->Do(Get(cloud_.HttpURL() + "/r/10"));
    ASSERT_TRUE(ten.err);
    EXPECT_EQ(ten.err.Text(), "Get \"" + cloud_.HttpURL() + "/r/0\": stopped after 10 redirects");
    // The error comes together with the last reply, so a caller can still look at the 302 that was
    // not followed.
    ASSERT_TRUE(ten.value);
    EXPECT_EQ(ten.value->StatusCode, 302);
    EXPECT_EQ(cloud_.Count(), 10u);  // the eleventh request is never made

    // A policy of our own stops at once.
    svc->SetCheckRedirect([](http::Request&, const std::vector<http::Request>&) {
        return exception::New("no redirects here");
    });
    cloud_.ClearRequests();
    auto stopped = svc->Do(Get(cloud_.HttpURL() + "/r/3"));
    ASSERT_TRUE(stopped.err);
    EXPECT_TRUE(stopped.err.Contains("no redirects here"));
    EXPECT_EQ(cloud_.Count(), 1u);
}

// After a 303 the client must switch to GET and drop the body; after a 307 it must repeat the same
// method and body. The landing page echoes both, giving "GET:" and "POST:payload".
TEST_F(WebClientTest, RedirectMethodsAndBodies) {
    cloud_.On("POST", "/see-other").Reply(testcloud::Reply::Redirect("/landing", 303));
    cloud_.On("POST", "/temporary").Reply(testcloud::Reply::Redirect("/landing", 307));
    cloud_.On("*", "/landing").Handle([](const testcloud::Request& r) {
        return testcloud::Reply(200, r.Method + ":" + r.Body);
    });
    auto svc = factory_.GetClientServiceByType(0, {});
    auto post = [&](const std::string& path) {
        auto r = http::NewRequest("POST", cloud_.HttpURL() + path, "payload");
        r.value.Header.Set("Content-Type", "text/plain");
        r.value.Header.Set("Authorization", "Bearer t");
        return svc->Do(r.value);
    };
    auto a = post("/see-other");
    ASSERT_FALSE(a.err) << a.err.Text();
    EXPECT_EQ(a.value->Body, "GET:");
    auto b = post("/temporary");
    ASSERT_FALSE(b.err) << b.err.Text();
    EXPECT_EQ(b.value->Body, "POST:payload");
    // Same host: the caller's headers stay.
    auto landings = cloud_.RequestsTo("*", "/landing");
    ASSERT_EQ(landings.size(), 2u);
    EXPECT_EQ(landings[1].Header("Authorization"), "Bearer t");
}

// Milliseconds count only when positive: {1, 5} gives 1 ms, while 0 and -3 fall back to the
// minutes. With neither set the result is zero.
TEST(ClientRequestTimeoutTest, MillisecondsWinWhenSet) {
    struct Case {
        std::int64_t ms, minutes;
        std::chrono::milliseconds want;
    } cases[] = {{1, 5, 1ms}, {0, 5, 5min}, {0, 0, 0ms}, {250, 0, 250ms}, {-3, 2, 2min}};
    for (const auto& c : cases) {
        ClientConfig cfg;
        cfg.TimeoutMillisecond = c.ms;
        cfg.TimeoutMinute = c.minutes;
        EXPECT_EQ(client::RequestTimeout(cfg), c.want) << c.ms << " " << c.minutes;
    }
}

TEST_F(WebClientTest, CreateKeepsTheFirstClientAndPoolsConnections) {
    cloud_.On("GET", "/x").Reply(200, "x");
    auto svc = std::make_shared<httpClientServiceImpl>(ClientConfig{});
    svc->Create();
    // Taken after the first Create and compared after the second. A second call must not replace
    // the client, or its pooled connections would be lost.
    auto first = svc->Client();
    svc->Create();
    EXPECT_EQ(svc->Client(), first);

    for (int i = 0; i < 3; ++i) ASSERT_FALSE(svc->Do(Get(cloud_.HttpURL() + "/x")).err);
    auto reqs = cloud_.RequestsTo("GET", "/x");
    ASSERT_EQ(reqs.size(), 3u);
    // The port is the client's end of the connection, so the same number for the first and third
    // request means that they shared one.
    EXPECT_EQ(reqs[0].RemotePort, reqs[2].RemotePort);  // one connection, reused

    // The per-request service makes a new client (and connection) every time.
    cloud_.ClearRequests();
    auto fresh =
        factory_.GetClientService(std::make_shared<HTTPClientFactoryImpl>(), ClientConfig{});
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(fresh->Do(Get(cloud_.HttpURL() + "/x")).err);
    reqs = cloud_.RequestsTo("GET", "/x");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].RemotePort, reqs[1].RemotePort);
}

TEST_F(WebClientTest, ServiceKeepsItsOwnCopyOfTheSettings) {
    cloud_.On("GET", "/slow").Reply(testcloud::Reply(200, "late").WithDelay(20s));
    ClientConfig cfg;
    cfg.TimeoutMillisecond = 1000;
    auto svc = factory_.GetClientServiceByType(0, cfg);
    // If the service kept a reference to cfg, the one second limit would be gone by the time of
    // the request and the late reply would arrive without an error.
    cfg.TimeoutMillisecond = 0;  // changes nothing for the service
    auto res = svc->Do(Get(cloud_.HttpURL() + "/slow"));
    ASSERT_TRUE(res.err);
    EXPECT_TRUE(res.err.Contains("request deadline exceeded while awaiting headers (Timeout)"))
        << res.err.Text();
}

TEST(ProxySettingFormatTest, CredentialsAreMasked) {
    ProxySetting p{"10.1.1.1", 8080, "alice", "pw", "http"};
    std::string v = util::Sprintf("%v", p);
    std::string pv = util::Sprintf("%+v", p);
    EXPECT_EQ(v, "{10.1.1.1 8080 ****** ****** http}");
    EXPECT_EQ(pv.find("alice"), std::string::npos);
    // The blank matters: it looks for the password as a printed value followed by the next field,
    // so two letters inside some other word do not trip the check.
    EXPECT_EQ(pv.find("pw "), std::string::npos);
    ClientConfig c;
    c.ProxySetting = p;
    // The mask must also hold when the setting is printed as part of the configuration that
    // contains it.
    EXPECT_EQ(util::Sprintf("%+v", c).find("alice"), std::string::npos);
}

}  // namespace
}  // namespace keelkit::webClient
