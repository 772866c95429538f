// sonar-version-probe as the agent runs it: one HTTP/1.1 request on standard
// input, one reply on standard output, over a temporary install tree with fake
// macOS tools below the root prefix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "keelkit/platform/process.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "tests/support/testutil/testutil.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The built binary. The fixture links to it from the install tree instead of copying it.
const std::string kProbe = std::string(VELMORA_BIN_DIR) + "/sonar-version-probe";
const std::string kData = VELMORA_TEST_DATA_DIR;

// Result of one probe run. The defaults carry meaning: status 0 means no reply was parsed, and
// exitCode -1 means the process could not be run.
struct Reply {
    bool any = false;  // something was written on standard output
    std::string raw;
    int status = 0;
    keelkit::protocol::Headers headers;
    std::string body;
    std::string err;  // standard error of the probe
    int exitCode = -1;

    std::string Header(const std::string& key) const { return headers.GetKeyValue(key); }
    // Throws when the body is not JSON, which ends the test as a failure.
    json Json() const { return json::parse(body); }
};

// Builds a request without a body. An empty id or product type leaves its header out altogether
// instead of sending an empty value; the "case" entry of ErrorReplies uses this to get a generated
// request id.
std::string Request(const std::string& path, const std::string& id,
                    const std::string& productType = "Velmora") {
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: \r\nUser-Agent: Hostwarden\r\n";
    if (!id.empty()) r += "X-Request-Id: " + id + "\r\n";
    if (!productType.empty()) r += "Product-Type: " + productType + "\r\n";
    return r + "Content-Length: 0\r\n\r\n";
}

// Runs a helper program and waits up to 60 seconds. An empty env leaves the setting of the process
// untouched, so callers that need the temporary root must pass Env(). The check is an EXPECT
// because ASSERT cannot be used in a function that returns a value.
keelkit::platform::ProcessResult RunTool(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env = {}) {
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = argv;
    if (!env.empty()) cmdSpec.env = env;
    cmdSpec.timeout = 60s;
    auto r = keelkit::platform::RunProcess(cmdSpec);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

std::string Sha256(const std::string& path) {
    // Read from standard input, so that no file name is quoted in the output.
    auto r = RunTool({"bash", "-c", "sha256sum < \"$1\"", "sha256", path});
    // A SHA-256 sum is 32 bytes, so 64 hexadecimal digits; the rest of the output line is cut off.
    return r.out.substr(0, 64);
}

// Fixture that builds a small install tree below a temporary root and runs the probe in it as a
// child process. A test changes config, calls WriteConfig and then Probe; the probe shares nothing
// with the test but files, standard streams, arguments and environment.
class SonarProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        agent = root.Abs("/opt/Velmora");
        pluginDir = root.MakeDir("/opt/Velmora/plugin/version");
        probe = pluginDir + "/sonar-version-probe";
        // The probe is started through this link, so its folder is the plugin folder of the tree
        // while the code is that of the built binary.
        ASSERT_EQ(::symlink(kProbe.c_str(), probe.c_str()), 0);
        cfgPath = pluginDir + "/version_agent_plugin_cfg.json";
        // The two line feeds are deliberate: reports must show "1.0.700" without them, and the
        // manifest test compares the file with them to see whether it was rewritten.
        root.WriteFile("/opt/Velmora/tmptools/.VelmoraVersionFile", "1.0.700\n\n");
        root.MakeDir("/opt/Velmora/config");
        // "/../.." leads from plugin/version up to /opt/Velmora, the folder that is scanned. "LOG"
        // and ".json" are written in another case than the folder log and the file Settings.JSON,
        // so the skip lists have to match without regard to case. The probe's own name is skipped
        // to keep it out of its report.
        config = {{"ModelCreatedBy", "sonar"},
                  {"PluginName", "version"},
                  {"PluginType", "Agent"},
                  {"GotoFolderForPlugin", "/../.."},
                  {"BrokerPath", "/agent/v1/version"},
                  {"LocalAgentManifestLocation", "/opt/Velmora/config/agent_packages.json"},
                  {"FoldersToSkip", {"LOG"}},
                  {"FilesToSkip", {".json", "sonar-version-probe"}}};
        WriteConfig();
    }

    // Has to be called after every change of config, since the probe reads the file and not this
    // object. The temporary stream closes at the end of the statement, so the text is on disk
    // before a run starts.
    void WriteConfig() { std::ofstream(cfgPath) << config.dump(2); }

    std::vector<std::string> Env() const { return root.ChildEnv({"VELMORA_TIME_SCALE=1000"}); }

    // Runs the probe once and splits its output into a Reply. Without a request no input data is
    // set. A run that could not be started or that wrote nothing returns early with status 0, so
    // tests for silence look at any.
    Reply Probe(const std::optional<std::string>& request,
                std::vector<std::string> extraArgs = {"version_agent_plugin_cfg.json", "probe.log",
                                                      "/tmp/decipher"}) {
        keelkit::platform::ProcessSpec cmdSpec;
        cmdSpec.argv = {probe};
        cmdSpec.argv.insert(cmdSpec.argv.end(), extraArgs.begin(), extraArgs.end());
        cmdSpec.env = Env();
        // The configuration argument is a bare file name, so it is found only from the plugin
        // folder.
        cmdSpec.cwd = pluginDir;
        cmdSpec.stdinData = request;
        cmdSpec.timeout = 60s;
        auto run = keelkit::platform::RunProcess(cmdSpec);
        Reply reply;
        // ADD_FAILURE marks the test as failed but does not return, so the default Reply is handed
        // back explicitly.
        if (run.err) {
            ADD_FAILURE() << run.err.Text();
            return reply;
        }
        EXPECT_FALSE(run.value.timedOut);
        reply.exitCode = run.value.exitCode;
        reply.err = run.value.err;
        reply.raw = run.value.out;
        reply.any = !run.value.out.empty();
        // Silence is a valid outcome, for example with an unreadable configuration, and must not
        // be parsed as HTTP.
        if (!reply.any) return reply;
        auto parsed = keelkit::protocol::http::ReadResponse(
            std::make_shared<keelkit::protocol::BytesReader>(run.value.out));
        EXPECT_FALSE(parsed.err) << parsed.err.Text() << "\n" << run.value.out;
        reply.status = parsed.value.Status;
        reply.headers = parsed.value.Headers;
        // A reply may come without a body, in which case body stays empty.
        if (parsed.value.Body) {
            auto all = keelkit::protocol::ReadAll(*parsed.value.Body);
            reply.body = all.value;
        }
        return reply;
    }

    // bin/alpha answers "Version" (with text after its JSON), bin/beta.sh
    // prints no JSON, bin/data.txt is not executable, log/ and *.json are
    // skipped.
    void MakeTree() {
        // Prints its JSON for the argument "Version" alone, so a wrong argument would show up as a
        // component without a version.
        root.WriteScript(
            "/opt/Velmora/bin/alpha",
            R"([ "$1" = Version ] && echo '{"name":"alpha","product_version":"2.0.1"} trailing')");
        root.WriteScript("/opt/Velmora/bin/beta.sh", "echo hello");
        root.WriteFile("/opt/Velmora/bin/data.txt", "some data\n");
        root.WriteFile("/opt/Velmora/bin/Settings.JSON", "{}");
        // An executable with a valid answer, placed in a skipped folder: if the skip failed, a
        // component with version 6.6 would appear in the report.
        root.WriteScript("/opt/Velmora/log/tool", R"(echo '{"product_version":"6.6"}')");
        root.WriteFile("/opt/Velmora/log/hostwarden.log", "line\n");
    }

    testutil::TempRoot root;
    std::string agent, pluginDir, probe, cfgPath;
    json config;
};

// Runs the binary outside the install tree with no request and no configuration, so the argument
// has to be answered without either of them.
TEST_F(SonarProbe, VersionArgumentPrintsBuildInformation) {
    auto r = RunTool({kProbe, "Version"});
    EXPECT_EQ(r.exitCode, 0);
    auto v = json::parse(r.out);
    EXPECT_EQ(v["name"], "sonar-version-probe");
    EXPECT_EQ(v["product_version"], "1.0.700");
    EXPECT_EQ(v["file_version"], "1.0.700.0");
}

TEST_F(SonarProbe, ReportsComponentsFilesAndRoutingHeaders) {
    MakeTree();
    // Killed after one second together with the child it started.
    std::string pidFile = root.Abs("/sleeper.pid");
    // The process number of the background child is written before the second sleep, so it is on
    // disk even though the script is killed. The script and its child would each run for 30
    // seconds.
    root.WriteScript("/opt/Velmora/bin/sleeper", "sleep 30 &\necho $! > " + pidFile + "\nsleep 30");
    auto started = std::chrono::steady_clock::now();
    // The query string must not keep the path from matching "/version".
    auto reply = Probe(Request("/version?x=1", "req-1"));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(reply.status, 200) << reply.raw << reply.err;
    EXPECT_EQ(reply.exitCode, 0);
    // Well below the 30 seconds of the script, so this fails if the probe waits for the sleeper to
    // end by itself.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(reply.Header("Content-Type"), "text/json");
    EXPECT_EQ(reply.Header("Halvern-Plugin-Broker-Path"), "/agent/v1/version");
    EXPECT_EQ(reply.Header("Halvern-Batch-Send"), "true");
    EXPECT_EQ(reply.Header("Halvern-Plugin-Persist-Data"), "true");
    EXPECT_EQ(reply.Header("Halvern-Platform-Message"), "true");
    EXPECT_EQ(reply.Header("X-Request-Id"), "req-1");

    auto body = reply.Json();
    EXPECT_EQ(body["createdBy"], "sonar");
    EXPECT_EQ(body["name"], "version");
    EXPECT_EQ(body["type"], "Agent");
    EXPECT_EQ(body["productVersion"], "1.0.700");
    EXPECT_EQ(body["manifestVersion"], "1.0.700");
    EXPECT_EQ(body["dcTimestampUTC"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(body.contains("partnerId"));

    std::vector<std::pair<std::string, std::string>> components;
    for (const auto& c : body["components"]) {
        components.emplace_back(c["name"], c["version"]);
        EXPECT_EQ(c["isVendorComponent"], false);
        EXPECT_FALSE(c.contains("status"));
    }
    std::string binDir = agent + "/bin";
    // beta.sh answers without JSON and sleeper is killed before it answers, and both get the same
    // replacement text. data.txt is not executable and so is no component, though it is listed
    // among the files below.
    std::vector<std::pair<std::string, std::string>> want = {
        {"alpha", "2.0.1"},
        {"beta.sh", "MissingVersionImplementation for Application : " + binDir + "/beta.sh"},
        {"sleeper", "MissingVersionImplementation for Application : " + binDir + "/sleeper"}};
    EXPECT_EQ(components, want);

    std::vector<std::string> paths;
    for (const auto& f : body["files"]) {
        paths.push_back(f["path"]);
        // Checked against an independent tool, on the file that the reported relative path leads
        // to from the agent folder.
        EXPECT_EQ(f["checksum"], Sha256(agent + "/" + f["path"].get<std::string>()));
    }
    // The order is part of the check. Settings.JSON, the log folder and the probe with its
    // configuration must be absent.
    std::vector<std::string> wantPaths = {"bin/alpha", "bin/beta.sh", "bin/data.txt", "bin/sleeper",
                                          "tmptools/.VelmoraVersionFile"};
    EXPECT_EQ(paths, wantPaths);

    // Nothing that the sleeper started is left running.
    std::ifstream pidIn(pidFile);
    // Stays 0 when the file cannot be read, which the assertion below turns into a clear failure.
    pid_t pid = 0;
    pidIn >> pid;
    ASSERT_GT(pid, 0);
    // Polled, because the killed child may take a moment to disappear after the probe has replied.
    EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessRunning(pid); }, 5s));

    // The local manifest is created from the report.
    auto manifest = json::parse(root.ReadFile("/opt/Velmora/config/agent_packages.json"));
    EXPECT_EQ(manifest["version"], "1.0.700");
    ASSERT_EQ(manifest["packages"].size(), 3u);
    EXPECT_EQ(manifest["packages"][0],
              json({{"name", "alpha"}, {"version", "2.0.1"}, {"operation", "install"}}));
    // The manifest drops the extension: the component "beta.sh" becomes the package "beta".
    EXPECT_EQ(manifest["packages"][1]["name"], "beta");
    // A brace, a line feed and at least three blanks: the manifest is written indented, not on one
    // line.
    EXPECT_EQ(root.ReadFile("/opt/Velmora/config/agent_packages.json").substr(0, 5), "{\n   ");
}

TEST_F(SonarProbe, PythonHttpClientPeer) {
    MakeTree();
    // A Python script takes the place of Probe here, so the reply is also read by something other
    // than the HTTP code of this project. Env() is passed on because the probe still needs the
    // temporary root.
    auto r = RunTool({"python3", kData + "/http_peer.py", probe, "version_agent_plugin_cfg.json",
                      pluginDir, "py-42"},
                     Env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = json::parse(r.out);
    EXPECT_EQ(out["status"], 200);
    EXPECT_EQ(out["exit"], 0);
    EXPECT_EQ(out["headers"]["X-Request-Id"], "py-42");
    EXPECT_EQ(out["headers"]["Halvern-Batch-Send"], "true");
    auto body = json::parse(out["body"].get<std::string>());
    EXPECT_EQ(body["components"][0]["name"], "alpha");
}

TEST_F(SonarProbe, ChangeDetectionAcrossRuns) {
    MakeTree();
    // With the checksum test on and an interval of 60 minutes, a run inside the interval sends a
    // report only if the data has changed.
    config["EnableCkSumValidation"] = true;
    config["TimeIntervalToInvokePluginInMin"] = 60;
    WriteConfig();
    std::string statusPath = "/opt/Velmora/plugin/version/version_agent_plugin_status.json";

    auto first = Probe(Request("/version", "r1"));
    ASSERT_EQ(first.status, 200) << first.err;
    std::string status1 = root.ReadFile(statusPath);
    auto s1 = json::parse(status1);
    ASSERT_TRUE(s1["VersionMD5"].is_string());
    // An MD5 sum is 16 bytes, so 32 hexadecimal digits.
    EXPECT_EQ(s1["VersionMD5"].get<std::string>().size(), 32u);
    EXPECT_TRUE(s1["LastVersionInvocation"].is_string());
    // Two failed reads of the missing status file were logged.
    EXPECT_NE(first.err.find("retrying after 2 seconds"), std::string::npos);

    auto second = Probe(Request("/version", "r2"));
    EXPECT_EQ(second.status, 204);
    EXPECT_EQ(second.Header("Halvern-Plugin-Error-Code"), "NoChangeInVersionData");
    EXPECT_EQ(second.Header("X-Request-Id"), "r2");
    // No body after the header block.
    auto end = second.raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // The blank line takes 4 bytes, so the output has to end right behind it. A 204 reply has no
    // body and, as checked next, no length header.
    EXPECT_EQ(end + 4, second.raw.size());
    EXPECT_EQ(second.raw.find("Content-Length"), std::string::npos);
    // A run without changes leaves the status file as it was, byte for byte, so the stored time
    // remains that of the last report that was sent.
    EXPECT_EQ(root.ReadFile(statusPath), status1);

    // Same name, other content: the new checksum alone must cause a full report, although the 60
    // minutes have not passed.
    root.WriteFile("/opt/Velmora/bin/data.txt", "changed\n");
    auto third = Probe(Request("/version", "r3"));
    EXPECT_EQ(third.status, 200);
    auto s3 = json::parse(root.ReadFile(statusPath));
    EXPECT_NE(s3["VersionMD5"], s1["VersionMD5"]);

    // With the interval 0 unchanged data is sent every time.
    config["TimeIntervalToInvokePluginInMin"] = 0;
    WriteConfig();
    // The data is the same as for r3, so with a running interval this would have been a 204.
    EXPECT_EQ(Probe(Request("/version", "r4")).status, 200);
    // A status file whose time is not a text counts as no last report.
    config["TimeIntervalToInvokePluginInMin"] = 60;
    WriteConfig();
    auto s = json::parse(root.ReadFile(statusPath));
    // A number where a text is expected. The data is unchanged and the interval is 60 again, so
    // the 200 below can come only from the time being rejected.
    s["LastVersionInvocation"] = 5;
    s["Other"] = "kept";
    root.WriteFile(statusPath, s.dump());
    EXPECT_EQ(Probe(Request("/version", "r5")).status, 200);
    auto s5 = json::parse(root.ReadFile(statusPath));
    // The status file is updated in place: keys the probe does not use survive, and the wrong time
    // is replaced by a text again.
    EXPECT_EQ(s5["Other"], "kept");
    EXPECT_TRUE(s5["LastVersionInvocation"].is_string());
}

// Drives the probe through failures before, at and after routing. In each case it must still
// reply, exit with 0 and put the reason into the error code header.
TEST_F(SonarProbe, ErrorReplies) {
    MakeTree();
    struct Case {
        std::string name;
        std::optional<std::string> request;
        std::function<void()> prepare;
        int status;
        // Just the start is compared, because the rest may hold system messages.
        std::string codePrefix;
        std::string requestId;  // expected "X-Request-Id"; "*" = a fresh UUID
    };
    // The order matters, since the tree is shared and nothing is removed. "dangling" sorts before
    // the FIFO "pipe" left by the case before it, so the walk meets the link first. In the last
    // case both are still there, yet the version error is expected, so the version file must be
    // read before the walk. Requests that could not be read have no id to return.
    std::vector<Case> cases = {
        {"empty input", std::nullopt, [] {}, 400, "ReadRequestFailed: ", ""},
        {"garbage", std::string("not http\r\n\r\n"), [] {}, 400, "ReadRequestFailed: ", ""},
        {"trailing slash", Request("/version/", "e1"), [] {}, 500,
         "UnsupportedPluginPath not supported", "e1"},
        {"case", Request("/Version", ""), [] {}, 500, "UnsupportedPluginPath not supported", "*"},
        {"fifo in the tree is refused at once", Request("/version", "e4"),
         [&] { ASSERT_EQ(::mkfifo(root.Abs("/opt/Velmora/bin/pipe").c_str(), 0644), 0); }, 500,
         "RequestHandlingFailed: PathWalkFailed: calculating checksum for " + agent +
             "/bin/pipe: read " + agent + "/bin/pipe: not a regular file",
         "e4"},
        {"broken symlink", Request("/version", "e3"),
         [&] {
             ASSERT_EQ(
                 ::symlink("/nonexistent/target", root.Abs("/opt/Velmora/bin/dangling").c_str()),
                 0);
         },
         500,
         "RequestHandlingFailed: PathWalkFailed: calculating checksum for " + agent +
             "/bin/dangling",
         "e3"},
        {"no version file", Request("/version", "e2"),
         [&] { ::unlink(root.Abs("/opt/Velmora/tmptools/.VelmoraVersionFile").c_str()); }, 500,
         "RequestHandlingFailed: ReadAgentVersionError: ReadManifestVersionFailed: ", "e2"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        auto reply = Probe(c.request);
        EXPECT_EQ(reply.exitCode, 0);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        std::string code = reply.Header("Halvern-Plugin-Error-Code");
        EXPECT_EQ(code.substr(0, c.codePrefix.size()), c.codePrefix) << code;
        EXPECT_EQ(reply.Header("Content-Type"), "text/plain");
        EXPECT_FALSE(reply.body.empty());
        if (c.requestId == "*") {
            // A UUID as text has 36 characters: 32 hexadecimal digits and 4 dashes. The value is
            // new on each run, so its length is checked.
            EXPECT_EQ(reply.Header("X-Request-Id").size(), 36u);
        } else {
            EXPECT_EQ(reply.Header("X-Request-Id"), c.requestId);
        }
        EXPECT_NE(reply.err.find("ErrHandleRequest Unable to handle request; status"),
                  std::string::npos);
    }
}

// File names are data: line breaks, bytes that are not UTF-8, a leading
// dash and blanks neither break the report nor reach the reply's header
// block as header lines.
TEST_F(SonarProbe, WeirdFileNames) {
    MakeTree();
    const std::string bin = "/opt/Velmora/bin/";
    root.WriteFile(bin + "new\nline", "n\n");
    // The escape ends at the dot because a dot is no hexadecimal digit; with a letter from a to f
    // behind it, the compiler would read a longer escape.
    root.WriteScript(bin + "bad\xff.bin", R"(echo '{"product_version":"9.1"}')");
    // A leading dash could be taken for an option if the name were passed on as a bare argument;
    // the version 7 shows that the file itself was run.
    root.WriteScript(bin + "-dash", R"(echo '{"product_version":"7"}')");
    root.WriteFile(bin + "sp ace", "s\n");
    auto reply = Probe(Request("/version", "w1"));
    ASSERT_EQ(reply.status, 200) << reply.raw << reply.err;
    auto body = reply.Json();
    json files;
    // Collected by path, so the test does not depend on how such names are sorted. The null value
    // becomes an object on the first insertion, and looking up an absent path later gives null,
    // which fails the comparison.
    for (const auto& f : body["files"]) files[f["path"].get<std::string>()] = f["checksum"];
    EXPECT_EQ(files["bin/new\nline"], Sha256(agent + "/bin/new\nline"));
    EXPECT_EQ(files["bin/sp ace"], Sha256(agent + "/bin/sp ace"));
    EXPECT_EQ(files["bin/-dash"], Sha256(agent + "/bin/-dash"));
    // The byte that is not UTF-8 is written as U+FFFD.
    EXPECT_EQ(files["bin/bad\xef\xbf\xbd.bin"], Sha256(agent + "/bin/bad\xff.bin"));
    json versions;
    for (const auto& c : body["components"]) versions[c["name"].get<std::string>()] = c["version"];
    EXPECT_EQ(versions["-dash"], "7");
    // The script has to be started by its real name with the byte 0xFF, while the report shows the
    // replacement character.
    EXPECT_EQ(versions["bad\xef\xbf\xbd.bin"], "9.1");

    // A dangling link whose name carries a line break: the error code header
    // holds the name on one line, and no header line is injected.
    ASSERT_EQ(::symlink("/nonexistent", root.Abs(bin + "evil\r\nX-Injected: 1").c_str()), 0);
    // The link has no target, so the checksum fails and its name ends up in the error code.
    auto failed = Probe(Request("/version", "w2"));
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(failed.headers.find("X-Injected") == failed.headers.end()) << failed.raw;
    // Carriage return and line feed each become one blank, hence the two blanks between "evil" and
    // "X-Injected".
    EXPECT_NE(failed.Header("Halvern-Plugin-Error-Code").find("evil  X-Injected: 1"),
              std::string::npos)
        << failed.raw;
}

// A FIFO where a file is read (configuration, status file, manifest, version
// file) is refused at once instead of blocking the plugin.
TEST_F(SonarProbe, SpecialFilesDoNotBlock) {
    MakeTree();
    // The checksum test is what brings the status file into play.
    config["EnableCkSumValidation"] = true;
    WriteConfig();
    const std::string status = "/opt/Velmora/plugin/version/version_agent_plugin_status.json";
    const std::string manifest = "/opt/Velmora/config/agent_packages.json";
    const std::string version = "/opt/Velmora/tmptools/.VelmoraVersionFile";
    struct Case {
        std::string name;
        // The file that this round replaces; the others are set up as usual. A status file or
        // manifest can be made anew, so the report still succeeds. The version file is needed for
        // the report, which gives 500, and without a configuration there is no reply.
        std::string fifo;  // product path made a FIFO
        int status;        // 0: no reply
    } cases[] = {
        {"status file", status, 200},
        {"manifest", manifest, 200},
        {"version file", version, 500},
        {"configuration", "/opt/Velmora/plugin/version/version_agent_plugin_cfg.json", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the round before left, a FIFO as well as the files the probe wrote. Errors
        // are ignored, since a path may not exist yet.
        for (const auto& path : {status, manifest, version}) ::unlink(root.Abs(path).c_str());
        root.WriteFile(version, "1.0.700");
        ::unlink(cfgPath.c_str());
        // Written to a fresh path: opening an existing FIFO for writing would block the test
        // itself until a reader came.
        WriteConfig();
        ::unlink(root.Abs(c.fifo).c_str());
        ASSERT_EQ(::mkfifo(root.Abs(c.fifo).c_str(), 0644), 0);
        auto started = std::chrono::steady_clock::now();
        auto reply = Probe(Request("/version", "f1"));
        // A blocked probe would run into the 60 second limit of Probe, so 20 seconds separates a
        // refusal from a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_EQ(reply.exitCode, 0);
        if (c.status == 0) {
            EXPECT_FALSE(reply.any);
            EXPECT_NE(reply.err.find("ConfigInitializationFailed"), std::string::npos) << reply.err;
            continue;
        }
        EXPECT_EQ(reply.status, c.status) << reply.raw << reply.err;
        if (c.status == 500) {
            EXPECT_NE(reply.Header("Halvern-Plugin-Error-Code").find("not a regular file"),
                      std::string::npos);
            continue;
        }
        // The FIFO was replaced by the file the plugin writes there.
        struct stat st {};
        // lstat does not follow links, so the path itself has to be a regular file.
        ASSERT_EQ(::lstat(root.Abs(c.fifo).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // accept checks the syntax and returns false on bad input, where parse would throw.
        EXPECT_TRUE(json::accept(root.ReadFile(c.fifo)));
    }
}

TEST_F(SonarProbe, UnreadableConfigurationGivesNoReply) {
    for (const char* content : {"", "not json", "[1"}) {
        SCOPED_TRACE(content);
        // The empty text stands for an absent file, not for an empty one.
        if (*content == '\0') {
            ::unlink(cfgPath.c_str());
        } else {
            std::ofstream(cfgPath) << content;
        }
        auto reply = Probe(Request("/version", "c1"));
        // Without a configuration nothing goes to standard output, not even an error reply. The
        // exit code is still 0, so standard error is the one place where the failure shows.
        EXPECT_FALSE(reply.any) << reply.raw;
        EXPECT_EQ(reply.exitCode, 0);
        EXPECT_NE(reply.err.find("ErrProcessRequest Unable to process Request"), std::string::npos)
            << reply.err;
        EXPECT_NE(reply.err.find("ConfigInitializationFailed"), std::string::npos);
    }
}

TEST_F(SonarProbe, DefaultConfigurationPathAndOtherStatusFile) {
    MakeTree();
    config["EnableCkSumValidation"] = true;
    std::string other = pluginDir + "/other.json";
    std::ofstream(other) << config.dump();
    ::unlink(cfgPath.c_str());
    // The file of the default name was just removed, so the settings can come only from the first
    // argument.
    auto reply = Probe(Request("/version", "d1"), {"other.json"});
    ASSERT_EQ(reply.status, 200) << reply.err;
    // The status file keeps its fixed name and does not follow the name of the configuration file.
    EXPECT_FALSE(
        root.ReadFile("/opt/Velmora/plugin/version/version_agent_plugin_status.json").empty());
    // The configuration is still intact, so the status was not written over it.
    EXPECT_EQ(json::parse(root.ReadFile("/opt/Velmora/plugin/version/other.json"))["PluginName"],
              "version");
    // No arguments: the file of the default name in the working directory.
    std::ofstream(cfgPath) << config.dump();
    // The second run sees unchanged data with the checksum test on. It still gives 200, as no
    // interval is set in this configuration.
    EXPECT_EQ(Probe(Request("/version", "d2"), {}).status, 200);
}

// Encodes a script as Base64 for the configuration. For example "true" has one full group, giving
// "dHJ1", and one byte left, giving "ZQ==". An empty text gives an empty result.
std::string B64(const std::string& text) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size and not i < size - 2, because the unsigned subtraction would wrap
    // around for texts shorter than two bytes.
    for (; i + 2 < text.size(); i += 3) {
        // Three bytes form one number of 24 bits. The casts are needed because a plain char may be
        // signed, and a byte above 127 would then set the higher bits too.
        unsigned n = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 |
                     (unsigned char)text[i + 2];
        // The shifts 18, 12, 6 and 0 take out four groups of 6 bits, highest first.
        for (int s = 18; s >= 0; s -= 6) out += tbl[(n >> s) & 63];
    }
    if (i + 1 == text.size()) {
        // One byte left: 8 bits fill one digit and part of a second. For "e", 0x65, the digits are
        // 25 and 16, so "Z" and "Q", and two padding signs complete the group of four.
        unsigned n = (unsigned char)text[i] << 16;
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        // Two bytes left: 16 bits need three digits, so one padding sign follows.
        unsigned n = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += tbl[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Runs the same packages against an XML and a binary list of installed software; the reports must
// not differ. The packages cover the order in which sources are used and the status text of the
// different failures.
TEST_F(SonarProbe, VendorPackages) {
    for (const char* form : {"xml", "binary"}) {
        SCOPED_TRACE(form);
        std::string apps = root.Abs(std::string("/apps-") + form + ".plist");
        ASSERT_EQ(RunTool({"python3", kData + "/plist_tool.py", "apps", apps, form}).exitCode, 0);
        // Exits with 3 unless called with exactly these two arguments, so a wrong call leaves the
        // probe without a list.
        root.WriteScript("/usr/sbin/system_profiler",
                         "[ \"$1 $2\" = 'SPApplicationsDataType -xml' ] || exit 3\ncat " + apps);
        // One file per form, so the second round cannot read the process number of the first.
        std::string pidFile = root.Abs(std::string("/slow-") + form + ".pid");
        // Limits the "Slow" script, which would sleep for 30 seconds.
        config["Timeout"] = 1;
        // Browser is found in the list. Lower does not match "Safari" because case counts here, so
        // its script is used. Reg has a script too, but its registry entry decides and gives a
        // status. OnlyName has no source at all, and the packages after it each break one source
        // in a different way.
        config["vendorPackages"] = json::array({
            {{"name", "Browser"}, {"installedSoftware", "Safari"}},
            {{"name", "Lower"}, {"installedSoftware", "safari"}, {"script", B64("echo 2.4.1")}},
            {{"name", "Slow"},
             {"script", B64("sleep 30 &\necho $! > " + pidFile + "\nsleep 30; echo 1")}},
            {{"name", "Reg"},
             {"registry", {{"key", "k"}, {"path", "p"}}},
             {"script", B64("echo 1")}},
            {{"name", "OnlyName"}},
            {{"name", "NotFound"}, {"installedSoftware", "Nope"}},
            {{"name", "Empty"}, {"script", B64("true")}},
            {{"name", "Stderr"}, {"script", B64("echo oops >&2; exit 2")}},
            {{"name", "BadB64"}, {"script", "!!!"}},
        });
        WriteConfig();
        auto reply = Probe(Request("/version", "v1"));
        ASSERT_EQ(reply.status, 200) << reply.err;
        json byName;
        std::vector<std::string> order;
        auto body = reply.Json();
        for (const auto& c : body["components"]) {
            // Components found in the folder scan are left out; just the configured packages are
            // compared.
            if (!c["isVendorComponent"].get<bool>()) continue;
            order.push_back(c["name"]);
            byName[c["name"].get<std::string>()] = c;
        }
        // The order of the configuration, without Slow: a timeout is logged on standard error and
        // drops the package, while the other failures stay in the report with a status.
        std::vector<std::string> wantOrder = {"Browser",  "Lower", "Reg",    "OnlyName",
                                              "NotFound", "Empty", "Stderr", "BadB64"};
        EXPECT_EQ(order, wantOrder);
        EXPECT_EQ(byName["Browser"]["version"], "17.1");
        EXPECT_EQ(byName["Browser"]["lastModifiedOn"], "2023-10-05T08:30:15Z");
        EXPECT_FALSE(byName["Browser"].contains("status"));
        // The output of a script is taken as it is, with the line feed that echo adds.
        EXPECT_EQ(byName["Lower"]["version"], "2.4.1\n");
        EXPECT_EQ(byName["Lower"]["lastModifiedOn"], "0001-01-01T00:00:00Z");
        EXPECT_EQ(byName["Reg"]["status"],
                  "get vendor package version by registy is not supported");
        EXPECT_EQ(byName["Reg"]["version"], "");
        EXPECT_EQ(byName["OnlyName"]["status"],
                  "Failed to fetch version for Vendor Package - invalid request");
        EXPECT_EQ(byName["NotFound"]["status"],
                  "Failed to fetch version for Vendor Package : NotFound  from InstalledSoftware");
        // A script that succeeds but prints nothing counts as a failure.
        EXPECT_EQ(byName["Empty"]["status"],
                  "Failed to fetch version for Vendor Package : Empty from Script, Err failed to "
                  "read script; err ErrVersionNotFound");
        EXPECT_EQ(byName["Stderr"]["status"],
                  "Failed to fetch version for Vendor Package : Stderr from Script, Err failed to "
                  "execute script; err oops\n");
        // rfind with position 0 is a test for the start of the text; what follows the prefix is
        // left open.
        EXPECT_EQ(byName["BadB64"]["status"].get<std::string>().rfind(
                      "Failed to fetch version for Vendor Package : BadB64 from Script, Err failed "
                      "to decode;err illegal base64 data",
                      0),
                  0u);
        EXPECT_NE(reply.err.find("Failed to fetch version for Vendor Package Slow due to timeout "),
                  std::string::npos);
        EXPECT_NE(reply.err.find("registy is not supported, package: Reg"), std::string::npos);

        std::ifstream pidIn(pidFile);
        pid_t pid = 0;
        pidIn >> pid;
        ASSERT_GT(pid, 0);
        // The timeout has to end the background child of the script as well, not just the shell.
        EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::ProcessRunning(pid); }, 5s));
    }
}

// One wrong entry discards the whole list of installed software, but packages with a script are
// not affected.
TEST_F(SonarProbe, InstalledListWithWrongEntryIsDropped) {
    std::string apps = root.Abs("/bad.plist");
    ASSERT_EQ(RunTool({"python3", kData + "/plist_tool.py", "badapps", apps}).exitCode, 0);
    root.WriteScript("/usr/sbin/system_profiler", "cat " + apps);
    config["vendorPackages"] = json::array({{{"name", "Browser"}, {"installedSoftware", "Safari"}},
                                            {{"name", "S"}, {"script", B64("echo 5")}}});
    WriteConfig();
    auto reply = Probe(Request("/version", "b1"));
    ASSERT_EQ(reply.status, 200);
    auto comps = reply.Json()["components"];
    // No tree was made, so the two vendor packages are all there is.
    ASSERT_EQ(comps.size(), 2u);
    // With a usable list that lacks the name, the status would speak of InstalledSoftware, as for
    // NotFound above. Here no list exists, so Browser has no source left.
    EXPECT_EQ(comps[0]["status"], "Failed to fetch version for Vendor Package - invalid request");
    EXPECT_EQ(comps[1]["version"], "5\n");
    EXPECT_NE(reply.err.find("Error while fetching Installed Softwares Info"), std::string::npos);
}

// Each case starts from version 1.0.700 and a given manifest, then checks what the run did to the
// manifest, the version file and the installer receipt. The manifest is rebuilt when it cannot be
// used; otherwise its version may be carried over to the other two.
TEST_F(SonarProbe, ManifestAndProductVersionUpkeep) {
    const std::string manifestPath = "/opt/Velmora/config/agent_packages.json";
    const std::string versionPath = "/opt/Velmora/tmptools/.VelmoraVersionFile";
    const std::string receipt = "/private/var/db/receipts/com.Velmora.Velmora.plist";
    root.WriteScript("/opt/Velmora/bin/alpha",
                     R"([ "$1" = Version ] && echo '{"product_version":"2.0.1"}')");
    struct Case {
        std::string name;
        std::string manifest;     // "" = no file
        std::string plutil;       // "" = none, else its script body
        std::string receiptForm;  // "", "xml", "binary"
        std::string productType;
        std::string wantVersionFile;
        std::string wantReceiptVersion;  // "" = not checked
        bool manifestRebuilt;
        // Applies when the manifest had no readable version; the case "no operation" overrides it
        // with its own.
        std::string rebuiltVersion = "1.0.700";
    };
    const std::string op =
        R"({"version": "2.1.0.17", "packages": [{"name": "hostwarden", "version": "2.1.0.17", "operation": "install", "type": "agent", "checksum": [{"type": "SHA256", "value": "x"}]}]})";
    // In "no operation" the packages are rebuilt but the version 3.0.0 is kept. In "plutil works"
    // the fake tool reports success without editing anything, so the receipt stays at 1.0.600 and
    // proves that the probe did not write it too. When the tool fails or is absent, the probe
    // writes the receipt itself. For another product neither file is touched.
    std::vector<Case> cases = {
        {"not json", "garbage{", "", "", "Velmora", "1.0.700\n\n", "", true},
        {"no operation", R"({"version": "3.0.0", "packages": [{"name": "a"}]})", "", "", "Velmora",
         "1.0.700\n\n", "", true, "3.0.0"},
        {"plutil works", op, "exit 0", "binary", "Velmora", "2.1.0", "1.0.600", false},
        {"plutil fails, binary receipt", op, "exit 1", "binary", "Velmora", "2.1.0", "2.1.0",
         false},
        {"no plutil, xml receipt", op, "", "xml", "Velmora", "2.1.0", "2.1.0", false},
        {"same version",
         R"({"version": "2.1.0", "packages": [{"name": "a", "operation": "install"}]})", "",
         "binary", "Velmora", "1.0.700\n\n", "1.0.600", false},
        {"other product", op, "exit 1", "binary", "Other", "1.0.700\n\n", "1.0.600", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything a round may change is reset here, including the record of tool calls, since
        // the number of calls is checked below.
        root.WriteFile(versionPath, "1.0.700\n\n");
        ::unlink(root.Abs(manifestPath).c_str());
        ::unlink(root.Abs("/usr/bin/plutil").c_str());
        ::unlink(root.Abs("/usr/bin/plutil.calls").c_str());
        ::unlink(root.Abs(receipt).c_str());
        if (!c.manifest.empty()) root.WriteFile(manifestPath, c.manifest);
        if (!c.plutil.empty()) root.WriteRecordingTool("/usr/bin/plutil", c.plutil);
        if (!c.receiptForm.empty()) {
            root.MakeDir("/private/var/db/receipts");
            ASSERT_EQ(RunTool({"python3", kData + "/plist_tool.py", "receipt", root.Abs(receipt),
                               c.receiptForm})
                          .exitCode,
                      0);
        }
        auto reply = Probe(Request("/version", "m1", c.productType));
        ASSERT_EQ(reply.status, 200) << reply.err;
        auto body = reply.Json();
        EXPECT_EQ(root.ReadFile(versionPath), c.wantVersionFile);
        std::string manifestText = root.ReadFile(manifestPath);
        if (c.manifestRebuilt) {
            auto m = json::parse(manifestText);
            EXPECT_EQ(m["version"], c.rebuiltVersion);
            // The rebuilt package list comes from the scan, in which alpha is the sole component.
            EXPECT_EQ(m["packages"][0],
                      json({{"name", "alpha"}, {"version", "2.0.1"}, {"operation", "install"}}));
            EXPECT_NE(reply.err.find(c.name == "not json" ? "ErrJSONDeserialize"
                                                          : "Writing Agent Manifest"),
                      std::string::npos);
        } else {
            // A usable manifest must stay byte for byte the same, with the fields that the probe
            // does not need.
            EXPECT_EQ(manifestText, c.manifest);
        }
        if (c.productType != "Velmora") {
            EXPECT_FALSE(body.contains("productVersion"));
            EXPECT_EQ(body["manifestVersion"], "2.1.0.17");
        } else {
            // The report carries the version read before the update: in "plutil works" the file
            // already holds 2.1.0 at this point, while the reply says 1.0.700.
            EXPECT_EQ(body["productVersion"], "1.0.700");
        }
        if (c.plutil == "exit 0" && c.productType == "Velmora") {
            auto calls = root.ToolCalls("/usr/bin/plutil");
            // The tool is called exactly once, on the receipt below the temporary root.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], "-replace PackageVersion -string 2.1.0 " + root.Abs(receipt));
        }
        if (!c.wantReceiptVersion.empty()) {
            auto dump = RunTool({"python3", kData + "/plist_tool.py", "dump", root.Abs(receipt)});
            ASSERT_EQ(dump.exitCode, 0) << dump.err;
            auto r = json::parse(dump.out);
            EXPECT_EQ(r["PackageVersion"], c.wantReceiptVersion);
            // The keys checked from here on are not the probe's business and must survive when it
            // rewrites the receipt.
            EXPECT_EQ(r["ExtraKey"], json({"a", "b"}));
            EXPECT_EQ(r["ExtraNumber"], 7);
            EXPECT_EQ(r["PackageIdentifier"], "com.Velmora.Velmora");
            EXPECT_EQ(r["InstallDate"], "2024-03-01T12:00:00");
            // The version 2.1.0 is expected just where the probe wrote the receipt itself, and it
            // writes the binary form even if the file was XML before.
            if (c.wantReceiptVersion == "2.1.0") {
                EXPECT_TRUE(r["__binary"].get<bool>());
            }
        }
    }
}

TEST_F(SonarProbe, EmptyFolderAndEmptyManifestVersion) {
    // The scan root is an empty folder; the product type is not ours, so no
    // version is known and the manifest becomes an empty object.
    root.MakeDir("/empty");
    // Four steps up from plugin/version pass plugin, Velmora and opt and end at the temporary
    // root, from where "empty" is entered.
    config["GotoFolderForPlugin"] = "/../../../../empty";
    WriteConfig();
    auto reply = Probe(Request("/version", "z1", "Other"));
    ASSERT_EQ(reply.status, 200) << reply.err;
    auto body = reply.Json();
    EXPECT_EQ(body["components"], json::array());
    EXPECT_EQ(body["files"], json::array());
    // No manifest exists and the version file is not used for another product, so there is no
    // source for a version.
    EXPECT_EQ(body["manifestVersion"], "");
    EXPECT_EQ(root.ReadFile("/opt/Velmora/config/agent_packages.json"), "{}\n");
    // A skip name equal to the root's own base name gives empty lists too.
    config["GotoFolderForPlugin"] = "/../..";
    // The scanned path ends in "/../..", so its last part is ".." and the first skip name matches
    // the starting folder itself.
    config["FoldersToSkip"] = {"..", "log"};
    WriteConfig();
    MakeTree();
    auto skipped = Probe(Request("/version", "z2"));
    ASSERT_EQ(skipped.status, 200);
    // MakeTree has filled the folder, so the empty list can come only from the skipped root.
    EXPECT_EQ(skipped.Json()["files"], json::array());
}

}  // namespace
