// veilcrypt: encrypts or decrypts one string with the legacy agent's scheme.
//
//   veilcrypt -h                      two usage lines
//   veilcrypt -encrypt <text>         EncryptedString=<Base64>
//   veilcrypt -decrypt <Base64>       DecryptedString=<text>
//
// Every line goes to standard error with a log prefix (local date and time
// with milliseconds, program name, [process id:thread id]); standard output
// stays empty. Callers search the output for the marker, so the result line
// is the only line that may hold it: failures write a line without it and
// never repeat the input. The exit status is 0 in every case.
//
// The password comes from VeilcryptPassword of the installation's secrets file.
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>
#if !defined(__APPLE__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/platform/files.h"
#include "keelkit/platform/secrets.h"
#include "veilcrypt/cipher/cipher.h"

namespace {

std::string g_programName = "veilcrypt";

// The kernel's number of the calling thread, as the system log prints it.
unsigned long long ThreadNumber() {
#if defined(__APPLE__)
    std::uint64_t id = 0;
    ::pthread_threadid_np(nullptr, &id);
    return id;
#else
    return static_cast<unsigned long long>(::syscall(SYS_gettid));
#endif
}

// Writes one prefixed line to standard error in a single write.
void Line(std::string_view text) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000));
    std::string line = stamp;
    line += g_programName;
    line += "[" + std::to_string(::getpid()) + ":" + std::to_string(ThreadNumber()) + "] ";
    line += text;
    line += '\n';
    (void)keelkit::platform::WriteAll(STDERR_FILENO, line);
    // The line may hold a decrypted text: do not leave it lying in memory.
    std::fill(line.begin(), line.end(), '\0');
}

std::string BaseName(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') g_programName = BaseName(argv[0]);
    std::vector<std::string_view> args(argv + 1, argv + argc);

    if (args.size() == 1 && args[0] == "-h") {
        Line("./veilcrypt -h");
        Line("./veilcrypt -encrypt|-decrypt <data>");
        return 0;
    }
    if (args.size() < 2) return 0;
    bool encrypt = args[0] == "-encrypt";
    if (!encrypt && args[0] != "-decrypt") return 0;

    auto secrets = keelkit::platform::LoadSecrets();
    if (secrets.err) {
        Line("Cannot read the tool password: " + secrets.err.Text());
        return 0;
    }
    auto password = keelkit::platform::RequireSecret(secrets.value, "VeilcryptPassword");
    if (password.err) {
        Line("Cannot read the tool password: " + password.err.Text());
        return 0;
    }

    if (encrypt) {
        auto r = veilcrypt::cipher::EncryptString(args[1], password.value);
        if (r.err) {
            Line("Encryption failed: " + r.err.Text());
        } else {
            Line("EncryptedString=" + r.value);
        }
    } else {
        auto r = veilcrypt::cipher::DecryptString(args[1], password.value);
        if (r.err) {
            Line("Decryption failed: " + r.err.Text());
        } else {
            Line("DecryptedString=" + r.value);
            std::fill(r.value.begin(), r.value.end(), '\0');
        }
    }
    std::fill(password.value.begin(), password.value.end(), '\0');
    return 0;
}
