/*
 * Normalises slash-separated paths purely as text, so "x/.." vanishes even where x is a symbolic
 * link. DirOf and JoinPath cut or glue strings and leave the tidying to CleanPath, while BaseOf
 * only trims, so it can still return "..".
 */
#include "keelkit/platform/paths.h"

#include <vector>

namespace keelkit::platform {

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        auto next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A kept ".." is never cancelled by the next one: "../../x" stays whole, while "/../x"
            // loses it, as nothing lies above the root.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    if (out.empty()) return ".";
    return out;
}

std::string DirOf(std::string_view path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return CleanPath("");
    // Keeping the slash makes "/tool" give "/"; without it the empty remainder would clean to ".".
    return CleanPath(path.substr(0, slash + 1));
}

std::string BaseOf(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
    // Two empty parts give an empty string, not ".".
    if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
    if (b.empty()) return CleanPath(a);
    std::string joined(a);
    joined += '/';
    joined += b;
    return CleanPath(joined);
}

}  // namespace keelkit::platform
