// The long-running test plugin (velmora-lrp-plugin, see main.cpp) as tests
// drive it: where it is, what it recorded.
//
//   auto exe = lrpplugin::Binary();                      // built beside the tests
//   lrpplugin::Configure(cfgPath, {{"shutdown", "hang"}});
//   ... the adapter starts it with cfgPath as its first argument ...
//   auto starts = lrpplugin::Starts(cfgPath);            // one entry per start
//   auto got = lrpplugin::Requests(cfgPath);             // what it was sent
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lrpplugin {

// The plugin program in the build's program folder.
std::string Binary();

// Writes the plugin's configuration file.
void Configure(const std::string& configPath, const nlohmann::json& settings);

// One start of the plugin: its pid and its arguments (after argument 0).
struct Start {
    int pid = 0;
    std::vector<std::string> args;
};
std::vector<Start> Starts(const std::string& configPath);

// The requests it got: {"path", "headers", "body"}, oldest first.
std::vector<nlohmann::json> Requests(const std::string& configPath);

// The agent's replies to its "onStart" requests: {"status", "body"}.
std::vector<nlohmann::json> Replies(const std::string& configPath);

// Polls `done` every 10 ms until it holds or `limit` passed.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace lrpplugin
