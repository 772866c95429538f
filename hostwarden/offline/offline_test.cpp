/*
 * Runs the Cleaner against a SQLite file in a temporary folder and a communicator whose answers
 * are scripted. Store writes rows in the form of serialized messages, Clean posts them, and Hashes
 * then shows which rows the answers left behind. Most tests call Clean on the test's own thread,
 * so one call is one complete pass; the last test goes through Init and the request channel
 * instead. A script whose answers keep a row must end with one that stops the pass, because kept
 * rows are posted again within the same pass.
 */
#include "hostwarden/offline/offline.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/state.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/testutil/testutil.h"

namespace hostwarden::offline {
namespace {

namespace sq = keelkit::sqlite;

// Answers each post with the next scripted answer (the last one stays).
class ScriptedCommunicator : public outboundtest::RecordingCommunicator {
  public:
    // Installs a handler that captures this, so the object must stay where it was built; the
    // fixture holds it by shared_ptr. With no script it answers 200 and an empty object. The front
    // answer is copied before pop_front destroys it, and the last one is never popped, so it
    // serves any number of further posts.
    ScriptedCommunicator() {
        answer = [this](const model::IPCResponse& m) -> keelkit::Result<model::HTTPResponse> {
            if (answers.empty()) return {outboundtest::Reply(200, "{}"), nullptr};
            Answer a = answers.front();
            if (answers.size() > 1) answers.pop_front();
            return a(m);
        };
    }
    std::deque<Answer> answers;
};

class CleanerTest : public ::testing::Test {
  protected:
    // Creates the table here because most tests call Clean without Init. The table-driven tests
    // call this again for each case to get a fresh communicator, Cleaner and table, which also
    // puts AgentBatchSize back to 5.
    void SetUp() override {
        db = root.Abs("/agent_db.db");
        outboundtest::SetConfig([](conf::CoreConfig&, conf::CoreStaticConfig& st) {
            st.AgentBatchSize = 5;
            st.OfflineMessagePostDelayInSeconds = 1;
        });
        comm = std::make_shared<ScriptedCommunicator>();
        cleaner = std::make_unique<Cleaner>(comm, db);
        sq::Service s(sq::Config{db});
        ASSERT_FALSE(s.Init());
        ASSERT_FALSE(s.CreateTable<model::AgentMessage>());
    }
    void TearDown() override { outboundtest::ResetConfig(); }

    // Stores a message as the store's writer would; returns its hash.
    std::string Store(const std::string& body, std::string hash = "") {
        // Static, so generated hashes stay unique across the tests of one process; the first one
        // is 1001.
        static long next = 1000;
        if (hash.empty()) hash = std::to_string(++next);
        auto m = outboundtest::Message(body, {{"Halvern-Plugin-Persist-Data", "true"},
                                              {"Halvern-Plugin-Broker-Path", "/sonar"},
                                              {"Halvern-Offline-Message-Hash", hash}});
        keelkit::protocol::StringWriter w;
        EXPECT_FALSE(keelkit::protocol::http::WriteResponse(w, m));
        model::AgentMessage row;
        row.Data = sq::Blob(w.Take());
        row.Path = "/sonar";
        row.Priority = 1;
        row.UnixNanoTimeHash = hash;
        sq::Service s(sq::Config{db});
        EXPECT_FALSE(s.Init());
        EXPECT_FALSE(s.Add(row));
        // Keeps the exact stored bytes in insertion order, so blobs[i] is what row i must
        // contribute to a batch body. A repeated SetUp does not clear the list, so the indexes
        // hold only in tests that do not call it again.
        blobs.push_back(row.Data.bytes);
        return hash;
    }
    // Opens its own connection, so it sees what has reached the database file and not what the
    // Cleaner believes. Ordering by id makes the result comparable with the order of the Store
    // calls.
    std::vector<std::string> Hashes() {
        sq::Service s(sq::Config{db});
        EXPECT_FALSE(s.Init());
        std::vector<model::AgentMessage> rows;
        EXPECT_FALSE(s.GetWhereOrderByWithMultipleArgs(0, "\"id\"", rows, ""));
        std::vector<std::string> out;
        for (auto& r : rows) out.push_back(r.UnixNanoTimeHash);
        return out;
    }
    static outboundtest::RecordingCommunicator::Answer Always(int status, std::string body) {
        return [status, body](const model::IPCResponse&) -> keelkit::Result<model::HTTPResponse> {
            return {outboundtest::Reply(status, body), nullptr};
        };
    }
    // Accepts every message of a batch by its hash.
    static keelkit::Result<model::HTTPResponse> AcceptAll(const model::IPCResponse& m) {
        model::IPCResponse copy = m;
        std::string body = keelkit::protocol::ReadAll(*copy.Body).value;
        std::string json = "{";
        std::size_t at = 0;
        while ((at = body.find("Halvern-Offline-Message-Hash: ", at)) != std::string::npos) {
            // 30 is the length of the search text including the colon and the space, so at now
            // points to the hash, which runs up to the line end. Rows 1001 and 1002 give
            // {"1001":"ErrNoError","1002":"ErrNoError"}; the size check puts a comma before all
            // but the first entry.
            at += 30;
            std::string h = body.substr(at, body.find("\r\n", at) - at);
            if (json.size() > 1) json += ",";
            json += "\"" + h + "\":\"ErrNoError\"";
        }
        return {outboundtest::Reply(200, json + "}"), nullptr};
    }

    // Members are destroyed in reverse order: the Cleaner goes before the communicator, the time
    // scale and the folder that holds its database.
    testutil::TempRoot root;
    testutil::ScopedEnv scale{"VELMORA_TIME_SCALE", "1000"};
    std::string db;
    std::shared_ptr<ScriptedCommunicator> comm;
    std::unique_ptr<Cleaner> cleaner;
    std::vector<std::string> blobs;
};

// Seven rows at a batch size of 5 make two posts, of five and two rows. AcceptAll names every hash
// it finds, so both batches are deleted and the pass ends on an empty table.
TEST_F(CleanerTest, BatchesOfBatchSizeJoinedAndCompressedUntilEmpty) {
    for (int i = 0; i < 7; ++i) Store("m" + std::to_string(i));
    comm->answers = {AcceptAll};
    EXPECT_FALSE(cleaner->Clean({0, ""}, "t"));
    ASSERT_EQ(comm->sent.size(), 2u);
    std::string first;
    // The separator is spelled out rather than taken from kBatchSeparator, so a change of that
    // constant fails here.
    for (int i = 0; i < 5; ++i) first += (i ? "Me$@" : "") + blobs[static_cast<std::size_t>(i)];
    EXPECT_EQ(comm->bodies[0], first);
    EXPECT_EQ(comm->bodies[1], blobs[5] + "Me$@" + blobs[6]);
    const auto& h = comm->sent[0].Headers;
    // Exactly the four headers checked below: the headers of the stored messages stay inside the
    // body and do not reach the batch post itself.
    EXPECT_EQ(h.size(), 4u);
    EXPECT_EQ(h.GetKeyValue("Halvern-Plugin-Broker-Path"), "/batch");
    EXPECT_EQ(h.GetKeyValue("Halvern-Plugin-Force-Send"), "false");
    EXPECT_EQ(h.GetKeyValue("Accept-Encoding"), "GZIP");
    EXPECT_EQ(h.GetKeyValue("X-Request-Id"), comm->sent[0].TransactionID);
    // The pass was given the one-character ID "t", so 36 characters show that the post carries an
    // ID of its own, which X-Request-Id repeats.
    EXPECT_EQ(comm->sent[0].TransactionID.size(), 36u);
    EXPECT_TRUE(Hashes().empty());
}

// The first answer accepts row 0, asks to keep row 1 and does not mention rows 2 to 4. Unmentioned
// rows are deleted like accepted ones, so row 1 alone is posted again.
TEST_F(CleanerTest, PerHashCodesDecideEachRow) {
    std::vector<std::string> hs;
    for (int i = 0; i < 5; ++i) hs.push_back(Store("m"));
    comm->answers = {
        Always(200, "{\"" + hs[0] + "\":\"ErrNoError\",\"" + hs[1] + "\":\"ErrTimeout\"}"),
        Always(200, "{\"" + hs[1] + "\":\"ErrNoError\"}")};
    EXPECT_FALSE(cleaner->Clean({0, ""}, "t"));
    ASSERT_EQ(comm->sent.size(), 2u);
    // The second post carries only the row kept by the first answer.
    EXPECT_EQ(comm->bodies[1], blobs[1]);
    EXPECT_TRUE(Hashes().empty());
}

TEST_F(CleanerTest, WholeBatchAnswersTable) {
    struct Case {
        const char* why;
        model::HTTPResponse reply;
        keelkit::Error err;
        std::string wantErr;  // prefix; "" none
        std::size_t rowsLeft;
    } cases[] = {
        {"client error, empty object: refused for good", outboundtest::Reply(400, "{}"), nullptr,
         "", 0},
        {"server error, empty object: kept", outboundtest::Reply(503, "{}"), nullptr,
         "ServerError: 503", 3},
        {"not a JSON object: kept", outboundtest::Reply(200, "<html>busy</html>"), nullptr,
         "ServerError: 200", 3},
        {"empty 200 body: the empty object, the batch goes", outboundtest::Reply(200, ""),
         nullptr, "", 0},
        {"offline refusal: kept", model::OfflinePersistedReply(),
         keelkit::exception::New("ErrOfflineHandler: AgentOffline"),
         "ErrOfflineHandler: AgentOffline", 3},
        {"stored again (canned reply): kept", model::OfflinePersistedReply(), nullptr, "", 3},
        {"transport error: kept", nullptr, keelkit::exception::New("Post: EOF"), "Post: EOF", 3},
    };
    // An "ErrOfflineHandler", a canned reply or an unreadable body ends the pass at the first
    // post, so the repeating answer cannot loop. The fresh Cleaner of each case also starts its
    // count of unreadable replies at zero, which keeps that case below the limit of three.
    for (const auto& c : cases) {
        ::unlink(db.c_str());
        SetUp();
        for (int i = 0; i < 3; ++i) Store("m");
        comm->answers = {[&](const model::IPCResponse&) -> keelkit::Result<model::HTTPResponse> {
            return {c.reply, c.err};
        }};
        keelkit::Error err = cleaner->Clean({0, ""}, "t");
        // rfind from position 0 tests for a prefix. An empty prefix matches any text, hence the
        // separate check that no error came back.
        EXPECT_EQ(err.Text().rfind(c.wantErr, 0), 0u) << c.why << ": " << err.Text();
        if (c.wantErr.empty()) {
            EXPECT_FALSE(err) << c.why;
        }
        EXPECT_EQ(Hashes().size(), c.rowsLeft) << c.why;
    }
}

// The decoded answer accepts h1 and keeps h2, so h2 is posted again at once and the scripted 503
// is needed to end the pass. Without decoding, the first reply would be unreadable and h1 would
// still be stored.
TEST_F(CleanerTest, GzipEncodedBatchReplyIsDecoded) {
    std::string h1 = Store("a");
    std::string h2 = Store("b");
    auto zipped = outboundtest::Reply(200, outboundtest::Gzip("{\"" + h1 + "\":\"ErrNoError\",\"" +
                                                              h2 + "\":\"ErrCircuitOpen\"}"));
    zipped->Header.Set("Content-Encoding", "gzip");
    comm->answers = {[&](const model::IPCResponse&) -> keelkit::Result<model::HTTPResponse> {
                         return {zipped, nullptr};
                     },
                     Always(503, "{}")};
    EXPECT_EQ(cleaner->Clean({0, ""}, "t").Text(), "ServerError: 503");
    EXPECT_EQ(Hashes(), std::vector<std::string>{h2});
}

// Both rows get the same code, so the stored message decides: the one with a payload is kept and
// retried until the 503, the one without is deleted.
TEST_F(CleanerTest, BlankMessageCodeKeepsOnlyRowsWithABody) {
    std::string withBody = Store("payload");
    std::string empty = Store("");
    comm->answers = {Always(200, "{\"" + withBody + "\":\"ErrBlankMessageRecieved\",\"" + empty +
                                     "\":\"ErrBlankMessageRecieved\"}"),
                     Always(503, "{}")};
    EXPECT_EQ(cleaner->Clean({0, ""}, "t").Text(), "ServerError: 503");
    EXPECT_EQ(Hashes(), std::vector<std::string>{withBody});
}

TEST_F(CleanerTest, SingleModeResendsEachMessageUnmarked) {
    // Set after the Cleaner was built, so this relies on the batch size being read when the pass
    // runs.
    outboundtest::SetConfig(
        [](conf::CoreConfig&, conf::CoreStaticConfig& st) { st.AgentBatchSize = 1; });
    Store("one");
    Store("two");
    // A single post is answered with a bare JSON text, not with an object keyed by hash.
    comm->answers = {Always(200, "\"ErrNoError\"")};
    EXPECT_FALSE(cleaner->Clean({0, ""}, "t"));
    ASSERT_EQ(comm->sent.size(), 2u);
    for (const auto& m : comm->sent) {
        // One empty value, not an absent header: the mark is blanked in place.
        EXPECT_EQ(m.Headers.GetKeyValues("Halvern-Plugin-Persist-Data"),
                  std::vector<std::string>{""});
        EXPECT_EQ(m.Headers.GetKeyValue("Halvern-Plugin-Force-Send"), "false");
        EXPECT_EQ(m.Headers.GetKeyValue("Halvern-Batch-Send"), "false");
        EXPECT_EQ(m.Headers.GetKeyValue("Halvern-Plugin-Broker-Path"), "/sonar");
    }
    EXPECT_EQ(comm->bodies[0], "one");
    EXPECT_TRUE(Hashes().empty());
}

// A 302 is judged by its code word. ErrMaxConcurrency keeps the row, which is posted again and
// meets the 503, so the error names 503 and not 302; an unknown word deletes the row.
TEST_F(CleanerTest, SingleModeStatusTable) {
    outboundtest::SetConfig(
        [](conf::CoreConfig&, conf::CoreStaticConfig& st) { st.AgentBatchSize = 1; });
    struct Case {
        model::HTTPResponse reply;
        std::string wantErr;
        std::size_t left;
    } cases[] = {
        {outboundtest::Reply(404, ""), "", 0},
        {outboundtest::Reply(500, ""), "ServerError: 500", 1},
        {outboundtest::Reply(302, "\"ErrMaxConcurrency\""), "ServerError: 503", 1},
        {outboundtest::Reply(302, "\"ErrSomethingElse\""), "", 0},
    };
    for (const auto& c : cases) {
        ::unlink(db.c_str());
        SetUp();
        // SetUp has just restored a batch size of 5, so single mode must be chosen again for each
        // case.
        outboundtest::SetConfig(
            [](conf::CoreConfig&, conf::CoreStaticConfig& st) { st.AgentBatchSize = 1; });
        Store("x");
        comm->answers = {[&](const model::IPCResponse&) -> keelkit::Result<model::HTTPResponse> {
                             return {c.reply, nullptr};
                         },
                         Always(503, "")};
        EXPECT_EQ(cleaner->Clean({0, ""}, "t").Text(), c.wantErr) << c.reply->StatusCode;
        EXPECT_EQ(Hashes().size(), c.left) << c.reply->StatusCode;
    }
}

// The code word is found inside longer text, as in "x ErrCircuitOpen". Unknown or empty codes are
// final. For ErrBlankMessageRecieved the data must parse as a stored message with a body, so
// "garbage" is not kept.
TEST(IsErrorRecoverable, Table) {
    keelkit::protocol::StringWriter w;
    auto m = outboundtest::Message("body");
    ASSERT_FALSE(keelkit::protocol::http::WriteResponse(w, m));
    const std::string withBody = w.Take();
    struct Case {
        std::string code;
        std::string data;
        bool want;
    } cases[] = {
        {"ErrNoError", withBody, false},
        {"x ErrCircuitOpen", "", true},
        {"ErrMaxConcurrency", "", true},
        {"ErrTimeout", "", true},
        {"ErrBlankMessageRecieved", withBody, true},
        {"ErrBlankMessageRecieved", "garbage", false},
        {"ErrAgentMappingNotFound", "", true},
        {"", withBody, false},
        {"ErrNoErrorX", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isErrorRecoverable(c.code, c.data, "t"), c.want) << c.code;
    }
}

// A number as value drops only its own entry, while "[1,2]" is valid JSON but no object and so an
// error. The gzip cases set no Content-Encoding, so the body itself must give the compression
// away.
TEST(ParseBatchStatus, BoundedAndLenient) {
    keelkit::http::Response r;
    r.Body = R"({"1":"ErrNoError","2":5,"3":"ErrTimeout"})";
    auto s = ParseBatchStatus(r);
    ASSERT_FALSE(s.err);
    EXPECT_EQ(s.value, (BatchStatus{{"1", "ErrNoError"}, {"3", "ErrTimeout"}}));
    r.Body = "[1,2]";
    EXPECT_TRUE(ParseBatchStatus(r).err);
    // A gzip bomb is refused, not unpacked.
    r.Body = outboundtest::Gzip(std::string(kMaxBatchReplyBytes + 1, ' '));
    EXPECT_TRUE(ParseBatchStatus(r).err.Contains("more than"));
    // Ten bytes are just the fixed gzip header, so the stream ends before any data.
    r.Body = outboundtest::Gzip("{}").substr(0, 10);
    EXPECT_TRUE(ParseBatchStatus(r).err);
}

TEST_F(CleanerTest, LoopServesClearanceRequests) {
    // ClearOffline is shared by the whole process; requests left by earlier tests would fill it or
    // start extra passes.
    while (model::ClearOffline.TryReceive()) {
    }
    Store("queued");
    comm->answers = {AcceptAll};
    ASSERT_FALSE(cleaner->Init("t"));
    ASSERT_TRUE(model::ClearOffline.TrySend({0, ""}));
    // The pass runs on the Cleaner's own loop, so the result is polled for; Stop then joins the
    // loop before the fixture is taken down.
    EXPECT_TRUE(testutil::WaitUntil([&] { return Hashes().empty(); }));
    cleaner->Stop();
}

}  // namespace
}  // namespace hostwarden::offline
