#include "hostwarden/model/packages.h"

namespace hostwarden::model {

std::string SafeURL(std::string_view url) {
    std::string_view rest = url.substr(0, url.find_first_of("?#"));
    std::size_t scheme = rest.find("://");
    std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t pathStart = rest.find('/', authority);
    std::string_view host = rest.substr(authority, pathStart == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : pathStart - authority);
    std::size_t at = host.rfind('@');
    if (at == std::string_view::npos) return std::string(rest);
    std::string out(rest.substr(0, authority));
    out += host.substr(at + 1);
    if (pathStart != std::string_view::npos) out += rest.substr(pathStart);
    return out;
}

std::string DownloadText(const keelkit::downloader::Config& config) {
    return keelkit::util::Sprintf("{URL:%s FileName:%s DownloadLocation:%s CheckSumType:%s}",
                                  SafeURL(config.URL), config.FileName, config.DownloadLocation,
                                  config.CheckSumType.Name);
}

}  // namespace hostwarden::model
