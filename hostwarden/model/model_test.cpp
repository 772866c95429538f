/*
 * Tests the shared model: status sets, removal texts, transaction ids, process-wide values,
 * channels, wait groups, the JSON form of records and the rewriting of registration URLs. The
 * channel tests use real threads and spin on `Len` or `TrySend` until the other side is waiting,
 * so they need no fixed sleeps. Some tests read or change process-wide objects, which keep their
 * state from one test to the next, so the order of those tests matters.
 */
#include "hostwarden/model/model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "hostwarden/model/registration.h"
#include "keelkit/json/json.h"

namespace hostwarden::model {
namespace {

using namespace std::chrono_literals;

// Compares each set with its expected members for every status from 100 to 599, so both a missing
// and an extra code fail with the set's name and the status.
TEST(StatusSets, ExactMembership) {
    struct Case {
        const StatusSet* set;
        const char* name;
        std::set<int> members;
    };
    std::set<int> client;
    for (int s = 400; s <= 418; ++s) client.insert(s);
    for (int s : {422, 423, 424, 426, 428, 429, 431, 451}) client.insert(s);
    const Case cases[] = {
        {&SuccessStatuses, "success", {200, 201, 202, 203, 204, 205, 206, 207, 208, 226}},
        {&ServerErrors, "server", {500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511}},
        {&ClientErrors, "client", client},
        {&OfflineStatuses, "offline", {502, 504}},
        {&HeartbeatSuccessStatuses, "heartbeat", {200, 410, 412}},
    };
    for (const auto& c : cases) {
        for (int status = 100; status < 600; ++status) {
            EXPECT_EQ(c.set->count(status) == 1, c.members.count(status) == 1)
                << c.name << " " << status;
        }
    }
    // 400 to 418 are 19 codes and the list adds 8, which makes 27. The size would also reveal a
    // member outside the scanned range.
    EXPECT_EQ(ClientErrors.size(), 27u);
    for (int s : {419, 420, 421, 425, 427, 430, 432, 450}) EXPECT_EQ(ClientErrors.count(s), 0u);
    EXPECT_EQ(ServerErrors.count(509), 0u);
    // 410 and 412 count as success for a heartbeat only, so they must stay out of the general
    // success set.
    EXPECT_EQ(SuccessStatuses.count(410) + SuccessStatuses.count(412), 0u);
}

TEST(RemoveAgentSources, Texts) {
    EXPECT_EQ(RemoveAgentSourceText(RemoveAgentSourceMailbox), "Mailbox");
    EXPECT_EQ(RemoveAgentSourceText(RemoveAgentSourceInstaller), "Installer");
    EXPECT_EQ(RemoveAgentSourceText(RemoveAgentSourceInstallerReadConfigFailed),
              "Installer: readConfigFailed");
    EXPECT_EQ(RemoveAgentSourceText(RemoveAgentSourceInstallerBlankEndpointID),
              "Installer: blankEndpointID");
    EXPECT_EQ(RemoveAgentSourceText(RemoveAgentSourceRegistrationFailure), "Registration Failure");
    EXPECT_EQ(RemoveAgentSourceText(RemoveAgentSourceHeartbeatResponse), "HeartbeatResponse");
    EXPECT_EQ(RemoveAgentSourceMap.size(), 6u);
    // 6 is one past the last source. The enum has a fixed underlying type, so the cast is well
    // defined and the lookup simply finds nothing.
    EXPECT_EQ(RemoveAgentSourceText(static_cast<RemoveAgentSource>(6)), "");
}

// The pattern fixes the version digit to 4 and the first digit of the fourth group to 8, 9, a or
// b, the variant bits of a standard UUID. 32 hex digits and 4 hyphens give the 36 characters.
TEST(TransactionIDs, UniqueVersion4Texts) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = NewTransactionID();
        ASSERT_FALSE(id.err);
        ASSERT_EQ(id.value.size(), 36u);
        ASSERT_TRUE(std::regex_match(id.value, form)) << id.value;
        // insert reports false for a text already in the set, so a repeated id fails here.
        ASSERT_TRUE(seen.insert(id.value).second);
    }
}

TEST(ProcessValues, InitialValues) {
    EXPECT_EQ(MainTransactionID.Get(), "MAIN");
    EXPECT_STREQ(DefaultTransactionID, "FailedToCreateTransaction");
    EXPECT_EQ(LegacyRegID.Get(), "NotExist");
    EXPECT_EQ(ProductType.Get(), "Velmora");
    EXPECT_EQ(ProductVersion.Get(), "");
    EXPECT_EQ(DefaultAcceptWaitTimeInSeconds, 10);
    EXPECT_FALSE(IsLRPRunning.load());
    EXPECT_EQ(ClearOffline.Capacity(), 1u);
    EXPECT_EQ(UpdateKeysAndReregister.Capacity(), 100u);
    // Holds only before `MakeHealthChannel` has run in this process, so this test must come before
    // the health offer test below.
    EXPECT_EQ(HealthChannel.Get(), nullptr);
}

// Four readers copy the pair while one writer replaces it 20000 times. A reader that saw the
// private key of one write and the public key of another would find different suffixes and count
// it as torn.
TEST(ProcessValues, AgentKeyIsConsistentUnderConcurrentReaders) {
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // One Get yields both halves under a single lock; two separate calls could
                // straddle a write. The empty key is skipped because readers may run before the
                // first Set.
                AgentKeys k = AgentKey.Get();
                // Every written pair has equal suffixes after "priv-" and "pub-".
                if (!k.PrivateKey.empty() && k.PrivateKey.substr(5) != k.PublicKey.substr(4)) {
                    ++torn;
                }
            }
        });
    }
    for (int i = 0; i < 20000; ++i) {
        // The number makes each suffix unique and the padding varies its length: i = 65 gives
        // "65x", hence "priv-65x" and "pub-65x".
        std::string n = std::to_string(i) + std::string(i % 64, 'x');
        AgentKey.Set(AgentKeys{"priv-" + n, "pub-" + n});
    }
    // Must precede the joins, since the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

// The refused offer must leave the waiting value alone: the first record comes out, and nothing
// follows it.
TEST(Channels, OfferToAFullChannelDrops) {
    Channel<CleanerSettings> ch(1);
    EXPECT_TRUE(ch.TrySend({1, "a"}));
    EXPECT_FALSE(ch.TrySend({2, "b"}));
    auto v = ch.TryReceive();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->ClearanceRateInSeconds, 1);
    EXPECT_FALSE(ch.TryReceive());
}

// With capacity 0 nothing is buffered, so an offer fails without a waiting receiver and a blocking
// Send returns only after a receiver took the value. `Len` turns nonzero once the sender is
// waiting, which is what the loop watches for.
TEST(Channels, RendezvousSendWaitsForTheReceiver) {
    Channel<int> ch(0);
    EXPECT_FALSE(ch.TrySend(1)) << "no receiver waiting";
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        EXPECT_TRUE(ch.Send(7));
        sent = true;
    });
    // The sender cannot finish before somebody receives.
    while (ch.Len() == 0) std::this_thread::yield();
    EXPECT_FALSE(sent.load());
    auto v = ch.Receive();
    sender.join();
    EXPECT_TRUE(sent.load());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 7);
}

// The mirror case: `TrySend` on a capacity of 0 succeeds only when a receiver is already waiting.
// Failed offers leave nothing behind, so the retries deliver 5 just once.
TEST(Channels, RendezvousOfferReachesAWaitingReceiver) {
    Channel<int> ch(0);
    std::optional<int> got;
    std::thread receiver([&] { got = ch.Receive(); });
    // Offer until the receiver is waiting.
    while (!ch.TrySend(5)) std::this_thread::yield();
    receiver.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 5);
}

// Two values fill the channel, so the third Send needs room. Whether the sender thread arrives
// before or after the first receive, the values must come out as 1, 2, 3.
TEST(Channels, BoundedSendBlocksWhileFullAndKeepsOrder) {
    Channel<int> ch(2);
    ASSERT_TRUE(ch.Send(1));
    ASSERT_TRUE(ch.Send(2));
    std::atomic<bool> third{false};
    std::thread sender([&] {
        ch.Send(3);
        third = true;
    });
    EXPECT_FALSE(ch.ReceiveFor(0ms) == std::nullopt);  // takes 1, makes room
    sender.join();
    EXPECT_TRUE(third.load());
    EXPECT_EQ(*ch.Receive(), 2);
    EXPECT_EQ(*ch.Receive(), 3);
    // The channel is empty but still open, so the timed receive gives up after its wait and
    // returns nothing.
    EXPECT_FALSE(ch.ReceiveFor(1ms));
}

// After Close a Send is refused, yet a value buffered earlier is still delivered before Receive
// reports the end. On a capacity of 0 a waiting sender is released with false and its value is not
// handed to a later receiver.
TEST(Channels, CloseReleasesWaitersAndKeepsBufferedValues) {
    Channel<int> buffered(3);
    buffered.Send(1);
    buffered.Close();
    EXPECT_FALSE(buffered.Send(2));
    EXPECT_EQ(*buffered.Receive(), 1);
    EXPECT_FALSE(buffered.Receive());

    Channel<int> rendezvous(0);
    // Starts at -1 so that a sender that never stored its outcome differs from a refused (0) or
    // accepted (1) send.
    std::atomic<int> result{-1};
    std::thread sender([&] { result = rendezvous.Send(9) ? 1 : 0; });
    while (rendezvous.Len() == 0) std::this_thread::yield();
    rendezvous.Close();
    sender.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(rendezvous.Receive());
}

// Four producers send 2000 distinct numbers each, p * 2000 + i, which together cover 0 to 7999
// once. Checking both count and sum catches a lost value as well as a duplicated one.
TEST(Channels, ManyProducersAndConsumersLoseNothing) {
    Channel<int> ch(4);
    constexpr int kPer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPer; ++i) ch.Send(p * kPer + i);
        });
    }
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&] {
            // The condition tests whether a value is present, not the number itself, so receiving
            // 0 does not end the loop; only the closed and drained channel does.
            while (auto v = ch.Receive()) {
                sum += *v;
                ++count;
            }
        });
    }
    for (int p = 0; p < 4; ++p) threads[p].join();
    while (ch.Len() != 0) std::this_thread::yield();
    // Close comes after the producers are joined, because a Send after it would be refused. It
    // must come before the consumers are joined, as they would otherwise wait in Receive forever.
    ch.Close();
    for (std::size_t t = 4; t < threads.size(); ++t) threads[t].join();
    const long n = 4L * kPer;
    EXPECT_EQ(count.load(), n);
    // With n = 8000 the sum of 0 to 7999 is 8000 * 7999 / 2 = 31996000.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

// The first offer needs `HealthChannel` still unset. Five records then fill the capacity of 5 and
// the sixth is dropped; the returned pointer sees all five because it is the same channel that
// `OfferHealth` uses.
TEST(Channels, HealthOffersAreDroppedWhenAbsentOrFull) {
    keelschema::health::HeartbeatStatus rec;
    rec.Success = 1;
    EXPECT_FALSE(OfferHealth(rec)) << "channel not made yet";
    auto ch = MakeHealthChannel();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(OfferHealth(rec));
    EXPECT_FALSE(OfferHealth(rec));
    EXPECT_EQ(ch->Len(), 5u);
}

TEST(WaitGroups, WaitReturnsWhenCountIsZero) {
    WaitGroup wg;
    // Both units are added before the threads start. If a Done ran first, the count would stay at
    // 0, Add(2) would raise it to 2, the other Done would leave 1, and Wait would never return.
    wg.Add(2);
    std::thread a([&] { wg.Done(); });
    std::thread b([&] { wg.Done(); });
    wg.Wait();
    a.join();
    b.join();
    wg.Wait();  // zero already
}

// Pins the field names, their order as listed in `Fields`, and the time text: trailing zeros of
// the fraction are cut (.500000000 becomes .5) and a zero fraction is left out.
TEST(Records, HeartbeatJSON) {
    Heartbeat hb;
    hb.RegID = "r1";
    hb.DcDateTimeUTC = keelkit::utils::Time::ParseRFC3339("2024-05-01T10:20:30.500000000Z").value;
    hb.AgentDateTimeUTC = keelkit::utils::Time::ParseRFC3339("2024-05-01T10:20:31Z").value;
    hb.HeartbeatCounter = 42;
    auto text = keelkit::json::Marshal(hb);
    ASSERT_FALSE(text.err);
    EXPECT_EQ(
        text.value,
        R"({"RegID":"r1","DcDateTimeUTC":"2024-05-01T10:20:30.5Z","AgentDateTimeUTC":"2024-05-01T10:20:31Z","HeartbeatCounter":42})");
}

TEST(Records, ScheduleMessagesAndNotificationJSON) {
    ScheduleMessages msgs;
    ASSERT_FALSE(keelkit::json::ReadString(
        &msgs,
        R"({"schedules":[{"name":"Version Schedule","path":"/version/version","schedule":"@every 24h"}]})"));
    ASSERT_EQ(msgs.Schedules.size(), 1u);
    EXPECT_EQ(msgs.Schedules[0].Path, "/version/version");
    // The flat "schedule" key of the JSON is read into the nested `ScheduleTask` member.
    EXPECT_EQ(msgs.Schedules[0].ScheduleTask.Schedule, "@every 24h");

    AgentNotificationPayload p;
    p.EndpointID = "e";
    p.Action = "a";
    // The nested braces build a JSON object with one member, not an array.
    p.ActionPayload = {{"k", 1}};
    auto text = keelkit::json::Marshal(p);
    ASSERT_FALSE(text.err);
    // An empty legacy id is still written. The text stops before the time's value, since
    // `InvocationTime` was left unset and its form is not what is tested.
    EXPECT_NE(text.value.find(R"("endpointID":"e","legacyRegID":"","invocationTimeUTC":)"),
              std::string::npos)
        << text.value;
    EXPECT_NE(text.value.find(R"("action":"a","actionPayload":{"k":1})"), std::string::npos);
}

}  // namespace
}  // namespace hostwarden::model

namespace hostwarden::model {
namespace {

// Only a whole path segment "v1" is replaced, and of two the last one. The host, the query and
// longer segments such as "xv1" or "v11" stay as they are, and a URL without a match, including
// the empty one, comes back unchanged.
TEST(RegistrationBaseURLTest, OnlyThePathsLastV1SegmentChanges) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"https://data.example/agent/v1", "https://data.example/agent/v2"},
        {"https://data.example/agent/v1/", "https://data.example/agent/v2/"},
        {"http://v1.example:8080/v1", "http://v1.example:8080/v2"},
        {"https://host1/v1", "https://host1/v2"},
        {"https://h/v1/agent/v1", "https://h/v1/agent/v2"},
        {"https://h/agent/v1?x=v1", "https://h/agent/v2?x=v1"},
        {"https://h/agent/xv1", "https://h/agent/xv1"},
        {"https://h/agent", "https://h/agent"},
        {"https://v1", "https://v1"},
        {"https://h/v11", "https://h/v11"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(RegistrationBaseURL(c.url, "/v2"), c.want) << c.url;
}

}  // namespace
}  // namespace hostwarden::model
