// The test cloud itself: scripting, recording and waiting, checked with curl.
#include "tests/support/testcloud/testcloud.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

namespace testcloud {
namespace {

using namespace std::chrono_literals;

// The arguments pass through a shell, so a caller quotes what the shell would otherwise expand.
// --noproxy '*' keeps proxy variables in the environment from diverting the requests. curl's exit
// status is dropped, so a failed transfer shows only in the output.
std::string Curl(const std::string& args) {
    std::string out;
    FILE* p = ::popen(("curl -s --noproxy '*' " + args).c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(TestCloudTest, ScriptsRecordsAndServesTLS) {
    Cloud cloud;
    cloud.On("GET", "/a").Reply(200, "first");
    cloud.On("GET", "/a").Reply(200, "second");  // the later script wins
    // The first matching POST takes the 500 and later ones the 201, whatever their path: /items/1
    // gets "once" and /items/2 gets "made".
    cloud.On("POST", "/items/*").ReplyOnce(Reply(500, "once")).Reply(201, "made");
    cloud.On("*", "re:/u/([a-z]+)").Handle([](const Request& r) {
        return Reply(200, r.Matches.at(1) + r.Param("q"));
    });

    EXPECT_EQ(Curl(cloud.HttpURL() + "/a"), "second");
    EXPECT_EQ(Curl("-X POST -d x " + cloud.HttpURL() + "/items/1"), "once");
    EXPECT_EQ(Curl("-X POST -d y " + cloud.HttpURL() + "/items/2"), "made");
    // Param decodes %20 to a blank, so the capture "abc" plus " z" gives "abc z", while Query
    // below keeps the raw text.
    EXPECT_EQ(Curl("--cacert " + cloud.CAFile() + " '" + cloud.HttpsURL() + "/u/abc?q=%20z'"),
              "abc z");
    EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + cloud.HttpURL() + "/nothing"), "404");

    ASSERT_TRUE(cloud.WaitForRequests(2, 5s, "POST", "/items/*"));
    auto posts = cloud.RequestsTo("POST", "/items/*");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].Body, "y");
    EXPECT_EQ(posts[1].Header("content-type"), "application/x-www-form-urlencoded");
    auto tls = cloud.RequestsTo("GET", "re:/u/.*");
    ASSERT_EQ(tls.size(), 1u);
    EXPECT_TRUE(tls[0].TLS);
    EXPECT_EQ(tls[0].Query, "q=%20z");
    // Two POSTs, /a, /u/abc and the unmatched /nothing make five: a request answered with 404 is
    // recorded too.
    EXPECT_EQ(cloud.Count(), 5u);
    EXPECT_FALSE(cloud.WaitForRequests(6, 50ms));
}

TEST(TestCloudTest, WaitsForRequestsFromOtherThreadsAndStopsQuickly) {
    Cloud cloud;
    cloud.On("GET", "/slow").Reply(Reply(200, "late").WithDelay(10s));
    std::thread t([&] { Curl("-m 20 " + cloud.HttpURL() + "/slow"); });
    // Returns while the reply is still held back, so Stop() meets a request in progress.
    ASSERT_TRUE(cloud.WaitForRequests(1, 5s, "GET", "/slow"));
    auto start = std::chrono::steady_clock::now();
    cloud.Stop();  // ends the delay instead of waiting it out
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // curl prints 000 when it received no HTTP response at all.
    EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + cloud.HttpURL() + "/slow"), "000");
}

}  // namespace
}  // namespace testcloud
