// Lines per second written through a named logger to its rotating log file
// (1 MB per file, so it rotates and compresses during the run), against a
// baseline measured in the same run: the same lines formatted with snprintf and
// written with buffered fwrite to a plain file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "keelkit/runtime/logger/logger.h"
#include "keelkit/runtime/logger/rotate.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 200000;
constexpr int kRuns = 7;
const char* kTxn = "5f0c2f8e-2b7a-4d1e-9a53-0c6f3b1d9e21";

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One run through the logger; returns lines per second and the bytes written.
double LoggerRun(const std::string& dir, int run, std::uintmax_t& bytes) {
    keelkit::logger::Config c;
    c.Name = "bench-" + std::to_string(run);
    c.FileName = dir + "/bench-" + std::to_string(run) + ".log";
    c.MaxSize = 1;
    c.MaxBackups = 3;
    c.ServiceName = "hostwarden";
    auto* log = keelkit::logger::Create(c).value;
    auto start = Clock::now();
    for (int i = 0; i < kLines; ++i) {
        log->Info(kTxn, "heartbeat %d sent to %s in %d ms, status %v", i, "agent.example.net", 42,
                  true);
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    auto writer = std::dynamic_pointer_cast<keelkit::logger::RotatingFile>(log->GetWriter());
    if (writer) writer->WaitIdle();
    bytes = fs::file_size(c.FileName);
    return kLines / secs;
}

// The same lines, formatted with snprintf and written with buffered fwrite.
double BaselineRun(const std::string& dir, int run) {
    std::string file = dir + "/plain-" + std::to_string(run) + ".log";
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) std::abort();
    char line[512];
    auto start = Clock::now();
    for (int i = 0; i < kLines; ++i) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::tm tm{};
        gmtime_r(&ts.tv_sec, &tm);
        int n = std::snprintf(line, sizeof line,
                              "%04d/%02d/%02d %02d:%02d:%02d.%06ld %s %s %s %s:%d: %s "
                              "heartbeat %d sent to %s in %d ms, status %s\n",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, ts.tv_nsec / 1000, "benchhost", "hostwarden", kTxn,
                              "logger/bench_logger.cpp", 42, "INFO  ", i, "agent.example.net", 42,
                              "true");
        std::fwrite(line, 1, static_cast<std::size_t>(n), f);
    }
    std::fclose(f);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove(file);
    return kLines / secs;
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "bench-logger-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    std::vector<double> logger;
    std::vector<double> baseline;
    std::uintmax_t lastFile = 0;
    for (int run = 0; run < kRuns; ++run) {
        baseline.push_back(BaselineRun(tmpl, run));
        logger.push_back(LoggerRun(tmpl, run, lastFile));
    }
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(tmpl)) {
        (void)e;
        ++files;
    }
    double l = Median(logger);
    double b = Median(baseline);
    std::printf("lines per run: %d, runs: %d, files left (1 MB rotation, 3 kept per logger): %zu\n",
                kLines, kRuns, files);
    std::printf("logger to rotating file: median %.0f lines/s\n", l);
    std::printf("snprintf + buffered fwrite: median %.0f lines/s\n", b);
    std::printf("ratio logger/baseline: %.2f (target >= 0.5)\n", l / b);
    fs::remove_all(tmpl);
    return 0;
}
