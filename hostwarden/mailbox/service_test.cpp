/*
 * Runs the service against a local test cloud, with a real message store and communicator and with
 * handlers that only record what they get. A test posts messages to the fixture's box, and Beat
 * passes the cloud's current notices to a new service and waits until the pass has ended. The
 * checks then compare three places: what the handlers saw, which requests reached the cloud, and
 * which rows are left. Passes run on detached threads, so the helpers shared with them lock, and
 * results are read after WaitIdle.
 */
#include "hostwarden/mailbox/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "hostwarden/mailbox/router.h"
#include "hostwarden/mailbox/store.h"
#include "tests/support/cloudcomm/cloudcomm.h"
#include "tests/support/emptyfactory/emptyfactory.h"
#include "tests/support/testcloud/mailbox.h"
#include "tests/support/testcloud/testcloud.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::mailbox {
namespace {

using namespace std::chrono_literals;
using keelschema::agent::MailboxMessage;

// What a handler saw, and what it does.
struct Seen {
    // txn is the pass's transaction id at the time of the call, which shows whether a message's
    // own id has replaced that of the heartbeat.
    std::string id, type, message, txn;
    bool rowProcessed = false;  // the row's state in the store while the handler ran
};

// Filled from the threads of the passes and read from the test's thread, hence the lock around
// each access.
class Recorder {
  public:
    void Add(Seen s) {
        std::lock_guard lock(m);
        seen.push_back(std::move(s));
    }
    // Gives a copy, so that a test can go through it without holding the lock.
    std::vector<Seen> All() {
        std::lock_guard lock(m);
        return seen;
    }
    int Count(const std::string& id) {
        int n = 0;
        // Goes through All() and takes no lock itself, as the mutex cannot be locked twice by one
        // thread. The comparison adds 1 for a match and 0 otherwise.
        for (const auto& s : All()) n += s.id == id;
        return n;
    }

  private:
    std::mutex m;
    std::vector<Seen> seen;
};

// A handler factory whose handlers record the message and then act by the
// message's name: "fail" returns an error, "offline" one of an unreachable
// cloud, "crash" throws, "slow" waits a little; anything else succeeds.
class RecordingFactory : public model::MessageHandlerFactory {
  public:
    RecordingFactory(std::string type, std::shared_ptr<Recorder> rec,
                     std::shared_ptr<model::MailboxMessageDb> db)
        : type_(std::move(type)), rec_(std::move(rec)), db_(std::move(db)) {}
    keelkit::Result<std::shared_ptr<model::MessageHandler>> GetHandler() override {
        return {std::make_shared<Handler>(rec_, db_), nullptr};
    }
    std::string GetMessageType() override { return type_; }

  private:
    class Handler : public model::MessageHandler {
      public:
        Handler(std::shared_ptr<Recorder> rec, std::shared_ptr<model::MailboxMessageDb> db)
            : rec_(std::move(rec)), db_(std::move(db)) {}
        keelkit::Error HandleMessage(const MailboxMessage& m, model::Transaction& tx) override {
            Seen s{m.MessageID, m.Type, m.Message, tx.TransactionID, false};
            model::Transaction t{"look"};
            // Reads the store itself, as the handler is not given the row. If the message has no
            // row, rowProcessed stays false.
            for (const auto& row : db_->GetNMailboxMessageRecords(100, t).value) {
                if (row.MessageID == m.MessageID) s.rowProcessed = row.IsProcessed;
            }
            // Recorded before the name is acted on, so that failing and throwing handlers are
            // counted too.
            rec_->Add(s);
            if (m.Name == "fail") return keelkit::Errorf("the handler failed");
            // Holds a code that CloudUnreachable looks for; the "fail" text holds none. This
            // difference alone decides whether the message is kept or acknowledged.
            if (m.Name == "offline")
                return keelkit::Errorf("ErrClientOffline : connection refused");
            if (m.Name == "crash") throw std::runtime_error("handler blew up");
            // Keeps the message in progress long enough for a second pass to come upon it.
            if (m.Name == "slow") std::this_thread::sleep_for(100ms);
            return nullptr;
        }

      private:
        std::shared_ptr<Recorder> rec_;
        std::shared_ptr<model::MailboxMessageDb> db_;
    };
    std::string type_;
    std::shared_ptr<Recorder> rec_;
    std::shared_ptr<model::MailboxMessageDb> db_;
};

class RecordingErrors : public model::ErrorMessageService {
  public:
    void HandleError(const std::string& module, const std::string& code, const keelkit::Error&,
                     model::Transaction&) override {
        std::lock_guard lock(m);
        // Module and code in one string, for example "hostwarden/ErrMailboxHandlerCrashed", in the
        // order of the calls.
        codes.push_back(module + "/" + code);
    }
    std::vector<std::string> Codes() {
        std::lock_guard lock(m);
        return codes;
    }

  private:
    std::mutex m;
    std::vector<std::string> codes;
};

// The text of a message the cloud serves.
std::string Message(const std::string& id, const std::string& type, const std::string& name = "",
                    const std::string& extra = "") {
    // In a raw string the backslashes stay, so the inner quotes arrive escaped and the handler
    // sees {"k":1} as the text. Whatever is passed as extra has to begin with a comma, since it
    // follows the last field directly.
    return R"({"MessageID":")" + id + R"(","type":")" + type + R"(","name":")" + name +
           R"(","path":"/t/x","message":"{\"k\":1}")" + extra + "}";
}

class MailboxService : public ::testing::Test {
  protected:
    void SetUp() override {
        root.UseAsRoot();
        // Lets passes begin at once; otherwise each one would first wait for the plugins. Set anew
        // for each test because the flag is shared by the whole process.
        model::IsLRPRunning = true;
        cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
            core.AgentServiceURL = cloud.HttpURL();
            // The same endpoint as in the path given to box below, so that the service and the
            // test cloud speak of the same mailbox.
            core.EndpointID = "ep-1";
        });
        db = std::make_shared<mailboxmessagedb>(root.MakeDir("/opt/Velmora/db") + "/mailboxmsg.db");
        // An error converts to true, so ASSERT_FALSE means that the call succeeded; the tests
        // below use it in this way throughout.
        ASSERT_FALSE(db->InitDB());
        f.mailboxMessageDb = db;
        f.communicatorService = std::make_shared<cloudcomm::CloudCommunicator>();
        f.errorMessageService = errors;
        // Only "SCHEDULE" and "APP" have a handler; any other type, the empty one too, ends in the
        // error record.
        f.messageHandlerRouter = NewRouter({std::make_shared<RecordingFactory>("SCHEDULE", rec, db),
                                            std::make_shared<RecordingFactory>("APP", rec, db)});
        host.SiteIDFromMoveAgent = [](const std::string& text) -> keelkit::Result<std::string> {
            // A text with "bad" in it stands for a message from which no site id can be read.
            if (text.find("bad") != std::string::npos) return {"", keelkit::Errorf("no site id")};
            return {"site-9", nullptr};
        };
        host.UpdateLegacySiteID = [this](const std::string& site) {
            // Keeps each id that would have been written, so a test can tell whether the write
            // took place.
            sites.push_back(site);
            return keelkit::Error();
        };
        box.ServeHeartbeats();
    }
    // The detached tasks use the factory and store of this fixture by reference or pointer, so
    // they have to end before its members are destroyed.
    void TearDown() override { EXPECT_TRUE(passes->WaitIdle(10s)); }

    std::shared_ptr<messagesrvimpl> Service() {
        // A new service for each call, but with the same Passes. Whether a task is waiting is
        // therefore known across all of them, and one WaitIdle covers all their tasks.
        return std::make_shared<messagesrvimpl>(f, host, passes);
    }
    // One heartbeat reply with the cloud's notices now, and its pass to its end.
    void Beat() {
        // The body is built at the time of the call: messages that are not yet acknowledged are
        // announced again, which adds no second row for a known id.
        ASSERT_FALSE(Service()->ProcessMessage("hb-txn", box.NoticesBody()));
        ASSERT_TRUE(passes->WaitIdle(10s));
    }
    std::vector<model::MailboxMessage> Rows() {
        model::Transaction t{"t"};
        // The limit is well above the number of rows any test stores, so this shows the whole
        // store.
        return db->GetNMailboxMessageRecords(100, t).value;
    }
    std::optional<model::MailboxMessage> RowOf(const std::string& id) {
        for (auto& r : Rows()) {
            if (r.MessageID == id) return r;
        }
        return std::nullopt;
    }

    testutil::TempRoot root;
    testcloud::Cloud cloud;
    // Built from cloud, which therefore has to be declared before it.
    testcloud::Mailbox box{cloud, "/ep-1"};
    emptyfactory::EmptyFactory f;
    std::shared_ptr<mailboxmessagedb> db;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<RecordingErrors> errors = std::make_shared<RecordingErrors>();
    std::shared_ptr<Passes> passes = std::make_shared<Passes>();
    std::vector<std::string> sites;
    MailboxHost host;
};

TEST_F(MailboxService, AGoodMessageIsFetchedRoutedAcknowledgedAndItsRowDeleted) {
    box.Post("m-1", Message("m-1", "SCHEDULE"));
    Beat();
    ASSERT_EQ(rec->Count("m-1"), 1);
    // Compared with the unescaped text, which shows that the inner JSON was decoded once and not
    // parsed further.
    EXPECT_EQ(rec->All()[0].message, R"({"k":1})");
    EXPECT_TRUE(box.Acknowledged("m-1"));
    EXPECT_TRUE(Rows().empty());
    auto get = cloud.RequestsTo("GET", box.FullPath("m-1"));
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0].Header("User-Agent"), "Hostwarden");
    EXPECT_EQ(get[0].Header("Halvern-Platform-Direct-Send"), "true");
    // The message has no transaction id of its own, so the heartbeat's goes out with the request.
    EXPECT_EQ(get[0].Header("X-Request-Id"), "hb-txn");
    auto del = cloud.RequestsTo("DELETE", box.FullPath("m-1"));
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].Body, R"({"statusCode":7})");
    // The cloud no longer announces it: the next reply is no work.
    EXPECT_EQ(box.NoticesBody(), "[]");
}

// How a fetch's outcome decides the row's fate.
TEST_F(MailboxService, TheFetchOutcomeKeepsTheRowForLaterOrGivesTheMessageUp) {
    struct Case {
        const char* why;
        std::optional<testcloud::Reply> reply;  // none: the cloud cannot be reached
        bool kept;                              // unprocessed, no DELETE
    };
    // The first four outcomes leave the row for a later fetch, the other four give the message up.
    // The 400 differs from the rest of these in that its body can be read and gets as far as the
    // router.
    const Case cases[] = {
        {"503: the cloud is busy", testcloud::Reply(503, "busy"), true},
        {"500: the cloud failed", testcloud::Reply(500), true},
        {"401: the agent is not recognised now", testcloud::Reply(401, "ErrAgentAuthentication"),
         true},
        {"no answer at all", std::nullopt, true},
        {"404: the message is gone for good", testcloud::Reply(404), false},
        {"200 without a body", testcloud::Reply(200, ""), false},
        {"200 with something that is no message", testcloud::Reply(200, "[1,2]"), false},
        // Read as a message without a type: no handler takes it (error record).
        {"400 with a JSON error body", testcloud::Reply(400, R"({"errorCode":"Bad"})"), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case has its own id, c-0 to c-7, so the counts of one do not mix with those of
        // another.
        const std::string id = "c-" + std::to_string(n++);
        box.Post(id, Message(id, "SCHEDULE"));
        std::unique_ptr<testcloud::Cloud> gone;
        if (c.reply) {
            // Holds for one GET only; the second Beat of a kept case then gets the message that
            // was posted.
            cloud.On("GET", box.FullPath(id)).ReplyOnce(*c.reply);
        } else {
            // Points the agent at a port where nobody listens, so that the connection fails and
            // there is no status at all.
            cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
                core.AgentServiceURL =
                    "http://127.0.0.1:" + std::to_string(testcloud::ClosedPort());
                core.EndpointID = "ep-1";
            });
        }
        Beat();
        // Set back before the second pass, which has to reach the cloud again.
        cloudcomm::SetConfig([&](conf::CoreConfig& core, conf::CoreStaticConfig&) {
            core.AgentServiceURL = cloud.HttpURL();
            core.EndpointID = "ep-1";
        });
        EXPECT_EQ(rec->Count(id), 0);
        if (c.kept) {
            auto row = RowOf(id);
            ASSERT_TRUE(row);
            EXPECT_FALSE(row->IsProcessed);
            EXPECT_EQ(box.Acknowledgements(id), 0);
            // The next pass fetches it again, and now it is handled once.
            Beat();
            EXPECT_EQ(rec->Count(id), 1);
        } else {
            EXPECT_EQ(box.Acknowledgements(id), 1);
        }
        // True for both kinds by now: given-up messages were acknowledged in the first pass, kept
        // ones in the second.
        EXPECT_TRUE(box.Acknowledged(id));
        EXPECT_FALSE(RowOf(id));
    }
    // One record for the eight cases, from the 400 whose body has no type. The 404, the empty body
    // and "[1,2]" fail before any handler is looked for.
    EXPECT_EQ(errors->Codes(),
              std::vector<std::string>{"hostwarden/RegisteredHandlerNotAvailable"});
}

TEST_F(MailboxService, AFailedAcknowledgementIsSentAgainByTheNextPassWithoutAnotherFetch) {
    box.Post("m-1", Message("m-1", "SCHEDULE"));
    // Only the first DELETE fails. The row must then be kept as processed, since the handler has
    // already run.
    cloud.On("DELETE", box.FullPath("m-1")).ReplyOnce(testcloud::Reply(500));
    Beat();
    auto row = RowOf("m-1");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->IsProcessed);
    EXPECT_FALSE(box.Acknowledged("m-1"));
    Beat();
    EXPECT_TRUE(box.Acknowledged("m-1"));
    EXPECT_EQ(box.Fetches("m-1"), 1);
    // The refused DELETE counts as well: one answered with 500, one accepted, against a single
    // fetch and a single run of the handler.
    EXPECT_EQ(box.Acknowledgements("m-1"), 2);
    EXPECT_EQ(rec->Count("m-1"), 1);
    EXPECT_FALSE(RowOf("m-1"));
}

TEST_F(MailboxService, RepliesWithoutWorkStoreNothingAndStartNoPass) {
    for (const char* body : {"", "null", "  null \n", "[]"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(Service()->ProcessMessage("t", body));
    }
    EXPECT_TRUE(Rows().empty());
    // No request at all, so not even a pass over an empty store had something to fetch.
    EXPECT_EQ(cloud.Requests().size(), 0u);
    // An object instead of an array, broken JSON, a number where the id should be text, and plain
    // words: each must give an error and leave the store empty.
    for (const char* body : {"{}", "]", "[{\"messageID\":5}]", "not json"}) {
        SCOPED_TRACE(body);
        EXPECT_TRUE(Service()->ProcessMessage("t", body));
    }
    EXPECT_TRUE(Rows().empty());
}

TEST_F(MailboxService, RepeatedNoticesAddNoRowsAndTheMessageIsHandledOnce) {
    // The third notice has an empty id and must be skipped without spoiling the two valid ones
    // before it.
    const std::string twice = "[" + testcloud::Mailbox::Notice("m-1") + "," +
                              testcloud::Mailbox::Notice("m-1") + "," +
                              R"({"messageID":"","messageURL":"/x"}])";
    box.Post("m-1", Message("m-1", "SCHEDULE", "slow"));
    // Two replies at once, each with the notice twice: passes overlap.
    std::thread a([&] { (void)Service()->ProcessMessage("a", twice); });
    std::thread b([&] { (void)Service()->ProcessMessage("b", twice); });
    a.join();
    b.join();
    ASSERT_TRUE(passes->WaitIdle(10s));
    // One more reply after all tasks have ended, to show that nothing left in the store or at the
    // cloud brings the message back.
    Beat();
    EXPECT_EQ(rec->Count("m-1"), 1);
    EXPECT_EQ(box.Fetches("m-1"), 1);
    EXPECT_TRUE(box.Acknowledged("m-1"));
}

TEST_F(MailboxService, TwoPassesOverTheSameRowsHandleEachMessageOnce) {
    for (int i = 0; i < 6; ++i) {
        const std::string id = "p-" + std::to_string(i);
        box.Post(id, Message(id, "SCHEDULE", "slow"));
    }
    model::Transaction t{"store"};
    for (int i = 0; i < 6; ++i) {
        model::MailboxMessage row;
        row.MessageID = "p-" + std::to_string(i);
        row.URL = testcloud::Mailbox::MessagePath(row.MessageID);
        // Stored by hand, without ProcessMessage, so that no task starts and both passes below
        // find the same six rows.
        ASSERT_FALSE(db->AddMailboxMessageRecord(row, t));
    }
    std::vector<std::thread> both;
    for (int p = 0; p < 2; ++p) {
        both.emplace_back([&] {
            model::Transaction tx{"pass"};
            // Called directly, past TryStart, which might otherwise turn the second pass away.
            // What keeps them apart here is the in-progress guard alone.
            Service()->RunPass(tx);
        });
    }
    for (auto& t2 : both) t2.join();
    for (int i = 0; i < 6; ++i) {
        const std::string id = "p-" + std::to_string(i);
        // A second run or fetch of the same message is what must not happen, so the check is an
        // upper bound for each id.
        EXPECT_LE(rec->Count(id), 1) << id;
        EXPECT_LE(box.Fetches(id), 1) << id;
    }
}

TEST_F(MailboxService, APassTakesAtMostTheConfiguredRowsTheRestWaitForTheNextReply) {
    for (int i = 0; i < 12; ++i) {
        const std::string id = "r-" + std::to_string(i);
        box.Post(id, Message(id, "SCHEDULE"));
    }
    Beat();
    EXPECT_EQ(rec->All().size(), 8u);
    // All 12 notices were stored by the first reply, but the pass took 8 rows; the 4 others lie
    // unprocessed until the second Beat starts a new pass.
    EXPECT_EQ(Rows().size(), 4u);
    Beat();
    EXPECT_EQ(rec->All().size(), 12u);
    EXPECT_TRUE(Rows().empty());
}

// What the handler's outcome does to the row.
TEST_F(MailboxService, HandlerOutcomesAcknowledgeTheMessageUnlessTheCloudWasAway) {
    box.Post("unknown", Message("unknown", "NOSUCHTYPE"));
    box.Post("fail", Message("fail", "SCHEDULE", "fail"));
    box.Post("crash", Message("crash", "APP", "crash"));
    box.Post("offline", Message("offline", "SCHEDULE", "offline"));
    // Posted last, and rows are handled in storing order, so it is reached only if the pass
    // survives the crash and the failures before it.
    box.Post("after", Message("after", "SCHEDULE"));
    Beat();
    for (const char* id : {"unknown", "fail", "crash", "after"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(box.Acknowledged(id));
        EXPECT_FALSE(RowOf(id));
    }
    EXPECT_EQ(rec->Count("unknown"), 0);
    EXPECT_EQ(rec->Count("after"), 1) << "a crash of one handler stops nothing";
    // Two records for four troubled messages: a handler that returns an error, as "fail" and
    // "offline" do, leaves none. The order is that in which the messages were handled.
    EXPECT_EQ(errors->Codes(), (std::vector<std::string>{"hostwarden/RegisteredHandlerNotAvailable",
                                                         "hostwarden/ErrMailboxHandlerCrashed"}));
    // Handling that failed because the cloud could not be reached is tried again.
    auto row = RowOf("offline");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->IsProcessed);
    EXPECT_FALSE(box.Acknowledged("offline"));
}

TEST_F(MailboxService, ARestartMessageIsMarkedProcessedBeforeItsHandlerRuns) {
    box.Post("r", Message("r", "APP", "", R"(,"subType":"RestartService")"));
    // The counterpart without a subType: its row must still be unprocessed while the handler runs,
    // which shows that the early mark is kept for restarts.
    box.Post("n", Message("n", "APP"));
    Beat();
    auto seen = rec->All();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].rowProcessed);
    EXPECT_FALSE(seen[1].rowProcessed);
}

TEST_F(MailboxService, SiteMigrationWritesTheSiteIdFirstAndIsNotRoutedWhenThatFails) {
    const std::string move = R"(,"path":"/tovrel/tovrel/moveAgent")";
    box.Post(
        "mv",
        R"({"type":"SCHEDULE","name":"MoveAgent","path":"/tovrel/tovrel/moveAgent","message":"{}"})");
    // Has the name, type and path of a migration, but its text gives no site id. It must not reach
    // a handler, yet it is acknowledged.
    box.Post(
        "mv-bad",
        R"({"type":"SCHEDULE","name":"MoveAgent","path":"/tovrel/tovrel/moveAgent","message":"bad"})");
    // Differs from "mv" in the type only, so it is routed as an ordinary message and writes no
    // site id.
    box.Post(
        "mv-other",
        R"({"type":"APP","name":"MoveAgent","path":"/tovrel/tovrel/moveAgent","message":"{}"})");
    Beat();
    // One entry for three messages: "mv-bad" fails before the write and "mv-other" never asks for
    // it.
    EXPECT_EQ(sites, std::vector<std::string>{"site-9"});
    auto seen = rec->All();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, "SCHEDULE");
    EXPECT_EQ(seen[1].type, "APP");
    for (const char* id : {"mv", "mv-bad", "mv-other"}) EXPECT_TRUE(box.Acknowledged(id)) << id;
}

TEST_F(MailboxService, AMessagesTransactionIdCarriesOnThroughTheRestOfThePass) {
    box.Post("a", Message("a", "SCHEDULE"));
    box.Post("b", Message("b", "SCHEDULE", "", R"(,"transactionID":"cloud-txn")"));
    box.Post("c", Message("c", "SCHEDULE"));
    Beat();
    auto seen = rec->All();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].txn, "hb-txn");
    EXPECT_EQ(seen[1].txn, "cloud-txn");
    // "c" has no id of its own and was handled after "b", so it runs under the id that "b"
    // brought.
    EXPECT_EQ(seen[2].txn, "cloud-txn");
    // The id goes out with the requests too, not just to the handler.
    EXPECT_EQ(cloud.RequestsTo("DELETE", box.FullPath("c"))[0].Header("X-Request-Id"), "cloud-txn");
}

TEST_F(MailboxService, TheLoggedMessageShowsNoCredentialsOrProxySettings) {
    auto log = testutil::CaptureLog();
    box.Post(
        "s",
        R"({"type":"SCHEDULE","path":"/t/x","message":"{\"task\":\"t\",\"credentials\":{\"username\":\"alice\",\"password\":\"pa55-secret\"},\"ProxySetting\":{\"Host\":\"proxy.example\",\"Password\":\"px-secret\"}}"})");
    Beat();
    const std::string text = log->Text();
    // Comes first because the search for secrets below would also succeed on an empty log; the
    // line that shows the message must really be there.
    EXPECT_NE(text.find("Handle Message of SCHEDULE type"), std::string::npos) << text;
    for (const char* secret : {"alice", "pa55-secret", "px-secret", "proxy.example"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST_F(MailboxService, WithoutTheLongRunningPluginsAPassWaitsThenSetsTheFlagItself) {
    // Unscaled, the wait would be 3 times 60 steps of one second, 180 seconds in all, far beyond
    // the 10 seconds that Beat allows.
    testutil::ScopedEnv fast("VELMORA_TIME_SCALE", "1000");
    model::IsLRPRunning = false;
    auto log = testutil::CaptureLog();
    box.Post("m", Message("m", "SCHEDULE"));
    Beat();
    EXPECT_TRUE(model::IsLRPRunning);
    EXPECT_EQ(rec->Count("m"), 1);
    // The third session is logged once, so the full wait was gone through before the flag was set
    // and the message handled.
    EXPECT_EQ(log->Count("Sleep for 60 seconds to make sure LRP are up and running, Session 3"), 1);
    EXPECT_EQ(log->Count("after waiting for 3 minuts"), 1);
}

TEST_F(MailboxService, AClosedStoreEndsThePassAtItsRead) {
    box.Post("m", Message("m", "SCHEDULE"));
    model::Transaction t{"close"};
    // With the store closed, saving the notice fails too, but ProcessMessage only logs this and
    // still returns no error, so Beat goes through and a pass starts.
    ASSERT_FALSE(db->CloseMailboxMessageDB(t));
    Beat();
    // The pass ended at its failed read, so nothing was fetched.
    EXPECT_EQ(cloud.Count("GET"), 0u);
    ASSERT_FALSE(db->InitDB());
}

}  // namespace
}  // namespace hostwarden::mailbox
