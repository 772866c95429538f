/*
 * Drives handlers made by the real factory against in-memory schedule and name services, with a
 * local test cloud receiving the replies. The host callbacks record what they are given in the
 * fixture's lists, so a test sends a message and then checks which way it took: stored, queued,
 * periodic, run or sent. Direct runs finish before the call returns, so the tests need no waiting.
 */
#include "hostwarden/mailbox/schedule.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "hostwarden/model/message.h"
#include "hostwarden/model/shared.h"
#include "keelkit/plugin/protocol/stream.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::mailbox {
namespace {

using namespace std::chrono_literals;
using keelschema::agent::MailboxMessage;
using keelschema::agent::ScheduleMessage;

// Gives out copies of its set, so a change by the handler shows here only if it came through
// UpdateScheduleMessages.
class FakeSchedules : public model::ScheduleService {
  public:
    std::shared_ptr<model::ScheduleMessages> GetScheduleMessages() override {
        std::lock_guard lock(m);
        return std::make_shared<model::ScheduleMessages>(set);
    }
    void ResetSchedules(const std::string&, model::ConfigPtr) override {}
    keelkit::Error Start(bool) override { return nullptr; }
    void Stop() override {}
    keelkit::Error UpdateScheduleMessages(const model::ScheduleMessages& messages,
                                          model::Transaction&) override {
        std::lock_guard lock(m);
        set = messages;
        ++updates;
        // The set and the counter change even when failure is asked for; the tests of that case
        // look at the returned error alone.
        return failUpdate ? keelkit::Errorf("ScheduleUpdateFailed") : nullptr;
    }
    std::vector<std::string> Names() {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        // One text per schedule, such as "Other=@every 1h", lets a single comparison check names,
        // timing and order.
        for (const auto& s : set.Schedules) out.push_back(s.Name + "=" + s.ScheduleTask.Schedule);
        return out;
    }

    std::mutex m;
    model::ScheduleMessages set;
    int updates = 0;
    bool failUpdate = false;
};

// Knows two plugins: "queued", which the fixture gives a queue, and "direct", which has none. A
// path outside both gives an empty match.
class FakeNames : public model::NameService {
  public:
    void AddPlugin(const std::string&, const model::Plugin&) override {}
    model::PluginMatch GetPlugin(const std::string& path) override {
        for (const char* name : {"queued", "direct"}) {
            const std::string prefix = std::string("/") + name;
            // True when the path starts with the prefix: "/queued/x" gives the plugin "queued" and
            // the rest "/x".
            if (path.rfind(prefix, 0) == 0) {
                model::Plugin p;
                p.Name = name;
                p.Path = prefix;
                return {p, path.substr(prefix.size())};
            }
        }
        return {};
    }
    keelkit::Error RegisterPlugins() override { return nullptr; }
};

MailboxMessage Msg(const std::string& name, const std::string& path, const std::string& task,
                   const std::string& type = "SCHEDULE") {
    MailboxMessage m;
    // Differs from the "tx-1" that Handle passes, so a test can tell which of the two ids ended up
    // where.
    m.MessageID = "msg-" + name;
    m.Name = name;
    m.Type = type;
    m.Path = path;
    m.Message = task;
    return m;
}

// Wires the fakes into an empty factory and a host whose callbacks act on the plugin's or
// schedule's name.
class ScheduleHandler : public ::testing::Test {
  protected:
    void SetUp() override {
        root.UseAsRoot();
        cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
            core.AgentServiceURL = cloud.HttpURL();
            core.EndpointID = "ep-1";
        });
        // The path is the endpoint id "ep-1" followed by the "/results" that RunOnce puts in its
        // reply.
        cloud.On("POST", "/ep-1/results").Reply(200, "ok");
        f.communicatorService = std::make_shared<cloudcomm::CloudCommunicator>();
        f.scheduleService = schedules;
        f.nameService = std::make_shared<FakeNames>();
        host.RunOnce = [this](const ScheduleMessage& s, const std::string& txn) {
            // Throws before the run is recorded, so a crashed run leaves the list empty.
            if (s.Name == "crash") throw std::runtime_error("run blew up");
            {
                std::lock_guard lock(m);
                runs.push_back(s.Name + "@" + txn);
            }
            model::IPCResponse reply = model::BuildOutbound(
                {.TransactionID = txn, .BrokerPath = "/results", .Body = "reply of " + s.Name});
            // The name "quiet" gives a 204, to show that such a reply is sent as well.
            reply.Status = s.Name == "quiet" ? 204 : 200;
            return reply;
        };
        host.Enqueue = [this](const std::string& plugin, const ScheduleMessage& s,
                              const std::string& txn, std::shared_ptr<model::ExecuteHandler>) {
            // False tells the handler that there is no queue, and it then runs the plugin itself.
            // A queued item is only recorded, so `runs` stays empty for it.
            if (plugin != "queued") return false;
            std::lock_guard lock(m);
            queued.push_back(s.Name + "@" + txn);
            return true;
        };
        host.IsPeriodic = [](const ScheduleMessage& s, const std::string&) {
            // Compares the whole task input with a short text, which is enough to steer a message
            // to the periodic way.
            return s.ScheduleTask.TaskInput == "RTS";
        };
        // The lock must end before `work` is called: that leads through ExecuteNow to RunOnce,
        // which locks the same mutex, and a std::mutex cannot be locked twice by one thread.
        host.HandlePeriodic = [this](const ScheduleMessage& s, const std::string& txn,
                                     RunWork work) {
            {
                std::lock_guard lock(m);
                periodic.push_back(s.Name);
            }
            return work(s, txn);
        };
    }
    std::shared_ptr<scheduleHandlerImpl> Handler() {
        // The host is copied at this point, so a test that changes a callback must do so before
        // asking for a handler.
        auto h = ScheduleHandlerFactoryImpl(f, host).GetHandler();
        // The factory returns the general handler type; the cast gives the tests access to
        // ExecuteNow.
        return std::dynamic_pointer_cast<scheduleHandlerImpl>(h.value);
    }
    keelkit::Error Handle(const MailboxMessage& m) {
        model::Transaction tx{"tx-1"};
        // Each message gets a new handler, so what carries over between two messages lives in the
        // services and not in the handler.
        return Handler()->HandleMessage(m, tx);
    }

    testutil::TempRoot root;
    testcloud::Cloud cloud;
    emptyfactory::EmptyFactory f;
    std::shared_ptr<FakeSchedules> schedules = std::make_shared<FakeSchedules>();
    ScheduleHandlerHost host;
    std::mutex m;
    std::vector<std::string> runs, queued, periodic;
};

TEST_F(ScheduleHandler, ANewNameIsAppendedAndAKnownOneReplacedInItsPlace) {
    ScheduleMessage builtIn;
    builtIn.Name = "Version Schedule";
    builtIn.ScheduleTask.Schedule = "@every 24h";
    ScheduleMessage other;
    other.Name = "Other";
    other.ScheduleTask.Schedule = "@every 1h";
    // The known name stands first, so a replacement done by removing and appending would change
    // the order and fail the test.
    schedules->set.Schedules = {builtIn, other};

    ASSERT_FALSE(Handle(Msg("New", "/direct/x", R"({"schedule":"@every 5m"})")));
    ASSERT_FALSE(Handle(Msg("Version Schedule", "/direct/v", R"({"schedule":"@every 12h"})")));
    // "Version Schedule" keeps the first place with its new timing, and "New" comes last.
    EXPECT_EQ(schedules->Names(), (std::vector<std::string>{"Version Schedule=@every 12h",
                                                            "Other=@every 1h", "New=@every 5m"}));
    EXPECT_EQ(schedules->updates, 2);
    // The stored schedule carries the message's identity.
    EXPECT_EQ(schedules->set.Schedules[2].Path, "/direct/x");
    // The id comes from the message, not from the transaction "tx-1".
    EXPECT_EQ(schedules->set.Schedules[2].TransactionID, "msg-New");
    // Neither message asks for an immediate run, so storing alone must not start or send anything.
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(cloud.Count("POST", "/ep-1/results"), 0u);
}

TEST_F(ScheduleHandler, AOneOffRunIsNotStoredAndItsReplyReachesTheCloudWhateverItsStatus) {
    // Upper case also shows that the word is compared without regard to letter case. With no
    // "schedule" text there is nothing to store.
    ASSERT_FALSE(Handle(Msg("Now", "/direct/x", R"({"executeNow":"TRUE"})")));
    ASSERT_FALSE(Handle(Msg("quiet", "/direct/x", R"({"executeNow":"true"})")));
    EXPECT_EQ(schedules->updates, 0);
    // Runs are recorded under the transaction id that Handle passed, not under the message ids
    // "msg-Now" and "msg-quiet".
    EXPECT_EQ(runs, (std::vector<std::string>{"Now@tx-1", "quiet@tx-1"}));
    auto sent = cloud.RequestsTo("POST", "/ep-1/results");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Body, "reply of Now");
    EXPECT_EQ(sent[1].Body, "reply of quiet");
    // Any other word than "true" runs nothing.
    ASSERT_FALSE(
        Handle(Msg("Maybe", "/direct/x", R"({"executeNow":"yes","schedule":"@every 1h"})")));
    // Still the two earlier runs: "yes" stores the schedule but does not start it.
    EXPECT_EQ(runs.size(), 2u);
}

TEST_F(ScheduleHandler, StoringComesFirstThenTheRunGoesToThePluginsQueueWhenItHasOne) {
    // Carries both a timing and an immediate run, so one message has to pass through both steps.
    ASSERT_FALSE(Handle(Msg("Q", "/queued/x", R"({"executeNow":"true","schedule":"@every 1h"})")));
    EXPECT_EQ(schedules->Names(), std::vector<std::string>{"Q=@every 1h"});
    EXPECT_EQ(queued, std::vector<std::string>{"Q@tx-1"});
    EXPECT_TRUE(runs.empty());
}

TEST_F(ScheduleHandler, RefusalsStoreAndRunNothing) {
    struct Case {
        const char* why;
        MailboxMessage msg;
        const char* error;  // a part of the error text
    };
    // The cases stop at different points: the first two while decoding, the next two at the kind
    // check, the last when the plugin is looked up. That last one gets past the storing step, but
    // has no "schedule" text and so leaves the update count at 0.
    const Case cases[] = {
        {"empty message text", Msg("A", "/direct/x", ""), "JSONBlankString"},
        {"text that is no task", Msg("A", "/direct/x", "[1]"), "Conversion from mailbox msg"},
        {"kind with a capital", Msg("A", "/direct/x", R"({"executeNow":"true"})", "Cron"),
         kErrUnSupportedScheduleType},
        {"unknown kind", Msg("A", "/direct/x", R"({"executeNow":"true"})", "APP"),
         kErrUnSupportedScheduleType},
        {"no plugin for the path", Msg("A", "/nobody/x", R"({"executeNow":"true"})"),
         kPluginNotAvailableForPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        keelkit::Error err = Handle(c.msg);
        ASSERT_TRUE(err);
        // Compares a part of the text, because the handler puts its own words around some of these
        // errors.
        EXPECT_TRUE(err.Contains(c.error)) << err.Text();
    }
    EXPECT_EQ(schedules->updates, 0);
    EXPECT_TRUE(runs.empty());
}

TEST_F(ScheduleHandler, AFailedScheduleFileWriteIsTheHandlersError) {
    schedules->failUpdate = true;
    // No immediate run is asked for, so the error can come from the store step alone.
    keelkit::Error err = Handle(Msg("A", "/direct/x", R"({"schedule":"@every 1h"})"));
    EXPECT_TRUE(err.Contains("ScheduleUpdateFailed")) << err.Text();
}

TEST_F(ScheduleHandler, APeriodicTaskIsNeverStoredAndGoesToThePeriodicRuns) {
    // Has a timing and "executeNow" set to "false", so it would be stored and not run if it were
    // taken for an ordinary schedule.
    ASSERT_FALSE(Handle(Msg("P", "/direct/x",
                            R"({"taskInput":"RTS","executeNow":"false","schedule":"@every 1m"})")));
    EXPECT_EQ(schedules->updates, 0);
    EXPECT_EQ(periodic, std::vector<std::string>{"P"});
    // This run came from the callback handed to HandlePeriodic, which shows that the callback
    // leads back to ExecuteNow.
    EXPECT_EQ(runs, std::vector<std::string>{"P@tx-1"});
}

TEST_F(ScheduleHandler, ExecuteNowSkipsThePluginBeingInstalledAndContainsACrash) {
    // One handler serves both calls, so it must still work after a skipped run.
    auto h = Handler();
    ScheduleMessage s;
    s.Name = "busy";
    // Marks "busy" as being installed; "crash" below has another name, so its run is not skipped.
    f.shared.CurrentPluginInstall.Set("busy");
    auto log = testutil::CaptureLog();
    EXPECT_FALSE(h->ExecuteNow(s, "t"));
    EXPECT_EQ(log->Count("Bypassing plugin execution for busy"), 1);
    s.Name = "crash";
    // No error although the run threw: the caller sees a contained crash as null and the log tells
    // of it.
    EXPECT_FALSE(h->ExecuteNow(s, "t"));
    EXPECT_EQ(log->Count("ExecuteNow for Plugin : crash Execution failed and recovered with"), 1);
    EXPECT_TRUE(runs.empty());
    // Nothing was sent in either case: the skip returns before the run, and the exception leaves
    // before the reply exists.
    EXPECT_EQ(cloud.Count("POST"), 0u);
}

TEST_F(ScheduleHandler, ExecuteNowReturnsOnlyTheSendsError) {
    cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
        // Replaces the address from SetUp with a port nobody listens on, so that sending the reply
        // fails.
        core.AgentServiceURL = "http://127.0.0.1:" + std::to_string(testcloud::ClosedPort());
        core.EndpointID = "ep-1";
    });
    ScheduleMessage s;
    s.Name = "Now";
    EXPECT_TRUE(Handler()->ExecuteNow(s, "t"));
    // The plugin did run once, so the error above belongs to the sending and not to the run.
    EXPECT_EQ(runs.size(), 1u);
}

}  // namespace
}  // namespace hostwarden::mailbox
