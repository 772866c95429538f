/*
 * Computes hexadecimal MD5 checksums, checks messages against them, and sorts error texts into a
 * type and a code. The functions share no changing state; validation recomputes the checksum and
 * compares the texts. Classification is a plain, case-sensitive substring search in which the
 * order of the tests settles texts that match several words.
 */
#include "keelkit/utils/utils.h"

#include <openssl/evp.h>

namespace keelkit::utils {

std::string GetChecksum(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    // The high four bits come first, so the byte 0x5d becomes "5d" and leading zeros are kept.
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

bool ValidateMessage(std::string_view message, std::string_view checksum) {
    return checksum.empty() || checksum == GetChecksum(message);
}

ErrorCodePair DetermineErrorCodePair(std::string_view text) {
    auto has = [&](std::string_view word) { return text.find(word) != std::string_view::npos; };
    auto firstOf = [&](std::initializer_list<const char*> words) -> std::string {
        // The order of the list decides, not the position in the text: "Network Proxy Connection"
        // gives "Connection" because that word is tried first.
        for (const char* w : words) {
            if (has(w)) return w;
        }
        return {};
    };
    const ErrorCodePair fallback{"Internal", "Operational"};
    if (has("FileSystem")) {
        std::string code = firstOf({"Database", "AccessDenied", "Diskfull", "FileNotFound"});
        // A family word without a known code loses its family too and becomes
        // Internal/Operational.
        return code.empty() ? fallback : ErrorCodePair{"FileSystem", code};
    }
    if (has("Network")) {
        std::string code = firstOf({"Connection", "Proxy"});
        return code.empty() ? fallback : ErrorCodePair{"Network", code};
    }
    if (has("Download")) {
        return has("ChecksumValidationFailed")
                   ? ErrorCodePair{"Download", "ChecksumValidationFailed"}
                   : fallback;
    }
    if (has("Internal")) {
        std::string code = firstOf({"FalseAlarm", "ProcessRunning", "InstallFailure"});
        // Unlike the families above, this one keeps its own type when no code is found, which
        // yields the same pair as the fallback.
        return ErrorCodePair{"Internal", code.empty() ? std::string("Operational") : code};
    }
    return fallback;
}

}  // namespace keelkit::utils
