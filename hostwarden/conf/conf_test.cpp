#include "hostwarden/conf/conf.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "hostwarden/conf/unreadable.h"
#include "keelkit/encoding/aes/aes.h"
#include "keelkit/encoding/hex/hex.h"
#include "keelkit/json/json.h"
#include "keelkit/platform/process.h"
#include "keelkit/runtime/logger/logger.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::conf {
namespace {

using nlohmann::json;

using testutil::CaptureLog;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// A product folder with the agent's layout; the program runs from bin/.
struct Install {
    testutil::TempRoot root;
    keelkit::platform::Secrets secrets;
    std::string bin, config;

    explicit Install(bool withSecrets = true) {
        root.UseAsRoot();
        if (withSecrets) secrets = root.WriteSecrets();
        bin = root.MakeDir("/opt/Velmora/bin");
        config = root.MakeDir("/opt/Velmora/config");
        SetDirectory(bin);
    }
    std::string Core() const { return config + "/hostwarden_cfg.json"; }
    std::string File(const std::string& name) const { return config + "/" + name; }
    void Put(const std::string& name, const std::string& text) const {
        WriteText(File(name), text);
    }
    std::shared_ptr<Config> Load() const {
        auto r = Initialize("../config/hostwarden_cfg.json", "txn-load");
        EXPECT_FALSE(r.err);
        return r.value;
    }
};

// Runs a Node script with the given arguments and gives its output.
std::string RunNode(const std::string& script, const std::vector<std::string>& args) {
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {"node", "-e", "const c=require('crypto');" + script};
    cmdSpec.argv.insert(cmdSpec.argv.end(), args.begin(), args.end());
    auto r = keelkit::platform::RunProcess(cmdSpec);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value.exitCode, 0) << r.value.err;
    return r.value.out;
}

// Opens a stored credential with Node's AES-GCM and the key of the secrets file.
std::string NodeOpen(const std::string& keyHex, const std::string& storedHex) {
    return RunNode(
        "const [k,v]=process.argv.slice(1).map(x=>Buffer.from(x,'hex'));"
        "const d=c.createDecipheriv('aes-256-gcm',k,v.subarray(0,12));"
        "d.setAuthTag(v.subarray(v.length-16));process.stdout.write(Buffer.concat([d."
        "update(v.subarray(12,v.length-16)),d.final()]).toString('utf8'))",
        {keyHex, storedHex});
}

// Seals a text with Node's AES-GCM (as the setup utility stores it).
std::string NodeSeal(const std::string& keyHex, const std::string& plain) {
    return RunNode(
        "const k=Buffer.from(process.argv[1],'hex');"
        "const n=c.randomBytes(12);const e=c.createCipheriv('aes-256-gcm',k,n);"
        "const b=Buffer.concat([e.update(process.argv[2],'utf8'),e.final()]);"
        "process.stdout.write(Buffer.concat([n,b,e.getAuthTag()]).toString('hex'))",
        {keyHex, plain});
}

std::string Golden(const std::string& name) {
    return ReadText(std::string(VELMORA_TEST_DATA_DIR) + "/testdata/" + name);
}

// The JSON file form of a record, as the agent writes it.
template <class T>
std::string FileForm(const T& record) {
    testutil::TempRoot dir;
    const std::string path = dir.Dir() + "/record.json";
    EXPECT_FALSE(keelkit::json::WriteFile(path, record));
    return ReadText(path);
}

TEST(Load, FreshFolderWritesCoreAndScheduleFiles) {
    Install in;
    auto cfg = in.Load();
    auto core = cfg->CoreConfig();
    EXPECT_EQ(core->HeartbeatServiceURL, kDefaultHeartbeatServiceURL);
    EXPECT_EQ(core->HeartbeatServiceSecureURL, "https://agent.velmora.example/agent/v1");
    EXPECT_EQ(Directory(), in.config);
    EXPECT_EQ(ReadText(in.Core()), Golden("hostwarden_cfg.golden.json"));
    EXPECT_EQ(ModeOf(in.Core()), 0600u);
    EXPECT_EQ(ReadText(in.File("platform_agent_schedule_cfg.json")),
              Golden("platform_agent_schedule_cfg.golden.json"));
    ASSERT_TRUE(cfg->ScheduleConfig());
    EXPECT_EQ(cfg->ScheduleConfig()->Schedules.size(), 2u);
    // Every built-in value of the static and plugin records, as the tables give them.
    EXPECT_EQ(FileForm(*cfg->CoreStaticConfig()), Golden("hostwarden_static_cfg.golden.json"));
    EXPECT_EQ(FileForm(*cfg->AgentPluginConfig()), Golden("platform_agent_plugin_cfg.golden.json"));
}

TEST(Load, FilesAreReadOverTheDefaults) {
    Install in;
    in.Put("hostwarden_cfg.json", R"({
        "heartbeatserviceurl": "https://hb.test/agent/v1",
        "AgentServiceURL": 7,
        "EndpointID": "ep-1",
        "ProxySetting": {"IP": "10.0.0.1", "port": 3128},
        "OtherFileLocation": {"TempFolder": "/var/tmp/x"},
        "VirtualHosts": {"EsxiHosts": {"VirtualHostDetailsMap": {"d1": {"EndpointID": "e1"}}}},
        "Unknown": {"a": 1}
    })");
    in.Put("hostwarden_static_cfg.json", R"({
        "PathDetails": {"registration": {"Path": "/reg2"}, "extra": {"Path": "/x", "Version": "/v9"}},
        "Heartbeat": {"IntervalInSeconds": 30},
        "DownloadConfig": {"MaxIdleConns": 7, "ProxySetting": {"IP": "p"}},
        "Logging": {"LogLevel": "debug"},
        "ChecksumType": "sha256",
        "gatewaysettings": {"downloadRetryCount": 9},
        "CommonProcess": ["a", "b"],
        "DownloadPackageRetryCount": 0,
        "MaxRetryOnInstallationFailure": -3,
        "EnableSecDescOnNamedPipe": true,
        "ValidatePlugin": "yes"
    })");
    in.Put("platform_agent_plugin_cfg.json", R"({
        "PluginsLocation": {"custom": {"Path": "/p/custom", "Type": "LongRunning", "Active": true},
                            "version": {"Path": "/p/version"}},
        "PluginPath": {"webfunction": "/%s/wf"},
        "PluginRestartRetries": 3
    })");
    in.Put("platform_third_party_cfg.json", R"({"GatewayIpList": ["10.1.1.1", "10.1.1.2"]})");
    auto cap = CaptureLog();
    auto cfg = in.Load();
    auto core = cfg->CoreConfig();
    // Keys in other letter case, nested partial records, wrong types.
    EXPECT_EQ(core->HeartbeatServiceURL, "https://hb.test/agent/v1");
    EXPECT_EQ(core->HeartbeatServiceSecureURL, "") << "an https URL derives nothing";
    EXPECT_EQ(core->AgentServiceURL, kDefaultAgentServiceURL) << "a wrong type keeps the default";
    EXPECT_EQ(core->EndpointID, "ep-1");
    EXPECT_EQ(core->ProxySetting.IP, "10.0.0.1");
    EXPECT_EQ(core->ProxySetting.Port, 3128);
    EXPECT_EQ(core->OtherFileLocation.TempFolder, "/var/tmp/x");
    EXPECT_EQ(core->OtherFileLocation.GlobalManifest, "../config/agent_packages.json");
    ASSERT_TRUE(core->VirtualHosts);
    EXPECT_EQ(core->VirtualHosts->at("EsxiHosts").VirtualHostDetailsMap.at("d1").EndpointID, "e1");
    EXPECT_FALSE(core->SNMPDevices);
    EXPECT_EQ(cap->Count("ErrFailedAgentConfiguration Conf:AgentConfiguration:Initialization: "
                         "Deserialization failed for filePath: " +
                         in.Core()),
              1);

    auto st = cfg->CoreStaticConfig();
    ASSERT_EQ(st->PathDetails.size(), 2u);
    EXPECT_EQ(st->PathDetails.at("registration"), (APIs{"/reg2", "", ""}))
        << "a map entry of the file replaces the default entry whole";
    EXPECT_EQ(st->PathDetails.at("extra").Version, "/v9");
    EXPECT_EQ(st->Heartbeat.IntervalInSeconds, 30);
    EXPECT_EQ(st->Heartbeat.HTTPFailCounter, 8600);
    EXPECT_TRUE(st->Heartbeat.SecureHeartbeatEnabled);
    EXPECT_EQ(st->DownloadConfig.MaxIdleConns, 7);
    EXPECT_EQ(st->DownloadConfig.TimeoutMinute, 30);
    EXPECT_EQ(st->DownloadConfig.ProxySetting.IP, "p");
    EXPECT_EQ(st->Logging.LogLevel.Level, keelkit::logger::DEBUG);
    EXPECT_EQ(st->Logging.MaxLogFileSizeInMB, 10);
    EXPECT_EQ(static_cast<const keelkit::checksum::Type&>(st->ChecksumType),
              keelkit::checksum::SHA256);
    EXPECT_EQ(st->GatewaySettings.DownloadRetryCount, 9);
    EXPECT_EQ(st->GatewaySettings.DownloadPath, "download");
    EXPECT_EQ(st->CommonProcess, (std::vector<std::string>{"a", "b"})) << "arrays replace";
    EXPECT_EQ(st->DownloadPackageRetryCount, 75);
    EXPECT_EQ(st->MaxRetryOnInstallationFailure, 10);
    EXPECT_FALSE(st->ValidatePlugin);
    EXPECT_TRUE(st->ValidateSSLCertificate);
    EXPECT_EQ(NamedPipesSecurityConfig().SecurityDescriptor, "D:P(A;OICI;GA;;;SY)");
    EXPECT_EQ(cap->Count("Conf:CoreConfiguration:Initialization: Deserialization failed"), 1);

    auto pl = cfg->AgentPluginConfig();
    ASSERT_EQ(pl->PluginsLocation.size(), 3u);
    EXPECT_EQ(pl->PluginsLocation.at("custom").Type, "LongRunning");
    EXPECT_EQ(pl->PluginsLocation.at("version"), (PluginInfo{"/p/version", "", false, 0, 0}));
    EXPECT_EQ(pl->PluginsLocation.at("filetransfer").Path,
              "../plugin/filetransfer/sonar-file-transfer-probe");
    EXPECT_EQ(pl->PluginPath.WebFunction, "/%s/wf");
    EXPECT_EQ(pl->PluginPath.Hello, "/%s/hello");
    EXPECT_EQ(pl->PluginRestartRetries, 3);
    EXPECT_EQ(pl->DefaultPluginExecutionTimeoutInSeconds, 600);

    EXPECT_EQ(cfg->ThirdPartyConfig()->GatewayIPList,
              (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
    EXPECT_EQ(cap->Count("The system cannot find the file specified"), 0);
}

TEST(Load, MissingAndEmptyFilesGiveDefaults) {
    struct Case {
        std::string name;
        std::optional<std::string> staticText, pluginText;
        int errorLines;
    };
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt, 2},
        {"empty objects", "{}", "{}", 0},
        {"null", "null", "null", 0},
        {"not JSON", "{", "[", 2},
    };
    for (const auto& c : cases) {
        Install in;
        in.Put("hostwarden_cfg.json", "{}");
        if (c.staticText) in.Put("hostwarden_static_cfg.json", *c.staticText);
        if (c.pluginText) in.Put("platform_agent_plugin_cfg.json", *c.pluginText);
        auto cap = CaptureLog();
        auto cfg = in.Load();
        auto st = cfg->CoreStaticConfig();
        EXPECT_EQ(st->AgentBatchSize, 5) << c.name;
        EXPECT_EQ(st->PathDetails.at("registration").Version, "/v2") << c.name;
        EXPECT_EQ(cfg->AgentPluginConfig()->PluginsLocation.size(), 2u) << c.name;
        EXPECT_TRUE(cfg->ThirdPartyConfig()->GatewayIPList.empty());
        EXPECT_EQ(cap->Count("Conf:CoreConfiguration:Initialization: Deserialization failed") +
                      cap->Count("Conf:AgentConfiguration:Initialization: Deserialization failed"),
                  c.errorLines)
            << c.name << cap->Text();
        EXPECT_EQ(cap->Count("The system cannot find the file specified: " +
                             in.File("platform_third_party_cfg.json")),
                  1);
    }
}

TEST(Load, LogLevelIsReadAsTheLoggerReadsIt) {
    struct Case {
        std::string token;
        keelkit::logger::LogLevel level;
    };
    const Case cases[] = {
        {R"("TRACE")", keelkit::logger::TRACE},
        {R"("warn")", keelkit::logger::WARN},
        {R"( "Off" )", keelkit::logger::OFF},     // blanks around the token
        {R"(" debug ")", keelkit::logger::INFO},  // blanks inside the quotes: no level word
        {R"("DEBUG
")",
         keelkit::logger::INFO},
        {"5", keelkit::logger::INFO},
        {"null", keelkit::logger::INFO},
    };
    for (const auto& c : cases) {
        Install in;
        in.Put("hostwarden_static_cfg.json", R"({"Logging": {"LogLevel": )" + c.token + "}}");
        auto cfg = in.Load();
        EXPECT_EQ(cfg->CoreStaticConfig()->Logging.LogLevel.Level.name, c.level.name) << c.token;
    }
}

TEST(Load, GetBeforeLoadGivesDefaultsAndTheSameRecordIsFilledLater) {
    auto early = Get();
    if (early->ScheduleConfig()) GTEST_SKIP() << "needs a process without an earlier load";
    EXPECT_EQ(early->CoreConfig()->HeartbeatServiceSecureURL, "");
    EXPECT_EQ(early->CoreStaticConfig()->AgentBatchTimeoutInSeconds, 300);
    EXPECT_EQ(NamedPipesSecurityConfig().SecurityDescriptor, "");
    Install in;
    in.Put("hostwarden_cfg.json", R"({"EndpointID": "ep-9"})");
    auto loaded = in.Load();
    EXPECT_EQ(loaded, early);
    EXPECT_EQ(early->CoreConfig()->EndpointID, "ep-9");
    EXPECT_TRUE(early->ScheduleConfig());
}

TEST(Load, ScheduleFileIsKeptWhenReadable) {
    Install in;
    const std::string mine = R"({"schedules": [{"name": "Mine", "schedule": "@every 1h"}]})";
    in.Put("platform_agent_schedule_cfg.json", mine);
    auto cfg = in.Load();
    EXPECT_EQ(ReadText(in.File("platform_agent_schedule_cfg.json")), mine);
    ASSERT_EQ(cfg->ScheduleConfig()->Schedules.size(), 1u);
    EXPECT_EQ(cfg->ScheduleConfig()->Schedules[0].Expression, "@every 1h");
}

TEST(Load, SecureURLIsDerivedOnlyFromAPlainURLWithoutTrailingBlanks) {
    struct Case {
        std::string url, secure;
    };
    const Case cases[] = {
        {"http://hb.test/agent/v1", "https://hb.test/agent/v1"},
        {"https://hb.test/agent/v1", ""},
        {"http://hb.test/a b", ""},
        {"proxy=http://p http://hb.test", "proxy=https://p https://hb.test"},
        {"http://hb.test/a\tb", ""},
        {"http://hb.test/a\fb", ""},
        {"http://hb.test/\n", ""},
        {"http://hb.test/a\vb", "https://hb.test/a\vb"},  // a vertical tab is no blank
        {"http://", "https://"},
    };
    for (const auto& c : cases) {
        Install in;
        in.Put("hostwarden_cfg.json", json{{"HeartbeatServiceURL", c.url}}.dump());
        auto cfg = in.Load();
        EXPECT_EQ(cfg->CoreConfig()->HeartbeatServiceSecureURL, c.secure) << c.url;
        EXPECT_EQ(json::parse(ReadText(in.Core())).value("HeartbeatServiceSecureURL", "?"),
                  c.secure.empty() ? "?" : c.secure)
            << "saved only when derived";
    }
}

TEST(Credentials, SavedSealedUnderTheSecretsKeyAndOpenedOnLoad) {
    Install in;
    auto cap = CaptureLog();
    CoreConfig core = NewCoreConfig();
    core.ProxySetting = {"10.0.0.1", 8080, "proxy-user", "", "http", {}, {}};
    ASSERT_FALSE(UpdateCoreConfig(core, in.Core()));
    EXPECT_EQ(core.ProxySetting.UserName, "proxy-user") << "the caller's record stays plain";
    EXPECT_EQ(ModeOf(in.Core()), 0600u);

    auto stored = json::parse(ReadText(in.Core()))["ProxySetting"];
    std::string user = stored["UserName"], password = stored["Password"];
    EXPECT_EQ(user.size(), 2 * (28 + 10));
    EXPECT_EQ(password.size(), 56u) << "an empty password is sealed when a user is set";
    EXPECT_EQ(NodeOpen(in.secrets.ProxyCredentialKey, user), "proxy-user");
    EXPECT_EQ(NodeOpen(in.secrets.ProxyCredentialKey, password), "");
    EXPECT_EQ(cap->Text().find("proxy-user"), std::string::npos);

    // Values sealed elsewhere (the setup utility) open on load.
    const std::string sealedPw = NodeSeal(in.secrets.ProxyCredentialKey, "pässwörd");
    stored["Password"] = sealedPw;
    auto file = json::parse(ReadText(in.Core()));
    file["ProxySetting"] = stored;
    WriteText(in.Core(), file.dump());
    auto cfg = in.Load();
    EXPECT_EQ(cfg->CoreConfig()->ProxySetting.UserName, "proxy-user");
    EXPECT_EQ(cfg->CoreConfig()->ProxySetting.Password, "pässwörd");
    EXPECT_EQ(keelkit::util::Sprintf("%v", cfg->CoreConfig()->ProxySetting),
              "{10.0.0.1 8080 ****** ****** http}");
    EXPECT_EQ(cap->Count("ErrFailedToParsing"), 0) << cap->Text();
}

TEST(Credentials, LegacyAndPlainStoredForms) {
    struct Case {
        std::string stored, plain;
        int errorLines;
        bool keptOnSave;
    };
    const std::string otherKey(32, 'k');
    const Case cases[] = {
        {"72H105H", "Hi", 1, false},
        {"72H105", "Hi", 1, false},
        {"H-1H55357H1114112H228", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA4", 1, false},
        {"bob", "", 2, true},
        {"12H3xH", "", 2, true},
        {"deadbeef", "", 2, true},  // hex, but no sealed value
        {"pl41n-pa55w0rd", "", 2, true},
        // Sealed under another key: hex, so one piece of no digits.
        {keelkit::hex::Encode(keelkit::aes::Encrypt("user-elsewhere", otherKey).value), "", 2,
         true},
    };
    for (const auto& c : cases) {
        Install in;
        in.Put("hostwarden_cfg.json",
               json{{"ProxySetting", {{"IP", "p"}, {"UserName", c.stored}}}}.dump());
        auto cap = CaptureLog();
        auto cfg = in.Load();
        EXPECT_EQ(cfg->CoreConfig()->ProxySetting.UserName, c.plain) << c.stored;
        EXPECT_EQ(cap->Count("ErrFailedToParsing"), c.errorLines) << c.stored << cap->Text();
        EXPECT_EQ(cap->Count("Error Occurred while decrypting proxy details with AES encryption "
                             "err : "),
                  1);
        // The stored text may be a password in the clear or sealed under
        // another key: no line quotes it.
        EXPECT_EQ(cap->Text().find(c.stored), std::string::npos) << cap->Text();
        if (c.errorLines == 2) {
            EXPECT_EQ(cap->Count("returning blank,chr : ****** & err : "), 1) << cap->Text();
        }
        // Save the record in force unchanged.
        ASSERT_FALSE(UpdateCoreConfig(*cfg->CoreConfig(), in.Core()));
        std::string user = json::parse(ReadText(in.Core()))["ProxySetting"]["UserName"];
        if (c.keptOnSave) {
            EXPECT_EQ(user, c.stored) << "a credential that cannot be opened is kept as stored";
        } else {
            EXPECT_EQ(NodeOpen(in.secrets.ProxyCredentialKey, user), c.plain)
                << "the legacy form is sealed by the next save";
        }
    }
}

TEST(Credentials, WithoutTheKeyNothingIsLostAndNothingIsWrittenInTheClear) {
    Install in(/*withSecrets=*/false);
    in.Put("hostwarden_cfg.json",
           json{{"ProxySetting", {{"UserName", "0011aabb"}, {"Password", "72H105H"}}}}.dump());
    auto cap = CaptureLog();
    auto cfg = in.Load();
    EXPECT_EQ(cfg->CoreConfig()->ProxySetting.UserName, "");
    EXPECT_EQ(cfg->CoreConfig()->ProxySetting.Password, "Hi");
    CoreConfig core = *cfg->CoreConfig();
    core.EndpointID = "ep-2";
    ASSERT_FALSE(UpdateCoreConfig(core, in.Core()));
    auto saved = json::parse(ReadText(in.Core()));
    EXPECT_EQ(saved["EndpointID"], "ep-2");
    EXPECT_EQ(saved["ProxySetting"]["UserName"], "0011aabb");
    EXPECT_EQ(saved["ProxySetting"]["Password"], "72H105H")
        << "a legacy form that cannot be sealed is kept as it was stored";
    // One for the load's own save (derived secure URL), one for ours.
    EXPECT_EQ(cap->Count("Error Occurred while encrypt proxy details with AES encryption err : "),
              2);

    // A credential changed while it cannot be sealed is never written in the clear.
    core.ProxySetting.Password = "new-password";
    ASSERT_FALSE(UpdateCoreConfig(core, in.Core()));
    EXPECT_EQ(json::parse(ReadText(in.Core()))["ProxySetting"]["Password"], "");
}

TEST(Save, FailureIsReturnedAndNothingIsCreated) {
    Install in;
    CoreConfig core = NewCoreConfig();
    keelkit::Error err = UpdateCoreConfig(core, in.config + "/missing/hostwarden_cfg.json");
    EXPECT_TRUE(err);
    EXPECT_TRUE(UpdateDCRegID(core, in.config + "/missing/x.json"));
}

TEST(Save, ExistingLooseModeIsTightened) {
    Install in;
    WriteText(in.Core(), "{}");
    ::chmod(in.Core().c_str(), 0644);
    ASSERT_FALSE(UpdateCoreConfig(NewCoreConfig(), in.Core()));
    EXPECT_EQ(ModeOf(in.Core()), 0600u);
}

TEST(Save, ConcurrentSavesAndReadersNeverSeeATornFile) {
    Install in;
    in.Load();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::vector<std::thread> threads;
    // Readers of the file and of the record in force.
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::string text = ReadText(in.Core());
                auto v = json::parse(text, nullptr, false);
                if (v.is_discarded() || v["EndpointID"] != v["SelfID"]) ++torn;
                auto core = Get()->CoreConfig();
                if (core->EndpointID != core->SelfID) ++torn;
                ++reads;
            }
        });
    }
    // Writers: direct saves and changes of the record in force.
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                std::string id = "w" + std::to_string(w) + "-" + std::to_string(i) +
                                 std::string(static_cast<std::size_t>(i * 37 % 500), 'x');
                if (w % 2 == 0) {
                    CoreConfig core = NewCoreConfig();
                    core.EndpointID = core.SelfID = id;
                    EXPECT_FALSE(UpdateCoreConfig(core, in.Core()));
                } else {
                    EXPECT_FALSE(ChangeCoreConfig(
                        [&](CoreConfig& c) { c.EndpointID = c.SelfID = id; }, in.Core()));
                }
            }
        });
    }
    // A reload racing with the saves.
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) (void)Initialize(in.Core(), "txn-reload");
    });
    for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
    stop = true;
    for (std::size_t t = 0; t < 3; ++t) threads[t].join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // Only our file is left in the folder (no temporary files).
    keelkit::platform::ProcessSpec ls;
    ls.argv = {"ls", "-A", in.config};
    auto r = keelkit::platform::RunProcess(ls);
    EXPECT_EQ(r.value.out, "hostwarden_cfg.json\nplatform_agent_schedule_cfg.json\nsecrets.json\n");
}

// The names of the temporary files of `base` in `dir`.
std::vector<std::string> TemporariesOf(const std::string& dir, const std::string& base) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("." + base + ".tmp-", 0) == 0) found.push_back(name);
    }
    return found;
}

TEST(Save, ASaveKilledAtAnyPointLeavesACompleteFileAndTheNextLoadRemovesItsTemporary) {
    Install in;
    in.Load();
    // A large private key makes each save long enough for kills to land inside it.
    const std::string key = testutil::RandomText(256 * 1024);
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 60; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CoreConfig core = NewCoreConfig();
            core.PrivateKey = key;
            for (int i = 0;; ++i) {
                core.EndpointID = core.SelfID =
                    "ep-" + std::to_string(round) + "-" + std::to_string(i);
                (void)UpdateCoreConfig(core, in.Core());
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Whatever the moment of the kill: the old or the new file, whole.
        auto saved = json::parse(ReadText(in.Core()), nullptr, false);
        ASSERT_FALSE(saved.is_discarded()) << "round " << round;
        EXPECT_EQ(saved["EndpointID"], saved["SelfID"]);
        EXPECT_EQ(ModeOf(in.Core()), 0600u);
    }
    const std::size_t leftBehind = TemporariesOf(in.config, "hostwarden_cfg.json").size();
    auto cfg = in.Load();
    EXPECT_EQ(cfg->CoreConfig()->EndpointID, cfg->CoreConfig()->SelfID);
    EXPECT_EQ(TemporariesOf(in.config, "hostwarden_cfg.json"), std::vector<std::string>{})
        << leftBehind << " temporaries were left by the kills";
}

TEST(Save, ChangeCoreConfigPublishesAndSaves) {
    Install in;
    in.Load();
    ASSERT_FALSE(ChangeCoreConfig([](CoreConfig& c) { c.DCRegID = "dc-1"; }, in.Core()));
    EXPECT_EQ(Get()->CoreConfig()->DCRegID, "dc-1");
    EXPECT_EQ(json::parse(ReadText(in.Core()))["DCRegID"], "dc-1");
    EXPECT_EQ(json::parse(ReadText(in.Core()))["HeartbeatServiceSecureURL"],
              "https://agent.velmora.example/agent/v1");
}

TEST(Save, AReloadNeverUndoesAConcurrentChange) {
    Install in;
    in.Load();
    constexpr int kChanges = 200;
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        while (!done.load()) (void)Initialize(in.Core(), "txn-reload");
    });
    // Each change counts on the record in force; a reload that published a
    // core file read before the change would make the count fall behind.
    for (int i = 0; i < kChanges; ++i) {
        ASSERT_FALSE(ChangeCoreConfig(
            [](CoreConfig& c) {
                c.DCRegID = std::to_string(c.DCRegID.empty() ? 1 : std::stoi(c.DCRegID) + 1);
            },
            in.Core()));
    }
    done = true;
    reloader.join();
    EXPECT_EQ(Get()->CoreConfig()->DCRegID, std::to_string(kChanges));
    EXPECT_EQ(json::parse(ReadText(in.Core()))["DCRegID"], std::to_string(kChanges));
}

TEST(Load, HostileFilesAreReadWithoutHarm) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string name, core, staticText, pluginText;
    };
    const Case cases[] = {
        {"deep nesting", R"({"SelfID": "s", "VirtualHosts": )" + deep + "}",
         R"({"PathDetails": {"x": )" + deep + "}}", R"({"PluginsLocation": )" + deep + "}"},
        {"numbers out of range", R"({"SelfID": "s", "ProxySetting": {"Port": 1e400, "IP": "p"}})",
         R"({"AgentBatchSize": 99999999999999999999, "Heartbeat": {"IntervalInSeconds": -1e300}})",
         R"({"PluginRestartRetries": 3.5, "PluginsLocation": {"x": {"ParallelExecutionsCount": 1e10}}})"},
        {"wrong kinds everywhere",
         R"({"SelfID": "s", "ProxySetting": [], "VirtualHosts": {"EsxiHosts": 5}, "SNMPDevices": "x"})",
         R"({"PathDetails": [], "Logging": {"LogLevel": {}}, "ChecksumType": [1], "CommonProcess": {}})",
         R"({"PluginsLocation": {"x": null, "y": []}, "PluginPath": 0})"},
        {"legacy credential of huge numbers",
         R"({"SelfID": "s", "ProxySetting": {"UserName": "99999999999999999999999H-99999999999999999999H", "Password": "HHHH"}})",
         "{}", "{}"},
        {"bytes that are no UTF-8", "{\"SelfID\": \"s\", \"EndpointID\": \"\xff\xfe\"}",
         "{\"ManifestPath\": \"\xc3\"}", "{}"},
    };
    for (const auto& c : cases) {
        Install in;
        in.Put("hostwarden_cfg.json", c.core);
        in.Put("hostwarden_static_cfg.json", c.staticText);
        in.Put("platform_agent_plugin_cfg.json", c.pluginText);
        auto cfg = in.Load();
        ASSERT_TRUE(cfg) << c.name;
        auto st = cfg->CoreStaticConfig();
        EXPECT_EQ(st->RegisterBrokerPath, "/registration") << c.name;
        EXPECT_GE(st->DownloadPackageRetryCount, 1) << c.name;
        EXPECT_EQ(cfg->AgentPluginConfig()->PluginPath.Data, "/%s/data") << c.name;
        EXPECT_EQ(cfg->CoreConfig()->OtherFileLocation.TempFolder, "../tmp") << c.name;
        // What was read is saved again in a form that reads back.
        ASSERT_FALSE(UpdateCoreConfig(*cfg->CoreConfig(), in.Core())) << c.name;
        auto saved = json::parse(ReadText(in.Core()), nullptr, false);
        EXPECT_FALSE(saved.is_discarded()) << c.name;
    }
}

// ---------------------------------------------------------------- unreadable files

// "<base>.unreadable-<yyyymmdd>T<hhmmss>Z", optionally followed by "-<n>".
bool IsBackupOf(const std::string& base, const std::string& name) {
    const std::string prefix = base + ".unreadable-";
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = name.substr(prefix.size());
    const std::string form = "ddddddddTddddddZ";
    if (rest.size() < form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(rest[i]))
                           : rest[i] != form[i]) {
            return false;
        }
    }
    const std::string number = rest.substr(form.size());
    if (number.empty()) return true;
    return number.size() >= 2 && number[0] == '-' && number[1] != '0' &&
           std::all_of(number.begin() + 1, number.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The first log line that holds `part` ("" when none does).
std::string LineWith(const std::string& text, const std::string& part) {
    std::size_t at = text.find(part);
    if (at == std::string::npos) return std::string();
    std::size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

// The backups of `base` in `dir` (full paths, sorted by name).
std::vector<std::string> BackupsOf(const std::string& dir, const std::string& base) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (IsBackupOf(base, e.path().filename().string())) found.push_back(e.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Whether Python's JSON reader takes the file (UTF-8, one complete value).
bool PythonReadsJSON(const std::string& path) {
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {"python3", "-c",
                    "import json,sys; json.load(open(sys.argv[1], encoding='utf-8'))", path};
    auto r = keelkit::platform::RunProcess(cmdSpec);
    return !r.err && r.value.exitCode == 0;
}

// A core file as an installation writes it; `marker` stands in the private key.
std::string InstalledCore(const std::string& marker) {
    return json{{"HeartbeatServiceURL", "http://hb.test/agent/v1"},
                {"EndpointID", "ep-installed"},
                {"PrivateKey", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + marker +
                                   "\n-----END ENCRYPTED PRIVATE KEY-----\n"}}
        .dump(3);
}

TEST(Unreadable, CoreFileIsMovedAsideBeforeTheLoadSavesDefaults) {
    const std::string marker = "S3CR3T-KEY-MATERIAL-" + testutil::RandomText(24);
    const std::string installed = InstalledCore(marker);
    std::string noUTF8 = installed;
    noUTF8.insert(noUTF8.find("ep-installed"), "\xff");
    struct Case {
        std::string name;
        std::optional<std::string> text;
        bool backedUp;
    };
    const Case cases[] = {
        {"a byte that is no UTF-8", noUTF8, true},
        {"cut short inside the key", installed.substr(0, installed.find(marker) + 8), true},
        {"cut to nothing", "", true},
        {"a wrong kind of value", R"({"EndpointID": "ep-installed", "AgentServiceURL": 7})", true},
        {"missing", std::nullopt, false},
        {"readable", installed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install in;
        if (c.text) {
            in.Put("hostwarden_cfg.json", *c.text);
            ::chmod(in.Core().c_str(), 0644);
        }
        auto cap = CaptureLog();
        auto cfg = in.Load();
        auto backups = BackupsOf(in.config, "hostwarden_cfg.json");
        ASSERT_EQ(backups.size(), c.backedUp ? 1u : 0u) << cap->Text();
        if (c.backedUp) {
            EXPECT_EQ(ReadText(backups[0]), *c.text) << "byte for byte";
            EXPECT_EQ(ModeOf(backups[0]), 0600u);
            EXPECT_EQ(cap->Count(backups[0]), 1) << cap->Text();
            EXPECT_NE(LineWith(cap->Text(), backups[0]).find("ERROR  ErrFailedAgentConfiguration"),
                      std::string::npos)
                << cap->Text();
        }
        EXPECT_EQ(cap->Text().find(marker.substr(0, 8)), std::string::npos)
            << "nothing of the file's content reaches the log\n"
            << cap->Text();
        // The new core file is complete and private.
        EXPECT_TRUE(PythonReadsJSON(in.Core()));
        EXPECT_EQ(ModeOf(in.Core()), 0600u);
        EXPECT_FALSE(json::parse(ReadText(in.Core()))["HeartbeatServiceSecureURL"].empty());

        // The file now reads: later loads and saves keep no more copies.
        in.Load();
        ASSERT_FALSE(UpdateCoreConfig(*Get()->CoreConfig(), in.Core()));
        EXPECT_EQ(BackupsOf(in.config, "hostwarden_cfg.json"), backups);
    }
}

TEST(Unreadable, ASaveKeepsAFileSpoiledAfterTheLoad) {
    struct Case {
        std::string name;
        bool throughLink;
    };
    const Case cases[] = {{"spoiled file", false}, {"link to a spoiled file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install in;
        in.Put("hostwarden_cfg.json", InstalledCore("k"));
        in.Load();
        const std::string spoiled = "{\"EndpointID\": \"ep-other-tool\", \"SelfID\": \"\xc3";
        std::string target = in.Core();
        if (c.throughLink) {
            target = in.root.WriteFile("/elsewhere/core.json", spoiled);
            ASSERT_EQ(::unlink(in.Core().c_str()), 0);
            ASSERT_EQ(::symlink(target.c_str(), in.Core().c_str()), 0);
        } else {
            WriteText(in.Core(), spoiled);
        }
        auto cap = CaptureLog();
        // Saved under another spelling of the same path.
        ASSERT_FALSE(ChangeCoreConfig([](CoreConfig& core) { core.EndpointID = "ep-2"; },
                                      in.config + "/../config/hostwarden_cfg.json"));
        EXPECT_EQ(json::parse(ReadText(in.Core()))["EndpointID"], "ep-2");
        auto backups = BackupsOf(in.config, "hostwarden_cfg.json");
        if (c.throughLink) {
            // The rewrite replaces the link; what it pointed to is untouched.
            EXPECT_TRUE(backups.empty());
            EXPECT_EQ(ReadText(target), spoiled);
        } else {
            ASSERT_EQ(backups.size(), 1u);
            EXPECT_EQ(ReadText(backups[0]), spoiled);
            EXPECT_EQ(ModeOf(backups[0]), 0600u);
            EXPECT_EQ(cap->Count(std::filesystem::path(backups[0]).filename().string()), 1)
                << cap->Text();
        }
    }
}

TEST(Unreadable, ScheduleFileIsMovedAsideBeforeTheDefaultsAreWritten) {
    const std::string mine = R"({"schedules": [{"name": "Mine", "schedule": "@every 1h"}]})";
    struct Case {
        std::string name;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"a byte that is no UTF-8", R"({"schedules": [{"name": "M)"
                                    "\xfe"
                                    R"(ine"}]})"},
        {"cut short", mine.substr(0, mine.size() / 2)},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install in;
        const std::string path = in.File("platform_agent_schedule_cfg.json");
        if (c.text) {
            WriteText(path, *c.text);
            ::chmod(path.c_str(), 0640);
        }
        auto cap = CaptureLog();
        in.Load();
        EXPECT_EQ(ReadText(path), Golden("platform_agent_schedule_cfg.golden.json"));
        auto backups = BackupsOf(in.config, "platform_agent_schedule_cfg.json");
        if (!c.text) {
            EXPECT_TRUE(backups.empty());
            continue;
        }
        EXPECT_EQ(ModeOf(path), 0640u) << "the new file takes over the old one's mode";
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(ReadText(backups[0]), *c.text);
        EXPECT_EQ(ModeOf(backups[0]), 0600u);
        EXPECT_EQ(cap->Count(backups[0]), 1) << cap->Text();
    }
}

TEST(Unreadable, TheFileKeepsItsNameWhileACopyIsKeptAside) {
    // Between keeping the copy and the rewrite that follows, the name must
    // stay: a crash there would otherwise leave no core file at all.
    Install in;
    const std::string text = "{\"PrivateKey\": \"cut short";
    in.Put("hostwarden_cfg.json", text);
    ::chmod(in.Core().c_str(), 0644);
    auto kept = KeepUnreadableAside(in.Core());
    ASSERT_FALSE(kept.err) << kept.err.Text();
    EXPECT_EQ(ReadText(in.Core()), text);
    EXPECT_EQ(ReadText(kept.value), text);
    EXPECT_EQ(ModeOf(kept.value), 0600u);
    EXPECT_EQ(BackupsOf(in.config, "hostwarden_cfg.json"), std::vector<std::string>{kept.value});
}

TEST(Unreadable, RepeatedFailuresKeepOnlyTheNewestBackups) {
    Install in;
    // Names that look alike but are no backups of the core file stay.
    const std::string others[] = {"hostwarden_cfg.json.unreadable-notes",
                                  "other.json.unreadable-20000101T000000Z",
                                  "hostwarden_cfg.json.unreadable-20000101T000000Z-0"};
    for (const auto& name : others) in.Put(name, "x");
    const int rounds = kUnreadableBackupsKept + 3;
    for (int i = 0; i < rounds; ++i) {
        in.Put("hostwarden_cfg.json", "{\"PrivateKey\": \"key-" + std::to_string(i));
        in.Load();
        EXPECT_LE(BackupsOf(in.config, "hostwarden_cfg.json").size(),
                  static_cast<std::size_t>(kUnreadableBackupsKept));
    }
    std::set<std::string> kept;
    for (const auto& b : BackupsOf(in.config, "hostwarden_cfg.json")) kept.insert(ReadText(b));
    std::set<std::string> newest;
    for (int i = rounds - kUnreadableBackupsKept; i < rounds; ++i) {
        newest.insert("{\"PrivateKey\": \"key-" + std::to_string(i));
    }
    EXPECT_EQ(kept, newest);
    for (const auto& name : others) EXPECT_EQ(ReadText(in.File(name)), "x") << name;
}

TEST(Directory, RelativePathsResolveAgainstTheCoreFileFolderAfterALoad) {
    Install in;
    in.Load();
    EXPECT_EQ(Directory(), in.config);
    // The same relative path names the same file from the config folder.
    in.Put("hostwarden_cfg.json", R"({"EndpointID": "again"})");
    auto cfg = in.Load();
    EXPECT_EQ(cfg->CoreConfig()->EndpointID, "again");
    EXPECT_EQ(Directory(), in.config);
}

TEST(Records, VmPluginHeaderMap) {
    EXPECT_EQ(VmPluginHeaderConfigPathMap.at("Halvern-Esxi-Host-Id"), "EsxiHosts");
    EXPECT_EQ(VmPluginHeaderConfigPathMap.at("Halvern-Vcenter-Id"), "VCenters");
    EXPECT_EQ(VmPluginHeaderConfigPathMap.size(), 2u);
}

TEST(Records, ClientSettingsConvert) {
    auto c = static_cast<keelkit::webClient::ClientConfig>(NewCoreStaticConfig().DownloadConfig);
    EXPECT_EQ(c.MaxIdleConns, 20);
    EXPECT_EQ(c.ExpectContinueTimeoutSecond, 1);
    EXPECT_TRUE(c.ValidateSSLCertificate);
}

}  // namespace
}  // namespace hostwarden::conf
