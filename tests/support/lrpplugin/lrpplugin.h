// The long-running test plugin (velmora-lrp-plugin, see lrpplugin.cpp) as
// tests drive it: where it is, what it recorded.
//
//   auto exe = lrpplugin::Binary();                      // built beside the tests
//   lrpplugin::Configure(cfgPath, {{"shutdown", "hang"}});
//   ... the adapter starts it with cfgPath as its first argument ...
//   auto starts = lrpplugin::Starts(cfgPath);            // one entry per start
//   auto got = lrpplugin::Requests(cfgPath);             // what it was sent
//
// Header-only: it needs VELMORA_BIN_DIR, which every test target defines.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lrpplugin {

inline std::string Binary() { return std::string(VELMORA_BIN_DIR) + "/velmora-lrp-plugin"; }

// Writes the plugin's configuration file.
inline void Configure(const std::string& configPath, const nlohmann::json& settings) {
    std::ofstream(configPath) << settings.dump();
}

// One start of the plugin: its pid and its arguments (after argument 0).
struct Start {
    int pid = 0;
    std::vector<std::string> args;
};

inline std::vector<std::string> Lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

inline std::vector<Start> Starts(const std::string& configPath) {
    std::vector<Start> out;
    for (const auto& line : Lines(configPath + ".rec/starts")) {
        Start s;
        std::stringstream fields(line);
        std::string field;
        std::getline(fields, field, '\t');
        s.pid = std::stoi(field);
        while (std::getline(fields, field, '\t')) s.args.push_back(field);
        out.push_back(s);
    }
    return out;
}

// The agent's replies to the "onStart" requests: {"status", "body"}.
inline std::vector<nlohmann::json> Replies(const std::string& configPath) {
    std::vector<nlohmann::json> out;
    for (const auto& line : Lines(configPath + ".rec/replies")) {
        out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
}

inline std::vector<nlohmann::json> Requests(const std::string& configPath) {
    std::vector<nlohmann::json> out;
    for (const auto& line : Lines(configPath + ".rec/requests")) {
        out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
}

// Polls `done` every 10 ms until it holds or `limit` passed.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace lrpplugin
