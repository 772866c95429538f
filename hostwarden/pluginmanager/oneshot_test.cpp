/*
 * Runs plugin scripts through the one-shot adapter and checks what the plugin received, what Do
 * returned and which processes remain. The fixture builds a scratch root, a host with replaceable
 * callbacks and a FactoryImpl; a test then makes a script with plugin(), a context with context()
 * and joins them in run(). The scripts record their arguments, input and pid, and the tests read
 * that record back. The signature switches sit in the process-wide configuration, so the fixture
 * sets them before and after a test. RelayLines and the folder check are called directly, without
 * a process.
 */
#include "hostwarden/pluginmanager/oneshot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/decipher.h"
#include "hostwarden/model/shared.h"
#include "hostwarden/pluginmanager/pluginmanager.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "keelkit/utils/utils.h"
#include "tests/support/fakeplugin/fakeplugin.h"
#include "tests/support/pluginfactory/pluginfactory.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::pluginmanager {
namespace {

using namespace std::chrono_literals;

// Answers what the test says and remembers the file it was shown.
class FakeValidator : public model::ValidateService {
  public:
    explicit FakeValidator(bool answer) : answer(answer) {}
    bool Validate(const std::string&, int fd) override {
        // The inode identifies the open file itself, whatever path it was opened by, so a test can
        // compare it with stat() on the plugin's executable.
        struct stat st {};
        ::fstat(fd, &st);
        seenIno = st.st_ino;
        ++calls;
        return answer;
    }
    bool answer;
    std::atomic<ino_t> seenIno{0};
    std::atomic<int> calls{0};
};

// Replaces only the Static part of a configuration snapshot by fresh defaults with the two
// switches set, then stores the whole back. Switches of an earlier call do not carry over.
void SetStatic(bool validate, bool block) {
    auto parts = conf::Get()->Snapshot();
    auto st = std::make_shared<conf::CoreStaticConfig>(conf::NewCoreStaticConfig());
    st->ValidatePlugin = validate;
    st->BlockPluginOnValidationFailure = block;
    parts.Static = st;
    conf::Get()->Store(parts);
}

class OneShotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root.UseAsRoot();
        model::SvrPipeName.Set("/tmp/decipher-service-channel");
        SetStatic(false, false);
        // Reads `installing` at the time of the call, so a test can name the plugin being
        // installed after SetUp has run.
        host.BeingInstalled = [this](const std::string& name) {
            shared.CurrentPluginInstall.Set(installing);
            return shared.CurrentPluginInstall.Is(name);
        };
        host.MakeValidator = [this](const std::string&) {
            return keelkit::Result<std::shared_ptr<model::ValidateService>>{validator, nullptr};
        };
        host.PluginFolder = root.Abs("/opt/Velmora/plugin");
        plugins = std::make_unique<FactoryImpl>(host);
        // The factory gets a bare pointer; `plugins` keeps the object and is declared before `f`,
        // so it is destroyed after it.
        f.plugins = plugins.get();
    }
    // The configuration outlives the fixture, so the switches are put back. Killing the leftovers
    // here also covers a test that an assertion ended early.
    void TearDown() override {
        SetStatic(false, false);
        for (int pid : leftovers) ::kill(pid, SIGKILL);
    }

    // A one-shot plugin "t" whose script runs `body` after recording.
    model::Plugin plugin(const std::string& body) {
        model::Plugin p;
        p.Name = "t";
        p.Path = "/t";
        p.PluginType = model::PluginTypeExternal;
        p.Active = true;
        p.PluginBinaryPath =
            fakeplugin::WritePlugin(root, "/opt/Velmora/plugin/t/sonar-t-probe", body);
        p.ConfigFilePath = root.Abs("/opt/Velmora/plugin/t/t_agent_plugin_cfg.json");
        p.LogFilePath = root.Abs("/opt/Velmora/log/t_agent_plugin.log");
        return p;
    }

    // A reply without an id of its own gets "run-tx". No execution limit is set, which leaves only
    // the 5 s grace in the time limit test.
    model::PluginContext context(const model::Plugin& p, const std::string& path = "/report") {
        model::PluginContext ctx;
        ctx.TransactionID = "run-tx";
        ctx.Plugin = p;
        ctx.Request = keelkit::protocol::NewRequest();
        ctx.Request.Headers.SetKeyValue("User-Agent", "Hostwarden");
        ctx.Request.Path = path;
        ctx.Request.Body = keelkit::protocol::NewBody("request body");
        return ctx;
    }

    // Makes a new adapter for each run, since an adapter serves one run. `ctx` is taken by
    // reference because Do stores the plugin's pid in it.
    keelkit::Result<model::IPCResponse> run(const model::Plugin& p, model::PluginContext& ctx) {
        auto adapter = plugins->GetPluginAdapter(p, f);
        EXPECT_FALSE(adapter.err) << adapter.err.Text();
        return adapter.value->Do(ctx);
    }

    // Consumes the body's reader, so it is called once per reply; a reply without a body gives an
    // empty string.
    static std::string Body(model::IPCResponse& reply) {
        if (!reply.Body) return "";
        return keelkit::protocol::ReadAll(*reply.Body).value;
    }

    testutil::TempRoot root;
    PluginsHost host;
    std::string installing;
    model::SharedValues shared;
    std::shared_ptr<FakeValidator> validator = std::make_shared<FakeValidator>(true);
    std::unique_ptr<FactoryImpl> plugins;
    pluginfactory::PluginsFactory f;
    std::vector<int> leftovers;
};

TEST_F(OneShotTest, PluginGetsThreeArgumentsOneRequestAndItsReplyIsStamped) {
    auto p = plugin(fakeplugin::Reply(200, "hello"));
    auto ctx = context(p);
    auto reply = run(p, ctx);
    ASSERT_FALSE(reply.err) << reply.err.Text();

    auto rec = fakeplugin::ReadRecord(p.PluginBinaryPath);
    EXPECT_EQ(rec.args, (std::vector<std::string>{p.ConfigFilePath, p.LogFilePath,
                                                  "/tmp/decipher-service-channel"}));
    EXPECT_NE(rec.input.find("POST /report HTTP/1.1\r\n"), std::string::npos) << rec.input;
    EXPECT_NE(rec.input.find("User-Agent: Hostwarden\r\n"), std::string::npos) << rec.input;
    // The 12 characters of the body must be the very end of the input, so nothing follows the
    // request.
    EXPECT_EQ(rec.input.substr(rec.input.size() - 12), "request body");
    EXPECT_EQ(rec.pgid, ::getpgrp());  // stays in the agent's process group

    EXPECT_EQ(reply.value.Status, 200);
    EXPECT_EQ(Body(reply.value), "hello");
    EXPECT_EQ(reply.value.Headers.GetKeyValue("Content-MD5"), keelkit::utils::GetChecksum("hello"));
    EXPECT_EQ(reply.value.Headers.GetKeyValue("PROCESSID"), std::to_string(rec.pid));
    EXPECT_EQ(ctx.ProcessID, rec.pid);
    EXPECT_EQ(reply.value.TransactionID, "run-tx");
    EXPECT_FALSE(testutil::ProcessExists(rec.pid));  // ended and reaped when Do returns
}

// Each row is a script's output and what Do makes of it. In "wrong md5" the received 0123 is kept
// although the body's sum differs, at the cost of one log line; in "own PROCESSID" the plugin's 1
// gives way to the real pid; "short body" promises 10 bytes and sends 3.
TEST_F(OneShotTest, RepliesFromTheTable) {
    const std::string md5Hello = keelkit::utils::GetChecksum("hello");
    struct Case {
        const char* name;
        std::string body;
        int status;  // 0: an error is expected
        std::string errorStart;
        std::string md5;   // expected Content-MD5
        std::string txID;  // expected TransactionID
        int unsupported;   // "UnsupportedMessage" lines
    } cases[] = {
        {"good", fakeplugin::Reply(200, "hello", {"X-Request-Id: plugin-tx"}), 200, "", md5Hello,
         "plugin-tx", 0},
        {"empty 204", fakeplugin::Reply(204, ""), 204, "", keelkit::utils::GetChecksum(""),
         "run-tx", 0},
        {"wrong md5", fakeplugin::Reply(200, "hello", {"content-md5: 0123"}), 200, "", "0123",
         "run-tx", 1},
        {"own PROCESSID", fakeplugin::Reply(200, "hello", {"PROCESSID: 1"}), 200, "", md5Hello,
         "run-tx", 0},
        {"other status", fakeplugin::Reply(500, "bad", {"Halvern-Plugin-Error-Code: X"}), 500, "",
         keelkit::utils::GetChecksum("bad"), "run-tx", 0},
        {"short body", "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 10\\r\\n\\r\\nabc'\n", 0,
         "unexpected EOF", "", "", 0},
        {"no reply", "exit 0\n", 0, "ErrPluginResponseNil : ", "", "", 0},
        {"garbage", "echo nonsense\n", 0, "ErrPluginResponseNil : ", "", "", 0},
    };
    for (const auto& c : cases) {
        auto cap = testutil::CaptureLog();
        auto p = plugin(c.body);
        auto ctx = context(p);
        auto reply = run(p, ctx);
        if (c.status == 0) {
            ASSERT_TRUE(reply.err) << c.name;
            // A search from position 0 backwards can match only at the start, so this is a prefix
            // check; the text after the prefix may vary.
            EXPECT_EQ(reply.err.Text().rfind(c.errorStart, 0), 0u)
                << c.name << ": " << reply.err.Text();
            continue;
        }
        ASSERT_FALSE(reply.err) << c.name << ": " << reply.err.Text();
        EXPECT_EQ(reply.value.Status, c.status) << c.name;
        EXPECT_EQ(reply.value.Headers.GetKeyValue("Content-MD5"), c.md5) << c.name;
        EXPECT_EQ(reply.value.Headers.count("Content-Md5"), 0u) << c.name;
        EXPECT_EQ(reply.value.TransactionID, c.txID) << c.name;
        EXPECT_EQ(reply.value.Headers.GetKeyValue("PROCESSID"), std::to_string(ctx.ProcessID))
            << c.name;
        EXPECT_EQ(cap->Count("UnsupportedMessage"), c.unsupported) << c.name << cap->Text();
    }
}

// The limit is the context's plus 5 s (scaled for the test): the plugin alone
// is killed, and the read ends also when a grandchild holds the pipes.
TEST_F(OneShotTest, TimeLimitKillsThePluginAndEndsTheRead) {
    testutil::ScopedEnv scale("VELMORA_TIME_SCALE", "10");  // 5 s -> 0.5 s
    // The second row's script writes the pid of its background sleep here, so that the test can
    // check on that process and kill it later.
    const std::string grandchild = root.Abs("/opt/Velmora/tmp/grandchild.pid");
    struct Case {
        const char* name;
        std::string body;
        bool replied;
    } cases[] = {
        {"silent", "exec sleep 30\n", false},
        {"grandchild holds stdout", "sleep 30 & echo $! > '" + grandchild + "'\nexec sleep 30\n",
         false},
        {"replies but stays", fakeplugin::Reply(200, "hi") + "exec sleep 30\n", true},
    };
    for (const auto& c : cases) {
        auto cap = testutil::CaptureLog();
        auto p = plugin(c.body);
        auto ctx = context(p);
        const auto start = std::chrono::steady_clock::now();
        auto reply = run(p, ctx);
        const auto took = std::chrono::steady_clock::now() - start;
        // Empty for the rows that start no grandchild. The file is removed after reading, or the
        // next row would pick up an old pid.
        std::string gc = root.ReadFile("/opt/Velmora/tmp/grandchild.pid");
        if (!gc.empty()) {
            leftovers.push_back(std::stoi(gc));
            ::unlink(grandchild.c_str());
        }
        // At scale 10 the 5 s become 500 ms, with 50 ms of slack below. The upper bound is far
        // from the scripts' 30 s sleep, so a run that waited for the plugin would fail. The row
        // that replies takes the full time too, because the reply is read until standard output
        // ends.
        EXPECT_GE(took, 450ms) << c.name;
        EXPECT_LT(took, 4s) << c.name;
        if (c.replied) {
            EXPECT_FALSE(reply.err) << c.name;
            EXPECT_EQ(Body(reply.value), "hi");
        } else {
            ASSERT_TRUE(reply.err) << c.name;
            EXPECT_EQ(reply.err.Text().rfind("ErrPluginResponseNil", 0), 0u) << reply.err.Text();
        }
        EXPECT_EQ(cap->Count("Plugin Execution exceeded timeout period of 5s for plugin /t"), 1)
            << c.name << cap->Text();
        // The watchdog's last line may follow the end of the run.
        EXPECT_TRUE(testutil::WaitUntil(
            [&] { return cap->Count("Killed using command object Plugin Name: t") == 1; }, 5s))
            << c.name;
        EXPECT_FALSE(testutil::ProcessExists(ctx.ProcessID)) << c.name;
        if (!gc.empty()) {
            EXPECT_TRUE(testutil::ProcessRunning(std::stoi(gc)));  // only the plugin's pid
        }
    }
}

TEST_F(OneShotTest, StandardErrorIsRelayedLineByLineUnchanged) {
    auto cap = testutil::CaptureLog();
    // Longer than kMaxLogLine (65536), so it must arrive as two lines of 65536 and 4464
    // characters.
    const std::string longLine(70000, 'x');
    auto p = plugin("printf 'one\\r\\ntwo\\n' >&2\nprintf '%s\\n' '" + longLine +
                    "' >&2\nprintf 'three' >&2\n" + fakeplugin::Reply(200, "ok"));
    auto ctx = context(p);
    ASSERT_FALSE(run(p, ctx).err);
    // The relay is a task of its own and may still be writing when Do returns, hence the wait for
    // the last line.
    ASSERT_TRUE(testutil::WaitUntil([&] { return cap->Count("three\n") == 1; }, 5s)) << cap->Text();
    // Each relayed line is one whole line of the log, in order; the agent's
    // own lines may stand between them.
    const std::string text = cap->Text();
    std::size_t at = 0;
    for (const std::string& line :
         {std::string("one"), std::string("two"), longLine.substr(0, kMaxLogLine),
          longLine.substr(kMaxLogLine), std::string("three")}) {
        auto found = text.find("\n" + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << line.substr(0, 10);
        // Points at the line feed that ends this match, so that it can also serve as the leading
        // line feed of the next one.
        at = found + line.size() + 1;
    }
}

TEST_F(OneShotTest, InstallationGuardRefusesWithoutStartingAProcess) {
    installing = "t";
    auto p = plugin(fakeplugin::Reply(200, "hello"));
    auto ctx = context(p);
    auto reply = run(p, ctx);
    EXPECT_TRUE(reply.err.Is(ErrInstallInProgress)) << reply.err.Text();
    EXPECT_EQ(ctx.ProcessID, 0);
    // The pid of 0 shows only that none was stored; the empty record shows that the script did not
    // run.
    EXPECT_TRUE(fakeplugin::ReadRecord(p.PluginBinaryPath).args.empty());
}

// The validator refuses throughout, so the outcome depends on the two switches alone: no check, a
// check whose failure is passed over, and a check that blocks.
TEST_F(OneShotTest, SignatureGuardBlocksOnlyWhenConfiguredTo) {
    validator->answer = false;
    auto p = plugin(fakeplugin::Reply(200, "hello"));
    struct stat st {};
    ASSERT_EQ(::stat(p.PluginBinaryPath.c_str(), &st), 0);

    SetStatic(false, true);  // off: not asked
    auto ctx = context(p);
    EXPECT_FALSE(run(p, ctx).err);
    EXPECT_EQ(validator->calls, 0);

    SetStatic(true, false);  // failed check, not blocking: runs
    ctx = context(p);
    EXPECT_FALSE(run(p, ctx).err);
    EXPECT_EQ(validator->calls, 1);
    EXPECT_EQ(validator->seenIno, st.st_ino);  // shown the plugin's own file

    // The record of the previous run is removed before this one, or the final check for an empty
    // record would see the old arguments.
    SetStatic(true, true);
    ::unlink((p.PluginBinaryPath + ".record/args").c_str());
    ctx = context(p);
    auto blocked = run(p, ctx);
    EXPECT_EQ(blocked.err.Text(), "Not able to Validate Plugin t");
    EXPECT_TRUE(fakeplugin::ReadRecord(p.PluginBinaryPath).args.empty());
}

TEST_F(OneShotTest, FailedWriteKillsAndReapsThePlugin) {
    auto p = plugin("");  // replaced below: a plugin that never reads
    // The script closes its standard input and then sleeps, so the write must fail while the
    // process lives on.
    p.PluginBinaryPath =
        root.WriteScript("/opt/Velmora/plugin/t/sonar-deaf-probe", "exec 0<&-\nexec sleep 30\n");
    auto ctx = context(p);
    // 4 MiB is far more than a pipe holds, so the write cannot complete before the script closes
    // its end.
    ctx.Request.Body = keelkit::protocol::NewBody(std::string(4 << 20, 'b'));
    const auto start = std::chrono::steady_clock::now();
    auto reply = run(p, ctx);
    EXPECT_TRUE(reply.err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_FALSE(testutil::ProcessExists(ctx.ProcessID));
}

TEST(RelayLinesTest, CarriageReturnsAndTheLastLine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\r\nb\n", "a\nb\n"},
        {"a\rb\n", "a\rb\n"},  // only a carriage return before the line
                               // feed goes
        {"last", "last\n"},
        {"\n\n", "\n\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        keelkit::protocol::BytesReader in(c.in);
        testutil::LogCapture out;
        RelayLines(in, out, "t", keelkit::logger::Get());
        EXPECT_EQ(out.Text(), c.out) << c.in;
    }
}

TEST(CheckFolderTest, RefusesFoldersOthersCanWrite) {
    testutil::TempRoot root;
    std::string file = root.WriteFile("/opt/Velmora/plugin/t/sonar-t-probe", "x", 0755);
    ::chmod(root.Abs("/opt/Velmora/plugin").c_str(), 0755);
    ::chmod(root.Abs("/opt/Velmora/plugin/t").c_str(), 0755);
    // The baseline with both folders at 0755. Each later step opens up one folder and restores it
    // before the next, so a refusal can be put down to that folder.
    EXPECT_FALSE(CheckFolderNotWritableByOthers(file, root.Abs("/opt/Velmora/plugin")));
    ::chmod(root.Abs("/opt/Velmora/plugin/t").c_str(), 0777);
    EXPECT_TRUE(CheckFolderNotWritableByOthers(file, root.Abs("/opt/Velmora/plugin")));
    ::chmod(root.Abs("/opt/Velmora/plugin/t").c_str(), 0755);
    ::chmod(root.Abs("/opt/Velmora/plugin").c_str(), 0775);
    // Write permission for the group is enough for a refusal, and the check climbs beyond the
    // plugin's own folder.
    EXPECT_TRUE(CheckFolderNotWritableByOthers(file, root.Abs("/opt/Velmora/plugin")));
    // The way up from /bin never meets the plugin folder, which is an error as well.
    EXPECT_TRUE(CheckFolderNotWritableByOthers("/bin/sh", root.Abs("/opt/Velmora/plugin")));
}

}  // namespace
}  // namespace hostwarden::pluginmanager
