#include "hostwarden/model/registration.h"

namespace hostwarden::model {

std::string RegistrationBaseURL(const std::string& url, const std::string& version) {
    // The path starts after "scheme://authority"; without "://" there is no
    // authority to protect and the path is the whole text.
    std::size_t pathStart = 0;
    if (auto scheme = url.find("://"); scheme != std::string::npos) {
        pathStart = url.find('/', scheme + 3);
        if (pathStart == std::string::npos) return url;
    }
    std::size_t pathEnd = url.find_first_of("?#", pathStart);
    if (pathEnd == std::string::npos) pathEnd = url.size();
    std::string_view path(url.data() + pathStart, pathEnd - pathStart);
    std::size_t end = path.size();
    if (end > 0 && path[end - 1] == '/') --end;  // "/agent/v1/"
    if (end < 3 || path.substr(end - 3, 3) != "/v1") return url;
    std::string out = url.substr(0, pathStart + end - 3);
    out += version;
    out += url.substr(pathStart + end);
    return out;
}

}  // namespace hostwarden::model
