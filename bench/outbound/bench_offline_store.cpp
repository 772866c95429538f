// Offline store: messages persisted per second through the routing Send of
// the connectivity state while the cloud is down, against the sqlite3 shell
// inserting the same rows one transaction per row, in the same run: on a file
// as the shell makes it (rollback journal) and on one in the write-ahead mode
// our store keeps. All are durable per message (each row committed and
// flushed on its own). Prints the medians, our disk waits per message and the
// ratios ours/shell (target >= 1.0).
//
//   bench_offline_store [messages] [rounds]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/sqlite_shell.h"
#include "bench/support/sync_counter.h"
#include "hostwarden/conf/conf.h"
#include "hostwarden/model/state.h"
#include "hostwarden/state/state.h"
#include "keelkit/db/sqlite/sqlite.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/outboundroad/outboundroad.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sq = keelkit::sqlite;
namespace hw = hostwarden;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Fresh(const std::string& file) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(file + suffix);
}

keelkit::protocol::Response Message(int i) {
    std::string body = "{\"report\":" + std::to_string(i) + ",\"pad\":\"";
    body.append(900, 'x');
    body += "\"}";
    return outboundtest::Message(body,
                                 {{"Halvern-Plugin-Persist-Data", "true"},
                                  {"Halvern-Plugin-Path", "/sonar/version"},
                                  {"Halvern-Plugin-Broker-Path", "/agent/version"},
                                  {"Halvern-Communication-URI", "http://127.0.0.1:9/x"},
                                  {"Halvern-Communication-Method", "POST"},
                                  {"Content-Type", "text/json"}},
                                 "6f1d3c52-7a0e-4b8e-a4c1-0d9f2e6b7a31");
}

double RunOurs(const std::string& file, int n) {
    // A fresh file and a fresh writer (its kept connections belong to the old file).
    outboundroad::Unwire();
    Fresh(file);
    outboundroad::Wire();
    outboundroad::Machine().SetState({false, true, true});  // the cloud is down
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto m = Message(i);
        auto res = outboundroad::Machine().Send(m);
        if (res.err || !hw::model::IsOfflinePersisted(res.value)) {
            std::fprintf(stderr, "store failed: %s\n", res.err.Text().c_str());
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The shell on a fresh file made with `journal`: the shell's own default (a
// rollback journal) or the write-ahead log our store keeps.
double RunShell(const std::string& file, const std::string& script, sq::Journal journal) {
    Fresh(file);
    {
        sq::Service svc(sq::Config{file, journal});
        if (svc.Init() || svc.CreateTable<hw::model::AgentMessage>()) std::abort();
        if (svc.Close()) std::abort();
    }
    return benchsupport::RunSqliteScript(file, script);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string dir =
        std::filesystem::temp_directory_path() / ("bench-offline-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/agent_db.db";

    outboundtest::SetConfig([&](hw::conf::CoreConfig& core, hw::conf::CoreStaticConfig& st) {
        core.OtherFileLocation.OfflineMessageDBName = file;
        st.AgentBatchSize = 1;  // no clearance offers during the run
    });
    outboundroad::Wire();

    // The shell's script: the same serialised messages, one INSERT (one
    // transaction) each.
    const std::string script = dir + "/inserts.sql";
    {
        std::ofstream out(script);
        for (int i = 0; i < n; ++i) {
            auto m = Message(i);
            m.Headers.SetKeyValue("Halvern-Offline-Message-Hash",
                                  std::to_string(1700000000000000000LL + i));
            keelkit::protocol::StringWriter w;
            if (keelkit::protocol::http::WriteResponse(w, m)) return 1;
            out << "INSERT INTO agent_messages(data,path,created_on,priority,unix_nano_time_hash) "
                   "VALUES(X'"
                << Hex(w.String()) << "','/sonar/version','2026-01-01 00:00:00.000000000+00:00',1,'"
                << 1700000000000000000LL + i << "');\n";
        }
    }

    std::vector<double> ours, shell, shellLog;
    std::uint64_t syncs = 0;
    for (int r = 0; r < rounds; ++r) {
        const std::uint64_t before = benchsupport::DiskSyncs();
        ours.push_back(RunOurs(file, n));
        syncs += benchsupport::DiskSyncs() - before;
        shell.push_back(RunShell(file, script, sq::Journal::Keep));
        shellLog.push_back(RunShell(file, script, sq::Journal::WriteAhead));
    }
    const double oursRate = n / Median(ours);
    std::printf("offline store, %d messages of ~1 KiB, %d rounds (medians)\n", n, rounds);
    std::printf("  routing Send, cloud down        : %8.1f messages/s, %.2f disk waits each\n",
                oursRate, static_cast<double>(syncs) / (static_cast<double>(n) * rounds));
    for (const auto* way : {&shell, &shellLog}) {
        const bool log = way == &shellLog;
        std::vector<double> ratios;
        for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back((*way)[i] / ours[i]);
        std::printf(
            "  sqlite3 shell, 1 tx/row, %s : %8.1f rows/s; ratio ours/shell %.2f, "
            "paired rounds %.2f (target >= 1.0)\n",
            log ? "its file in write-ahead mode  " : "its default file (rollback)   ",
            n / Median(*way), oursRate / (n / Median(*way)), Median(ratios));
    }
    outboundroad::Unwire();
    std::filesystem::remove_all(dir);
    return 0;
}
