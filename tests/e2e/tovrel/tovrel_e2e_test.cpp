// tovrel through its real binary, installed in a test product root, against
// the test cloud and the loopback proxy. What it writes is read back by the
// agent's own configuration store and by the real veilcrypt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "keelkit/platform/process.h"
#include "tests/support/testcloud/proxy.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/testutil.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTools = "/opt/Velmora/tmptools";
constexpr const char* kToken = "TOKEN-5ecr3t/../x?y";

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string HostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class Tovrel : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.UseAsRoot();
        secrets_ = root_.WriteSecrets();
        tools_ = root_.MakeDir(kTools);
        exe_ = tools_ + "/tovrel";
        // A copy, not a link: the program finds its folder from its own file.
        std::filesystem::copy_file(std::string(VELMORA_BIN_DIR) + "/tovrel", exe_);
        ::chmod(exe_.c_str(), 0755);
        std::filesystem::create_symlink(std::string(VELMORA_BIN_DIR) + "/veilcrypt",
                                        tools_ + "/veilcrypt");
        cloud_.InstallCA(root_.Abs("/etc/ssl/cert.pem"));
        config_ = {{"AppManagerLogFilePath", "tovrel.log"},
                   {"MaxLogSizeInMB", 10},
                   {"AgentMSURL", cloud_.HttpsURL() + "/agent/v1"},
                   {"ProdURL", cloud_.HttpsURL() + "/prod"},
                   {"QaURL", cloud_.HttpsURL() + "/qa"},
                   {"IntURL", cloud_.HttpsURL() + "/int"},
                   {"PrimaryWebPostURL_PROD", cloud_.HttpsURL() + "/prod-primary"},
                   {"SecondaryWebPostURL_PROD", cloud_.HttpsURL() + "/prod-secondary"},
                   {"PrimaryWebPostURL_QA", cloud_.HttpsURL() + "/qa-primary"},
                   {"SecondaryWebPostURL_QA", cloud_.HttpsURL() + "/qa-secondary"},
                   {"UpdateURL_QA", "https://update-qa.velmora.example/mac"},
                   {"ReferenceSiteURL", cloud_.HttpsURL() + "/reference"}};
        WriteConfig();
    }

    void WriteConfig() { WriteConfigText(config_.dump(2)); }
    void WriteConfigText(const std::string& text) {
        root_.WriteFile(std::string(kTools) + "/appManager_cfg.json", text);
    }

    Outcome Tool(const std::vector<std::string>& args, const std::string& cwd = "/") {
        keelkit::platform::ProcessSpec cmdSpec;
        cmdSpec.argv = {exe_};
        cmdSpec.argv.insert(cmdSpec.argv.end(), args.begin(), args.end());
        cmdSpec.cwd = cwd;
        std::vector<std::string> env;
        for (auto& e : root_.ChildEnv({"VELMORA_TIME_SCALE=" + timeScale_})) {
            // The environment-proxy attempt must not leave the machine.
            std::string name = e.substr(0, e.find('='));
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (name == "HTTP_PROXY" || name == "HTTPS_PROXY" || name == "ALL_PROXY") continue;
            env.push_back(e);
        }
        cmdSpec.env = env;
        cmdSpec.timeout = 120s;
        auto r = keelkit::platform::RunProcess(cmdSpec);
        EXPECT_FALSE(r.err) << r.err.Text();
        return {r.value.exitCode, r.value.out, r.value.err};
    }

    std::string Log() { return ReadText(tools_ + "/tovrel.log"); }

    // A proxy settings file made by tovrel itself.
    std::string ProxyFile(const std::string& details) {
        std::string path = tools_ + "/velmora-proxy.json";
        auto r = Tool({"createproxydetailsfile", details, path});
        EXPECT_EQ(r.status, 0) << Log();
        return path;
    }

    std::string Veilcrypt(const std::string& action, const std::string& data) {
        keelkit::platform::ProcessSpec cmdSpec;
        cmdSpec.argv = {tools_ + "/veilcrypt", action, data};
        cmdSpec.mergeStderr = true;
        auto r = keelkit::platform::RunProcess(cmdSpec);
        EXPECT_FALSE(r.err);
        std::string marker = action == "-decrypt" ? "DecryptedString=" : "EncryptedString=";
        auto at = r.value.out.find(marker);
        EXPECT_NE(at, std::string::npos) << r.value.out;
        std::string answer = at == std::string::npos ? "" : r.value.out.substr(at + marker.size());
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }

    // Every request that reached the cloud's error path.
    std::vector<testcloud::Request> Reports() {
        std::vector<testcloud::Request> out;
        for (auto& r : cloud_.Requests()) {
            if (r.Method == "POST" && Has(r.Path, "/agentError")) out.push_back(r);
        }
        return out;
    }

    void ExpectNoToken(const testcloud::Request& r) {
        EXPECT_FALSE(Has(r.Path, "5ecr3t")) << r.Path;
        EXPECT_FALSE(Has(r.Body, "5ecr3t")) << r.Body;
        for (auto& [name, value] : r.Headers) EXPECT_FALSE(Has(value, "5ecr3t")) << name;
    }

    testutil::TempRoot root_;
    keelkit::platform::Secrets secrets_;
    testcloud::Cloud cloud_;
    std::string tools_, exe_;
    nlohmann::json config_;
    std::string timeScale_ = "1000";
};

// ------------------------------------------------------------- command line

TEST_F(Tovrel, UsageTextsAndExitStatuses) {
    const std::string usage =
        "\n#Usage\n1. checktoken LOG=<token>\n"
        "2. checkurl <environment> <proxy-config.json (optional)> LOG=<optional_log_path>\n"
        "3. checkdiskspace  <disk-location> LOG=<optional_log_path>\n"
        "4. createlegacycfg <env> <setup-type> <token> <proxy-config.json (optional)>\n";
    cloud_.On("POST", "/agent/v1/*").Reply(200);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{}, 1, usage},
        {{"checkurl"},
         1,
         "Usage: ./tovrel checkurl <environment> <proxy-config.json (optional)>\n"},
        {{"CheckURL"},
         1,
         "Usage: ./tovrel checkurl <environment> <proxy-config.json (optional)>\n"},
        {{"checktoken", "QA", "ZOVA", "tok"},
         1,
         "Usage: ./tovrel checktoken <env> <setup-type> <token> <setup-version> "
         "<proxy-config.json (optional)>\n"},
        {{"checkdiskspace"}, 1, "Usage: ./tovrel checkdiskspace <disk-location>\n"},
        {{"createlegacycfg", "QA", "ZOVA", "tok"},
         1,
         "Usage: ./tovrel createlegacycfg <env> <setup-type> <token> <setup-version> "
         "<proxy-config.json (optional)>\n"},
        {{"legacycfgexists"},
         1,
         "Usage: ./tovrel legacycfgexists c:/windows/RemoteAgentSetup/DREVOMobile.ini "
         "c:/Program Files/VelmoraInstaller/DrevoMobile.ini (optional) createbackup(optional)\n"},
        {{"installationmode", "x"},
         1,
         "Usage: ./tovrel installationmode <installationmode> <hostwarden_cfg.json-path>\n"},
        {{"updateproxydetails", "a"},
         1,
         "Usage: ./tovrel updateproxydetails velmora-proxy.json hostwarden_cfg.json\n"},
        {{"checkdiskspacebarebone", "/", "QA", "tok"},
         1,
         "Usage: ./tovrel checkdiskspacebarebone <disk-location> <env> <token> <setup-version> "
         "<proxy-config.json (optional)>\n"},
        {{"createproxydetailsfile", "x"},
         1,
         "Usage: ./tovrel createproxydetailsfile Protocol|IP|Port|Username|Password "
         "velmora-proxy.json\n"},
        {{"clean_rollback"},
         1,
         "Rollback cleanup invoked!!!\nUsage: ./tovrel clean_rollback <folder>\n"},
        {{"nosuchcommand"}, 0, ""},
        {{"uninstall"}, 0, ""},
        {{"deregister"}, 0, ""},
        {{"checkdiskspace", "/"}, 1, ""},
        {{"envfromlegacycfg"}, 0, "PROD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " / " + std::to_string(c.args.size()));
        auto r = Tool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    // The uninstall report goes out with an empty legacy id.
    ASSERT_TRUE(cloud_.WaitForRequests(1, 5s, "POST", "/agent/v1//agentError"));
}

TEST_F(Tovrel, StartsFromItsOwnFolderWhateverTheCurrentDirectory) {
    auto r = Tool({"envfromlegacycfg"}, tools_);
    ASSERT_EQ(r.status, 0);
    // Run through a relative path from another folder.
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {"./tmptools/tovrel", "nosuchcommand"};
    cmdSpec.cwd = root_.Abs("/opt/Velmora");
    cmdSpec.env = root_.ChildEnv();
    auto rel = keelkit::platform::RunProcess(cmdSpec);
    ASSERT_FALSE(rel.err);
    EXPECT_EQ(rel.value.exitCode, 0) << rel.value.err;
    EXPECT_TRUE(Has(Log(), "#1 Arg: nosuchcommand"));
    EXPECT_EQ(ModeOf(tools_ + "/tovrel.log"), 0600u);
}

TEST_F(Tovrel, ConfigurationFile) {
    struct Case {
        const char* name;
        std::string text;
        int status;
    } cases[] = {
        {"empty object (the log then needs a LOG= argument)", "{}", 0},
        {"null merge mode", R"({"Mode": null, "AppManagerLogFilePath": "tovrel.log"})", 0},
        {"merge mode given", R"({"Mode": {}, "AppManagerLogFilePath": "tovrel.log"})", 1},
        {"text for a number", R"({"MaxLogSizeInMB": "2"})", 1},
        {"not JSON", "{", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfigText(c.text);
        auto r = Tool({"nosuchcommand", "x", "LOG=" + tools_ + "/tovrel.log"});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 1) {
            EXPECT_TRUE(Has(r.err, "Error occurred while getting the configuration.")) << r.err;
        }
        EXPECT_EQ(r.out, "");
    }
    // Without a LOG= argument an empty log path leaves no log to open.
    WriteConfigText("{}");
    EXPECT_EQ(Tool({"nosuchcommand"}).status, 1);
    std::filesystem::remove(tools_ + "/appManager_cfg.json");
    EXPECT_EQ(Tool({"nosuchcommand", "x", "LOG=" + tools_ + "/tovrel.log"}).status, 1);
}

TEST_F(Tovrel, LogSizeLimitAndCustomLogPath) {
    const std::string log = tools_ + "/tovrel.log";
    struct Case {
        const char* key;
        int limit;
        bool emptied;
    } cases[] = {
        {"MaxLogSizeInMB", 2, true}, {"MaxLogSizeInMB", 3, false}, {"maxlogsizeinmb", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.limit));
        nlohmann::json cfg = config_;
        cfg.erase("MaxLogSizeInMB");
        cfg[c.key] = c.limit;
        WriteConfigText(cfg.dump());
        { std::ofstream(log, std::ios::trunc) << std::string(3u << 20, 'x'); }
        ASSERT_EQ(Tool({"nosuchcommand"}).status, 0);
        auto size = std::filesystem::file_size(log);
        if (c.emptied) {
            EXPECT_LT(size, 1u << 20);
        } else {
            EXPECT_GT(size, 3u << 20);
        }
    }
    // A "LOG=" argument whose folder exists takes the log; otherwise the
    // configured file does.
    std::string custom = root_.MakeDir("/logs") + "/custom.log";
    ASSERT_EQ(Tool({"nosuchcommand", "x", "LOG=" + custom}).status, 0);
    EXPECT_TRUE(Has(ReadText(custom), "#3 Arg: LOG=" + custom));
    ASSERT_EQ(Tool({"nosuchcommand", "y", "LOG=" + root_.Abs("/missing/x.log")}).status, 0);
    EXPECT_TRUE(Has(Log(), "#2 Arg: y"));
}

TEST_F(Tovrel, LogFileIsNeverOpenedThroughALink) {
    // A file that root must neither empty nor write to, above the log limit.
    const std::string victimText(3u << 20, 'v');
    std::string victim = root_.WriteFile("/victim/big.dat", victimText, 0600);
    config_["MaxLogSizeInMB"] = 2;
    WriteConfig();
    std::string logs = root_.MakeDir("/logs");
    struct Case {
        const char* name;
        std::string link;
        std::vector<std::string> args;
    } cases[] = {
        {"LOG= argument",
         logs + "/custom.log",
         {"nosuchcommand", "x", "LOG=" + logs + "/custom.log"}},
        {"configured log", tools_ + "/tovrel.log", {"nosuchcommand"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_symlink(victim, c.link);
        auto r = Tool(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Has(r.err, "Error occurred while opening the log file")) << r.err;
        EXPECT_TRUE(ReadText(victim) == victimText) << "the linked file was changed";
        EXPECT_TRUE(std::filesystem::is_symlink(c.link));
        std::filesystem::remove(c.link);
    }
}

// ----------------------------------------------------------------- checkurl

TEST_F(Tovrel, CheckURL) {
    cloud_.On("GET", "/reference").Reply(200);
    cloud_.On("GET", "/qa/version").Reply(200, "1.0");
    cloud_.On("GET", "/qa-primary/tfr_wpreqregidnew.asp").Reply(200);
    cloud_.On("GET", "/qa-secondary/tfr_wpreqregidnew.asp").Reply(500);
    cloud_.On("GET", "/prod/version").Reply(204);

    auto qa = Tool({"checkurl", "qa"});
    EXPECT_EQ(qa.status, 0) << Log();
    EXPECT_EQ(qa.out, "");
    EXPECT_EQ(cloud_.Count("GET", "/qa/version"), 1u);
    EXPECT_EQ(cloud_.Count("GET", "/reference"), 0u);  // a 500 is an answer
    auto reqs = cloud_.RequestsTo("GET", "/qa/version");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Halvern-Agent-OS"), "darwin");
    EXPECT_TRUE(Has(Log(), "Successfully accessed PrimaryLegacyURL : "));

    // Any other name probes production; 204 is not 200.
    auto other = Tool({"checkurl", "Staging"});
    EXPECT_EQ(other.status, 1);
    EXPECT_TRUE(Has(Log(), "Non OK response received for URL : " + cloud_.HttpsURL() +
                               "/prod/version response: {Status:204"))
        << Log();

    // An unreachable legacy endpoint costs one request to the reference site.
    config_["PrimaryWebPostURL_QA"] =
        "https://127.0.0.1:" + std::to_string(testcloud::ClosedPort());
    WriteConfig();
    cloud_.ClearRequests();
    EXPECT_EQ(Tool({"checkurl", "QA"}).status, 0);
    EXPECT_EQ(cloud_.Count("GET", "/reference"), 1u);
    EXPECT_TRUE(Has(Log(), "Checking if google is accessible => error: <nil>"));

    // No platform base URL: "/version" cannot be sent.
    config_["QaURL"] = "";
    WriteConfig();
    EXPECT_EQ(Tool({"checkurl", "QA"}).status, 1);
    EXPECT_TRUE(Has(Log(), "Error Checking URL : /version. Error: "));
}

TEST_F(Tovrel, CheckURLThroughTheConfiguredProxy) {
    testcloud::Proxy proxy;
    proxy.RequireCredentials("proxyuser", "pr0xy pass");
    cloud_.On("GET", "*").Reply(200);
    std::string file =
        ProxyFile("http|127.0.0.1|" + std::to_string(proxy.Port()) + "|proxyuser|pr0xy pass");
    auto r = Tool({"checkurl", "QA", file, "LOG=" + tools_ + "/tovrel.log"});
    EXPECT_EQ(r.status, 0) << Log();
    auto seen = proxy.Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen[0].Connect);
    EXPECT_EQ(seen[0].ProxyAuthorization, "Basic cHJveHl1c2VyOnByMHh5IHBhc3M=");
    // The credentials went to the proxy only, never into the tunnel.
    for (auto& req : cloud_.Requests()) EXPECT_FALSE(req.HasHeader("Proxy-Authorization"));
    std::string log = Log();
    EXPECT_FALSE(Has(log, "pr0xy pass"));
    EXPECT_FALSE(Has(log, "proxyuser"));

    // A proxy that refuses the credentials: the request goes out directly.
    testcloud::Proxy strict;
    strict.RequireCredentials("someone", "else");
    file = ProxyFile("http|127.0.0.1|" + std::to_string(strict.Port()) + "|proxyuser|pr0xy pass");
    cloud_.ClearRequests();
    EXPECT_EQ(Tool({"checkurl", "QA", file}).status, 0);
    EXPECT_GE(strict.Count(), 1u);
    EXPECT_EQ(cloud_.Count("GET", "/qa/version"), 1u);

    // A proxy file that cannot be opened ends the command before any request.
    root_.WriteFile(
        std::string(kTools) + "/bad-proxy.json",
        R"({"ProxySetting":{"IP":"127.0.0.1","Port":1,"UserName":"plain","Password":"x"}})");
    cloud_.ClearRequests();
    EXPECT_EQ(Tool({"checkurl", "QA", tools_ + "/bad-proxy.json"}).status, 1);
    EXPECT_EQ(cloud_.Count(), 0u);
}

TEST_F(Tovrel, ProxyUserWithAnEmptyPasswordReachesTheProxyOnly) {
    testcloud::Proxy proxy;
    proxy.RequireCredentials("proxyuser", "");
    cloud_.On("GET", "*").Reply(200);
    std::string file = ProxyFile("http|127.0.0.1|" + std::to_string(proxy.Port()) + "|proxyuser|");
    auto r = Tool({"checkurl", "QA", file});
    EXPECT_EQ(r.status, 0) << Log();
    auto seen = proxy.Requests();
    ASSERT_FALSE(seen.empty());
    for (const auto& s : seen) {
        EXPECT_TRUE(s.Connect);
        EXPECT_EQ(s.ProxyAuthorization, "Basic cHJveHl1c2VyOg==");  // "proxyuser:"
        EXPECT_EQ(s.Status, 200);
    }
    for (auto& req : cloud_.Requests()) EXPECT_FALSE(req.HasHeader("Proxy-Authorization"));
    EXPECT_FALSE(Has(Log(), "proxyuser"));
}

// ----------------------------------------------------- token and disk space

TEST_F(Tovrel, CheckTokenAsksForTheTokenAsOnePathSegment) {
    cloud_.On("GET", "/qa/api/v1/installer/token/*")
        .Reply(200, R"({"partnerID":"p1","siteID":"s1"})");
    auto r = Tool({"checktoken", "qa", "ZOVA", kToken, " 1.2.3 "});
    EXPECT_EQ(r.status, 0) << Log();
    auto reqs = cloud_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The server shows the path decoded: the token arrived whole, with its
    // "/../" and "?" neither resolved nor taken for a query.
    EXPECT_EQ(reqs[0].Path,
              "/qa/api/v1/installer/token/TOKEN-5ecr3t/../x?y/version/1.2.3/os/darwin/arch/amd64");
    EXPECT_EQ(reqs[0].Query, "");
    std::string log = Log();
    EXPECT_TRUE(Has(log, "CASE=QA"));
    EXPECT_TRUE(Has(log, "Token validation successful"));
    EXPECT_TRUE(Has(log, "partnerDetails : {PartnerID:p1 SiteID:s1}"));
    EXPECT_FALSE(Has(log, "5ecr3t")) << log;
    EXPECT_TRUE(Reports().empty());

    // DEV asks production; an empty answer gives empty ids and succeeds.
    cloud_.On("GET", "/prod/api/v1/installer/token/*").Reply(200, "{}");
    EXPECT_EQ(Tool({"checktoken", "DEV", "ZOVA", "t", "1"}).status, 0);
    EXPECT_TRUE(Has(Log(), "CASE=default, using ProdURL"));
}

TEST_F(Tovrel, CheckTokenFailuresAreReportedWithoutTheToken) {
    cloud_.On("POST", "/agent/v1/*").Reply(500);
    cloud_.On("GET", "/qa/api/v1/installer/token/*")
        .Reply(404, R"({"error":{"code":"E1","description":"bad token"}})");
    auto refused = Tool({"checktoken", "QA", "ZOVA", kToken, "1.0"});
    EXPECT_EQ(refused.status, 1);
    std::string log = Log();
    EXPECT_TRUE(Has(log, "got HTTP response status 404. Error bad token")) << log;

    // An unreachable cloud: the transport error names the URL, token masked.
    config_["IntURL"] = "https://127.0.0.1:" + std::to_string(testcloud::ClosedPort());
    WriteConfig();
    EXPECT_EQ(Tool({"checktoken", "INT", "ZOVA", kToken, "1.0"}).status, 1);

    auto reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& rep : reports) {
        EXPECT_EQ(rep.Path, "/agent/v1/PSR" + HostName() + "/agentError");
        ExpectNoToken(rep);
        auto body = nlohmann::json::parse(rep.Body);
        EXPECT_EQ(body["source"], "Pavlin-Manager-Reporting");
        EXPECT_EQ(body["type"], "Reporting");
        EXPECT_EQ(body["subType"], "Pavlin_Manager Reporting");
        EXPECT_EQ(body["endpointID"], "PSR" + HostName());
    }
    EXPECT_TRUE(Has(nlohmann::json::parse(reports[0].Body)["errorTrace"], "bad token"));
    EXPECT_TRUE(Has(nlohmann::json::parse(reports[1].Body)["errorTrace"], "******"));
    EXPECT_FALSE(Has(Log(), "5ecr3t"));
}

TEST_F(Tovrel, CloudErrorEchoingTheTokenIsMasked) {
    cloud_.On("POST", "/agent/v1/*").Reply(200);
    // The cloud quotes the token back, as typed and as sent in the path.
    cloud_.On("GET", "/qa/api/v1/installer/token/*")
        .Reply(404, R"x({"error":{"code":"E1","description":)x"
                    R"x("unknown token TOKEN-5ecr3t/../x?y (TOKEN-5ecr3t%2F..%2Fx%3Fy)"}})x");
    EXPECT_EQ(Tool({"checktoken", "QA", "ZOVA", kToken, "1.0"}).status, 1);
    // checkdiskspacebarebone looks the token up again for its report.
    EXPECT_EQ(Tool({"checkdiskspacebarebone", "/", "QA", kToken, "1.0"}).status, 1);
    std::string log = Log();
    EXPECT_TRUE(Has(log, "Error unknown token ****** (******)")) << log;
    EXPECT_FALSE(Has(log, "5ecr3t")) << log;
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& rep : reports) ExpectNoToken(rep);
    EXPECT_TRUE(
        Has(nlohmann::json::parse(reports[0].Body)["errorTrace"], "unknown token ****** (******)"));
}

TEST_F(Tovrel, CheckDiskSpaceForBareboneReportsWithTheTokensIds) {
    cloud_.On("POST", "/agent/v1/*").Reply(200);
    cloud_.On("GET", "/qa/api/v1/installer/token/*")
        .Reply(200, R"({"partnerID":"p7","siteID":"s9"})");
    auto r = Tool({"checkdiskspacebarebone", "/", " qa ", kToken, "2.0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Path, "/agent/v1/Pp7Ss9R" + HostName() + "/agentError");
    ExpectNoToken(reports[0]);
    EXPECT_EQ(nlohmann::json::parse(reports[0].Body)["errorTrace"],
              "Required Diskspace is not available for installation!!");
    EXPECT_FALSE(Has(Log(), "5ecr3t"));
}

// ------------------------------------------------------ proxy settings file

TEST_F(Tovrel, ProxySettingsFileOpensInTheAgentsStore) {
    std::string path = tools_ + "/velmora-proxy.json";
    root_.WriteFile(std::string(kTools) + "/velmora-proxy.json", "old", 0644);
    auto r = Tool({"createproxydetailsfile", "http | 10.0.0.1 |8080| user | pa ss ", path});
    ASSERT_EQ(r.status, 0) << Log();
    EXPECT_EQ(ModeOf(path), 0600u);
    std::string text = ReadText(path);
    EXPECT_NE(text.back(), '\n');
    auto doc = nlohmann::ordered_json::parse(text);
    auto& p = doc["ProxySetting"];
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"IP", "Port", "UserName", "Password", "Protocol"}));
    EXPECT_EQ(p["IP"], "10.0.0.1");
    EXPECT_EQ(p["Port"], 8080);
    EXPECT_EQ(p["Protocol"], "http");
    EXPECT_EQ(p["UserName"].get<std::string>().size(), 2u * (12 + 4 + 16));
    EXPECT_TRUE(Has(text, "{\n\t\"ProxySetting\": {\n\t\t\"IP\": \"10.0.0.1\""));
    EXPECT_EQ(hostwarden::conf::DecryptProxyCredentials("t", p["UserName"]), "user");
    EXPECT_EQ(hostwarden::conf::DecryptProxyCredentials("t", p["Password"]), " pa ss ");
    EXPECT_FALSE(Has(Log(), "pa ss"));

    struct Case {
        const char* details;
        int status;
    } cases[] = {{"http|h||u|p", 0}, {"http|h|80x|u|p", 1}, {"http|h|80|u", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.details);
        std::string out = tools_ + "/case.json";
        std::filesystem::remove(out);
        EXPECT_EQ(Tool({"createproxydetailsfile", c.details, out}).status, c.status);
        EXPECT_EQ(std::filesystem::exists(out), c.status == 0);
        if (c.status == 0) {
            EXPECT_EQ(nlohmann::json::parse(ReadText(out))["ProxySetting"]["Port"], 0);
        }
    }
}

TEST_F(Tovrel, UpdateProxyDetailsAndInstallationModeKeepTheCoreFile) {
    std::string proxy = ProxyFile("http|10.1.1.1|3128|agentuser|agentpass");
    std::string config = root_.MakeDir("/opt/Velmora/config");
    std::string core = config + "/hostwarden_cfg.json";
    root_.WriteFile("/opt/Velmora/config/hostwarden_cfg.json",
                    R"({"zeta": {"b": 1, "a": [1, 2.5, "x<y"]}, "EndpointID": "ep-1",
                        "Big": 9007199254740993, "AgentServiceURL": "https://svc.test/agent/v1",
                        "ProxySetting": {"IP": "old"}})",
                    0600);
    auto r = Tool({"updateproxydetails", proxy, core});
    ASSERT_EQ(r.status, 0) << Log();
    // The record keeps its own key order and its sealed credentials as stored.
    auto stored = nlohmann::ordered_json::parse(ReadText(proxy))["ProxySetting"];
    EXPECT_EQ(nlohmann::ordered_json::parse(ReadText(core))["ProxySetting"], stored);
    ASSERT_EQ(Tool({"installationmode", "PLIX", core}).status, 0) << Log();
    EXPECT_EQ(ModeOf(core), 0600u);

    auto doc = nlohmann::ordered_json::parse(ReadText(core));
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"AgentInstallationMode", "AgentServiceURL", "Big",
                                              "EndpointID", "ProxySetting", "zeta"}));
    EXPECT_EQ(doc["Big"].get<std::uint64_t>(), 9007199254740993u);
    EXPECT_EQ(doc["zeta"]["a"][2], "x<y");
    EXPECT_EQ(nlohmann::json(doc["ProxySetting"]), nlohmann::json(stored));

    // The agent's own store opens what tovrel wrote.
    hostwarden::conf::SetDirectory(root_.MakeDir("/opt/Velmora/bin"));
    auto loaded = hostwarden::conf::Initialize(core, "txn");
    ASSERT_FALSE(loaded.err);
    auto coreRecord = loaded.value->CoreConfig();
    EXPECT_EQ(coreRecord->ProxySetting.IP, "10.1.1.1");
    EXPECT_EQ(coreRecord->ProxySetting.Port, 3128);
    EXPECT_EQ(coreRecord->ProxySetting.UserName, "agentuser");
    EXPECT_EQ(coreRecord->ProxySetting.Password, "agentpass");
    EXPECT_EQ(coreRecord->AgentInstallationMode, "PLIX");
    EXPECT_EQ(coreRecord->EndpointID, "ep-1");

    // Failures leave the file as it was.
    std::string before = ReadText(core);
    root_.WriteFile("/opt/Velmora/config/array.json", "[1]");
    EXPECT_EQ(Tool({"installationmode", "X", config + "/array.json"}).status, 1);
    EXPECT_EQ(Tool({"updateproxydetails", config + "/missing.json", core}).status, 1);
    EXPECT_EQ(ReadText(core), before);
    ASSERT_EQ(Tool({"installationmode", "", core}).status, 0);
    EXPECT_EQ(nlohmann::json::parse(ReadText(core))["AgentInstallationMode"], "");
}

TEST_F(Tovrel, CoreFileWithTextAfterItsObjectIsLeftUntouched) {
    std::string proxy = ProxyFile("http|10.1.1.1|3128|u|p");
    std::string core = root_.MakeDir("/opt/Velmora/config") + "/hostwarden_cfg.json";
    struct Case {
        std::string text;
        int status;
    } cases[] = {
        {R"({"a":1}{"b":2})", 1}, {R"({"a":1} x)", 1},     {R"({"a":1}])", 1},
        {"{\"a\":1}\n{}", 1},     {"{\"a\":1}\n[1]\n", 1}, {"{\"a\":1}null", 1},
        {" {\"a\":1}\n\t ", 0},   {"{\"a\":1}\r\n", 0},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"installationmode", "PLIX", core},
              std::vector<std::string>{"updateproxydetails", proxy, core}}) {
            SCOPED_TRACE(args[0] + " on " + c.text);
            root_.WriteFile("/opt/Velmora/config/hostwarden_cfg.json", c.text, 0600);
            EXPECT_EQ(Tool(args).status, c.status) << Log();
            if (c.status == 1) {
                EXPECT_EQ(ReadText(core), c.text);
                EXPECT_TRUE(Has(Log(), "failed to unmarshal file: " + core)) << Log();
            } else {
                EXPECT_EQ(nlohmann::json::parse(ReadText(core))["a"], 1);
            }
        }
    }
}

// ------------------------------------------------------ legacy settings file

TEST_F(Tovrel, CreateLegacyConfigReadsBackThroughVeilcrypt) {
    cloud_.On("GET", "/qa/api/v1/installer/token/*")
        .Reply(200, R"({"partnerID":"p<1>&","siteID":"s]]>2"})");
    std::string proxy = ProxyFile("http|10.2.2.2|8080|legacyuser|legacy pass");
    auto r = Tool({"createlegacycfg", "qa", "ZOVA", kToken, "1.0", proxy});
    ASSERT_EQ(r.status, 0) << Log();
    std::string file = tools_ + "/kestrix.xml";
    EXPECT_EQ(ModeOf(file), 0600u);
    std::string text = ReadText(file);
    ASSERT_EQ(text.rfind("<macagentinfo><![CDATA[", 0), 0u) << text;
    ASSERT_TRUE(text.size() > 41 && text.substr(text.size() - 18) == "]]></macagentinfo>");
    std::string document = Veilcrypt("-decrypt", text.substr(23, text.size() - 41));

    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(document.c_str())) << document;
    auto info = xml.child("macagentinfo");
    EXPECT_EQ(std::string(info.child("controllerinfo").child_value("memberid")), "p<1>&");
    EXPECT_EQ(std::string(info.child("controllerinfo").child_value("siteid")), "s]]>2");
    EXPECT_EQ(
        std::distance(info.child("controllerinfo").begin(), info.child("controllerinfo").end()), 2);
    EXPECT_EQ(std::string(info.child("drevoupdates").child("downloadsite").text().get()),
              "https://update-qa.velmora.example/mac");
    auto proxyNode = info.child("proxysettings");
    EXPECT_EQ(std::string(proxyNode.child_value("proxyip")), "10.2.2.2");
    EXPECT_EQ(std::string(proxyNode.child_value("proxyport")), "8080");
    EXPECT_EQ(Veilcrypt("-decrypt", proxyNode.child("proxyusername").text().get()), "legacyuser");
    EXPECT_EQ(Veilcrypt("-decrypt", proxyNode.child("proxypassword").text().get()), "legacy pass");
    EXPECT_FALSE(Has(Log(), "5ecr3t"));
    EXPECT_FALSE(Has(Log(), "legacy pass"));

    // Without a proxy file the port element stays empty.
    ASSERT_EQ(
        Tool({"createlegacycfg", "QA", "ZOVA", "t", "1.0", "LOG=" + tools_ + "/x.log"}).status, 0);
    text = ReadText(file);
    document = Veilcrypt("-decrypt", text.substr(23, text.size() - 41));
    EXPECT_TRUE(Has(document, "<proxyport></proxyport>")) << document;

    // Any setup type but ZOVA renders the empty document.
    ASSERT_EQ(Tool({"createlegacycfg", "QA", "zova", "t", "1.0"}).status, 0);
    text = ReadText(file);
    EXPECT_EQ(Veilcrypt("-decrypt", text.substr(23, text.size() - 41)), "");
}

TEST_F(Tovrel, CreateLegacyConfigWithoutVeilcryptWritesNothing) {
    cloud_.On("POST", "/agent/v1/*").Reply(200);
    cloud_.On("GET", "/qa/api/v1/installer/token/*")
        .Reply(200, R"({"partnerID":"p","siteID":"s"})");
    std::string proxy = ProxyFile("http|10.2.2.2|8080|u|p");
    std::filesystem::remove(tools_ + "/veilcrypt");
    EXPECT_EQ(Tool({"createlegacycfg", "QA", "ZOVA", kToken, "1.0", proxy}).status, 1);
    EXPECT_FALSE(std::filesystem::exists(tools_ + "/kestrix.xml"));
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    ExpectNoToken(reports[0]);
}

// ------------------------------------------------------ legacy file commands

TEST_F(Tovrel, LegacyCfgExists) {
    std::string src = root_.WriteFile("/legacy/DREVOMobile.ini", "MemberId=1\n", 0640);
    std::string dst = root_.MakeDir("/setup") + "/settings.ini";

    auto plain =
        Tool({"legacycfgexists", src, dst, "createbackup", "LOG=" + tools_ + "/tovrel.log"});
    EXPECT_EQ(plain.status, 0) << Log();
    EXPECT_EQ(plain.out, "Yes");
    EXPECT_EQ(ReadText(dst), "MemberId=1\n");
    EXPECT_EQ(ModeOf(dst + ".backup"), 0640u);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"folder as source", {root_.Abs("/legacy"), dst}, 1, "No"},
        {"missing source", {root_.Abs("/legacy/none.ini"), dst}, 1, "No"},
        {"same file", {src, src}, 1, "No"},
        {"backup word in capitals", {src, dst, "CREATEBACKUP"}, 0, "Yes"},
        {"four operands take neither", {src, dst, "c", "d"}, 0, "Yes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"legacycfgexists"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = Tool(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(ReadText(src), "MemberId=1\n");
    // Four operands: the copy went to the working folder under the source's name.
    EXPECT_EQ(ReadText(tools_ + "/DREVOMobile.ini"), "MemberId=1\n");

    // A link is followed to its file; set-id bits are not copied.
    std::string link = root_.Abs("/legacy/link.ini");
    std::filesystem::create_symlink(src, link);
    ::chmod(src.c_str(), 06755);
    std::string fromLink = root_.Abs("/setup/from-link.ini");
    EXPECT_EQ(Tool({"legacycfgexists", link, fromLink}).out, "Yes");
    EXPECT_EQ(ReadText(fromLink), "MemberId=1\n");
    EXPECT_EQ(ModeOf(fromLink), 0755u);
}

TEST_F(Tovrel, LegacyCfgExistsNeverWritesThroughALink) {
    std::string src = root_.WriteFile("/legacy/DREVOMobile.ini", "MemberId=1\n", 0666);
    std::string victim = root_.WriteFile("/etc/victim.conf", "root only\n", 0600);
    std::string setup = root_.MakeDir("/setup");
    struct Case {
        const char* name;
        std::string link;
        std::vector<std::string> args;
    } cases[] = {
        {"destination is a link", setup + "/a.ini", {src, setup + "/a.ini"}},
        {"backup is a link", setup + "/b.ini.backup", {src, setup + "/b.ini", "createbackup"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_symlink(victim, c.link);
        std::vector<std::string> args{"legacycfgexists"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = Tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "No");
        EXPECT_EQ(ReadText(victim), "root only\n");
        EXPECT_EQ(ModeOf(victim), 0600u);
        EXPECT_TRUE(std::filesystem::is_symlink(c.link));
    }
    // A failed backup keeps the destination's copy.
    EXPECT_EQ(ReadText(setup + "/b.ini"), "MemberId=1\n");
    EXPECT_TRUE(Has(Log(), "legacycfgexists: Error while creating backup for destination file"));

    // An existing destination is replaced whole: a reader that has it open
    // keeps the old content, and no temporary file stays behind.
    std::string dst = root_.WriteFile("/setup/c.ini", "old content\n", 0600);
    int reader = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(Tool({"legacycfgexists", src, dst, "createbackup"}).out, "Yes");
    char buf[64] = {};
    ssize_t n = ::pread(reader, buf, sizeof buf, 0);
    ::close(reader);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0u), "old content\n");
    EXPECT_EQ(ReadText(dst), "MemberId=1\n");
    EXPECT_EQ(ModeOf(dst), 0666u);
    EXPECT_EQ(ReadText(dst + ".backup"), "MemberId=1\n");
    for (const auto& entry : std::filesystem::directory_iterator(setup)) {
        EXPECT_FALSE(Has(entry.path().filename().string(), ".tmp")) << entry.path();
    }
}

TEST_F(Tovrel, EnvFromLegacyCfg) {
    struct Case {
        const char* name;
        std::string content;
        std::string env;
    } cases[] = {
        {"INT host", "url=https://update-int.velmora.example/x", "INT"},
        {"QA host", "url=https://update-qa.velmora.example/x", "QA"},
        {"both hosts", "update-qa.velmora.example update-int.velmora.example", "INT"},
        {"neither", "url=https://update.velmora.example/x", "PROD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = root_.WriteFile("/legacy/settings.ini", c.content);
        auto r = Tool({"envfromlegacycfg", file});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.env);
    }
    std::string file = root_.WriteFile("/legacy/settings.ini", "update-qa.velmora.example");
    // Four arguments: no file is read.
    EXPECT_EQ(Tool({"envfromlegacycfg", file, "LOG=" + tools_ + "/tovrel.log"}).out, "PROD");
    // A lone "LOG=" operand is taken as the path.
    std::string logNamed = root_.WriteFile("/LOG=qa.ini", "update-qa.velmora.example");
    EXPECT_EQ(Tool({"envfromlegacycfg", logNamed}).out, "QA");
    // A FIFO is not waited on.
    std::string fifo = root_.Abs("/legacy/fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Tool({"envfromlegacycfg", fifo}).out, "PROD");
}

TEST_F(Tovrel, CleanRollbackNeverFollowsALinkOutOfTheFolder) {
    std::string outside = root_.WriteFile("/keep/precious.txt", "keep me");
    std::string product = root_.Abs("/opt/Velmora");
    root_.WriteFile("/opt/Velmora/config/hostwarden_cfg.json", "{}");
    std::filesystem::create_symlink(outside, product + "/config/link-to-file");
    std::filesystem::create_symlink(root_.Abs("/keep"), product + "/link-to-folder");
    root_.WriteFile("/opt/DREVOODBKP/old.ini", "x");
    // tovrel runs from a copy outside the folder it removes.
    std::string bin = root_.MakeDir("/runner");
    std::filesystem::copy_file(exe_, bin + "/tovrel");
    ::chmod((bin + "/tovrel").c_str(), 0755);
    std::filesystem::copy_file(tools_ + "/appManager_cfg.json", bin + "/appManager_cfg.json");
    exe_ = bin + "/tovrel";

    auto r = Tool({"clean_rollback", "/opt/Velmora"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Rollback cleanup invoked!!!\n");
    EXPECT_FALSE(std::filesystem::exists(product));
    EXPECT_FALSE(std::filesystem::exists(root_.Abs("/opt/DREVOODBKP")));
    EXPECT_EQ(ReadText(outside), "keep me");
    std::string log = ReadText(bin + "/tovrel.log");
    EXPECT_TRUE(Has(log, "Attempting first delete for Velmora"));
    EXPECT_TRUE(Has(log, "Attempting last delete for Velmora"));

    // An empty folder stays, and the second wait is skipped.
    std::string empty = root_.MakeDir("/opt/Velmora/empty");
    ASSERT_EQ(Tool({"clean_rollback", empty}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(empty));
    log = ReadText(bin + "/tovrel.log");
    EXPECT_TRUE(Has(log, "All data cleared during Rollabck!!!!"));

    // Operands that name no folder of the product remove nothing.
    root_.WriteFile("/opt/Velmora/keep.txt", "x");
    std::filesystem::create_symlink(root_.Abs("/keep"), root_.Abs("/opt/Velmora/linked"));
    for (std::string operand :
         {std::string("/"), std::string("opt/Velmora"), root_.Abs("/keep"),
          std::string("LOG=") + root_.Abs("/opt/Velmora"), root_.Abs("/opt/Velmora/../../keep"),
          root_.Abs("/opt/Velmora/linked")}) {
        SCOPED_TRACE(operand);
        auto refused = Tool({"clean_rollback", operand, "LOG=" + bin + "/tovrel.log"});
        EXPECT_EQ(refused.status, 0);
        EXPECT_TRUE(std::filesystem::exists(root_.Abs("/opt/Velmora/keep.txt")));
        EXPECT_EQ(ReadText(outside), "keep me");
    }
    EXPECT_TRUE(Has(ReadText(bin + "/tovrel.log"), "clean_rollback: nothing removed for"));
}

TEST_F(Tovrel, CleanRollbackWalksThePathWithoutFollowingLinks) {
    std::string outside = root_.WriteFile("/outside/sub/precious.txt", "keep me");
    root_.WriteFile("/outside/DREVOODBKP/old.ini", "keep me too");
    std::string product = root_.Abs("/opt/Velmora");

    // A folder deep in the product goes, with the backup folder beside it.
    root_.WriteFile("/opt/Velmora/a/b/c/f.txt", "x");
    root_.WriteFile("/opt/Velmora/a/DREVOODBKP/old.ini", "x");
    ASSERT_EQ(Tool({"clean_rollback", "/opt/Velmora/a/b"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(product + "/a/b"));
    EXPECT_FALSE(std::filesystem::exists(product + "/a/DREVOODBKP"));
    EXPECT_TRUE(std::filesystem::exists(product + "/a"));

    // A link at any component leads nowhere.
    std::filesystem::create_symlink(root_.Abs("/outside"), product + "/lnk");
    for (std::string operand :
         {std::string("/opt/Velmora/lnk/sub"), root_.Abs("/opt/Velmora/lnk/sub"),
          std::string("/opt/Velmora/lnk/sub/../sub")}) {
        SCOPED_TRACE(operand);
        EXPECT_EQ(Tool({"clean_rollback", operand}).status, 0);
        EXPECT_EQ(ReadText(outside), "keep me");
        EXPECT_EQ(ReadText(root_.Abs("/outside/DREVOODBKP/old.ini")), "keep me too");
    }
    EXPECT_TRUE(Has(Log(), "clean_rollback: nothing removed for")) << Log();

    // A folder swapped for a link during the wait is not followed either.
    timeScale_ = "5";  // the 15-second wait takes 3 s
    root_.WriteFile("/opt/Velmora/real/sub/f.txt", "x");
    const std::size_t logged = Log().size();
    auto running = std::async(std::launch::async, [&] {
        return Tool({"clean_rollback", "/opt/Velmora/real/sub"});
    });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Log().find("Calling Delete Folder function on rollback", logged) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    std::filesystem::rename(product + "/real", product + "/real-moved");
    std::filesystem::create_symlink(root_.Abs("/outside"), product + "/real");
    auto done = running.get();
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(ReadText(outside), "keep me");
    EXPECT_EQ(ReadText(root_.Abs("/outside/DREVOODBKP/old.ini")), "keep me too");
    EXPECT_TRUE(std::filesystem::exists(product + "/real-moved/sub/f.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(product + "/real"));
}

}  // namespace
