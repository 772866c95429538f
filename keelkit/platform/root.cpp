/*
 * Puts the prefix from the environment in front of absolute paths; ToolPath and Path share one
 * rule, and both see a changed variable at the next call.
 */
#include "keelkit/platform/root.h"

#include <cstdlib>

namespace keelkit::platform {

std::string Root() {
    const char* v = std::getenv("VELMORA_ROOT");
    if (v == nullptr) return {};
    std::string root(v);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // A prefix of "/" counts as none, or "/tmp" would become "//tmp".
    if (root == "/") return {};
    return root;
}

std::string Path(std::string_view absolutePath) {
    if (absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
    std::string root = Root();
    if (root.empty()) return std::string(absolutePath);
    // Already below the root prefix: keep it, so a path built twice stays right.
    if (absolutePath.size() >= root.size() &&
        absolutePath.substr(0, root.size()) == std::string_view(root) &&
        (absolutePath.size() == root.size() || absolutePath[root.size()] == '/')) {
        // With root "/r", "/r/a" stays as it is, while "/rx" becomes "/r/rx".
        return std::string(absolutePath);
    }
    return root + std::string(absolutePath);
}

std::string ToolPath(std::string_view absoluteToolPath) { return Path(absoluteToolPath); }

}  // namespace keelkit::platform
