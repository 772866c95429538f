// GCC 12 reports false "maybe uninitialized" warnings inside <regex> itself.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <regex>

#include "keelkit/plugin/protocol/http/http.h"

namespace keelkit::protocol::http {

struct Router::Compiled {
    std::regex re;
};

namespace {

std::string EscapeRegex(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::string_view(R"(\^$.|?*+()[]{}/)").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Capturing groups that an expression opens (escapes, classes and "(?" skipped).
std::size_t CountGroups(std::string_view re) {
    std::size_t n = 0;
    bool inClass = false;
    for (std::size_t i = 0; i < re.size(); ++i) {
        char c = re[i];
        if (c == '\\') {
            ++i;
        } else if (inClass) {
            if (c == ']') inClass = false;
        } else if (c == '[') {
            inClass = true;
        } else if (c == '(' && (i + 1 >= re.size() || re[i + 1] != '?')) {
            ++n;
        }
    }
    return n;
}

}  // namespace

Error Router::Add(const std::string& pathTemplate) {
    Entry e;
    if (pathTemplate.find_first_of("{}") == std::string::npos) {
        e.literal = pathTemplate;
        entries_.push_back(std::move(e));
        return nullptr;
    }
    std::string pattern;
    std::size_t group = 1;
    std::size_t i = 0;
    while (i < pathTemplate.size()) {
        std::size_t open = pathTemplate.find('{', i);
        std::size_t close = pathTemplate.find('}', i);
        if (close != std::string::npos && (open == std::string::npos || close < open)) {
            return Errorf("route %q: unbalanced braces", pathTemplate);
        }
        if (open == std::string::npos) {
            pattern += EscapeRegex(std::string_view(pathTemplate).substr(i));
            break;
        }
        pattern += EscapeRegex(std::string_view(pathTemplate).substr(i, open - i));
        // The variable ends at the brace that balances the opening one, so an
        // expression may hold braces of its own ("{id:[0-9]{3}}").
        int depth = 0;
        std::size_t end = open;
        for (; end < pathTemplate.size(); ++end) {
            if (pathTemplate[end] == '{') ++depth;
            if (pathTemplate[end] == '}' && --depth == 0) break;
        }
        if (end >= pathTemplate.size()) return Errorf("route %q: unbalanced braces", pathTemplate);
        std::string_view var(pathTemplate.data() + open + 1, end - open - 1);
        std::string name(var);
        std::string expr = "[^/]+";
        if (auto colon = var.find(':'); colon != std::string_view::npos) {
            name = std::string(var.substr(0, colon));
            expr = std::string(var.substr(colon + 1));
        }
        if (name.empty() || expr.empty()) return Errorf("route %q: empty variable", pathTemplate);
        pattern += "(" + expr + ")";
        e.groups.emplace_back(name, group);
        group += 1 + CountGroups(expr);
        i = end + 1;
    }
    try {
        e.re =
            std::make_shared<const Compiled>(Compiled{std::regex(pattern, std::regex::ECMAScript)});
    } catch (const std::regex_error& ex) {
        return Errorf("route %q: %s", pathTemplate, ex.what());
    }
    entries_.push_back(std::move(e));
    return nullptr;
}

std::optional<Router::Match> Router::Find(std::string_view path) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (!e.re) {
            if (path == e.literal) return Match{i, {}};
            continue;
        }
        std::match_results<std::string_view::const_iterator> m;
        if (std::regex_match(path.begin(), path.end(), m, e.re->re)) {
            Match found{i, {}};
            for (const auto& [name, g] : e.groups)
                found.params[name] = m[static_cast<int>(g)].str();
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace keelkit::protocol::http
