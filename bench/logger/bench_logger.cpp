// Lines per second written through a named logger to its rotating log file
// (1 MB per file, so it rotates and compresses during the run), against a
// baseline measured in the same run: the very same lines (same host, service,
// transaction id, source column and message, so the same bytes) formatted with
// snprintf and written with buffered fwrite to a plain file.
//
// The logger makes one write() per line (every line is in the file when the
// call returns); the baseline lets stdio gather lines into large writes. Each
// side gets a warm-up run, then both run in turns (the order swapped every
// run); medians are printed with their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/runtime/logger/logger.h"
#include "keelkit/runtime/logger/rotate.h"
#include "keelkit/runtime/util/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 200000;
constexpr int kRuns = 9;
constexpr const char* kTxn = "5f0c2f8e-2b7a-4d1e-9a53-0c6f3b1d9e21";
constexpr const char* kService = "hostwarden";
constexpr const char* kHostName = "agent.example.net";

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The source column the logger writes for `where` ("dir/file:line:").
std::string SourceColumn(const std::source_location& where) {
    std::string_view file = where.file_name();
    std::size_t last = file.rfind('/');
    if (last != std::string_view::npos && last > 0) {
        std::size_t prev = file.rfind('/', last - 1);
        if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
    }
    return std::string(file) + ":" + std::to_string(where.line()) + ":";
}

// The place every benchmark line is logged from.
const std::source_location kWhere = std::source_location::current();

// Writes `lines` lines through a fresh logger; returns the seconds taken. The
// background clean-up is waited for outside the timed part.
double LoggerRun(const std::string& dir, const std::string& tag, int lines, int maxSizeMB,
                 bool discard = false) {
    keelkit::logger::Config c;
    c.Name = "bench-" + tag;
    c.FileName = dir + "/bench-" + tag + ".log";
    if (discard) c.Destination = keelkit::logger::Destination::DISCARD;
    c.MaxSize = maxSizeMB;
    c.MaxBackups = 3;
    c.ServiceName = kService;
    auto* log = keelkit::logger::Create(c).value;
    keelkit::logger::Fmt format("heartbeat %d sent to %s in %d ms, status %v", kWhere);
    auto start = Clock::now();
    for (int i = 0; i < lines; ++i) log->Info(kTxn, format, i, kHostName, 42, true);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    keelkit::logger::RotatingFile::WaitIdle(c.FileName);
    return secs;
}

// The same lines formatted with snprintf and written with buffered fwrite.
double BaselineRun(const std::string& file, int lines, const std::string& host,
                   const std::string& source) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) std::abort();
    char line[512];
    auto start = Clock::now();
    for (int i = 0; i < lines; ++i) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::tm tm{};
        gmtime_r(&ts.tv_sec, &tm);
        int n = std::snprintf(line, sizeof line,
                              "%04d/%02d/%02d %02d:%02d:%02d.%06ld %s %s %s %s %s "
                              "heartbeat %d sent to %s in %d ms, status %s\n",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, ts.tv_nsec / 1000, host.c_str(), kService, kTxn,
                              source.c_str(), "INFO  ", i, kHostName, 42, "true");
        std::fwrite(line, 1, static_cast<std::size_t>(n), f);
    }
    std::fclose(f);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both sides write the same bytes: the same length and, past the time of day,
// the same text on every line.
bool SameBytes(const std::string& dir, const std::string& host, const std::string& source) {
    constexpr int kCheckLines = 2000;
    LoggerRun(dir, "check", kCheckLines, 100);
    std::string plain = dir + "/plain-check.log";
    BaselineRun(plain, kCheckLines, host, source);
    std::string a = ReadAll(dir + "/bench-check.log");
    std::string b = ReadAll(plain);
    if (a.size() != b.size()) {
        std::fprintf(stderr, "byte counts differ: logger %zu, baseline %zu\n", a.size(), b.size());
        return false;
    }
    std::stringstream sa(a);
    std::stringstream sb(b);
    std::string la;
    std::string lb;
    while (std::getline(sa, la) && std::getline(sb, lb)) {
        if (la.substr(26) != lb.substr(26)) {
            std::fprintf(stderr, "lines differ:\n%s\n%s\n", la.c_str(), lb.c_str());
            return false;
        }
    }
    std::printf("bytes per line (both sides): %zu\n", a.size() / kCheckLines);
    fs::remove(dir + "/bench-check.log");
    fs::remove(plain);
    return true;
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "bench-logger-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const std::string host = keelkit::util::Hostname("-");
    const std::string source = SourceColumn(kWhere);
    if (!SameBytes(tmpl, host, source)) {
        fs::remove_all(tmpl);
        return 1;
    }

    std::string plain = tmpl + "/plain.log";
    // Warm-up: page cache, allocator, the clean-up task.
    BaselineRun(plain, kLines, host, source);
    LoggerRun(tmpl, "warm", kLines, 1);

    std::vector<double> logger;
    std::vector<double> baseline;
    std::vector<double> ratios;
    std::vector<double> building;
    for (int run = 0; run < kRuns; ++run) {
        building.push_back(kLines /
                           LoggerRun(tmpl, "discard-" + std::to_string(run), kLines, 1, true));
        double l = 0;
        double b = 0;
        if (run % 2 == 0) {
            b = kLines / BaselineRun(plain, kLines, host, source);
            l = kLines / LoggerRun(tmpl, std::to_string(run), kLines, 1);
        } else {
            l = kLines / LoggerRun(tmpl, std::to_string(run), kLines, 1);
            b = kLines / BaselineRun(plain, kLines, host, source);
        }
        logger.push_back(l);
        baseline.push_back(b);
        ratios.push_back(l / b);
    }
    double l = Median(logger);
    double b = Median(baseline);
    std::printf("lines per run: %d, runs: %d (after one warm-up run each)\n", kLines, kRuns);
    std::printf("logger to rotating file (1 MB files, 3 kept, gzip): median %.0f lines/s\n", l);
    std::printf("snprintf + buffered fwrite of the same bytes:      median %.0f lines/s\n", b);
    std::printf("logger to DISCARD (building the line only):        median %.0f lines/s\n",
                Median(building));
    std::printf("ratio logger/baseline: %.2f (median of per-run ratios %.2f; target >= 0.5)\n",
                l / b, Median(ratios));
    fs::remove_all(tmpl);
    return 0;
}
