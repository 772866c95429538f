#include "keelkit/veilcrypt/veilcrypt.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "keelkit/platform/process.h"
#include "keelkit/platform/root.h"

namespace keelkit::veilcrypt {

namespace {

constexpr auto kVeilcryptTimeout = std::chrono::seconds(60);
// veilcrypt answers one line for one command-line argument, which the system
// bounds far below this.
constexpr std::size_t kVeilcryptOutputLimit = 4u * 1024u * 1024u;

std::mutex g_pathMutex;
std::optional<std::string> g_path;

// Overwrites a buffer that held a credential before it is freed.
void Scrub(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

std::string VeilcryptPath() {
    std::lock_guard lock(g_pathMutex);
    if (g_path) return *g_path;
    return keelkit::platform::Path(kVeilcryptToolPath);
}

void SetVeilcryptPath(std::string path) {
    std::lock_guard lock(g_pathMutex);
    if (path.empty()) {
        g_path.reset();
    } else {
        g_path = std::move(path);
    }
}

keelkit::Result<std::string> ParseVeilcryptOutput(std::string_view action,
                                                  std::string_view output) {
    std::string_view marker = action == "-decrypt" ? "DecryptedString=" : "EncryptedString=";
    auto first = output.find(marker);
    if (first == std::string_view::npos ||
        output.find(marker, first + marker.size()) != std::string_view::npos) {
        return {{}, keelkit::exception::New(std::string(kErrParseVeilcryptOutput))};
    }
    std::string_view answer = output.substr(first + marker.size());
    if (!answer.empty() && answer.back() == '\n') answer.remove_suffix(1);
    return {std::string(answer), nullptr};
}

keelkit::Result<std::string> Veilcrypt(std::string_view action, std::string_view data) {
    // An argument ends at a NUL: the tool would answer for the text before it
    // as if it were the whole. The error names no part of the data.
    if (action.find('\0') != std::string_view::npos || data.find('\0') != std::string_view::npos)
        return {{}, keelkit::exception::New("veilcrypt: input holds a NUL character")};
    keelkit::platform::ProcessSpec cmdSpec;
    cmdSpec.argv = {VeilcryptPath(), std::string(action), std::string(data)};
    cmdSpec.mergeStderr = true;
    cmdSpec.timeout = kVeilcryptTimeout;
    cmdSpec.outputLimit = kVeilcryptOutputLimit;
    auto run = keelkit::platform::RunProcess(cmdSpec);
    Scrub(cmdSpec.argv[2]);
    if (run.err) return {{}, run.err};
    auto& result = run.value;
    if (result.timedOut) {
        Scrub(result.out);
        return {{}, keelkit::exception::New("veilcrypt did not finish within 60s")};
    }
    if (auto err = keelkit::platform::ExitError(result)) {
        Scrub(result.out);
        return {{}, err};
    }
    if (result.outputTruncated) {
        // The answer is everything after the marker: a cut output would give a cut answer.
        Scrub(result.out);
        return {{}, keelkit::exception::New(std::string(kErrParseVeilcryptOutput))};
    }
    auto answer = ParseVeilcryptOutput(action, result.out);
    Scrub(result.out);
    return answer;
}

}  // namespace keelkit::veilcrypt
