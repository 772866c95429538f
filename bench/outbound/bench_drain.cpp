// Backlog drain: 1,000 stored messages (~1 KiB each) posted in batch mode
// (AgentBatchSize 5, no wait between posts) through the real message
// service, state machine and transport to the loopback test cloud, which
// accepts every message by its hash. Prints the time and the peak resident
// memory above what the process held before the drain (target: flat, under
// 16 MB).
//
//   bench_drain [messages]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hostwarden/conf/conf.h"
#include "hostwarden/offline/offline.h"
#include "keelkit/db/sqlite/sqlite.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/outboundroad/outboundroad.h"
#include "tests/support/testcloud/testcloud.h"

namespace {

namespace hw = hostwarden;
namespace sq = keelkit::sqlite;
using Clock = std::chrono::steady_clock;

long CurrentKiB() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    setenv("VELMORA_TIME_SCALE", "1000000", 1);  // no wait between posts
    const std::string dir =
        std::filesystem::temp_directory_path() / ("bench-drain-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string db = dir + "/agent_db.db";

    testcloud::Cloud cloud;
    cloud.RequireSignature(outboundtest::InstallAgentKeys());
    const std::regex hashRe("Halvern-Offline-Message-Hash: ([0-9]+)");
    cloud.On("POST", "/agent/v1/ep-1/batch").Handle([&](const testcloud::Request& r) {
        std::string body = outboundtest::Gunzip(r.Body);
        std::string json = "{";
        for (std::sregex_iterator it(body.begin(), body.end(), hashRe), end; it != end; ++it) {
            if (json.size() > 1) json += ",";
            json += "\"" + (*it)[1].str() + "\":\"ErrNoError\"";
        }
        return testcloud::Reply(200, json + "}");
    });
    outboundtest::SetConfig([&](hw::conf::CoreConfig& core, hw::conf::CoreStaticConfig& st) {
        core.AgentServiceURL = cloud.HttpURL() + "/agent/v1";
        core.EndpointID = "ep-1";
        core.OtherFileLocation.OfflineMessageDBName = db;
        st.AgentBatchSize = 5;
        st.OfflineMessagePostDelayInSeconds = 1;
    });
    outboundroad::Wire();

    // The backlog, written in one go as the store's writer would write each row.
    {
        sq::Service svc(sq::Config{db});
        if (svc.Init() || svc.CreateTable<hw::model::AgentMessage>()) return 1;
        std::vector<hw::model::AgentMessage> rows;
        for (int i = 0; i < n; ++i) {
            std::string body = "{\"report\":" + std::to_string(i) + ",\"pad\":\"";
            body.append(900, static_cast<char>('a' + i % 26));
            body += "\"}";
            const std::string hash = std::to_string(1700000000000000000LL + i);
            auto m = outboundtest::Message(body, {{"Halvern-Plugin-Persist-Data", "true"},
                                                  {"Halvern-Plugin-Broker-Path", "/agent/version"},
                                                  {"Halvern-Offline-Message-Hash", hash}});
            keelkit::protocol::StringWriter w;
            if (keelkit::protocol::http::WriteResponse(w, m)) return 1;
            hw::model::AgentMessage row;
            row.Data = sq::Blob(w.Take());
            row.Priority = 1;
            row.UnixNanoTimeHash = hash;
            rows.push_back(std::move(row));
        }
        if (svc.AddAll(rows)) return 1;
        if (svc.Close()) return 1;
    }

    hw::offline::Cleaner cleaner(outboundroad::Service(), db);
    // The resident size is sampled during the drain (the process's own
    // high-water mark already holds the backlog built above).
    const long startKiB = CurrentKiB();
    std::atomic<bool> draining{true};
    std::atomic<long> highest{startKiB};
    std::thread sampler([&] {
        while (draining.load()) {
            highest.store(std::max(highest.load(), CurrentKiB()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto t0 = Clock::now();
    keelkit::Error err = cleaner.Clean({0, ""}, "bench");
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    draining.store(false);
    sampler.join();
    const long endKiB = CurrentKiB();

    sq::Service check(sq::Config{db});
    if (check.Init()) return 1;
    const auto left = check.Count("agent_messages");
    std::printf("backlog drain, %d messages of ~1 KiB in batches of 5 to the loopback cloud\n", n);
    std::printf("  result                 : %s, %lld rows left, %zu posts, %zu bad signatures\n",
                err ? err.Text().c_str() : "ok", static_cast<long long>(left),
                cloud.Count("POST", "/agent/v1/ep-1/batch"), cloud.BadSignatures());
    std::printf("  time                   : %.3f s (%.0f messages/s)\n", seconds, n / seconds);
    std::printf("  resident before / after: %ld KiB / %ld KiB\n", startKiB, endKiB);
    std::printf("  peak above start       : %ld KiB (target: flat, under 16 MB)\n",
                highest.load() - startKiB);
    outboundroad::Unwire();
    std::filesystem::remove_all(dir);
    return err || left != 0 ? 1 : 0;
}
