/*
 * Runs the state machine against scripted handlers that stand in for the transport and the offline
 * store. A typical test sets the flags and a scripted reply or error, sends a message through the
 * fixture's machine, then checks which handlers ran, what came back and which flags are left. The
 * fixture's handlers write into one shared Script, which tests with several rounds clear between
 * them. The clearance channel and the configuration outlive a single test, so the fixture drains
 * the one before and after and resets the other at the end.
 */
#include "hostwarden/state/state.h"

#include <gtest/gtest.h>

#include <map>

#include "hostwarden/conf/conf.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/testutil/logcapture/logcapture.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::state {
namespace {

using namespace std::chrono_literals;
using Headers = std::map<std::string, std::string>;

// Records which handler was used and answers as scripted.
struct Script {
    // Send and Handle are recorded apart: the first shows the routing decision, the second the
    // reaction to a reply or an error.
    std::vector<std::string> sent;     // names whose Send ran
    std::vector<std::string> handled;  // names whose Handle ran
    model::HTTPResponse reply;         // what "online" Send gives
    keelkit::Error err;
};

// Plays both roles, chosen by name: "online" replays the scripted reply and error, any other name
// acts as the store and goes by the persist mark.
class FakeHandler : public model::SendHandler {
  public:
    FakeHandler(std::string name, Script& s) : name_(std::move(name)), s_(s) {}
    keelkit::Error Handle(const model::HTTPResponse&, model::IPCResponse& m) override {
        s_.handled.push_back(name_);
        if (name_ == "online") return nullptr;
        return Store(m).err;
    }
    keelkit::Result<model::HTTPResponse> Send(model::IPCResponse& m) override {
        s_.sent.push_back(name_);
        if (name_ == "online") return {s_.reply, s_.err};
        return Store(m);
    }

  private:
    keelkit::Result<model::HTTPResponse> Store(model::IPCResponse& m) {
        if (m.Headers.GetKeyValue("Halvern-Plugin-Persist-Data") == "true")
            return {model::OfflinePersistedReply(), nullptr};
        // A refusal carries the canned reply and an error together. Machine::Send has to recognise
        // the error text and return before it looks at the status.
        return {model::OfflinePersistedReply(),
                keelkit::exception::New("ErrOfflineHandler: AgentOffline")};
    }
    std::string name_;
    // A reference, because the machine asks for a new online handler on every lookup and all of
    // them must record in the same place. The Script has to outlive the handlers.
    Script& s_;
};

model::HTTPResponse Reply(int status, Headers headers = {}) {
    auto r = std::make_shared<keelkit::http::Response>();
    r->StatusCode = status;
    r->Status = std::to_string(status);
    for (const auto& [k, v] : headers) r->Header.Set(k, v);
    return r;
}

model::IPCResponse Msg(const Headers& headers) {
    auto m = outboundtest::Message("b");
    for (const auto& [k, v] : headers) m.Headers.SetKeyValue(k, v);
    return m;
}

void Drain() {
    // TryReceive gives an empty optional when nothing is queued, so the loop ends without
    // blocking.
    while (model::ClearOffline.TryReceive()) {
    }
}

class StateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A request left in the channel would be taken for an offer made by this test.
        Drain();
        machine = std::make_unique<Machine>(Fakes());
    }
    void TearDown() override {
        // Must come before the drain: a pause still running could offer a clearance after the
        // channel was emptied.
        machine.reset();  // ends the pauses
        Drain();
        outboundtest::ResetConfig();
    }
    // Handlers that record their use in `script`.
    Collaborators Fakes() {
        // No default handler and no recovery wrapper, so pauses started here run through the try
        // and catch inside startPause.
        return {[this] { return std::make_shared<FakeHandler>("online", script); },
                std::make_shared<FakeHandler>("offline", script), nullptr, nullptr};
    }
    // These helpers go through the machine pointer at each call, so a test may replace the machine
    // and keep using them.
    keelkit::Result<model::HTTPResponse> Send(model::IPCResponse& m) { return machine->Send(m); }
    State CurrentState() const { return machine->CurrentState(); }
    void SetState(State s) { machine->SetState(s); }

    // Declared before the machine and so destroyed after it, which keeps the handlers' reference
    // valid.
    Script script;
    std::unique_ptr<Machine> machine;
};

// State x headers -> handler.
TEST_F(StateTest, HandlerChoiceTable) {
    const Headers hb{{"Halvern-Plugin-Path", "/heartbeat"}};
    const Headers batch{{"Halvern-Batch-Send", "true"}};
    const Headers force{{"Halvern-Plugin-Force-Send", "true"}};
    const Headers direct{{"Halvern-Platform-Direct-Send", "true"}};
    const Headers directForce{{"Halvern-Platform-Direct-Send", "true"},
                              {"Halvern-Plugin-Force-Send", "true"}};
    const Headers persistent{{"Halvern-Plugin-Persist-Data", "true"}};
    struct Case {
        const char* why;
        State state;
        Headers headers;
        // A value of 1 turns the batch route off; the rows that do not test this use 5.
        int batchSize;
        std::string want;
        // Whether the message carries the persist mark after Send. The machine may have set it, as
        // in the stored batch row, or the row's own headers brought it, as in the last one.
        bool markedPersistent;
    } cases[] = {
        {"no steering headers, all up", {}, {}, 5, "online", false},
        {"heartbeat while offline still goes online", {false, true, true}, hb, 5, "online", false},
        {"heartbeat during its pause", {true, true, false}, hb, 5, "offline", false},
        {"batch mark stores even online", {}, batch, 5, "offline", true},
        {"batch mark with batch size 1 goes online", {}, batch, 1, "online", false},
        {"offline, not forced", {false, true, true}, {}, 5, "offline", false},
        {"offline but forced", {false, true, true}, force, 5, "online", false},
        {"broker paused ignores the batch mark", {true, false, true}, batch, 5, "offline", false},
        {"broker paused, forced but not direct", {true, false, true}, force, 5, "offline", false},
        {"broker paused, direct and online", {true, false, true}, direct, 5, "online", false},
        {"broker paused, direct but offline", {false, false, true}, direct, 5, "offline", false},
        {"broker paused, direct and forced while offline",
         {false, false, true},
         directForce,
         5,
         "online",
         false},
        {"header values are case-sensitive",
         {false, true, true},
         {{"Halvern-Plugin-Force-Send", "TRUE"}},
         5,
         "offline",
         false},
        {"persistent message while broker paused",
         {true, false, true},
         persistent,
         5,
         "offline",
         true},
    };
    for (const auto& c : cases) {
        outboundtest::SetConfig([&](conf::CoreConfig&, conf::CoreStaticConfig& st) {
            st.AgentBatchSize = c.batchSize;
        });
        // Needed in each round: a row that ends online gets a 200, which sets Online to true and
        // would leak into the next row.
        SetState(c.state);
        // The lists grow with each call, so without a reset the check for exactly one Send would
        // fail from the second row on.
        script = {};
        script.reply = Reply(200);
        auto m = Msg(c.headers);
        (void)Send(m);
        // Stops the test on failure, because the next line reads the first element.
        ASSERT_EQ(script.sent.size(), 1u) << c.why;
        EXPECT_EQ(script.sent[0], c.want) << c.why;
        EXPECT_EQ(m.Headers.GetKeyValue("Halvern-Plugin-Persist-Data") == "true",
                  c.markedPersistent)
            << c.why;
    }
}

// Reply status x headers -> reaction.
TEST_F(StateTest, ReactionTable) {
    const Headers persistent{{"Halvern-Plugin-Persist-Data", "true"}};
    struct Case {
        const char* why;
        // The flags put in place before the send; an empty brace means all three are true.
        State before;
        model::HTTPResponse reply;
        Headers msgHeaders;
        std::string wantErr;  // "" none
        State after;
        // Only Handle calls count here, so the "online" entry of the 204 row stands for the
        // clearance offer and an empty list for no reaction at all.
        std::vector<std::string> handled;
    } cases[] = {
        {"success while online", {}, Reply(200), {}, "", {}, {}},
        {"success while offline offers a clearance",
         {false, true, true},
         Reply(204),
         {},
         "",
         {},
         {"online"}},
        {"502 goes offline, not persistent is refused",
         {},
         Reply(502),
         {},
         "ErrOfflineHandler: AgentOffline",
         {false, true, true},
         {"offline"}},
        {"504 goes offline, persistent is stored",
         {},
         Reply(504),
         persistent,
         "",
         {false, true, true},
         {"offline"}},
        {"401 while offline sets online without clearance",
         {false, true, true},
         Reply(401),
         persistent,
         "",
         {},
         {"offline"}},
        {"plain 503 stores a persistent message as a 500 does",
         {},
         Reply(503),
         persistent,
         "",
         {},
         {"offline"}},
        {"plain 503 leaves a message that is not persistent to its sender",
         {},
         Reply(503),
         {},
         "",
         {},
         {}},
        {"503 on an unknown path is a plain 503",
         {},
         Reply(503, {{"Halvern-Inactive-Path", "x"}}),
         persistent,
         "",
         {},
         {"offline"}},
        {"500 goes to the store",
         {},
         Reply(500),
         {},
         "ErrOfflineHandler: AgentOffline",
         {},
         {"offline"}},
        {"302 goes to the store", {}, Reply(302), persistent, "", {}, {"offline"}},
        {"404 changes nothing", {}, Reply(404), {}, "", {}, {}},
        {"509 is no client error", {}, Reply(509), persistent, "", {}, {"offline"}},
        {"no reply", {}, nullptr, {}, "BlankResponse", {}, {}},
    };
    for (const auto& c : cases) {
        SetState(c.before);
        Drain();
        script = {};
        script.reply = c.reply;
        auto m = Msg(c.msgHeaders);
        // Without force, the rows that start with Online false would be routed to the store's Send
        // and never reach the scripted reply.
        m.Headers.SetKeyValue("Halvern-Plugin-Force-Send", "true");  // as the message service sends
        auto res = Send(m);
        EXPECT_EQ(res.err.Text(), c.wantErr) << c.why;
        EXPECT_EQ(CurrentState(), c.after) << c.why;
        EXPECT_EQ(script.handled, c.handled) << c.why;
        // The row with a null reply passes through its "BlankResponse" error, the other rows
        // through their reply.
        EXPECT_TRUE(res.value || res.err) << c.why << ": neither a reply nor an error";
    }
}

TEST_F(StateTest, OfflineTransportErrorStoresPersistentMessagesOnly) {
    // The scripted reply stays null, so the machine has only the error text to go by.
    script.err = keelkit::exception::New("ErrClientOffline : connection refused");
    auto plain = Msg({});
    auto res = Send(plain);
    EXPECT_TRUE(res.err.Contains("ErrClientOffline"));
    EXPECT_FALSE(CurrentState().Online);

    // The first send left Online false. Without this reset the second message would go to the
    // store by routing, and its Handle would not run.
    SetState({});
    auto kept = Msg({{"Halvern-Plugin-Persist-Data", "true"}});
    res = Send(kept);
    EXPECT_FALSE(res.err) << res.err.Text();
    EXPECT_TRUE(model::IsOfflinePersisted(res.value));
    EXPECT_FALSE(CurrentState().Online);
    // One entry for both sends: the plain message lowered the flag but never reached the store.
    EXPECT_EQ(script.handled, std::vector<std::string>{"offline"});
}

TEST_F(StateTest, OtherTransportErrorsChangeNothing) {
    // Holds neither "ErrClientOffline" nor one of the lost connection texts, so even a persistent
    // message is not stored and the caller gets the error unchanged.
    const std::string text = "Post \"x\": tls: failed to verify certificate: x";
    script.err = keelkit::exception::New(text);
    auto m = Msg({{"Halvern-Plugin-Persist-Data", "true"}});
    auto res = Send(m);
    EXPECT_EQ(res.err.Text(), text);
    EXPECT_EQ(CurrentState(), State{});
    EXPECT_TRUE(script.handled.empty());
}

// A connection lost once the request went out may have lost the message: a
// persistent one is stored (as on a 500), nothing else changes.
TEST_F(StateTest, ConnectionLostBeforeTheReplyStoresPersistentMessages) {
    // One text for each pattern LostInTransit looks for; the rest of each line is the kind of
    // wrapping a transport error has.
    for (const char* text : {"Post \"x\": EOF", "Post \"x\": unexpected EOF",
                             "Post \"x\": read tcp 127.0.0.1:1: connection reset by peer",
                             "Post \"x\": write tcp 127.0.0.1:1: broken pipe"}) {
        script = {};
        script.err = keelkit::exception::New(text);
        auto kept = Msg({{"Halvern-Plugin-Persist-Data", "true"}});
        auto res = Send(kept);
        EXPECT_FALSE(res.err) << text << ": " << res.err.Text();
        EXPECT_TRUE(model::IsOfflinePersisted(res.value)) << text;
        EXPECT_EQ(script.handled, std::vector<std::string>{"offline"}) << text;

        // Clears only this list: the scripted error has to stay for the second send. The flags
        // need no reset, as a lost connection leaves Online true.
        script.handled.clear();
        auto plain = Msg({});
        res = Send(plain);
        EXPECT_EQ(res.err.Text(), text);
        EXPECT_TRUE(script.handled.empty()) << text;
        EXPECT_EQ(CurrentState(), State{}) << text;
    }
}

TEST_F(StateTest, CannedReplyNeverChangesTheState) {
    // Starts with Online false, so a canned reply wrongly counted as contact with the cloud would
    // show as a changed flag.
    SetState({false, true, true});
    // The message has no persist mark of its own. The batch route in chooseHandler adds it, which
    // is why the fake store accepts the message without an error.
    auto m = Msg({{"Halvern-Batch-Send", "true"}});
    auto res = Send(m);
    EXPECT_FALSE(res.err);
    EXPECT_TRUE(model::IsOfflinePersisted(res.value));
    EXPECT_EQ(CurrentState(), (State{false, true, true}));
}

TEST_F(StateTest, BrokerPauseStoresReopensAndOffersTheCloudsRate) {
    // Scales time so that pauses of 3 and 10 minutes end while the test is waiting for them.
    testutil::ScopedEnv scale("VELMORA_TIME_SCALE", "1000000");
    auto cap = testutil::CaptureLog();
    struct Case {
        Headers reply;
        std::string minutesLine;
        // The rate expected in the offer: 20 when the cloud names it, 0 when the header is absent.
        int rate;
    } cases[] = {
        {{{"Retry-After", "3"}, {"Halvern-Rate-Limiting-Factor", "20"}}, "for 3 minutes", 20},
        {{{"Retry-After", "soon"}}, "for 10 minutes", 0},
        {{}, "for 10 minutes", 0},
    };
    for (const auto& c : cases) {
        // The same machine serves all rounds, so each one begins with all flags up and an empty
        // channel.
        SetState({});
        Drain();
        script = {};
        Headers h = c.reply;
        h["Halvern-Inactive-Path"] = "broker";
        script.reply = Reply(503, h);
        auto m = Msg({{"Halvern-Plugin-Persist-Data", "true"}});
        auto res = Send(m);
        EXPECT_FALSE(res.err) << res.err.Text();
        EXPECT_EQ(script.handled, std::vector<std::string>{"offline"});
        std::optional<model::CleanerSettings> offered;
        ASSERT_TRUE(testutil::WaitUntil([&] {
            // TryReceive takes the request out of the channel, so it is kept outside the lambda
            // for the check of the rate below.
            offered = model::ClearOffline.TryReceive();
            return offered.has_value();
        }));
        EXPECT_EQ(offered->ClearanceRateInSeconds, c.rate);
        // The pause raises the flag before it offers the clearance, so this normally holds at the
        // first look.
        EXPECT_TRUE(testutil::WaitUntil([&] { return CurrentState().ActiveBroker; }));
        // At least one rather than exactly one: the log capture spans all rounds, and the second
        // and third write the same "for 10 minutes" line.
        EXPECT_GE(cap->Count("Circuit Breaker ON: Broker inactive " + c.minutesLine), 1)
            << cap->Text();
    }
}

TEST_F(StateTest, HeartbeatPauseRefusesHeartbeatsUntilItEnds) {
    auto m = Msg({{"Halvern-Plugin-Path", "/heartbeat"}});
    script.reply = Reply(503, {{"Halvern-Inactive-Path", "heartbeat"}, {"Retry-After", "1"}});
    {
        // A long pause: the flag stays down while we look.
        testutil::ScopedEnv scale("VELMORA_TIME_SCALE", "1");
        // A heartbeat answered with this 503 is not stored, so its sender gets the reply and no
        // error.
        EXPECT_FALSE(Send(m).err);
        EXPECT_FALSE(CurrentState().ActiveHeartbeat);
        auto next = Msg({{"Halvern-Plugin-Path", "/heartbeat"}});
        // This heartbeat never reaches the scripted reply: the lowered flag routes it to the
        // store's Send, which refuses it for want of the persist mark.
        EXPECT_EQ(Send(next).err.Text(), "ErrOfflineHandler: AgentOffline");
    }
    // A heartbeat pause makes no clearance offer, neither when it starts nor when it ends. The
    // pause is still under way here and is stopped in TearDown.
    EXPECT_EQ(model::ClearOffline.Len(), 0u);
}

TEST_F(StateTest, CrashOfAPauseTaskOpensThePathAgain) {
    Collaborators crashing = Fakes();
    // Ignores the work it is given and calls the panic callback at once. The pause itself never
    // runs, so only that callback can raise the flag again.
    crashing.Recover = [](const std::string&, model::Transaction* tx, const std::function<void()>&,
                          model::PanicHandler onPanic) {
        onPanic(tx, keelkit::exception::New("crashed"));
    };
    // Replaces the machine from SetUp, because the collaborators are fixed when a machine is
    // built.
    machine = std::make_unique<Machine>(std::move(crashing));
    script.reply = Reply(503, {{"Halvern-Inactive-Path", "broker"}});
    auto m = Msg({{"Halvern-Plugin-Persist-Data", "true"}});
    // The persist mark lets the fake store accept the message, so the crash of the pause task is
    // the only thing that goes wrong, and the sender does not see it.
    EXPECT_FALSE(Send(m).err);
    EXPECT_TRUE(testutil::WaitUntil([&] { return CurrentState().ActiveBroker; }));
}

TEST(DefaultHandler, UnknownNamesRefuse) {
    // With every collaborator empty, GetHandler runs through all its fallbacks and ends at the
    // built-in handler that refuses everything.
    Machine bare({});
    auto h = bare.GetHandler("nonsense");
    auto m = outboundtest::Message("b");
    auto res = h->Send(m);
    EXPECT_EQ(res.err.Text(), "UnknownHandler");
    EXPECT_FALSE(res.value);
    // A null reply is fine here, since that handler looks at neither of its arguments.
    EXPECT_EQ(h->Handle(nullptr, m).Text(), "UnknownHandler");
}

}  // namespace
}  // namespace hostwarden::state
