/*
 * Checks the heartbeat state's starting values, its single shared instance and its behaviour under
 * a concurrent writer. Two tests build their own object, so the shared instance keeps no values
 * from them.
 */
#include "hostwarden/heartbeat/state/state.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace hostwarden::heartbeat::state {
namespace {

TEST(HeartbeatState, StartsPlainNotPersistingAndNotPinnedToHTTPS) {
    heartbeatStateManagerImpl st;
    EXPECT_EQ(st.GetSecure(), "false");
    EXPECT_EQ(st.GetPersist(), "false");
    EXPECT_FALSE(st.GetAlwaysOnHTTPS());
}

TEST(HeartbeatState, TasksRacingForTheInstanceAllGetTheSameOne) {
    std::vector<std::thread> tasks;
    // Sized up front so that each thread writes its own element without a lock or a reallocation.
    std::vector<model::HeartbeatStateManager*> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        tasks.emplace_back([&, i] { seen[i] = GetHeartbeatStateManager().get(); });
    }
    for (auto& t : tasks) t.join();
    // Equal pointers collapse in the set, so a size of 1 means all eight threads got the same
    // object.
    EXPECT_EQ(std::set<model::HeartbeatStateManager*>(seen.begin(), seen.end()).size(), 1u);
}

TEST(HeartbeatState, ReaderSeesWholeValuesWhileTheHeartbeatWrites) {
    heartbeatStateManagerImpl st;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            st.SetSecure(i % 2 ? model::kHeartbeatSecureTrue : model::kHeartbeatSecureFalse);
            st.SetPersist(i % 2 ? "true" : "false");
            st.SetAlwaysOnHTTPS(true);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        auto s = st.GetSecure();
        EXPECT_TRUE(s == "false" || s == "heartbeatSecureTrue") << s;
        auto p = st.GetPersist();
        EXPECT_TRUE(p == "false" || p == "true") << p;
    }
    // Joining first makes the last check certain to see the writer's true.
    writer.join();
    EXPECT_TRUE(st.GetAlwaysOnHTTPS());
}

}  // namespace
}  // namespace hostwarden::heartbeat::state
