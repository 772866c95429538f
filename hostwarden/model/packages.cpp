/*
 * Builds log texts by cutting URLs apart by position, without decoding or validating them; the
 * free-text and download forms both hand each address to the single-URL routine.
 */
#include "hostwarden/model/packages.h"

#include <algorithm>

namespace hostwarden::model {

std::string SafeURL(std::string_view url) {
    // Cut first, so that a "/" or "@" inside the query cannot be taken for part of the authority.
    std::string_view rest = url.substr(0, url.find_first_of("?#"));
    std::size_t scheme = rest.find("://");
    // Without "://" the authority starts at 0, so "u:p@h/x" still becomes "h/x".
    std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t pathStart = rest.find('/', authority);
    std::string_view host =
        rest.substr(authority, pathStart == std::string_view::npos ? std::string_view::npos
                                                                   : pathStart - authority);
    // The last "@" counts: "u:p@q@h" keeps only "h".
    std::size_t at = host.rfind('@');
    if (at == std::string_view::npos) return std::string(rest);
    std::string out(rest.substr(0, authority));
    out += host.substr(at + 1);
    if (pathStart != std::string_view::npos) out += rest.substr(pathStart);
    return out;
}

std::string SafeText(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // npos is the largest size_t, so min gives the earlier match, or npos when neither scheme
        // occurs.
        std::size_t at = std::min(text.find("http://", i), text.find("https://", i));
        if (at == std::string_view::npos) break;
        out.append(text.substr(i, at - i));
        std::size_t end = text.find_first_of(" \t\r\n\"'<>", at);
        if (end == std::string_view::npos) end = text.size();
        out += SafeURL(text.substr(at, end - at));
        i = end;
    }
    out.append(text.substr(i));
    return out;
}

std::string DownloadText(const keelkit::downloader::Config& config) {
    return keelkit::util::Sprintf("{URL:%s FileName:%s DownloadLocation:%s CheckSumType:%s}",
                                  SafeURL(config.URL), config.FileName, config.DownloadLocation,
                                  config.CheckSumType.Name);
}

}  // namespace hostwarden::model
