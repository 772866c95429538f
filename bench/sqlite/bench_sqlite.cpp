// Insert rate of offline-message-sized rows through the SQLite data-access
// service, against the sqlite3 shell inserting the same rows in one transaction.
//
//   bench_sqlite [rows=10000] [row bytes=3072] [runs=5] [folder=/tmp]
//
// Prints the median time of each way, rows per second and the ratio of the
// time per row, service / shell (below 1: the service is faster). One commit
// per row waits for the disk each time, so that way inserts at most 500 rows.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hostwarden/model/model.h"
#include "bench/support/sqlite_shell.h"
#include "keelkit/db/sqlite/sqlite.h"

namespace {

namespace sq = keelkit::sqlite;
using Clock = std::chrono::steady_clock;

// The offline store's own row.
using hostwarden::model::AgentMessage;

// Builds n rows from a generator with the fixed seed 42, so equal arguments give the same filler
// bytes on each run of the program and timings of two runs compare the same data. Only the
// creation times differ, as they start from the clock.
std::vector<AgentMessage> MakeRows(int n, std::size_t bytes) {
    std::mt19937_64 rng(42);
    std::vector<AgentMessage> rows(static_cast<std::size_t>(n));
    auto now = std::chrono::system_clock::now();
    for (int i = 0; i < n; ++i) {
        auto& r = rows[static_cast<std::size_t>(i)];
        // The header text counts towards the row size: the loop below fills up to bytes, and a
        // size smaller than the header leaves the header whole.
        std::string data = "HTTP/1.1 200 OK\r\nHalvern-Plugin-Path: /sonar/version\r\n\r\n";
        while (data.size() < bytes) data += static_cast<char>('a' + rng() % 26);
        r.Data = sq::Blob(std::move(data));
        r.Path = "/sonar/version";
        r.CreatedOn = now + std::chrono::microseconds(i);
        r.Priority = 1;
        // Adding i makes the text different for each row: row 3 gets "1700000000000000003".
        r.UnixNanoTimeHash = std::to_string(1700000000000000000LL + i);
    }
    return rows;
}

// Gives two hex digits per byte, the form that an SQL X'...' literal takes. The loop variable is
// unsigned because a negative char would index before the table; byte 0xE2 gives "E2".
std::string Hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Takes a copy because it sorts. The list must not be empty; with four values it gives the mean of
// the second and third.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Fresh(const std::string& file) {
    // SQLite keeps its journal, write-ahead log and shared memory beside the database under these
    // suffixes. One left from the round before could be taken for part of the new file.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(file + suffix);
}

// The service: every row through Add or AddAll on a fresh file.
double RunService(const std::string& file, std::vector<AgentMessage> rows, bool oneTransaction) {
    Fresh(file);
    sq::Service svc(sq::Config{file});
    if (svc.Init() || svc.CreateTable<AgentMessage>()) std::abort();
    // Opening the file and making the table stay outside the measured time, as does the copy of
    // the rows made for the by-value parameter.
    auto start = Clock::now();
    if (oneTransaction) {
        if (keelkit::Error err = svc.AddAll(rows)) {
            std::fprintf(stderr, "AddAll: %s\n", err.Text().c_str());
            std::exit(1);
        }
    } else {
        for (auto& r : rows) {
            if (keelkit::Error err = svc.Add(r)) {
                std::fprintf(stderr, "Add: %s\n", err.Text().c_str());
                std::exit(1);
            }
        }
    }
    // The time is taken before the count and the close, so neither adds to it.
    double s = Seconds(Clock::now() - start);
    if (svc.Count("agent_messages") != static_cast<std::int64_t>(rows.size())) std::abort();
    (void)svc.Close();
    return s;
}

// The shell: the same rows as one script in one transaction.
double RunShell(const std::string& file, const std::string& script) {
    Fresh(file);
    {
        // The service makes the table here too, so both ways insert into the same schema. It is
        // closed before the shell opens the file.
        sq::Service svc(sq::Config{file});
        if (svc.Init() || svc.CreateTable<AgentMessage>()) std::abort();
        (void)svc.Close();
    }
    // This time runs from the fork to the child's exit, so it includes starting sqlite3 and
    // reading the script.
    return benchsupport::RunSqliteScript(file, script);
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::size_t bytes = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 3072;
    int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    std::string folder = argc > 4 ? argv[4] : "/tmp";

    char tmpl[4096];
    // mkdtemp writes the final name over the X's, so it needs a writable array.
    std::snprintf(tmpl, sizeof tmpl, "%s/bench_sqlite.XXXXXX", folder.c_str());
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    std::string file = dir + "/agent_db.db";
    std::string scriptPath = dir + "/rows.sql";

    auto rows = MakeRows(n, bytes);
    {
        // The stream lives in its own block: leaving it flushes and closes the script before a
        // shell reads it.
        std::ofstream sql(scriptPath);
        sql << "BEGIN;\n";
        for (const auto& r : rows) {
            // The texts go in without quote escaping, which holds because MakeRows puts no quote
            // in them. The literal 1 repeats the priority set there.
            sql << "INSERT INTO agent_messages (data,path,created_on,priority,unix_nano_time_hash) "
                   "VALUES (X'"
                << Hex(r.Data.bytes) << "','" << r.Path << "','" << sq::FormatTime(r.CreatedOn)
                << "',1,'" << r.UnixNanoTimeHash << "');\n";
        }
        sql << "COMMIT;\n";
    }

    const int perRow = std::min(n, 500);
    std::vector<AgentMessage> fewRows(rows.begin(), rows.begin() + perRow);
    std::vector<double> service, serviceRows, shell;
    // Each round runs the three ways one after another, so a slow spell of the disk does not fall
    // on a single way.
    for (int i = 0; i < runs; ++i) {
        service.push_back(RunService(file, rows, true));
        shell.push_back(RunShell(file, scriptPath));
        serviceRows.push_back(RunService(file, fewRows, false));
    }
    double ms = Median(service), mr = Median(serviceRows), mc = Median(shell);
    std::printf("rows=%d row_bytes=%zu runs=%d folder=%s\n", n, bytes, runs, folder.c_str());
    std::printf("service AddAll (one transaction): median %.3f s for %d rows, %.0f rows/s\n", ms, n,
                n / ms);
    std::printf("service Add (one commit per row): median %.3f s for %d rows, %.0f rows/s\n", mr,
                perRow, perRow / mr);
    std::printf("sqlite3 shell (one transaction):  median %.3f s for %d rows, %.0f rows/s\n", mc, n,
                n / mc);
    std::printf("ratio per row, service AddAll / shell: %.2f\n", ms / mc);
    // The two ways insert different numbers of rows, so each time is divided by its own count: 2 s
    // for 500 rows against 0.1 s for 10000 is 0.004 / 0.00001 = 400.
    std::printf("ratio per row, service Add / shell:    %.2f\n", (mr / perRow) / (mc / n));
    std::filesystem::remove_all(dir);
    return 0;
}
