// Download and verify a large file from the loopback test cloud, against
// `curl -o` followed by `sha256sum` on the same file in the same run.
//
//   bench_download [--size-mb N] [--runs N]
//
// Prints the median wall time of each side, their ratio (target <= 1.2) and
// the downloader's peak resident memory, measured in a child process of its
// own (getrusage of the child; target < 32 MB).
#include <sys/resource.h>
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

#include "keelkit/downloader/http/http.h"
#include "tests/support/testcloud/testcloud.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One download in this process; 0 on success.
int DownloadOnce(const std::string& url, const std::string& dir, const std::string& sum) {
    keelkit::webClient::ClientConfig cc;
    auto dl = keelkit::downloader::http::GetDownloader(cc, keelkit::webClient::TLSClientType);
    keelkit::downloader::Config cfg;
    cfg.URL = url;
    cfg.DownloadLocation = dir;
    cfg.FileName = "ours.bin";
    cfg.CheckSumType = keelkit::checksum::SHA256;
    cfg.CheckSum = sum;
    auto res = dl->Download(cfg);
    if (res.Error) {
        std::fprintf(stderr, "download failed: %s (%s)\n", res.Error.Text().c_str(),
                     res.ErrorCode.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child")
        return DownloadOnce(argv[2], argv[3], argv[4]);
    std::size_t sizeMB = 512;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--size-mb") sizeMB = std::strtoul(argv[i + 1], nullptr, 10);
        if (a == "--runs") runs = std::atoi(argv[i + 1]);
    }
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) ::unsetenv(n);

    char tmpl[] = "/tmp/vbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string work = tmpl;
    const std::string src = work + "/source.bin";
    {
        std::ofstream out(src, std::ios::binary);
        std::vector<char> block(1 << 20);
        unsigned x = 12345;
        for (auto& c : block) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        for (std::size_t i = 0; i < sizeMB; ++i) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::string sum = Run("sha256sum " + src);
    sum = sum.substr(0, sum.find(' '));

    testcloud::Cloud::Options opts;
    opts.Https = false;
    testcloud::Cloud cloud(opts);
    cloud.On("GET", "/big.bin").Reply(testcloud::Reply::File(src));
    const std::string url = cloud.HttpURL() + "/big.bin";
    const std::string out = work + "/out";
    fs::create_directories(out);

    std::vector<double> ours;
    std::vector<double> baseline;
    std::vector<double> curlOnly;
    long peakKiB = 0;
    for (int r = 0; r < runs; ++r) {
        // Baseline: curl -o, then sha256sum of the file it wrote.
        fs::remove(out + "/curl.bin");
        auto t0 = Clock::now();
        Run("curl -s --noproxy '*' -o " + out + "/curl.bin " + url);
        double curlPart = std::chrono::duration<double>(Clock::now() - t0).count();
        std::string got = Run("sha256sum " + out + "/curl.bin");
        double base = std::chrono::duration<double>(Clock::now() - t0).count();
        curlOnly.push_back(curlPart);
        if (got.substr(0, got.find(' ')) != sum) {
            std::fprintf(stderr, "baseline digest mismatch\n");
            return 1;
        }
        baseline.push_back(base);

        // Ours, in a child process so that its peak memory is its own.
        fs::remove(out + "/ours.bin");
        auto t1 = Clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            // A fresh program image, so that the peak memory is the downloader's alone.
            execl("/proc/self/exe", argv[0], "--child", url.c_str(), out.c_str(), sum.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage ru{};
        ::wait4(pid, &status, 0, &ru);
        double mine = std::chrono::duration<double>(Clock::now() - t1).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "downloader run failed\n");
            return 1;
        }
        ours.push_back(mine);
        peakKiB = std::max(peakKiB, ru.ru_maxrss);
    }

    double mo = Median(ours);
    double mb = Median(baseline);
    std::printf("file: %zu MiB, runs: %d\n", sizeMB, runs);
    std::printf("downloader (download + SHA-256 check): median %.3f s (%.0f MiB/s)\n", mo,
                sizeMB / mo);
    std::printf("baseline (curl -o + sha256sum):        median %.3f s (%.0f MiB/s)\n", mb,
                sizeMB / mb);
    std::printf("  of which curl -o alone:              median %.3f s (%.0f MiB/s)\n",
                Median(curlOnly), sizeMB / Median(curlOnly));
    std::printf("ratio downloader/baseline: %.3f (target <= 1.2)\n", mo / mb);
    std::printf(
        "downloader peak resident memory (child, incl. process start): %.1f MiB (target < 32)\n",
        peakKiB / 1024.0);
    cloud.Stop();
    fs::remove_all(work);
    return 0;
}
