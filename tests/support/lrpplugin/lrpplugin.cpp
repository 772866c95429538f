/*
 * Lets a test work with the velmora-lrp-plugin program through files: Configure writes settings as
 * JSON, and the readers parse the logs in the ".rec" folder beside that file. The readers do not
 * wait for entries, so a test can poll them through Eventually.
 */
#include "tests/support/lrpplugin/lrpplugin.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace lrpplugin {

namespace {

std::vector<std::string> Lines(const std::string& file) {
    // A file that does not exist yet reads as no lines, not as a failure.
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::vector<nlohmann::json> JSONLines(const std::string& file) {
    std::vector<nlohmann::json> out;
    // A malformed line becomes a discarded value instead of throwing, so there is one entry per
    // non-empty line.
    for (const auto& line : Lines(file)) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
}

}  // namespace

std::string Binary() { return std::string(VELMORA_BIN_DIR) + "/velmora-lrp-plugin"; }

void Configure(const std::string& configPath, const nlohmann::json& settings) {
    std::ofstream(configPath) << settings.dump();
}

std::vector<Start> Starts(const std::string& configPath) {
    std::vector<Start> out;
    for (const auto& line : Lines(configPath + ".rec/starts")) {
        Start s;
        std::stringstream fields(line);
        std::string field;
        std::getline(fields, field, '\t');
        // The fields 12, a and b give pid 12 and args a, b; stoi throws if the first is not a
        // number.
        s.pid = std::stoi(field);
        while (std::getline(fields, field, '\t')) s.args.push_back(field);
        out.push_back(s);
    }
    return out;
}

std::vector<nlohmann::json> Requests(const std::string& configPath) {
    return JSONLines(configPath + ".rec/requests");
}

std::vector<nlohmann::json> Replies(const std::string& configPath) {
    return JSONLines(configPath + ".rec/replies");
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check, so a condition met during the final sleep still counts and a zero limit
    // still tests once.
    return done();
}

}  // namespace lrpplugin
