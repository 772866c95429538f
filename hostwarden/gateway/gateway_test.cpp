/*
 * Exercises the gateway service over configurations built in memory, without a network: each test
 * makes a gatewayDal, hands it a download or a checksum list and checks what comes back.
 * MakeConfig supplies the gateways and the preferred hash, Download the file to fetch. Log lines
 * are counted through a capture, and failure records go to a lambda in place of the real sender.
 * The last test checks model::SafeURL by itself.
 */
#include "hostwarden/gateway/gateway.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/testutil/logcapture/logcapture.h"

namespace hostwarden::gateway {
namespace {

using keelschema::autoupdate::Checksum;

// Starts from the built-in settings and overrides the endpoint ID, the hash algorithm and the
// gateway list. "EP-1" comes back in the header and record checks below, so the value must change
// in all of them together.
model::ConfigPtr MakeConfig(std::vector<std::string> gateways, std::string defaultHash = "MD5") {
    conf::Parts parts;
    auto core = std::make_shared<conf::CoreConfig>(conf::NewCoreConfig());
    core->EndpointID = "EP-1";
    parts.Core = core;
    auto st = std::make_shared<conf::CoreStaticConfig>(conf::NewCoreStaticConfig());
    st->GatewaySettings.DefaultHashAlgorithm = std::move(defaultHash);
    parts.Static = st;
    parts.Plugin = std::make_shared<conf::AgentPluginConfig>(conf::NewAgentPluginConfig());
    auto third = std::make_shared<conf::ThirdPartyConfig>();
    third->GatewayIPList = std::move(gateways);
    parts.ThirdParty = third;
    return std::make_shared<conf::Config>(parts);
}

keelkit::downloader::Config Download(keelkit::checksum::Type type, std::string sum) {
    keelkit::downloader::Config c;
    c.URL = "https://cdn.example/pkg.zip";
    c.CheckSumType = type;
    c.CheckSum = std::move(sum);
    return c;
}

TEST(GetGatewayConfig, MirrorsOnlyForAFileWithADigestToVerify) {
    struct Case {
        const char* why;
        std::vector<std::string> gateways;
        keelkit::checksum::Type type;
        std::string sum;
        bool mirrored;
    } cases[] = {
        {"no gateway configured", {}, keelkit::checksum::MD5, "abc", false},
        {"two gateways and an MD5 digest",
         {"10.0.0.1", "10.0.0.2:8080"},
         keelkit::checksum::MD5,
         "abc",
         true},
        {"SHA256 digest", {"10.0.0.1"}, keelkit::checksum::SHA256, "abc", true},
        {"checksum kind but no value: nothing to verify",
         {"10.0.0.1"},
         keelkit::checksum::MD5,
         "",
         false},
        {"kind NONE: nothing to verify", {"10.0.0.1"}, keelkit::checksum::NONE, "abc", false},
    };
    for (const auto& c : cases) {
        // The sender may be null here because GetGatewayConfig reports no failure.
        gatewayDal dal(keelkit::logger::Get(), MakeConfig(c.gateways), nullptr);
        auto cfg = Download(c.type, c.sum);
        model::Transaction tx{"tx"};
        dal.GetGatewayConfig(cfg, tx);
        // An unmirrored download must keep its retry count and headers too, not just its empty
        // mirror list.
        if (!c.mirrored) {
            EXPECT_TRUE(cfg.MirrorSites.empty()) << c.why;
            EXPECT_EQ(cfg.DownloadRetryCount, 0) << c.why;
            EXPECT_TRUE(cfg.Header.empty()) << c.why;
            continue;
        }
        // Compared as sets, because the shuffle makes the order differ from run to run.
        std::set<std::string> got, want;
        for (const auto& m : cfg.MirrorSites) got.insert(m.MirrorURL);
        for (const auto& g : c.gateways) want.insert("http://" + g + "/download");
        EXPECT_EQ(got, want) << c.why;
        // MakeConfig sets neither number, so 5 retries and 300 seconds are what a gateway download
        // gets without a setting from the test.
        EXPECT_EQ(cfg.DownloadRetryCount, 5) << c.why;
        EXPECT_EQ(cfg.DownloadRetryDelay, std::chrono::seconds(300)) << c.why;
        EXPECT_EQ(cfg.Header["endpointID"], "EP-1") << c.why;
        EXPECT_EQ(cfg.Header["hostName"], HostName()) << c.why;
    }
}

TEST(GetGatewayConfig, ShufflesTheMirrorsIncludingOnesAlreadyThere) {
    gatewayDal dal(keelkit::logger::Get(), MakeConfig({"a", "b", "c", "d"}), nullptr);
    std::set<std::string> firsts;
    // Five sites compete for the front: four gateways and the one already given. With an even
    // shuffle, the chance that a given site never leads in 200 rounds is 0.8 to the power of 200,
    // about 4e-20, so the test does not fail by bad luck. The loop ends early once all five were
    // seen.
    for (int i = 0; i < 200 && firsts.size() < 5; ++i) {
        auto cfg = Download(keelkit::checksum::MD5, "abc");
        cfg.MirrorSites.push_back({"http://given/x"});
        model::Transaction tx{"tx"};
        dal.GetGatewayConfig(cfg, tx);
        ASSERT_EQ(cfg.MirrorSites.size(), 5u);
        firsts.insert(cfg.MirrorSites[0].MirrorURL);
    }
    EXPECT_EQ(firsts.size(), 5u) << "every site reaches the front now and then";
}

TEST(DefaultHash, PicksTheConfiguredKindThenAKnownOneThenNothing) {
    struct Case {
        const char* why;
        std::string preferred;
        std::vector<Checksum> list;
        Checksum want;
        int notSupportedLines;
    } cases[] = {
        {"configured kind, any case",
         "MD5",
         {{"SHA512", "1"}, {"sha256", "2"}, {"md5", "3"}},
         {"md5", "3"},
         0},
        {"configured kind absent: first known",
         "SHA1",
         {{"SHA512", "1"}, {"sha256", "2"}, {"md5", "3"}},
         {"sha256", "2"},
         1},
        {"no known kind", "MD5", {{"CRC32", "1"}}, {}, 1},
        {"empty list", "MD5", {}, {}, 0},
    };
    for (const auto& c : cases) {
        // One capture per case, so the lines counted below belong to that case alone.
        auto cap = testutil::CaptureLog();
        gatewayDal dal(keelkit::logger::Get(), MakeConfig({}, c.preferred), nullptr);
        model::Transaction tx{"tx"};
        // With SHA1 preferred and absent, the search passes SHA512 (one log line), then takes
        // sha256 and stops before md5. With MD5 preferred, md5 is found although it is last, and
        // nothing is logged.
        auto got = dal.DefaultHash(c.list, tx);
        EXPECT_EQ(got.Type, c.want.Type) << c.why;
        EXPECT_EQ(got.Value, c.want.Value) << c.why;
        EXPECT_EQ(cap->Count("Checksum not supported"), c.notSupportedLines) << c.why;
    }
}

TEST(HandleGatewayFailure, SendsOneRecordPerFailureWithoutCredentialsOrQuery) {
    std::vector<keelschema::err::Message> sent;
    std::vector<std::pair<std::string, std::string>> marks;
    gatewayDal dal(keelkit::logger::Get(), MakeConfig({"10.0.0.1"}),
                   [&](const keelschema::err::Message& m, const std::string& persist,
                       const std::string& force, model::Transaction&) -> keelkit::Error {
                       sent.push_back(m);
                       marks.emplace_back(persist, force);
                       // The send fails on purpose: the second call must still produce its own
                       // record, and both failures must show up in the log.
                       return keelkit::exception::New("offline");
                   });
    auto cap = testutil::CaptureLog();
    auto cfg = Download(keelkit::checksum::MD5, "d41d8cd9");
    // Credentials and a query in one URL; the record and the captured log are both searched for
    // them below.
    cfg.URL = "https://user:pw@cdn.example/pkg.zip?sig=SECRET";
    model::Transaction tx{"tx"};
    dal.HandleGatewayFailure(cfg, tx, "status 404");
    dal.HandleGatewayFailure(cfg, tx, "timeout");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Type, "Gateway-Download-Failure");
    EXPECT_EQ(sent[0].EndpointID, "EP-1");
    EXPECT_EQ(sent[0].ErrorTrace,
              "Gateway Error : status 404 , Download failed package URL : "
              "https://cdn.example/pkg.zip , Checksum : d41d8cd9 ");
    EXPECT_FALSE(sent[0].TimestampUTC.IsZero());
    // The first mark is the persist argument, the second the force argument: not kept offline,
    // sent at once.
    EXPECT_EQ(marks[0], (std::pair<std::string, std::string>{"false", "true"}));
    EXPECT_EQ(cap->Count("SECRET"), 0);
    EXPECT_EQ(cap->Count("pw@"), 0);
    EXPECT_EQ(cap->Count("offline"), 2) << "a failed send is logged";
}

TEST(SafeURL, DropsCredentialsQueryAndFragment) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"https://h/x", "https://h/x"},
        {"https://u:p@h:8/x?y=1#z", "https://h:8/x"},
        {"http://u@h", "http://h"},
        {"https://h/a@b?q", "https://h/a@b"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(model::SafeURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace hostwarden::gateway
