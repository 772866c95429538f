// Resident memory of a process before and after the first coded error that is
// formatted with its call frames (the detailed form a log line prints, e.g.
// for one missing configuration file at start), then after twenty more
// errors made at other places, against a baseline measured in the same run:
// the same frames resolved with the debug information loaded into the process
// itself and kept there (one process-wide libbacktrace state).
//
//   build/bench/errorframes/bench_error_frames
//
// Prints the figures in kB (VmRSS from /proc/self/statm) and the time that
// formatting the first error took; with BENCH_SHOW_TEXT set, the error text too.
#include <backtrace.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "keelkit/exception/exception.h"

namespace {

using keelkit::exception::Error;

long ResidentKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

__attribute__((noinline)) Error OpenConfig() {
    Error e = keelkit::exception::New(
        "JSONFileNotFound", keelkit::exception::NewSystemError("open", "/no/such/config.json", 2));
    asm volatile("" ::: "memory");  // keep this frame
    return e;
}

__attribute__((noinline)) Error LoadSettings() {
    Error e = keelkit::exception::New("ConfigLoadFailed", OpenConfig());
    asm volatile("" ::: "memory");
    return e;
}

// Errors made at `n` different places, so none of their frames were seen before.
template <int N>
__attribute__((noinline)) void FormatAtDistinctPlaces(std::string& sink) {
    sink += keelkit::util::Sprintf("%+v", keelkit::exception::New("Distinct", nullptr));
    if constexpr (N > 1) FormatAtDistinctPlaces<N - 1>(sink);
}

int OnFrame(void*, std::uintptr_t, const char*, int, const char*) { return 0; }

}  // namespace

int main() {
    Error err = LoadSettings();
    long before = ResidentKb();
    auto start = std::chrono::steady_clock::now();
    std::string text = keelkit::util::Sprintf("%+v", err);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    long afterFirst = ResidentKb();

    std::string sink;
    FormatAtDistinctPlaces<20>(sink);
    long afterMore = ResidentKb();

    // Baseline: the debug information loaded here and kept.
    backtrace_state* state = backtrace_create_state(nullptr, 0, nullptr, nullptr);
    const auto* ex = err.As<keelkit::exception::Exception>();
    if (state != nullptr && ex != nullptr) {
        for (std::uintptr_t pc : ex->Callers().Pcs())
            backtrace_pcinfo(state, pc - 1, &OnFrame, nullptr, nullptr);
    }
    long inProcess = ResidentKb();

    if (std::getenv("BENCH_SHOW_TEXT") != nullptr) std::fputs(text.c_str(), stdout);
    std::printf("first detailed error (%zu bytes of text, %.1f ms):\n", text.size(), ms);
    std::printf("  resident before                 %8ld kB\n", before);
    std::printf("  resident after the first error  %8ld kB  (%+ld kB)\n", afterFirst,
                afterFirst - before);
    std::printf("  after 20 more at new places     %8ld kB  (%+ld kB)\n", afterMore,
                afterMore - before);
    std::printf("baseline, debug information loaded in process:\n");
    std::printf("  resident                        %8ld kB  (%+ld kB)\n", inProcess,
                inProcess - afterMore);
    std::printf("kept by formatting / kept in process: %.3f\n",
                inProcess > afterMore ? static_cast<double>(afterMore - before) /
                                            static_cast<double>(inProcess - afterMore)
                                      : 0.0);
    return 0;
}
