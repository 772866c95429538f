// Offline store: messages persisted per second through the routing Send of
// the connectivity state while the cloud is down, against the sqlite3 shell
// inserting the same rows one transaction per row, in the same run.
// Both are durable per message (each row committed on its own). Prints the
// medians and the ratio ours/shell (target >= 1.0).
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
    Fresh(file);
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

double RunShell(const std::string& file, const std::string& script) {
    Fresh(file);
    {
        sq::Service svc(sq::Config{file});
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

    std::vector<double> ours, shell;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(RunOurs(file, n));
        shell.push_back(RunShell(file, script));
    }
    const double oursRate = n / Median(ours);
    const double shellRate = n / Median(shell);
    std::printf("offline store, %d messages of ~1 KiB, %d rounds (medians)\n", n, rounds);
    std::printf("  routing Send, cloud down : %8.1f messages/s\n", oursRate);
    std::printf("  sqlite3 shell, 1 tx/row  : %8.1f rows/s\n", shellRate);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(shell[i] / ours[i]);
    std::printf("  ratio ours/shell         : %8.2f (target >= 1.0)\n", oursRate / shellRate);
    std::printf(
        "  median of paired rounds  : %8.2f (the disk is shared: rounds run back to back)\n",
        Median(ratios));
    outboundroad::Unwire();
    std::filesystem::remove_all(dir);
    return 0;
}
