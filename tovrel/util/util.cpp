/*
 * Loads proxy settings, protects proxy credentials and names the platform. VelmoraConfig drives
 * the loading: a bounded read, a JSON parse, then both credentials opened under the common key;
 * the first failure is logged and returned with an empty record. The platform answers are
 * replaceable function objects, and GetOsArch asks through isAppleSilicon, so replacing that one
 * changes the architecture too.
 */
#include "tovrel/util/util.h"

#include <mutex>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include "keelkit/json/json.h"
#include "keelkit/platform/files.h"
#include "keelkit/veilcrypt/veilcrypt.h"
#include "tovrel/util/log.h"

namespace tovrel::util {

namespace {

bool AskKernelForTranslation() {
#if defined(__APPLE__)
    // The number read is ignored: 0 (native) and 1 (translated) both answer true, because only the
    // success of the lookup counts.
    int translated = 0;
    std::size_t size = sizeof translated;
    // The value exists on Apple silicon whether or not we run translated.
    return ::sysctlbyname("sysctl.proc_translated", &translated, &size, nullptr, 0) == 0;
#else
    return false;
#endif
}

}  // namespace

std::function<std::string()> GetOsName = [] { return std::string("darwin"); };

std::function<bool()> isAppleSilicon = [] {
    static std::once_flag asked;
    static bool answer = false;
    // Concurrent first callers wait here until the answer is stored, so the plain read below needs
    // no lock.
    std::call_once(asked, [] { answer = AskKernelForTranslation(); });
    return answer;
};

std::function<std::string()> GetOsArch = [] {
    return std::string(isAppleSilicon() ? "arm64" : "amd64");
};

void EncryptLegacyProxyFields(model::ProxySetting* proxy) {
    if (proxy == nullptr) return;
    auto user = keelkit::veilcrypt::Veilcrypt("-encrypt", proxy->UserName);
    if (user.err) Logf("Error encrypt username using veilcrypt %v", user.err);
    auto password = keelkit::veilcrypt::Veilcrypt("-encrypt", proxy->Password);
    if (password.err) Logf("Error encrypt password using veilcrypt %v", password.err);
    // The fields are settled separately: when only the user name fails, the record still gets the
    // encrypted password.
    proxy->UserName = user.err ? std::string() : std::move(user.value);
    proxy->Password = password.err ? std::string() : std::move(password.value);
}

keelkit::Result<std::string> ReadSettingsFile(const std::string& path) {
    return keelkit::platform::ReadFile(path, kMaxSettingsFileBytes);
}

keelkit::Result<model::ProxySetting> VelmoraConfig(const std::string& path) {
    if (path.empty()) return {model::ProxySetting{}, nullptr};
    auto data = ReadSettingsFile(path);
    if (data.err) {
        Logf("updateproxydetails: failed to read file: %s with error: %v", path, data.err);
        return {{}, data.err};
    }
    model::VelmoraConfig cfg;
    if (auto err = keelkit::json::Unmarshal(data.value, &cfg)) {
        Logf("updateproxydetails: failed to unmarshal file: %s with error: %v", path, err);
        return {{}, err};
    }
    auto user = DecryptWithCommonKey(cfg.ProxySetting.UserName);
    if (user.err) {
        Logf("updateproxydetails: failed to decrypt username: %s with error: %v", "", user.err);
        return {{}, user.err};
    }
    auto password = DecryptWithCommonKey(cfg.ProxySetting.Password);
    if (password.err) {
        Logf("updateproxydetails: failed to decrypt password: %s with error: %v", "", password.err);
        return {{}, password.err};
    }
    // Plain values enter the record only after both have opened, so a caller never receives one
    // opened and one sealed credential.
    cfg.ProxySetting.UserName = std::move(user.value);
    cfg.ProxySetting.Password = std::move(password.value);
    return {std::move(cfg.ProxySetting), nullptr};
}

}  // namespace tovrel::util
