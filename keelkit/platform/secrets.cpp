/*
 * Reads named text values from a JSON file into a Secrets and hands them out one by one after
 * checking their form. Loading checks the file and the JSON types only; length and digits are
 * checked when a value is asked for, so one bad or absent entry does not stop the use of the
 * others. Both steps work from the same table of fields. Error messages name the field and the
 * file but not the value.
 */
#include "keelkit/platform/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "keelkit/platform/root.h"

namespace keelkit::platform {
namespace {

constexpr std::size_t kMaxSecretsFile = 64 * 1024;

// length counts the characters in the file. For a hex field that is two per byte, so 64 digits
// stand for a key of 32 bytes.
struct Field {
    std::string_view name;
    std::string Secrets::*member;
    std::size_t length;
    bool hex;
};

// A new row is enough for a field to be loaded, looked up and checked, once Secrets has the
// member.
constexpr Field kFields[] = {
    {"ProxyCredentialKey", &Secrets::ProxyCredentialKey, 64, true},
    {"CoreSealingKey", &Secrets::CoreSealingKey, 64, true},
    {"UninstallMarker", &Secrets::UninstallMarker, 14, false},
    {"KeyStorePassword", &Secrets::KeyStorePassword, 16, false},
    {"VeilcryptPassword", &Secrets::VeilcryptPassword, 32, false},
};

const Field* FindField(std::string_view name) {
    for (const auto& f : kFields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// True for an empty text; RequireSecret has refused that case before it calls this.
bool IsHex(std::string_view s) {
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Expects a hexadecimal digit, which IsHex has made sure of: whatever is not 0-9 or a-f is taken
// as A-F.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// A Secrets that was not loaded from a file has no source, so messages name the default path.
std::string Where(const Secrets& s) { return s.SourcePath.empty() ? SecretsPath() : s.SourcePath; }

}  // namespace

std::string SecretsPath() { return Path(kSecretsFile); }

keelkit::Result<Secrets> LoadSecrets() { return LoadSecretsFrom(SecretsPath()); }

keelkit::Result<Secrets> LoadSecretsFrom(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return {{}, keelkit::Errorf("secrets file %s is missing", path)};
        return {{}, keelkit::Errorf("open secrets file %s: %s", path, std::strerror(errno))};
    }
    struct stat st {};
    // Asks the open descriptor and not the path, so the checks and the reading below concern the
    // same file even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        // close may change errno, so it is saved first.
        int e = errno;
        ::close(fd);
        return {{}, keelkit::Errorf("stat secrets file %s: %s", path, std::strerror(e))};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return {{}, keelkit::Errorf("secrets file %s is not a regular file", path)};
    }
    // 0066 covers read and write for group and others: 0600 passes, 0640 leaves 0040 and is
    // refused.
    if ((st.st_mode & 0066) != 0) {
        ::close(fd);
        return {{},
                keelkit::Errorf("secrets file %s is readable or writable by group or others "
                                "(mode %04o); it must be 0600",
                                path, static_cast<unsigned>(st.st_mode & 07777))};
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        ::close(fd);
        return {{}, keelkit::Errorf("secrets file %s must be owned by root", path)};
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return {{}, keelkit::Errorf("read secrets file %s: %s", path, std::strerror(e))};
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Checked after each block, so a file of exactly 65536 bytes is accepted and a huge one is
        // given up after at most one block too many.
        if (text.size() > kMaxSecretsFile) {
            ::close(fd);
            return {{}, keelkit::Errorf("secrets file %s is too large", path)};
        }
    }
    ::close(fd);

    // The parser's own messages quote the input; only positions are reported.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    // Parsing without exceptions marks bad input, an empty file included, as discarded.
    if (doc.is_discarded() || !doc.is_object()) {
        return {{}, keelkit::Errorf("secrets file %s is not a JSON object", path)};
    }
    Secrets s;
    s.SourcePath = path;
    for (const auto& f : kFields) {
        auto it = doc.find(std::string(f.name));
        // Absent and null both leave the member empty, which RequireSecret later reports as
        // missing.
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_string()) {
            return {{}, keelkit::Errorf("secrets file %s: %s is not a text", path, f.name)};
        }
        s.*(f.member) = it->get<std::string>();
    }
    return {std::move(s), nullptr};
}

keelkit::Result<std::string> RequireSecret(const Secrets& secrets, std::string_view name) {
    const Field* f = FindField(name);
    if (f == nullptr) return {{}, keelkit::Errorf("unknown secret %s", name)};
    const std::string& v = secrets.*(f->member);
    if (v.empty()) {
        return {{}, keelkit::Errorf("secret %s is missing in %s", name, Where(secrets))};
    }
    if (f->hex && (v.size() != f->length || !IsHex(v))) {
        return {{},
                keelkit::Errorf("secret %s in %s must be %d hexadecimal digits", name,
                                Where(secrets), f->length)};
    }
    if (!f->hex && v.size() != f->length) {
        return {{},
                keelkit::Errorf("secret %s in %s must be %d characters long", name, Where(secrets),
                                f->length)};
    }
    return {v, nullptr};
}

keelkit::Result<std::string> RequireKeyBytes(const Secrets& secrets, std::string_view name) {
    const Field* f = FindField(name);
    if (f == nullptr || !f->hex) return {{}, keelkit::Errorf("secret %s is not a key", name)};
    // Guarantees the full, even number of valid digits, so the loop below leaves none over.
    auto hex = RequireSecret(secrets, name);
    if (hex.err) return {{}, hex.err};
    std::string bytes;
    bytes.reserve(hex.value.size() / 2);
    // Each pair gives one byte, high digit first: "4f" is 4 * 16 + 15 = 79. The result may hold
    // zero bytes, so its size counts, not a terminator.
    for (std::size_t i = 0; i + 1 < hex.value.size(); i += 2) {
        bytes.push_back(
            static_cast<char>(HexValue(hex.value[i]) * 16 + HexValue(hex.value[i + 1])));
    }
    return {std::move(bytes), nullptr};
}

}  // namespace keelkit::platform
