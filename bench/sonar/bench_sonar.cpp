// Time of one version report over an install tree of 2,000 files and 200 MB
// (no executables), against `find -type f -exec sha256sum {} +` over the same
// tree, both measured in this run. Prints the medians and their ratio.
//
//   bench_sonar [runs]        (default 7 runs of each, after one warm-up)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "keelkit/platform/process.h"

// POSIX leaves the declaration of this null-terminated array to the program; main copies it to
// build the probe's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDirs = 20;
constexpr int kFilesPerDir = 100;
// 102,400 bytes, a multiple of 8, so main fills each file with 12,800 whole random words.
constexpr std::size_t kFileBytes = 100 * 1024;  // 2,000 x 100 KiB = 200 MB (195 MiB)

// The stream closes on return, so the contents have been handed to the kernel before a measured
// process looks for them.
void writeFile(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The clock stops as soon as RunProcess returns, before the result is examined. A failed run ends
// the whole benchmark, so no failure time can enter a median. Pass null for outBytes when the
// output size is of no interest.
double runMillis(const keelkit::platform::ProcessSpec& cmdSpec, std::size_t* outBytes) {
    auto start = Clock::now();
    auto r = keelkit::platform::RunProcess(cmdSpec);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (r.err || !r.value.Success()) {
        std::fprintf(stderr, "run of %s failed: %s %s\n", cmdSpec.argv[0].c_str(),
                     r.err ? r.err.Text().c_str() : "", r.value.err.c_str());
        std::exit(1);
    }
    if (outBytes != nullptr) *outBytes = r.value.out.size();
    return ms;
}

// Sorts its own copy and averages the two middle values of an even count: 10, 20, 30, 50 gives 25.
// It needs at least one sample, which the lower bound on runs in main ensures.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi returns 0 for text that is not a number, so such an argument means one run.
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    char tmpl[] = "/tmp/vbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    fs::path root = tmpl;
    // The right-hand side must stay relative: with a leading slash, the path operator would
    // discard root and point at the real /opt.
    fs::path agent = root / "opt/Velmora";
    fs::path plugin = agent / "plugin/version";
    fs::create_directories(plugin);
    fs::create_directories(agent / "tmptools");
    fs::create_directories(agent / "config");
    writeFile(agent / "tmptools/.VelmoraVersionFile", "1.0.700");
    // find does not follow symbolic links by default and -type f excludes them, so the baseline
    // never hashes the probe's program. A relative target would be resolved from the plugin
    // folder, not from the working directory.
    fs::create_symlink(SONAR_PROBE, plugin / "sonar-version-probe");
    // Taken from plugin/version, "/../.." leads back to opt/Velmora, the folder where the
    // baseline's find starts.
    writeFile(plugin / "version_agent_plugin_cfg.json",
              R"({"PluginName": "version", "PluginType": "Agent", "GotoFolderForPlugin": "/../..",
                  "BrokerPath": "/agent/v1/version",
                  "LocalAgentManifestLocation": "/opt/Velmora/config/agent_packages.json",
                  "FilesToSkip": [".json", "sonar-version-probe"],
                  "Logging": {"LogLevel": "ERROR"}})");

    // The fixed seed gives the same tree on every invocation, while the generator runs on from
    // file to file so that their contents differ.
    std::mt19937_64 rng(42);
    std::string data(kFileBytes, '\0');
    for (int d = 0; d < kDirs; ++d) {
        fs::path dir = agent / "data" / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < kFilesPerDir; ++f) {
            for (std::size_t i = 0; i < data.size(); i += 8) {
                auto v = rng();
                // The min keeps the last copy inside the buffer if the file size ever stops being
                // a multiple of 8.
                std::memcpy(&data[i], &v, std::min<std::size_t>(8, data.size() - i));
            }
            writeFile(dir / ("f" + std::to_string(f) + ".bin"), data);
        }
    }

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // Drops an inherited VELMORA_ROOT, since with two entries of one name a lookup commonly
        // finds the first, which would be the inherited one.
        if (std::string(*e).rfind("VELMORA_ROOT=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("VELMORA_ROOT=" + root.string());

    keelkit::platform::ProcessSpec probe;
    probe.argv = {(plugin / "sonar-version-probe").string(), "version_agent_plugin_cfg.json",
                  "probe.log"};
    probe.cwd = plugin.string();
    probe.env = env;
    probe.stdinData =
        "POST /version HTTP/1.1\r\nHost: \r\nX-Request-Id: bench\r\n"
        "Content-Length: 0\r\n\r\n";

    keelkit::platform::ProcessSpec baseline;
    // The "+" makes find pass many paths to each sha256sum, so the baseline is not dominated by
    // process starts.
    baseline.argv = {"find", agent.string(), "-type", "f", "-exec", "sha256sum", "{}", "+"};

    std::size_t replyBytes = 0, sumBytes = 0;
    runMillis(probe, &replyBytes);  // warm-up: page cache, first manifest write
    runMillis(baseline, &sumBytes);
    std::vector<double> probeMs, baseMs;
    // Alternating the two commands lets a change in machine load touch both medians alike.
    for (int i = 0; i < runs; ++i) {
        probeMs.push_back(runMillis(probe, nullptr));
        baseMs.push_back(runMillis(baseline, nullptr));
    }
    double p = median(probeMs), b = median(baseMs);
    std::printf("tree: %d files, %zu bytes each (%.1f MB)\n", kDirs * kFilesPerDir, kFileBytes,
                kDirs * kFilesPerDir * static_cast<double>(kFileBytes) / 1e6);
    std::printf("sonar-version-probe report: median %.1f ms over %d runs (reply %zu bytes)\n", p,
                runs, replyBytes);
    std::printf("find -type f -exec sha256sum {} +: median %.1f ms over %d runs (%zu bytes)\n", b,
                runs, sumBytes);
    std::printf("ratio report/baseline: %.3f (target <= 1.2)\n", p / b);
    // remove_all deletes the symbolic link itself, not the probe program it points to.
    fs::remove_all(root);
    return 0;
}
