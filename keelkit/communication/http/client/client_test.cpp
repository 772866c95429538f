#include "keelkit/communication/http/client/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/testutil.h"

namespace keelkit::client {
namespace {

using namespace std::chrono_literals;

std::string Gzip(const std::string& in) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

http::Request Get(const std::string& url) { return http::NewRequest("GET", url).value; }

TEST(NoProxyTest, Matching) {
    struct Case {
        std::string list, host;
        int port;
        bool direct;
    } cases[] = {
        {"*", "anything.example", 80, true},
        {"example.com", "example.com", 80, true},
        {"example.com", "api.example.com", 443, true},
        {"example.com", "badexample.com", 80, false},
        {".example.com", "example.com", 80, false},
        {".example.com", "a.example.com", 80, true},
        {"*.example.com", "a.example.com", 80, true},
        {"example.com:8080", "example.com", 80, false},
        {"example.com:8080", "example.com", 8080, true},
        {"10.0.0.0/8", "10.2.3.4", 80, true},
        {"10.0.0.0/8", "11.2.3.4", 80, false},
        {"192.168.1.5", "192.168.1.5", 443, true},
        {"::1", "::1", 80, true},
        {"[::1]:80", "::1", 80, true},
        {" foo , Example.COM ", "example.com", 80, true},
        {"", "example.com", 80, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.direct)
            << c.list << " / " << c.host << ":" << c.port;
    }
}

TEST(ChooseProxyTest, ConfiguredOrEnvironment) {
    testutil::ScopedEnv a("HTTP_PROXY", "env-proxy:3128");
    testutil::ScopedEnv b("http_proxy", std::nullopt);
    testutil::ScopedEnv c("NO_PROXY", "skip.example");
    testutil::ScopedEnv d("no_proxy", std::nullopt);
    auto target = http::ParseURL("http://cloud.example/x").value;
    auto skipped = http::ParseURL("http://skip.example/x").value;

    struct Case {
        std::string name;
        bool useIE;
        ProxySetting p;
        std::string want;  // proxy URL for target
    } cases[] = {
        {"configured", false, {"10.9.8.7", 8080, "u", "p", "http"}, "http://10.9.8.7:8080"},
        {"use environment wins",
         true,
         {"10.9.8.7", 8080, "u", "p", "http"},
         "http://env-proxy:3128"},
        {"no IP", false, {"", 8080, "u", "p", "http"}, "http://env-proxy:3128"},
        {"no protocol", false, {"10.9.8.7", 8080, "u", "p", ""}, "http://env-proxy:3128"},
        {"bad protocol", false, {"10.9.8.7", 8080, "u", "p", "h t"}, "http://env-proxy:3128"},
        {"bad host", false, {"a b", 8080, "u", "p", "http"}, "http://env-proxy:3128"},
    };
    for (const auto& c : cases) {
        ClientConfig cfg;
        cfg.UseIEProxy = c.useIE;
        cfg.ProxySetting = c.p;
        auto sel = ChooseProxy(cfg);
        auto choice = sel.For(target);
        EXPECT_EQ(choice.URL, c.want) << c.name;
        if (sel.IsFixed()) {
            EXPECT_TRUE(choice.HasCredentials);
            EXPECT_EQ(sel.For(skipped).URL, c.want)
                << "NO_PROXY does not apply to a configured proxy";
        } else {
            EXPECT_EQ(sel.For(skipped).URL, "") << c.name;
        }
    }
}

class CurlClientTest : public ::testing::Test {
  protected:
    CurlClientTest() {
        for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
            env_.emplace_back(std::make_unique<testutil::ScopedEnv>(n, std::nullopt));
        }
        root_.UseAsRoot();
        cloud_.InstallCA(root_.Abs("/etc/ssl/cert.pem"));
    }
    std::vector<std::unique_ptr<testutil::ScopedEnv>> env_;
    testutil::TempRoot root_;
    testcloud::Cloud cloud_;
    std::shared_ptr<Client> client_ = TLS(ClientConfig{});
};

TEST_F(CurlClientTest, GzipRepliesAreUnpackedUnlessTheCallerAskedItself) {
    const std::string text(20000, 'z');
    cloud_.On("GET", "/gz")
        .Reply(testcloud::Reply(200, Gzip(text))
                   .WithContentType("application/octet-stream")
                   .WithHeader("Content-Encoding", "gzip"));
    auto res = client_->Do(Get(cloud_.HttpsURL() + "/gz"));
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value->Body, text);
    EXPECT_TRUE(res.value->Uncompressed);
    EXPECT_FALSE(res.value->Header.Has("Content-Encoding"));
    EXPECT_EQ(cloud_.Requests().back().Header("Accept-Encoding"), "gzip");

    auto own = Get(cloud_.HttpsURL() + "/gz");
    own.Header.Set("Accept-Encoding", "gzip");
    auto raw = client_->Do(own);
    ASSERT_FALSE(raw.err) << raw.err.Text();
    EXPECT_EQ(raw.value->Body, Gzip(text));
    EXPECT_FALSE(raw.value->Uncompressed);
    EXPECT_EQ(raw.value->Header.Get("Content-Encoding"), "gzip");
}

TEST_F(CurlClientTest, StreamedBodiesAndLimits) {
    std::string big(5u << 20, 'b');
    cloud_.On("GET", "/big")
        .Reply(testcloud::Reply(200, big).WithContentType("application/octet-stream"));

    std::size_t got = 0;
    int targets = 0;
    auto req = Get(cloud_.HttpURL() + "/big");
    req.Target = [&](const http::Response& head) -> Result<http::BodyWriter> {
        ++targets;
        EXPECT_EQ(head.StatusCode, 200);
        EXPECT_EQ(head.ContentLength, static_cast<std::int64_t>(big.size()));
        return {[&](std::string_view chunk) -> Error {
                    got += chunk.size();
                    return nullptr;
                },
                nullptr};
    };
    auto res = client_->Do(req);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(targets, 1);
    EXPECT_EQ(got, big.size());
    EXPECT_TRUE(res.value->Body.empty());
    EXPECT_TRUE(res.value->BodyStreamed);

    // A writer that fails stops the transfer; the reply comes back with the error.
    auto stop = Get(cloud_.HttpURL() + "/big");
    Error disk = exception::New("disk full");
    stop.Target = [&](const http::Response&) -> Result<http::BodyWriter> {
        return {[&](std::string_view) { return disk; }, nullptr};
    };
    auto stopped = client_->Do(stop);
    ASSERT_TRUE(stopped.err);
    EXPECT_TRUE(stopped.err.Is(disk));
    ASSERT_TRUE(stopped.value);
    EXPECT_EQ(stopped.value->StatusCode, 200);

    // Bodies kept in memory are bounded.
    auto small = Get(cloud_.HttpURL() + "/big");
    small.MaxBodyBytes = 1 << 20;
    auto limited = client_->Do(small);
    ASSERT_TRUE(limited.err);
    EXPECT_TRUE(limited.err.Contains("larger than"));
}

TEST_F(CurlClientTest, RequestsAsSent) {
    cloud_.On("*", "/echo").Handle([](const testcloud::Request& r) {
        return testcloud::Reply(200, r.Method + "|" + r.Body + "|" + r.Header("Content-Type") +
                                         "|" + r.Header("Expect") + "|" + r.Header("X-Request-Id"));
    });
    auto post = http::NewRequest("POST", cloud_.HttpURL() + "/echo", std::string(3000, 'p')).value;
    post.Header.Set("x-request-id", "txn-1");
    auto r1 = client_->Do(post);
    ASSERT_FALSE(r1.err) << r1.err.Text();
    EXPECT_EQ(r1.value->Body, "POST|" + std::string(3000, 'p') + "|||txn-1");

    auto del = http::NewRequest("DELETE", cloud_.HttpURL() + "/echo", "{\"statusCode\":7}").value;
    del.Header.Set("Content-Type", "application/json");
    auto r2 = client_->Do(del);
    ASSERT_FALSE(r2.err) << r2.err.Text();
    EXPECT_EQ(r2.value->Body, "DELETE|{\"statusCode\":7}|application/json||");

    auto head = client_->Do(http::NewRequest("HEAD", cloud_.HttpURL() + "/echo").value);
    ASSERT_FALSE(head.err) << head.err.Text();
    EXPECT_EQ(head.value->StatusCode, 200);
    EXPECT_TRUE(head.value->Body.empty());

    // A header value that would start another header line is refused before sending.
    std::size_t before = cloud_.Count();
    auto evil = Get(cloud_.HttpURL() + "/echo");
    evil.Header.Set("X-Name", "a\r\nX-Injected: 1");
    auto r3 = client_->Do(evil);
    ASSERT_TRUE(r3.err);
    EXPECT_TRUE(r3.err.Contains("invalid header field value"));
    EXPECT_EQ(cloud_.Count(), before);

    auto ftp = client_->Do(Get("ftp://127.0.0.1/x"));
    ASSERT_TRUE(ftp.err);
    EXPECT_EQ(ftp.err.Text(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

    int closed = testcloud::ClosedPort();
    auto secret =
        client_->Do(Get("http://user:hunter2@127.0.0.1:" + std::to_string(closed) + "/x"));
    ASSERT_TRUE(secret.err);
    EXPECT_EQ(secret.err.Text().find("hunter2"), std::string::npos) << secret.err.Text();
}

TEST_F(CurlClientTest, FailingCallbacksAndOversizedHeadsEndTheTransferCleanly) {
    cloud_.On("GET", "/data").Reply(200, std::string(100000, 'd'));
    struct Case {
        std::string name;
        http::BodyTarget target;
        std::string want;
    } cases[] = {
        {"target throws",
         [](const http::Response&) -> Result<http::BodyWriter> {
             throw std::runtime_error("no room");
         },
         "body target failed: no room"},
        {"writer throws",
         [](const http::Response&) -> Result<http::BodyWriter> {
             return {[](std::string_view) -> Error { throw std::runtime_error("disk gone"); },
                     nullptr};
         },
         "disk gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = Get(cloud_.HttpURL() + "/data");
        req.Target = c.target;
        auto res = client_->Do(req);
        ASSERT_TRUE(res.err);
        EXPECT_TRUE(res.err.Contains(c.want)) << res.err.Text();
    }
    // The client still works afterwards.
    auto ok = client_->Do(Get(cloud_.HttpURL() + "/data"));
    ASSERT_FALSE(ok.err) << ok.err.Text();
    EXPECT_EQ(ok.value->Body.size(), 100000u);

    // A head without end is cut off.
    std::string endless = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; endless.size() < (2u << 20); ++i)
        endless += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    testcloud::RawServer huge(endless);
    auto cut = client_->Do(Get(huge.URL() + "/x"));
    ASSERT_TRUE(cut.err);
    // (libcurl has a limit of its own, below ours; either one ends it.)
    EXPECT_TRUE(cut.err.Contains("response headers")) << cut.err.Text();
}

TEST_F(CurlClientTest, IdleHandlesExpire) {
    cloud_.On("GET", "/x").Reply(200, "x");
    Options o;
    o.IdleConnTimeout = 300ms;
    Client c(o);
    ASSERT_FALSE(c.Do(Get(cloud_.HttpURL() + "/x")).err);
    ASSERT_FALSE(c.Do(Get(cloud_.HttpURL() + "/x")).err);
    // Idle for longer than the idle time-out, but not as long as the cloud (1 s)
    // or the library's own connection age limit (1 s) would allow.
    std::this_thread::sleep_for(700ms);
    ASSERT_FALSE(c.Do(Get(cloud_.HttpURL() + "/x")).err);
    auto reqs = cloud_.RequestsTo("GET", "/x");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].RemotePort, reqs[1].RemotePort);  // reused while fresh
    EXPECT_NE(reqs[1].RemotePort, reqs[2].RemotePort);  // closed after the idle time
    EXPECT_EQ(c.PooledHandles(), 1u);
}

TEST(ProxyAddressTextTest, PasswordsAreMasked) {
    for (std::string value :
         {"http://agent:s3cr3t@proxy host:3128", "agent:s3cr3t@proxy host:3128"}) {
        testutil::ScopedEnv a("HTTP_PROXY", value);
        testutil::ScopedEnv b("NO_PROXY", std::nullopt);
        testutil::ScopedEnv c("no_proxy", std::nullopt);
        auto choice =
            ProxySelector::Environment().For(http::ParseURL("http://cloud.example/").value);
        ASSERT_TRUE(choice.Err) << value;
        EXPECT_EQ(choice.Err.Text().find("s3cr3t"), std::string::npos) << choice.Err.Text();
        EXPECT_NE(choice.Err.Text().find("agent:xxxxx@"), std::string::npos) << choice.Err.Text();
    }
}

TEST_F(CurlClientTest, RedirectToAnotherSchemeIsRefused) {
    cloud_.On("GET", "/to-file").Reply(testcloud::Reply::Redirect("file:///etc/passwd"));
    auto res = client_->Do(Get(cloud_.HttpURL() + "/to-file"));
    ASSERT_TRUE(res.err);
    EXPECT_TRUE(res.err.Contains("unsupported protocol scheme \"file\"")) << res.err.Text();
}

TEST_F(CurlClientTest, ConcurrentRequestsShareOneClient) {
    cloud_.On("GET", "re:/n/([0-9]+)").Handle([](const testcloud::Request& r) {
        return testcloud::Reply(200, "n=" + r.Matches.at(1));
    });
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::string n = std::to_string(t * 100 + i);
                auto base = (i % 2) ? cloud_.HttpsURL() : cloud_.HttpURL();
                auto res = client_->Do(Get(base + "/n/" + n));
                if (!res.err && res.value->Body == "n=" + n) ++ok;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 160);
    EXPECT_GT(client_->PooledHandles(), 0u);
}

}  // namespace
}  // namespace keelkit::client
