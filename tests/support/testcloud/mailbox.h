// The cloud's mailbox of one endpoint, on a test cloud: messages are
// announced in every heartbeat reply until the agent acknowledges them.
//
//   testcloud::Mailbox box(cloud, "/agent/v1/ep-1");   // routes below that prefix
//   box.ServeHeartbeats();                             // POST <prefix>/heartbeat
//   box.Post("m-1", R"({"type":"SCHEDULE",...})");     // announced from now on
//   ASSERT_TRUE(box.WaitAcknowledged("m-1", 5s));
//   EXPECT_EQ(box.Fetches("m-1"), 1);
//
// Routes (below the prefix):
//   POST /heartbeat        200, JSON: the notices of the messages not yet
//                          acknowledged ([] when none), each with "messageID",
//                          "messageURL" ("/mailbox/<id>"), "name", "type",
//                          "timestampUTC"
//   GET /mailbox/<id>      200, JSON: the message text as posted; 404 for an
//                          id never posted or already acknowledged
//   DELETE /mailbox/<id>   200 when the body is the acknowledgement
//                          {"statusCode":7} (the message is no longer
//                          announced); 400 otherwise
// A test scripts other answers with the cloud's own On(...) for an exact
// path (the latest script wins): a 503 on a fetch, a 500 on a DELETE.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/testcloud/testcloud.h"

namespace testcloud {

class Mailbox {
  public:
    Mailbox(Cloud& cloud, std::string prefix);

    // Serves POST <prefix>/heartbeat with the notices.
    void ServeHeartbeats();
    // Announces a message (its text is what GET answers).
    void Post(const std::string& id, const std::string& messageJSON, const std::string& name = "",
              const std::string& type = "");
    // A notice for `id` in the JSON form of a heartbeat reply.
    static std::string Notice(const std::string& id, const std::string& name = "",
                              const std::string& type = "");
    // The heartbeat reply body now.
    std::string NoticesBody() const;
    // The message's path below the endpoint ("/mailbox/<id>").
    static std::string MessagePath(const std::string& id) { return "/mailbox/" + id; }
    std::string FullPath(const std::string& id) const { return prefix_ + MessagePath(id); }

    int Fetches(const std::string& id) const;
    int Acknowledgements(const std::string& id) const;  // DELETE requests, good or not
    bool Acknowledged(const std::string& id) const;
    bool WaitAcknowledged(const std::string& id, std::chrono::milliseconds limit) const;

  private:
    struct State;
    static std::string NoticesOf(const State& state);
    Cloud& cloud_;
    std::string prefix_;
    std::shared_ptr<State> state_;
};

}  // namespace testcloud
