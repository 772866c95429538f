/*
 * Runs the service and sender together over a recording communicator that returns a scripted reply
 * and error. Each table row fixes one outcome of the send, then the test checks both the returned
 * text and the message that was recorded. The path checks need AgentErrorAPI to be at its default.
 */
#include "hostwarden/agenterr/agenterr.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hostwarden/model/state.h"
#include "tests/support/outbound/outbound.h"

namespace hostwarden::agenterr {
namespace {

using ScriptedCommunicator = outboundtest::RecordingCommunicator;

TEST(AgentErr, ResultByReplyAndPersistFlag) {
    // An empty `want` stands for success, since a null error has empty text. The last two rows
    // script a send error, which must not reach the caller even with persist "false".
    struct Case {
        const char* why;
        model::HTTPResponse reply;
        keelkit::Error err;
        std::string persist;
        std::string want;
    } cases[] = {
        {"400 not persisted", outboundtest::Reply(400), nullptr, "false",
         "Failed to send error message. Status 400"},
        {"400 persisted", outboundtest::Reply(400), nullptr, "true", ""},
        {"accepted", outboundtest::Reply(202), nullptr, "false", ""},
        {"refused by the store", model::OfflinePersistedReply(),
         keelkit::exception::New("ErrOfflineHandler: AgentOffline"), "false", ""},
        {"transport failure", nullptr, keelkit::exception::New("Post: EOF"), "false", ""},
    };
    for (const auto& c : cases) {
        // A new communicator for each row keeps `sent` from carrying messages over, so the count
        // of one below holds for every case.
        auto comm = std::make_shared<ScriptedCommunicator>();
        comm->reply = c.reply;
        comm->err = c.err;
        model::Transaction tx{"tx-a"};
        keelschema::err::Message rec;
        rec.Type = "Agent Offline";
        rec.ErrorCode = "ErrClientOffline";
        auto err = GetAgentErrorService(comm)->HandleError(rec, c.persist, "true", tx);
        EXPECT_EQ(err.Text(), c.want) << c.why;
        // This must be an ASSERT: the lines below index `sent[0]`, which would be out of bounds if
        // nothing was recorded.
        ASSERT_EQ(comm->sent.size(), 1u);
        const auto& h = comm->sent[0].Headers;
        EXPECT_EQ(h.GetKeyValue("Halvern-Plugin-Broker-Path"), "/agentError");
        EXPECT_EQ(h.GetKeyValue("Halvern-Plugin-Path"), "/agentError");
        EXPECT_EQ(h.GetKeyValue("Halvern-Plugin-Persist-Data"), c.persist);
        EXPECT_EQ(h.GetKeyValue("Halvern-Plugin-Force-Send"), "true");
        EXPECT_EQ(h.GetKeyValue("Halvern-Platform-Message"), "true");
        auto doc = nlohmann::json::parse(keelkit::protocol::ReadAll(*comm->sent[0].Body).value);
        EXPECT_EQ(doc["type"], "Agent Offline");
        EXPECT_FALSE(doc.contains("source"));  // empty fields are left out
    }
}

}  // namespace
}  // namespace hostwarden::agenterr
