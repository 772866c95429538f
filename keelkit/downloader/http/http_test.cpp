#include "keelkit/downloader/http/http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testcloud/proxy.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/testutil.h"

namespace keelkit::downloader::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Output of a shell command line (independent tools check our results).
std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string ToolDigestOfText(const std::string& tool, const std::string& text) {
    std::string tmp = fs::temp_directory_path() / ("dgst-" + testutil::RandomHex(8));
    std::ofstream(tmp, std::ios::binary) << text;
    std::string out = Run(tool + " " + tmp);
    fs::remove(tmp);
    return out.substr(0, out.find(' '));
}

std::string ToolDigestOfFile(const std::string& tool, const std::string& path) {
    std::string out = Run(tool + " '" + path + "'");
    return out.substr(0, out.find(' '));
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

long VmHWMKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

class DownloaderTest : public ::testing::Test {
  protected:
    DownloaderTest() {
        for (const char* n :
             {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
            env_.emplace_back(std::make_unique<testutil::ScopedEnv>(n, std::nullopt));
        }
        root_.UseAsRoot();
        cloud_.InstallCA(root_.Abs("/etc/ssl/cert.pem"));
        dir_ = root_.Abs("/opt/Velmora/tmp/downloads");
    }

    std::shared_ptr<downloader::Service> Downloader(webClient::ClientConfig cfg = {}) {
        return GetDownloader(cfg, webClient::TLSClientType);
    }

    Config Request(const std::string& url, checksum::Type type = checksum::NONE,
                   std::string sum = {}) {
        Config c;
        c.URL = url;
        c.DownloadLocation = dir_;
        c.CheckSumType = type;
        c.CheckSum = std::move(sum);
        c.TransactionID = "txn-test";
        return c;
    }

    std::vector<std::unique_ptr<testutil::ScopedEnv>> env_;
    testutil::TempRoot root_;
    testcloud::Cloud cloud_;
    std::string dir_;
};

const std::string kBody = "component bytes\n";

TEST_F(DownloaderTest, DownloadsAndChecksAnUpperCaseDigest) {
    cloud_.On("GET", "/pkg/agent.bin").Reply(200, kBody);
    for (const auto& [type, tool] :
         std::vector<std::pair<checksum::Type, std::string>>{{checksum::MD5, "md5sum"},
                                                             {checksum::SHA1, "sha1sum"},
                                                             {checksum::SHA256, "sha256sum"}}) {
        SCOPED_TRACE(type.Name);
        std::string sum = ToolDigestOfText(tool, kBody);
        for (auto& ch : sum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        auto cfg = Request(cloud_.HttpsURL() + "/pkg/agent.bin", type, sum);
        cfg.FileName = "agent-" + type.Name + ".bin";
        auto res = Downloader()->Download(cfg);
        ASSERT_FALSE(res.Error) << res.Error.Text();
        EXPECT_EQ(res.ErrorCode, "");
        EXPECT_EQ(res.Destination, dir_ + "/" + cfg.FileName);
        EXPECT_EQ(ReadAll(res.Destination), kBody);
    }
    // Only the files themselves: no temporary leftovers.
    EXPECT_EQ(Listing(dir_),
              (std::vector<std::string>{"agent-MD5.bin", "agent-SHA1.bin", "agent-SHA256.bin"}));
}

TEST_F(DownloaderTest, ChecksumFileBesideTheDownload) {
    const std::string sha = ToolDigestOfText("sha256sum", kBody);
    const std::string md5 = ToolDigestOfText("md5sum", kBody);
    cloud_.On("GET", "/c/a.zip").Reply(200, kBody);
    struct Case {
        std::string name;
        checksum::Type type;
        std::string file;  // content of <url>.<kind>
        bool ok;
    } cases[] = {
        {"sha256 exact", checksum::SHA256, sha, true},
        {"sha256 with trailing newline", checksum::SHA256, sha + "\n", true},
        {"sha256 with CRLF", checksum::SHA256, sha + "\r\n", true},
        {"md5 with trailing newline", checksum::MD5, md5 + "\n", true},
        {"sha256 wrong", checksum::SHA256, std::string(64, 'a'), false},
        {"md5 wrong", checksum::MD5, std::string(32, '0') + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        cloud_.On("GET", "/c/a.zip." + c.type.Name).Reply(200, c.file);
        auto cfg = Request(cloud_.HttpURL() + "/c/a.zip", c.type);
        cfg.FileName = "a.zip";
        auto res = Downloader()->Download(cfg);
        EXPECT_EQ(cloud_.Count("GET", "/c/a.zip." + c.type.Name) > 0, true);
        if (c.ok) {
            ASSERT_FALSE(res.Error) << res.Error.Text();
            EXPECT_EQ(ReadAll(dir_ + "/a.zip"), kBody);
        } else {
            ASSERT_TRUE(res.Error);
            EXPECT_EQ(res.ErrorCode, "ChecksumValidationFailed");
            EXPECT_EQ(res.Size, static_cast<std::int64_t>(kBody.size()));
            EXPECT_FALSE(fs::exists(dir_ + "/a.zip"));
            if (c.type == checksum::SHA256) {
                EXPECT_TRUE(res.Error.HasCode("ErrChecksumInvalid")) << res.Error.Text();
            } else {
                EXPECT_EQ(res.Error.Text(), "Checksum validation failed");
            }
        }
        // The checksum file stays, under the hashed name of its own address; nothing else.
        auto names = Listing(dir_);
        std::string sumName =
            ToolDigestOfText("md5sum", cloud_.HttpURL() + "/c/a.zip." + c.type.Name) + "." +
            c.type.Name;
        std::vector<std::string> want = {sumName};
        if (c.ok) want.push_back("a.zip");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
    }
}

TEST_F(DownloaderTest, MissingChecksumFileAndUnknownKind) {
    cloud_.On("GET", "/m/x.bin").Reply(200, kBody);
    auto cfg = Request(cloud_.HttpURL() + "/m/x.bin", checksum::SHA1);
    cfg.FileName = "x.bin";
    auto res = Downloader()->Download(cfg);
    ASSERT_TRUE(res.Error);
    EXPECT_EQ(res.ErrorCode, "HandleResponseFailed");
    EXPECT_EQ(res.Error.Text(), "Failed to download. StatusCode 404");
    EXPECT_TRUE(Listing(dir_).empty());

    auto zero = Request(cloud_.HttpURL() + "/m/x.bin", checksum::Type{});
    zero.FileName = "x.bin";
    auto z = Downloader()->Download(zero);
    ASSERT_TRUE(z.Error);
    EXPECT_EQ(z.ErrorCode, "ChecksumServiceCreationFailed");
    EXPECT_TRUE(z.Error.Is(checksum::ErrUnsupportedType));
    EXPECT_EQ(cloud_.Count("GET", "/m/x.bin"), 2u);  // fetched first, then refused
    EXPECT_TRUE(Listing(dir_).empty());
}

TEST_F(DownloaderTest, ChosenNamesStayInsideTheFolder) {
    const std::string base = cloud_.HttpURL();
    struct Case {
        std::string name;
        std::string path;               // requested path and query
        std::optional<std::string> cd;  // Content-Disposition
        bool keep;
        std::optional<std::string>
            want;         // expected name; nullopt: the hashed name without extension
        std::string ext;  // extension after the hash (when want is nullopt)
    } cases[] = {
        {"hash of the full address plus extension", "/f/pkg.zip?token=abc", std::nullopt, false,
         std::nullopt, ".zip"},
        {"original name without the query", "/f/pkg.zip?token=abc", std::nullopt, true, "pkg.zip",
         ""},
        {"disposition extension", "/f/x?id=1", "attachment; filename=\"agent.tar.gz\"", false,
         std::nullopt, ".gz"},
        {"disposition original", "/f/x?id=1", "attachment; filename=\"agent.tar.gz\"", true,
         "agent.tar.gz", ""},
        {"extended disposition", "/f/x", "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", true,
         "r\xC3\xA9sum\xC3\xA9.pdf", ""},
        {"parent folders cut off", "/f/x", "attachment; filename=\"../../evil.sh\"", true,
         "evil.sh", ""},
        {"absolute path cut off", "/f/x", "attachment; filename=\"/etc/cron.d/job\"", true, "job",
         ""},
        {"dot dot", "/f/x", "attachment; filename=\"..\"", true, std::nullopt, "."},
        {"empty", "/f/x", "attachment; filename=\"\"", true, std::nullopt, ""},
        {"slash only", "/f/x", "attachment; filename=\"/\"", true, std::nullopt, ""},
        {"encoded slash", "/f/x", "attachment; filename*=UTF-8''..%2F..%2Fevil", true, "evil", ""},
        {"NUL", "/f/x", "attachment; filename*=UTF-8''a%00b.txt", true, std::nullopt, ".txt"},
        {"unparsable disposition is ignored", "/f/data.bin", "attachment; filename=\"unterminated",
         true, "data.bin", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        cloud_.ClearScripts();
        testcloud::Reply reply(200, kBody);
        if (c.cd) reply.WithHeader("Content-Disposition", *c.cd);
        cloud_.On("GET", "/f/*").Reply(reply);
        auto cfg = Request(base + c.path);
        cfg.KeepOriginalName = c.keep;
        auto res = Downloader()->Download(cfg);
        ASSERT_FALSE(res.Error) << res.Error.Text();
        std::string want = c.want ? *c.want : ToolDigestOfText("md5sum", base + c.path) + c.ext;
        EXPECT_EQ(cfg.FileName, want);
        EXPECT_EQ(res.Destination, dir_ + "/" + want);
        EXPECT_EQ(Listing(dir_), std::vector<std::string>{want});
        EXPECT_EQ(ReadAll(dir_ + "/" + want), kBody);
    }
    EXPECT_FALSE(fs::exists(root_.Abs("/opt/Velmora/tmp/evil.sh")));
    EXPECT_FALSE(fs::exists(root_.Abs("/opt/Velmora/evil.sh")));
}

TEST_F(DownloaderTest, CallerNamesMustBePlain) {
    cloud_.On("GET", "/x").Reply(200, kBody);
    for (std::string bad : {"../escape", "a/b", ".."}) {
        auto cfg = Request(cloud_.HttpURL() + "/x");
        cfg.FileName = bad;
        auto res = Downloader()->Download(cfg);
        ASSERT_TRUE(res.Error) << bad;
        EXPECT_EQ(res.ErrorCode, "HandleResponseFailed");
    }
    EXPECT_EQ(cloud_.Count(), 0u);
    EXPECT_FALSE(fs::exists(root_.Abs("/opt/Velmora/tmp/escape")));
}

TEST_F(DownloaderTest, StatusesAndEmptyReplies) {
    cloud_.On("GET", "/empty").Reply(204);
    cloud_.On("GET", "/gone").Reply(404, "nope");
    cloud_.On("GET", "/broken").Reply(500, "oops");
    auto dl = Downloader();

    auto e = Request(cloud_.HttpURL() + "/empty");
    e.FileName = "empty.txt";
    auto r = dl->Download(e);
    ASSERT_FALSE(r.Error) << r.Error.Text();
    EXPECT_TRUE(fs::exists(dir_ + "/empty.txt"));
    EXPECT_EQ(fs::file_size(dir_ + "/empty.txt"), 0u);

    for (std::string p : {"/gone", "/broken"}) {
        auto cfg = Request(cloud_.HttpURL() + p);
        cfg.FileName = "f";
        cfg.DownloadRetryCount = 3;  // no mirrors: one attempt only
        auto res = dl->Download(cfg);
        ASSERT_TRUE(res.Error);
        EXPECT_EQ(res.ErrorCode, "HandleResponseFailed");
        EXPECT_EQ(cloud_.Count("GET", p), 1u);
        EXPECT_FALSE(fs::exists(dir_ + "/f"));
    }

    auto bad = Request("http://exa mple.com/x");
    auto br = dl->Download(bad);
    EXPECT_EQ(br.ErrorCode, "RequestCreationFailed");

    auto refused = Request("http://127.0.0.1:" + std::to_string(testcloud::ClosedPort()) + "/x");
    auto rr = dl->Download(refused);
    EXPECT_EQ(rr.ErrorCode, "RequestExecutionFailed");
    EXPECT_TRUE(rr.Error.Contains("ErrClientOffline"));
}

TEST_F(DownloaderTest, LogLinesMaskPasswordsInAddresses) {
    logger::Config lc;
    lc.Name = "downloader-test-" + testutil::RandomHex(6);
    lc.FileName = root_.Abs("/dl.log");
    lc.LogLevel = logger::TRACE;
    auto made = logger::Create(lc);
    ASSERT_FALSE(made.err) << made.err.Text();
    logger::Log* log = made.value;

    cloud_.On("GET", "/secret/file").Reply(200, kBody);
    for (const std::string& url :
         {"http://agent:hunter2@127.0.0.1:" + std::to_string(cloud_.HttpPort()) + "/secret/file",
          "http://agent:hunter2@127.0.0.1:" + std::to_string(testcloud::ClosedPort()) + "/x"}) {
        auto cfg = Request(url);
        cfg.FileName = "file";
        cfg.LoggerFunc = [log] { return log; };
        Downloader()->Download(cfg);
    }
    std::string text = ReadAll(root_.Abs("/dl.log"));
    EXPECT_NE(text.find("Received Response with status 200 OK for url : http://agent:xxxxx@"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Failed to execute request with or without proxy"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(DownloaderTest, Mirrors) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(testcloud::ClosedPort());
    cloud_.On("GET", "/own/pkg.bin").Reply(200, "own");
    cloud_.On("GET", "/m404/pkg.bin").Reply(404);
    cloud_.On("GET", "/m500/pkg.bin").Reply(500);
    cloud_.On("GET", "/mok/pkg.bin").Reply(200, "mirror");
    const std::string own = cloud_.HttpURL() + "/own/pkg.bin";
    auto m = [&](const std::string& dir) {
        return MirrorSites{cloud_.HttpURL() + dir + "/pkg.bin"};
    };

    struct Case {
        std::string name;
        std::vector<MirrorSites> mirrors;
        std::string body;
        bool mirrorFailure;
        std::map<std::string, std::size_t> counts;
    } cases[] = {
        {"refused, then 404 three times, then own",
         {{refused + "/pkg.bin"}, m("/m404")},
         "own",
         false,
         {{"/m404/pkg.bin", 3}, {"/own/pkg.bin", 1}}},
        {"500 ends the list",
         {m("/m500"), m("/mok")},
         "own",
         false,
         {{"/m500/pkg.bin", 1}, {"/mok/pkg.bin", 0}, {"/own/pkg.bin", 1}}},
        {"all unreachable",
         {{refused + "/a"}, {refused + "/b"}},
         "own",
         true,
         {{"/own/pkg.bin", 1}}},
        {"mirror serves",
         {{refused + "/a"}, m("/mok")},
         "mirror",
         false,
         {{"/mok/pkg.bin", 1}, {"/own/pkg.bin", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_.ClearRequests();
        fs::remove_all(dir_);
        auto cfg = Request(own, checksum::MD5, ToolDigestOfText("md5sum", c.body));
        cfg.FileName = "pkg.bin";
        cfg.MirrorSites = c.mirrors;
        cfg.DownloadRetryCount = 3;
        cfg.DownloadRetryDelay = 20ms;
        cfg.Header["X-Agent"] = "a1";
        auto start = std::chrono::steady_clock::now();
        auto res = Downloader()->Download(cfg);
        ASSERT_FALSE(res.Error) << res.Error.Text();
        EXPECT_EQ(ReadAll(dir_ + "/pkg.bin"), c.body);
        EXPECT_EQ(res.MirrorFailure, c.mirrorFailure);
        if (c.mirrorFailure) {
            ASSERT_TRUE(res.MirrorFailureError);
            EXPECT_TRUE(res.MirrorFailureError.Contains(refused + "/b"));
            EXPECT_TRUE(res.MirrorFailureError.Contains("connection refused"));
        } else {
            EXPECT_FALSE(res.MirrorFailureError);
        }
        for (const auto& [path, n] : c.counts) EXPECT_EQ(cloud_.Count("GET", path), n) << path;
        if (c.counts.count("/m404/pkg.bin")) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
        }
        // Every request carries the caller's headers and the three mirror entries.
        for (const auto& r : cloud_.Requests()) {
            EXPECT_EQ(r.Header("X-Agent"), "a1");
            EXPECT_EQ(r.Header("Url"), own);
            EXPECT_EQ(r.Header("Checksumtype"), "MD5");
            EXPECT_EQ(r.Header("Checksumvalue"), cfg.CheckSum);
        }
        // The caller's own address is back when it was used.
        if (c.body == "own") {
            EXPECT_EQ(cfg.URL, own);
        }
        EXPECT_EQ(cfg.Header.count("checksumType"), 1u);
    }
}

TEST_F(DownloaderTest, ABodyThatNeverComesIsAReplyFailureAndLeavesNothingBehind) {
    // The head of a 200 reply, then silence: the reply came, its body did not.
    testcloud::RawServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    cloud_.On("GET", "/own/pkg.bin").Reply(200, "own");
    webClient::ClientConfig quick;
    quick.TimeoutMillisecond = 1000;

    // On a mirror it ends the list (it is not a transport failure): the caller's
    // own address comes next, the second mirror is never asked.
    auto cfg = Request(cloud_.HttpURL() + "/own/pkg.bin", checksum::MD5,
                       ToolDigestOfText("md5sum", "own"));
    cfg.FileName = "pkg.bin";
    cfg.MirrorSites = {{stalling.URL() + "/pkg.bin"}, {cloud_.HttpURL() + "/m2/pkg.bin"}};
    auto res = Downloader(quick)->Download(cfg);
    ASSERT_FALSE(res.Error) << res.Error.Text();
    EXPECT_FALSE(res.MirrorFailure);
    EXPECT_EQ(stalling.Accepted(), 1);
    EXPECT_EQ(cloud_.Count("GET", "/m2/pkg.bin"), 0u);
    EXPECT_EQ(Listing(dir_), std::vector<std::string>{"pkg.bin"});

    // As the only address: "HandleResponseFailed", and no file, partial or temporary.
    fs::remove_all(dir_);
    auto only = Request(stalling.URL() + "/file.bin");
    only.FileName = "file.bin";
    auto r = Downloader(quick)->Download(only);
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.ErrorCode, "HandleResponseFailed");
    EXPECT_TRUE(r.Error.Contains("request deadline exceeded while reading body (Timeout)"))
        << r.Error.Text();
    EXPECT_EQ(Listing(dir_), std::vector<std::string>{});
}

TEST_F(DownloaderTest, DirectAttemptAfterAProxyProblem) {
    cloud_.On("GET", "/p/file").Reply(200, kBody);
    testcloud::Proxy proxy;
    proxy.RejectWith(407);

    webClient::ClientConfig viaProxy;
    viaProxy.ProxySetting = {"127.0.0.1", proxy.Port(), "u", "p", "http"};
    for (const std::string& base : {cloud_.HttpURL(), cloud_.HttpsURL()}) {
        SCOPED_TRACE(base);
        cloud_.ClearRequests();
        std::size_t before = proxy.Count();
        auto cfg = Request(base + "/p/file");
        cfg.FileName = "file";
        auto res = Downloader(viaProxy)->Download(cfg);
        ASSERT_FALSE(res.Error) << res.Error.Text();
        EXPECT_EQ(proxy.Count() - before, 1u);
        EXPECT_EQ(cloud_.Count("GET", "/p/file"), 1u);
        EXPECT_EQ(ReadAll(dir_ + "/file"), kBody);
    }

    // A proxy that is not there: "proxyconnect" in the error, then direct.
    webClient::ClientConfig deadProxy;
    deadProxy.ProxySetting = {"127.0.0.1", testcloud::ClosedPort(), "u", "p", "http"};
    auto cfg = Request(cloud_.HttpURL() + "/p/file");
    cfg.FileName = "file2";
    auto res = Downloader(deadProxy)->Download(cfg);
    ASSERT_FALSE(res.Error) << res.Error.Text();

    // A local file error on the direct attempt (here the folder cannot be made)
    // is a failure of the reply, as without a proxy: not a network failure on
    // which the mirror list moves on.
    cloud_.On("GET", "/m1/file").Reply(200, kBody);
    cloud_.On("GET", "/m2/file").Reply(200, kBody);
    fs::create_directories(root_.Abs("/opt/Velmora/tmp"));
    std::ofstream(root_.Abs("/opt/Velmora/tmp/blocker")) << "a file, not a folder";
    auto blocked = Request(cloud_.HttpURL() + "/p/file");
    blocked.DownloadLocation = root_.Abs("/opt/Velmora/tmp/blocker/downloads");
    blocked.FileName = "file3";
    blocked.MirrorSites = {{cloud_.HttpURL() + "/m1/file"}, {cloud_.HttpURL() + "/m2/file"}};
    auto local = Downloader(viaProxy)->Download(blocked);
    ASSERT_TRUE(local.Error);
    EXPECT_EQ(local.ErrorCode, "HandleResponseFailed") << local.Error.Text();
    EXPECT_FALSE(local.MirrorFailure);
    EXPECT_EQ(cloud_.Count("GET", "/m1/file"), 1u);
    EXPECT_EQ(cloud_.Count("GET", "/m2/file"), 0u);

    // No configured proxy: a proxy status is a failure that reaches the caller.
    cloud_.On("GET", "/p/auth").Reply(407);
    auto noProxy = Request(cloud_.HttpURL() + "/p/auth");
    noProxy.FileName = "auth";
    auto r = Downloader()->Download(noProxy);
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.ErrorCode, "WithoutProxyRequestExecutionFailed");
    EXPECT_FALSE(fs::exists(dir_ + "/auth"));
}

TEST_F(DownloaderTest, PartialFilesNoDownloadHoldsAreRemovedWhenTheNextStarts) {
    cloud_.On("GET", "/fresh.bin").Reply(200, kBody);
    fs::create_directories(dir_);
    // What a download killed mid-way leaves: partial files nobody holds.
    for (const char* name : {".dl-killed00001.part", ".dl-killed00002.part"})
        std::ofstream(dir_ + "/" + name) << "half a body";
    // A download that is still running holds its own; other names are not ours.
    auto running = Partial::Create(dir_);
    ASSERT_FALSE(running.err) << running.err.Text();
    std::string runningName = fs::path(running.value.Path()).filename();
    std::ofstream(dir_ + "/notes.part") << "kept";
    fs::create_directory(dir_ + "/.dl-folder0000.part");

    auto cfg =
        Request(cloud_.HttpURL() + "/fresh.bin", checksum::MD5, ToolDigestOfText("md5sum", kBody));
    cfg.FileName = "fresh.bin";
    auto res = Downloader()->Download(cfg);
    ASSERT_FALSE(res.Error) << res.Error.Text();

    std::vector<std::string> want = {".dl-folder0000.part", runningName, "fresh.bin", "notes.part"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Listing(dir_), want);
    running.value.Drop();
    EXPECT_FALSE(fs::exists(dir_ + "/" + runningName));
}

TEST_F(DownloaderTest, HeadersSurviveRedirectsAcrossHostsAndTheChainIsCapped) {
    // 127.0.0.1 -> localhost: another host name.
    const std::string other = "http://localhost:" + std::to_string(cloud_.HttpPort());
    cloud_.On("GET", "/start").Reply(testcloud::Reply::Redirect(other + "/hop/1"));
    cloud_.On("GET", "re:/hop/([0-9]+)").Handle([](const testcloud::Request& r) {
        int n = std::stoi(r.Matches.at(1));
        if (n >= std::stoi(r.Param("last").empty() ? "1" : r.Param("last"))) {
            return testcloud::Reply(200, "at " + r.Header("X-Tag"));
        }
        return testcloud::Reply::Redirect("/hop/" + std::to_string(n + 1) +
                                          "?last=" + r.Param("last"));
    });

    // Two downloads at once on one service: each keeps its own headers.
    auto dl = Downloader();
    std::vector<std::thread> threads;
    std::vector<Response> results(2);
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            auto cfg = Request(cloud_.HttpURL() + "/start");
            cfg.FileName = "r" + std::to_string(i);
            cfg.Header["x-tag"] = "tag" + std::to_string(i);
            cfg.Header["Authorization"] = "Bearer " + std::to_string(i);
            results[i] = dl->Download(cfg);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(results[i].Error) << results[i].Error.Text();
        EXPECT_EQ(ReadAll(dir_ + "/r" + std::to_string(i)), "at tag" + std::to_string(i));
    }
    for (const auto& r : cloud_.RequestsTo("GET", "/hop/*")) {
        std::string tag = r.Header("X-Tag");
        ASSERT_FALSE(tag.empty());
        EXPECT_EQ(r.Header("Authorization"), "Bearer " + tag.substr(3));
    }

    // Ten redirects after the first request: the eleventh request is not made.
    cloud_.ClearRequests();
    auto cfg = Request(other + "/hop/1?last=20");
    cfg.FileName = "far";
    auto res = dl->Download(cfg);
    ASSERT_TRUE(res.Error);
    EXPECT_TRUE(res.Error.Contains("stopped after 10 redirects")) << res.Error.Text();
    EXPECT_EQ(res.ErrorCode, "RequestExecutionFailed");
    EXPECT_EQ(cloud_.Count(), 10u);
    EXPECT_FALSE(fs::exists(dir_ + "/far"));
}

TEST_F(DownloaderTest, LargeFileStreamsWithFlatMemory) {
    const std::size_t size = 200u << 20;
    std::string src = root_.Abs("/big.bin");
    {
        std::ofstream out(src, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>((i * 131) ^ (i >> 9));
        for (std::size_t i = 0; i < size / block.size(); ++i) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::string sum = ToolDigestOfFile("sha256sum", src);
    cloud_.On("GET", "/big.bin").Reply(testcloud::Reply::File(src));

    long before = VmHWMKiB();
    auto cfg = Request(cloud_.HttpsURL() + "/big.bin", checksum::SHA256, sum);
    cfg.FileName = "big.bin";
    auto res = Downloader()->Download(cfg);
    long after = VmHWMKiB();
    ASSERT_FALSE(res.Error) << res.Error.Text();
    EXPECT_EQ(fs::file_size(dir_ + "/big.bin"), size);
    EXPECT_EQ(ToolDigestOfFile("sha256sum", dir_ + "/big.bin"), sum);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer keeps freed memory in quarantine
    EXPECT_LT(after - before, 32 * 1024)
        << "peak resident memory grew by " << (after - before) << " KiB";
#else
    (void)before;
    (void)after;
#endif
    fs::remove(src);
    fs::remove(dir_ + "/big.bin");
}

TEST(DetermineDownloadErrorsTest, Table) {
    struct Case {
        std::string code, type, errCode;
    } cases[] = {
        {"ErrClientOffline", "Network", "Connection"},
        {"RequestCreationFailed", "Network", "Connection"},
        {"RequestExecutionFailed", "Network", "Connection"},
        {"WithoutProxyRequestExecutionFailed", "Network", "Connection"},
        {"FileReadingFailed", "FileSystem", "FileNotFound"},
        {"ChecksumValidationFailed", "Download", "ChecksumValidationFailed"},
        {"HandleResponseFailed", "Internal", "Operational"},
        {"", "Internal", "Operational"},
    };
    for (const auto& c : cases) {
        auto [t, e] = DetermineDownloadErrors(c.code);
        EXPECT_EQ(t, c.type) << c.code;
        EXPECT_EQ(e, c.errCode) << c.code;
    }
}

TEST(DownloadConfigTest, Accessors) {
    Config c;
    EXPECT_EQ(c.GetDownloadRetryCount(), 1);
    EXPECT_EQ(c.GetRetryableStatuses(), (std::set<int>{404, 429}));
    EXPECT_EQ(c.UsrAgent(), "downloader");
    EXPECT_EQ(c.BuffSize(), 32768);
    c.DownloadRetryCount = 4;
    c.RetryableStatuses = {503};
    c.UserAgent = "ua";
    c.BufferSize = 10;
    EXPECT_EQ(c.GetDownloadRetryCount(), 4);
    EXPECT_EQ(c.GetRetryableStatuses(), (std::set<int>{503}));
    EXPECT_EQ(c.UsrAgent(), "ua");
    EXPECT_EQ(c.BuffSize(), 10);

    Config gen;
    gen.DownloadLocation = "/d";
    std::string name = gen.GenerateFileName();
    EXPECT_EQ(name.rfind("platform", 0), 0u);
    EXPECT_EQ(gen.GenerateFileName(), name);  // kept once made
    EXPECT_EQ(gen.Destination(), "/d/" + name);
    Config keep;
    keep.KeepOriginalName = true;
    EXPECT_EQ(keep.GenerateFileName(), ".");
    Config named;
    named.FileName = "n.zip";
    EXPECT_EQ(named.GenerateFileName(), "n.zip");

    // Without a logger function: a logger that discards, never a crash.
    c.Logger().Trace("t", "nothing %d", 1);
}

}  // namespace
}  // namespace keelkit::downloader::http
