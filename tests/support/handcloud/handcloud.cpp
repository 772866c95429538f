// velmora-testcloud: the test cloud as a program, for watching hostwarden
// work by hand. It answers registration (a new endpoint id) and heartbeats
// (no mailbox notices), accepts everything else with 200, and prints one
// block per request it receives.
//
//   velmora-testcloud [--root DIR] [--endpoint ID]
//
// With --root it also writes DIR/opt/Velmora/config/hostwarden_cfg.json (every
// cloud URL pointing here; an existing file is kept) and the cloud's CA to
// DIR/etc/ssl/cert.pem, where hostwarden under VELMORA_ROOT=DIR trusts it, and
// lays out what registration reads of a Mac (sw_vers, sysctl, ioreg as small
// scripts, the identity file's folder).
// Runs until Ctrl-C.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/testcloud/testcloud.h"

namespace {

std::mutex printM;  // one request block at a time

// JSON bodies with keys that hold credentials are shown with those values
// masked; other bodies are shown as received, cut at 400 bytes.
std::string ShownBody(const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    std::string shown = body;
    if (j.is_object()) {
        for (auto& [k, v] : j.items()) {
            std::string lower = k;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.find("token") != std::string::npos ||
                lower.find("key") != std::string::npos ||
                lower.find("password") != std::string::npos) {
                v = "******";
            }
        }
        shown = j.dump();
    }
    if (shown.size() > 400) shown = shown.substr(0, 400) + "...";
    return shown;
}

testcloud::Reply Print(const testcloud::Request& r, testcloud::Reply reply) {
    std::lock_guard<std::mutex> lock(printM);
    std::cout << r.Method << " " << r.Path << (r.TLS ? "  (https)" : "") << "  -> " << reply.Status
              << "\n";
    for (const auto& [name, value] : r.Headers) {
        if (name.rfind("Halvern-", 0) == 0 || name.rfind("Velmora-", 0) == 0 ||
            name == "X-Request-Id") {
            std::cout << "    " << name << ": " << value << "\n";
        }
    }
    if (!r.Body.empty()) std::cout << "    body: " << ShownBody(r.Body) << "\n";
    std::cout << std::endl;
    return reply;
}

// The macOS host tools registration asks, as small scripts (a Linux host has
// none of them); an existing file is kept.
void WriteHostTools(const std::string& root) {
    namespace fs = std::filesystem;
    const std::pair<const char*, const char*> tools[] = {
        {"/usr/bin/sw_vers",
         "case \"$1\" in -productName) echo macOS;; -productVersion) echo 14.2.1;; esac"},
        {"/usr/sbin/sysctl", "echo MacBookPro18,3"},
        {"/usr/sbin/ioreg",
         "echo '  \"IOPlatformUUID\" = \"11111111-2222-3333-4444-555555555555\"'"},
    };
    for (const auto& [path, body] : tools) {
        const std::string file = root + path;
        if (fs::exists(file)) continue;
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        ::chmod(file.c_str(), 0755);
    }
    // Where the agent keeps its identity file.
    fs::create_directories(root + "/Library/Preferences");
}

void WriteRootFiles(const std::string& root, const testcloud::Cloud& cloud) {
    namespace fs = std::filesystem;
    cloud.InstallCA(root + "/etc/ssl/cert.pem");
    WriteHostTools(root);
    const std::string config = root + "/opt/Velmora/config/hostwarden_cfg.json";
    if (fs::exists(config)) {
        std::cout << "kept " << config << " (remove it to point a new one here)\n";
        return;
    }
    fs::create_directories(fs::path(config).parent_path());
    nlohmann::ordered_json core = {{"HeartbeatServiceURL", cloud.HttpURL() + "/agent/v1"},
                                   {"HeartbeatServiceSecureURL", cloud.HttpsURL() + "/agent/v1"},
                                   {"AgentServiceURL", cloud.HttpURL() + "/agent/v1"}};
    std::ofstream(config) << core.dump(3) << "\n";
    ::chmod(config.c_str(), 0600);
    std::cout << "wrote " << config << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    std::string endpoint = "ep-handrun-1";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (a == "--endpoint" && i + 1 < argc) {
            endpoint = argv[++i];
        } else {
            std::cerr << "usage: velmora-testcloud [--root DIR] [--endpoint ID]\n";
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    testcloud::Cloud cloud;
    cloud.On("*", "*").Handle(
        [](const testcloud::Request& r) { return Print(r, testcloud::Reply(200)); });
    cloud.On("POST", "re:.*/registration").Handle([endpoint](const testcloud::Request& r) {
        nlohmann::json ids = {{"privateID", endpoint}, {"publicID", "pub-" + endpoint}};
        return Print(r, testcloud::Reply(200, ids.dump()).WithContentType("application/json"));
    });
    cloud.On("POST", "re:.*/heartbeat").Handle([](const testcloud::Request& r) {
        return Print(r, testcloud::Reply(200, "[]").WithContentType("application/json"));
    });

    std::cout << "test cloud on " << cloud.HttpURL() << " and " << cloud.HttpsURL() << "\n";
    if (!root.empty()) WriteRootFiles(root, cloud);
    std::cout << "printing every request; Ctrl-C ends" << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
