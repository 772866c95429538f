/*
 * Drives the outbound transport end to end: messages go through GetCommunication()->Send and the
 * tests check what a test cloud, a test proxy or a raw socket server received and what came back.
 * The fixture installs signing keys and a configuration, then resets the transport, because the
 * connection setup and the failure counter outlive a single test. Tests that change the
 * configuration therefore reset again before they send. Plain tests at the end cover the helpers
 * for compressing, reading bodies and printing requests, which need no server.
 */
#include "hostwarden/communicate/communicate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "keelkit/platform/process.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/testcloud/proxy.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::communicate {
namespace {

using namespace std::chrono_literals;

// Gives each test its own cloud, since GoogleTest builds a new fixture object per test. The state
// behind GetCommunication() is shared by the whole process, so it is reset on both sides of a
// test.
class TransportTest : public ::testing::Test {
  protected:
    // The order matters: the keys must exist before the cloud can be told which public key to
    // check against, and the reset comes last so that the next GetCommunication() starts from this
    // configuration with a failure counter of zero.
    void SetUp() override {
        publicKey = outboundtest::InstallAgentKeys();
        cloud.RequireSignature(publicKey);
        outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig& st) {
            core.AgentServiceURL = cloud.HttpURL() + "/agent/v1";
            core.EndpointID = "ep-1";
            // An empty proxy setting means requests go straight to the cloud unless a test names a
            // proxy itself.
            core.ProxySetting = {};
            st.ValidateSSLCertificate = true;
            // With 100, the first failure after a reset is still reported, so tests that expect
            // exactly one report need only one failed send.
            st.HTTPErrorThreshold = 100;
        });
        ResetForTests();
    }
    // Drops the transport before the configuration it was built from is put back.
    void TearDown() override {
        ResetForTests();
        outboundtest::ResetConfig();
    }

    // Builds a message for a path on the test cloud. The transport takes its target and method
    // from these two headers, so a test that aims elsewhere sets them by hand instead of calling
    // this.
    keelkit::protocol::Response To(const std::string& path, const std::string& body,
                                   const std::string& method = "POST") {
        auto msg = outboundtest::Message(body);
        msg.Headers.SetKeyValue(kHeaderURI, cloud.HttpURL() + path);
        msg.Headers.SetKeyValue(kHeaderMethod, method);
        return msg;
    }

    testcloud::Cloud cloud;
    // Kept beyond SetUp because the openssl test writes it to a file.
    std::string publicKey;
};

// Checks the request as the cloud saw it: the body and signature, header names brought to
// canonical case, the agent's own headers added, and internal or empty headers held back.
TEST_F(TransportTest, SendsSignedBodyWithCanonicalAndAgentHeaders) {
    cloud.On("POST", "/x").Reply(200, "ok");
    model::ProductVersion.Set("9.1.2");
    auto msg = To("/x", R"({"a":1})");
    // Deliberately lower case: it has to arrive as Halvern-Plugin-Broker-Path.
    msg.Headers.SetKeyValue("halvern-plugin-broker-path", "/x");
    msg.Headers.SetKeyValue("Halvern-Agent-OS", "mine");
    msg.Headers.SetKeyValue(kHeaderTaskBody, "secret task body");
    // A header with a name but no values must be left out, not sent as a blank line.
    msg.Headers.SetKeyValues("Halvern-Empty", {});

    auto res = GetCommunication()->Send(msg);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value->StatusCode, 200);
    EXPECT_EQ(res.value->Body, "ok");

    auto reqs = cloud.RequestsTo("POST", "/x");
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.SignatureValid, std::optional<bool>(true));
    EXPECT_EQ(r.Body, R"({"a":1})");
    EXPECT_EQ(r.Header("Halvern-Plugin-Broker-Path"), "/x");
    EXPECT_EQ(r.Header("Halvern-Agent-Version"), "9.1.2");
    EXPECT_FALSE(r.HasHeader(kHeaderTaskBody));
    EXPECT_FALSE(r.HasHeader("Halvern-Empty"));
    // The message set none of these three, so finding one would mean that the transport or its
    // HTTP library had added it.
    EXPECT_FALSE(r.HasHeader("Expect"));
    EXPECT_FALSE(r.HasHeader("Accept"));
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    // The message's own value first, then the transport's, under the canonical name.
    std::vector<std::string> os;
    for (const auto& [k, v] : r.Headers) {
        if (k == "Halvern-Agent-Os") os.push_back(v);
        // Canonical case keeps only the first letter of each dash-separated word upper case, so OS
        // becomes Os and the caller's spelling must not reach the wire.
        EXPECT_NE(k, "Halvern-Agent-OS");
    }
    EXPECT_EQ(os, (std::vector<std::string>{"mine", "darwin"}));
    // The signature is left on the message for later readers.
    EXPECT_FALSE(msg.Headers.GetKeyValue(kHeaderSign).empty());
}

// Checks the signature with a tool that shares no code with the agent, so a mistake made alike in
// signing and in the test cloud's check would still show up.
TEST_F(TransportTest, SignatureVerifiesWithOpensslTool) {
    cloud.On("POST", "/x").Reply(200);
    // The trailing newline matters: the signature must cover the exact bytes, and a trimmed body
    // would fail to verify.
    auto msg = To("/x", "payload to verify\n");
    ASSERT_FALSE(GetCommunication()->Send(msg).err);
    auto r = cloud.RequestsTo("POST", "/x").at(0);

    testutil::TempRoot dir;
    std::string pubPath = dir.WriteFile("/pub.pem", publicKey);
    std::string bodyPath = dir.WriteFile("/body", r.Body);
    // The header carries the signature as base64, while openssl dgst wants the raw bytes, hence
    // the decoding step before the check.
    std::string sigB64 = dir.WriteFile("/sig.b64", r.Header("Halvern-Agent-Payload-Sign") + "\n");
    std::string sigPath = dir.Abs("/sig.bin");
    keelkit::platform::ProcessSpec dec;
    // -A makes openssl read the base64 as one line; without it, long input that is not broken into
    // short lines may not decode.
    dec.argv = {"openssl", "base64", "-d", "-A", "-in", sigB64, "-out", sigPath};
    ASSERT_EQ(keelkit::platform::RunProcess(dec).value.exitCode, 0);
    keelkit::platform::ProcessSpec verify;
    verify.argv = {"openssl", "dgst",       "-sha256", "-verify",
                   pubPath,   "-signature", sigPath,   bodyPath};
    auto out = keelkit::platform::RunProcess(verify);
    ASSERT_FALSE(out.err) << out.err.Text();
    // openssl dgst -verify exits with 0 only when the signature matches, so the exit code alone
    // decides; its output is printed to explain a failure.
    EXPECT_EQ(out.value.exitCode, 0) << out.value.out << out.value.err;
}

// An Accept-Encoding header on the message is what asks for compression. The value is matched
// without regard to case or surrounding blanks, so " gzip " and "GZIP" compress while "deflate"
// does not. The signature has to match the bytes sent, that is, the compressed ones.
TEST_F(TransportTest, CompressesOnlyWhenAskedAndSignsTheWireBytes) {
    cloud.On("POST", "/x").Reply(200);
    struct Case {
        std::string acceptEncoding;
        bool compressed;
    } cases[] = {{" gzip ", true}, {"GZIP", true}, {"deflate", false}, {"", false}};
    for (const auto& c : cases) {
        cloud.ClearRequests();
        auto msg = To("/x", std::string(2000, 'z'));
        // The empty case stands for a message without the header, not for a header with an empty
        // value.
        if (!c.acceptEncoding.empty()) msg.Headers.SetKeyValue("Accept-Encoding", c.acceptEncoding);
        ASSERT_FALSE(GetCommunication()->Send(msg).err);
        auto r = cloud.RequestsTo("POST", "/x").at(0);
        EXPECT_EQ(r.SignatureValid, std::optional<bool>(true)) << c.acceptEncoding;
        // Holds for the compressed cases too: the body is gzip, yet no header announces it.
        EXPECT_FALSE(r.HasHeader("Content-Encoding"));
        if (c.compressed) {
            // 2000 equal characters shrink a great deal, so a smaller size proves that compression
            // took place, and unpacking proves that nothing was lost.
            EXPECT_LT(r.Body.size(), 2000u) << c.acceptEncoding;
            EXPECT_EQ(outboundtest::Gunzip(r.Body), std::string(2000, 'z'));
        } else {
            EXPECT_EQ(r.Body, std::string(2000, 'z')) << c.acceptEncoding;
        }
    }
}

// GzipCompress refuses empty input. The transport logs that once and sends the body as it was, so
// a failed compression does not fail the send.
TEST_F(TransportTest, EmptyBodyAskedToCompressGoesOutEmpty) {
    auto cap = testutil::CaptureLog();
    cloud.On("POST", "/x").Reply(200);
    auto msg = To("/x", "");
    msg.Headers.SetKeyValue("Accept-Encoding", "GZIP");
    ASSERT_FALSE(GetCommunication()->Send(msg).err);
    EXPECT_EQ(cloud.RequestsTo("POST", "/x").at(0).Body, "");
    EXPECT_EQ(cap->Count("Online-Handle:Error while compressing response body"), 1);
}

// HTTP clients often drop the body of a DELETE; here it must arrive whole and be covered by the
// signature.
TEST_F(TransportTest, DeleteCarriesItsBody) {
    cloud.On("DELETE", "/x").Reply(200);
    auto msg = To("/x", R"({"statusCode":7})", "DELETE");
    ASSERT_FALSE(GetCommunication()->Send(msg).err);
    auto r = cloud.RequestsTo("DELETE", "/x").at(0);
    EXPECT_EQ(r.Body, R"({"statusCode":7})");
    EXPECT_EQ(r.SignatureValid, std::optional<bool>(true));
}

// Which statuses of the configured proxy pass the request on to the plain client.
TEST_F(TransportTest, ConfiguredProxyFallsBackOnlyOnItsStatuses) {
    // The proxy rejects whatever it gets, so a 200 can only have come from the cloud by the direct
    // way.
    cloud.On("POST", "/x").Reply(200, "direct");
    struct Case {
        int proxyStatus;
        // 200 stands for a fallback to the direct client; any other value is the proxy's own
        // status, handed to the caller as the final answer.
        int want;
    } cases[] = {{407, 200}, {305, 200}, {401, 200}, {403, 200},
                 {504, 200}, {500, 500}, {502, 502}};
    for (const auto& c : cases) {
        testcloud::Proxy proxy;
        proxy.RejectWith(c.proxyStatus);
        outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
            core.ProxySetting.IP = "127.0.0.1";
            core.ProxySetting.Port = proxy.Port();
            core.ProxySetting.Protocol = "http";
        });
        // Each round has a new proxy on its own port, so the transport must be rebuilt or it would
        // go on using the one from the round before.
        ResetForTests();
        cloud.ClearRequests();
        auto msg = To("/x", "b");
        auto res = GetCommunication()->Send(msg);
        ASSERT_FALSE(res.err) << res.err.Text();
        EXPECT_EQ(res.value->StatusCode, c.want) << c.proxyStatus;
        EXPECT_EQ(proxy.Count(), 1u);
        // With 407 the proxy and the cloud see one request each; with 500 the proxy sees one and
        // the cloud none.
        EXPECT_EQ(cloud.Count("POST", "/x"), c.want == 200 ? 1u : 0u) << c.proxyStatus;
    }
}

// Proxy credentials are meant for the first hop alone, so the proxy must accept them and the cloud
// must not see them.
TEST_F(TransportTest, WorkingProxyCarriesTheRequestAndItsCredentialsStayWithTheProxy) {
    cloud.On("POST", "/x").Reply(200, "via proxy");
    testcloud::Proxy proxy;
    proxy.RequireCredentials("puser", "ppass");
    outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.ProxySetting.IP = "127.0.0.1";
        core.ProxySetting.Port = proxy.Port();
        core.ProxySetting.Protocol = "http";
        core.ProxySetting.UserName = "puser";
        core.ProxySetting.Password = "ppass";
    });
    ResetForTests();
    auto msg = To("/x", "b");
    auto res = GetCommunication()->Send(msg);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value->Body, "via proxy");
    ASSERT_EQ(proxy.Count(), 1u);
    EXPECT_EQ(proxy.Requests()[0].Status, 0);  // forwarded, not refused
    EXPECT_FALSE(cloud.RequestsTo("POST", "/x").at(0).HasHeader("Proxy-Authorization"));
}

// The fixture sets no proxy, so this 407 comes from the cloud itself. It must not start the
// fallback that a proxy's 407 does: the caller gets the status as it is, after a single post.
TEST_F(TransportTest, PlainReplyIsFinalWhateverItsStatus) {
    cloud.On("POST", "/x").Reply(407, "no");
    auto msg = To("/x", "b");
    auto res = GetCommunication()->Send(msg);
    ASSERT_FALSE(res.err);
    EXPECT_EQ(res.value->StatusCode, 407);
    EXPECT_EQ(cloud.Count("POST", "/x"), 1u);
}

TEST_F(TransportTest, UnreachableCloudGivesOfflineErrorAndNoReport) {
    // A port with nothing listening on it, so the connection is refused before any byte is sent.
    int closed = testcloud::ClosedPort();
    // The report address is given a working reply, so that a report sent by mistake would succeed
    // and be counted below.
    cloud.On("POST", "re:.*/agentError").Reply(200);
    auto msg = outboundtest::Message("b");
    msg.Headers.SetKeyValue(kHeaderURI, "http://127.0.0.1:" + std::to_string(closed) + "/x");
    msg.Headers.SetKeyValue(kHeaderMethod, "POST");
    auto res = GetCommunication()->Send(msg);
    ASSERT_TRUE(res.err);
    EXPECT_TRUE(res.err.Contains("ErrClientOffline")) << res.err.Text();
    // Being offline is not counted as a communication error, so it does not use up a place in the
    // thinned-out reporting.
    EXPECT_EQ(ErrorCounter(), 0);
    EXPECT_EQ(cloud.Count("POST", "re:.*/agentError"), 0u);
}

// Calls the lower-level method directly, since the URL must fail while the request is being built,
// before any connection.
TEST_F(TransportTest, BadURLIsCreateRequestError) {
    auto res = GetCommunication()->CreateAndExecuteRequest("POST", "not a url", "t", "b", {});
    ASSERT_TRUE(res.err);
    // rfind with start position 0 finds the text only at the very beginning, which makes this a
    // prefix check.
    EXPECT_EQ(res.err.Text().rfind("CreateRequest Failed ", 0), 0u) << res.err.Text();
}

// Failures 1, 100 and 199 of 250 are reported with the default threshold; a
// threshold of 2 or less reports every failure.
TEST_F(TransportTest, CommunicationErrorsAreThinnedOutByThreshold) {
    cloud.On("POST", "/agent/v1/ep-1/agentError").Reply(200);
    // Never sent by this test: it only plays the failed request that each SendError call reports
    // on.
    auto req = BuildRequest("POST", cloud.HttpURL() + "/y", {}, "b").value;
    struct Case {
        int threshold;
        int failures;
        // At threshold 100 the reports lie 99 failures apart, so 250 failures give three; at 2 and
        // 0 the number of reports equals the number of failures.
        std::size_t reports;
    } cases[] = {{100, 250, 3}, {2, 5, 5}, {0, 4, 4}};
    for (const auto& c : cases) {
        outboundtest::SetConfig([&](conf::CoreConfig&, conf::CoreStaticConfig& st) {
            st.HTTPErrorThreshold = c.threshold;
        });
        ResetForTests();
        cloud.ClearRequests();
        auto com = GetCommunication();
        for (int i = 0; i < c.failures; ++i) {
            // SendError returns no error for a failure it merely counts, so the caller cannot tell
            // from the result whether a report went out.
            ASSERT_FALSE(com->SendError("t", &req, keelkit::exception::New("EOF")));
        }
        EXPECT_EQ(cloud.Count("POST", "/agent/v1/ep-1/agentError"), c.reports) << c.threshold;
    }
    // The cloud's record is cleared in every round, so these are the reports of the last case,
    // threshold 0.
    auto reports = cloud.RequestsTo("POST", "/agent/v1/ep-1/agentError");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].SignatureValid, std::optional<bool>(true));
    EXPECT_NE(reports[0].Body.find(R"("source": "Hostwarden-Communication")"), std::string::npos)
        << reports[0].Body;
    EXPECT_EQ(reports[0].Header("Halvern-Plugin-Persist-Data"), "false");
}

// An offline error is accepted without complaint but leaves the counter at 0, whereas a missing
// request or a missing error is refused with a message.
TEST_F(TransportTest, OfflineErrorsAndBadArgumentsAreNotCounted) {
    auto req = BuildRequest("POST", cloud.HttpURL() + "/y", {}, "b").value;
    auto com = GetCommunication();
    EXPECT_FALSE(com->SendError("t", &req, keelkit::exception::New("ErrClientOffline : x")));
    EXPECT_EQ(ErrorCounter(), 0);
    EXPECT_TRUE(com->SendError("t", nullptr, keelkit::exception::New("x"))
                    .Contains("Invalid parameters supplied"));
    EXPECT_TRUE(com->SendError("t", &req, nullptr).Contains("Invalid parameters supplied"));
}

// A server that answers garbage fails the request without marking the
// network unreachable: it is counted (and reported) only while certificate
// validation is on.
TEST_F(TransportTest, FailuresAreReportedOnlyWhileCertificateValidationIsOn) {
    cloud.On("POST", "/agent/v1/ep-1/agentError").Reply(200);
    // The connection works and bytes come back, but without an HTTP status line there is no reply
    // to read. That sets this failure apart from an unreachable host.
    testcloud::RawServer garbage("not http at all\r\n\r\n");
    for (bool validate : {true, false}) {
        outboundtest::SetConfig([&](conf::CoreConfig&, conf::CoreStaticConfig& st) {
            st.ValidateSSLCertificate = validate;
        });
        // Also puts the counter back to zero; otherwise the second round would start from the 1
        // left by the first.
        ResetForTests();
        cloud.ClearRequests();
        auto msg = outboundtest::Message("b");
        msg.Headers.SetKeyValue(kHeaderURI, garbage.URL() + "/x");
        msg.Headers.SetKeyValue(kHeaderMethod, "POST");
        auto res = GetCommunication()->Send(msg);
        ASSERT_TRUE(res.err);
        EXPECT_FALSE(res.err.Contains("ErrClientOffline")) << res.err.Text();
        EXPECT_EQ(ErrorCounter(), validate ? 1 : 0);
        EXPECT_EQ(cloud.Count("POST", "/agent/v1/ep-1/agentError"), validate ? 1u : 0u);
    }
}

// A connection that ends after the body went out, by an orderly close or a
// reset: the message is posted once, and its failure reported once. Only a
// proxy named by the environment gets a further attempt.
TEST_F(TransportTest, ConnectionLostAfterTheBodyPostsOnceWithoutAnEnvironmentProxy) {
    cloud.On("POST", "/agent/v1/ep-1/agentError").Reply(200);
    // Both spellings of both variables are cleared, because a proxy set on the machine running the
    // tests would add an attempt and spoil the count of one.
    testutil::ScopedEnv noHttp("HTTP_PROXY", std::nullopt);
    testutil::ScopedEnv noHttpLower("http_proxy", std::nullopt);
    testutil::ScopedEnv noHttps("HTTPS_PROXY", std::nullopt);
    testutil::ScopedEnv noHttpsLower("https_proxy", std::nullopt);
    for (auto hangup : {testcloud::RawServer::Hangup::Close, testcloud::RawServer::Hangup::Reset}) {
        ResetForTests();
        cloud.ClearRequests();
        // Has no reply to give: it takes the request and then ends the connection in the way under
        // test.
        testcloud::RawServer lb({}, hangup);
        auto msg = outboundtest::Message("the body");
        msg.Headers.SetKeyValue(kHeaderURI, lb.URL() + "/x");
        msg.Headers.SetKeyValue(kHeaderMethod, "POST");
        auto res = GetCommunication()->Send(msg);
        ASSERT_TRUE(res.err);
        // Either text is accepted in both rounds; what counts is that the loss is reported as an
        // error and the message is not posted again.
        EXPECT_TRUE(res.err.Contains("EOF") || res.err.Contains("connection reset by peer"))
            << res.err.Text();
        EXPECT_EQ(lb.Requests(), 1) << res.err.Text();
        EXPECT_EQ(cloud.Count("POST", "/agent/v1/ep-1/agentError"), 1u);
    }

    // With a proxy named by the environment (here one that hangs up too)
    // the last attempt goes through it again.
    outboundtest::SetConfig([&](conf::CoreConfig&, conf::CoreStaticConfig& st) {
        st.ValidateSSLCertificate = false;  // no report through the proxy
    });
    testcloud::RawServer proxy({}, testcloud::RawServer::Hangup::Close);
    // Overrides the cleared value from above until the end of the test.
    testutil::ScopedEnv viaProxy("HTTP_PROXY", proxy.URL());
    // An exclusion list could send the request past the proxy, so both spellings are cleared.
    testutil::ScopedEnv direct("NO_PROXY", std::nullopt);
    testutil::ScopedEnv directLower("no_proxy", std::nullopt);
    ResetForTests();
    auto msg = outboundtest::Message("the body");
    // Nothing listens at the target, so the requests counted below can only have been made to the
    // proxy.
    msg.Headers.SetKeyValue(kHeaderURI,
                            "http://127.0.0.1:" + std::to_string(testcloud::ClosedPort()) + "/x");
    msg.Headers.SetKeyValue(kHeaderMethod, "POST");
    EXPECT_TRUE(GetCommunication()->Send(msg).err);
    // One request from an earlier attempt and one from the last, both ended by the proxy without
    // an answer.
    EXPECT_EQ(proxy.Requests(), 2);
}

// Replies are read up to a few MiB after decoding: a gzip bomb does not fill
// the memory, comes back without its body as an unreadable reply, and is
// not posted again.
TEST_F(TransportTest, ReplyBeyondTheBoundAfterDecodingIsUnreadableAndFinal) {
    // 64 MiB of one character, 67108864 bytes, packs into less than 1 MiB. A limit on the received
    // bytes alone would let it through, so the bound has to apply while decoding.
    const std::string bomb = outboundtest::Gzip(std::string(64u << 20, '0'));
    ASSERT_LT(bomb.size(), 1u << 20);
    cloud.On("POST", "/bomb")
        .Reply(testcloud::Reply(200, bomb).WithHeader("Content-Encoding", "gzip"));
    // One byte over the limit here and exactly the limit below: the bound itself is still allowed.
    cloud.On("POST", "/big").Reply(200, std::string(kMaxReplyBytes + 1, 'x'));
    cloud.On("POST", "/fits").Reply(200, std::string(kMaxReplyBytes, 'x'));
    for (const char* path : {"/bomb", "/big"}) {
        auto msg = To(path, "b");
        auto res = GetCommunication()->Send(msg);
        ASSERT_TRUE(res.err) << path;
        EXPECT_TRUE(res.err.Contains("ErrResponseBody")) << res.err.Text();
        // Error and reply are both set: the status was read before the body became too large, so
        // the caller still learns that the cloud answered 200.
        ASSERT_TRUE(res.value) << path;
        EXPECT_EQ(res.value->StatusCode, 200);
        EXPECT_TRUE(res.value->Body.empty());
        EXPECT_EQ(cloud.Count("POST", path), 1u) << path;
    }
    auto msg = To("/fits", "b");
    auto res = GetCommunication()->Send(msg);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value->Body.size(), kMaxReplyBytes);
}

// Changing the configuration is followed by ResetConfiguration on the same object, which must pick
// up the new proxy and stay usable. The first send shows that the proxy is not used before that.
TEST_F(TransportTest, ResetConfigurationRebuildsFromTheNewProxySettings) {
    cloud.On("POST", "/x").Reply(200);
    testcloud::Proxy proxy;
    auto msg = To("/x", "b");
    ASSERT_FALSE(GetCommunication()->Send(msg).err);
    EXPECT_EQ(proxy.Count(), 0u);
    outboundtest::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        core.ProxySetting.IP = "127.0.0.1";
        core.ProxySetting.Port = proxy.Port();
        core.ProxySetting.Protocol = "http";
    });
    auto com = GetCommunication();
    com->ResetConfiguration();
    // A fresh message, since the first one has been through Send and now carries its signature.
    auto again = To("/x", "b");
    ASSERT_FALSE(com->Send(again).err);
    EXPECT_EQ(proxy.Count(), 1u);
}

// Pins the exact error text for empty input, then packs and unpacks three bytes to show that short
// input is fine.
TEST(GzipCompress, EmptyInputIsRefused) {
    auto r = GzipCompress("", "t");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), "GzipCompress: gzip compress data gets invalid input data");
    auto ok = GzipCompress("abc", "t");
    ASSERT_FALSE(ok.err);
    EXPECT_EQ(outboundtest::Gunzip(ok.value), "abc");
}

// Reading twice gives the same text, so looking at a body, for instance to log it, does not take
// it away from the later send.
TEST(GetReader, LeavesTheBodyReadable) {
    auto msg = outboundtest::Message("hello");
    EXPECT_EQ(GetReader(msg), "hello");
    EXPECT_EQ(GetReader(msg), "hello");
    auto none = outboundtest::Message("");
    EXPECT_EQ(GetReader(none), "");
}

// The result is a view into the body's own memory, so it is good only while that body lives. The
// unchanged body pointer shows that an in-memory body is not replaced either.
TEST(BodyBytes, InMemoryBodyIsSeenWhereItLiesAStreamIsReadOnceAndKept) {
    auto msg = outboundtest::Message("hello");
    auto* kept = msg.Body.get();
    std::string_view first = BodyBytes(msg);
    EXPECT_EQ(first, "hello");
    EXPECT_EQ(BodyBytes(msg).data(), first.data());  // the same bytes, not a copy
    EXPECT_EQ(msg.Body.get(), kept);

    // A body on a stream (a pipe): read to its end once, then kept in memory.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The 11 bytes fit into the pipe's buffer, so the write does not block without a reader. The
    // write end is closed next; otherwise reading to the end would wait forever.
    ASSERT_EQ(::write(fds[1], "from a pipe", 11), 11);
    ::close(fds[1]);
    auto piped = outboundtest::Message("");
    // With owned set, the reader takes over the read end, so the test does not close it itself.
    piped.Body = std::make_shared<keelkit::protocol::FdReader>(fds[0], /*owned=*/true);
    EXPECT_EQ(BodyBytes(piped), "from a pipe");
    // The pipe is drained by now, so the second call can only succeed from the kept copy.
    EXPECT_EQ(BodyBytes(piped), "from a pipe");
    EXPECT_EQ(GetReader(piped), "from a pipe");

    auto none = outboundtest::Message("");
    // A message without any body object must read as empty, not crash.
    none.Body = nullptr;
    EXPECT_EQ(BodyBytes(none), "");
}

// The request is only turned into text, never sent. Secrets in two headers and the password inside
// the URL must vanish, while the ordinary request id stays readable, so the masking does not blank
// out everything.
TEST(RequestText, MasksCredentialsAndTokens) {
    keelkit::protocol::Headers h;
    h.SetKeyValue("Halvern-Platform-Registration-Token", "tok-secret");
    h.SetKeyValue("Authorization", "Bearer abc");
    h.SetKeyValue("X-Request-Id", "id1");
    auto req = BuildRequest("POST", "http://u:pw@127.0.0.1:1/x", h, "").value;
    std::string text = RequestText(req);
    EXPECT_EQ(text.find("tok-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("Bearer abc"), std::string::npos) << text;
    EXPECT_EQ(text.find(":pw@"), std::string::npos) << text;
    EXPECT_NE(text.find("id1"), std::string::npos) << text;
}

}  // namespace
}  // namespace hostwarden::communicate
