// The loopback cloud of the agent soak: the test cloud answering as the
// service does, at a pace the soak sets.
//
//   soak_cloud --root DIR [--mailbox-every N] [--control FILE]
//
// Registration names an endpoint; every heartbeat is answered with the
// mailbox's notices, and every N-th (default 5) posts a mailbox message that
// runs the version probe at once (fetched, then acknowledged); a batch of stored messages is accepted
// message by message; everything else gets 200 "{}". While the control file
// holds the word "down" every request is answered 503 (the service's load
// balancer during an outage). Every 10 seconds one line of counts goes to
// standard output and the cloud forgets the requests it recorded, so that its
// own memory stays flat. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/outbound/outbound.h"
#include "tests/support/testcloud/mailbox.h"
#include "tests/support/testcloud/testcloud.h"

namespace {

std::mutex countsM;
std::map<std::string, long> counts;  // what was answered, by kind

void Count(const std::string& kind) {
    std::lock_guard lock(countsM);
    ++counts[kind];
}

bool Down(const std::string& control) {
    if (control.empty()) return false;
    std::ifstream in(control);
    std::string word;
    in >> word;
    return word == "down";
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, control;
    long mailboxEvery = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (a == "--control" && i + 1 < argc) {
            control = argv[++i];
        } else if (a == "--mailbox-every" && i + 1 < argc) {
            mailboxEvery = std::max(1L, std::atol(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: soak_cloud --root DIR [--mailbox-every N] [--control FILE]\n");
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    testcloud::Cloud cloud;
    const std::string endpoint = "ep-soak";
    auto json = [](int status, const std::string& body) {
        return testcloud::Reply(status, body).WithContentType("application/json");
    };
    auto guard = [&](const std::string& kind, auto answer) {
        return [&, kind, answer](const testcloud::Request& r) {
            if (Down(control)) {
                Count("503 (outage)");
                return testcloud::Reply(503, "Service Unavailable");
            }
            Count(kind);
            return answer(r);
        };
    };
    cloud.On("*", "*").Handle(
        guard("other", [&](const testcloud::Request&) { return json(200, "{}"); }));
    cloud.On("POST", "re:.*/registration")
        .Handle(guard("registration", [&](const testcloud::Request&) {
            return json(200,
                        nlohmann::json{{"privateID", endpoint}, {"publicID", "pub-soak"}}.dump());
        }));
    // The mailbox: every N-th heartbeat posts a message that runs the version
    // probe at once; the agent fetches it and acknowledges it.
    testcloud::Mailbox box(cloud, "/agent/v1/" + endpoint);
    std::atomic<long> beats{0};
    cloud.On("POST", "re:.*/heartbeat").Handle(guard("heartbeat", [&](const testcloud::Request&) {
        const long n = ++beats;
        if (n % mailboxEvery == 0) {
            Count("mailbox message");
            const std::string id = "soak-" + std::to_string(n);
            box.Post(id,
                     nlohmann::json{{"MessageID", id},
                                    {"type", "SCHEDULE"},
                                    {"name", "Soak Version Now"},
                                    {"version", "2.0"},
                                    {"path", "/version/version"},
                                    {"message", nlohmann::json{{"task", "/schedule/version"},
                                                               {"executeNow", "true"}}
                                                    .dump()}}
                         .dump(),
                     "Soak Version Now", "SCHEDULE");
        }
        return json(200, box.NoticesBody());
    }));
    const std::regex hashRe("Halvern-Offline-Message-Hash: ([0-9]+)");
    cloud.On("POST", "re:.*/batch").Handle(guard("batch", [&](const testcloud::Request& r) {
        const std::string body = outboundtest::Gunzip(r.Body);
        nlohmann::json codes = nlohmann::json::object();
        for (std::sregex_iterator it(body.begin(), body.end(), hashRe), end; it != end; ++it) {
            codes[(*it)[1].str()] = "ErrNoError";
        }
        return json(200, codes.dump());
    }));

    if (!root.empty()) {
        // The core configuration pointing here and the CA, as the hand-run cloud writes them.
        cloud.InstallCA(root + "/etc/ssl/cert.pem");
        nlohmann::ordered_json core = {
            {"HeartbeatServiceURL", cloud.HttpURL() + "/agent/v1"},
            {"HeartbeatServiceSecureURL", cloud.HttpsURL() + "/agent/v1"},
            {"AgentServiceURL", cloud.HttpURL() + "/agent/v1"}};
        std::ofstream(root + "/opt/Velmora/config/hostwarden_cfg.json") << core.dump(3) << "\n";
    }
    std::printf("soak cloud on %s\n", cloud.HttpURL().c_str());
    std::fflush(stdout);

    std::atomic<bool> done{false};
    std::thread reporter([&] {
        auto next = std::chrono::steady_clock::now();
        while (!done.load()) {
            next += std::chrono::seconds(10);
            while (!done.load() && std::chrono::steady_clock::now() < next) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            cloud.ClearRequests();
            std::string line;
            {
                std::lock_guard lock(countsM);
                for (const auto& [kind, n] : counts) line += kind + "=" + std::to_string(n) + " ";
            }
            std::printf("%ld %s\n", static_cast<long>(time(nullptr)), line.c_str());
            std::fflush(stdout);
        }
    });
    int sig = 0;
    sigwait(&set, &sig);
    done.store(true);
    reporter.join();
    return 0;
}
