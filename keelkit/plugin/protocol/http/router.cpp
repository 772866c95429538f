// GCC 12 reports false "maybe uninitialized" warnings inside <regex> itself
// (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <optional>
#include <regex>

#include "keelkit/plugin/protocol/http/http.h"

namespace keelkit::protocol::http {

namespace {
#if defined(__GLIBCXX__)
// The breadth-first engine recurses with the size of the expression only, not
// with the length of the text.
constexpr auto kSyntax = std::regex::ECMAScript | std::regex_constants::__polynomial;
#else
constexpr auto kSyntax = std::regex::ECMAScript;
#endif
}  // namespace

struct Router::Compiled {
    std::regex re;
};

namespace {

// Puts a backslash before each character special to the expression syntax, so the literal text of
// a template matches only itself: "/v1.0" becomes "\/v1\.0" and the dot no longer stands for any
// character.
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
    // Add relies on this count to keep its group numbers in step with those the regex engine
    // assigns, because a user expression may hold groups of its own.
    std::size_t n = 0;
    bool inClass = false;
    for (std::size_t i = 0; i < re.size(); ++i) {
        char c = re[i];
        if (c == '\\') {
            // Steps over the escaped character too, so "\(" opens no group and "\]" does not end a
            // class.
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

// Stores a template in one of three forms: plain text without braces, a list of pieces when no
// variable has an expression, or a compiled regex otherwise. The entry is appended only as the
// last step, so a rejected template leaves the table and the indexes of earlier routes unchanged.
Error Router::Add(const std::string& pathTemplate) {
    Entry e;
    if (pathTemplate.find_first_of("{}") == std::string::npos) {
        e.literal = pathTemplate;
        entries_.push_back(std::move(e));
        return nullptr;
    }
    // Split into literal texts and variables.
    struct Var {
        std::string name;
        std::string expr;  // empty: one segment
    };
    std::vector<std::pair<std::string, std::optional<Var>>> parts;
    std::size_t i = 0;
    while (i < pathTemplate.size()) {
        std::size_t open = pathTemplate.find('{', i);
        std::size_t close = pathTemplate.find('}', i);
        // A closing brace ahead of the next opening one belongs to no variable, as in "/a}/{b}".
        if (close != std::string::npos && (open == std::string::npos || close < open)) {
            return Errorf("route %q: unbalanced braces", pathTemplate);
        }
        if (open == std::string::npos) {
            parts.push_back({pathTemplate.substr(i), std::nullopt});
            break;
        }
        if (open > i) parts.push_back({pathTemplate.substr(i, open - i), std::nullopt});
        // The variable ends at the brace that balances the opening one, so an
        // expression may hold braces of its own ("{id:[0-9]{3}}").
        int depth = 0;
        std::size_t end = open;
        for (; end < pathTemplate.size(); ++end) {
            if (pathTemplate[end] == '{') ++depth;
            if (pathTemplate[end] == '}' && --depth == 0) break;
        }
        if (end >= pathTemplate.size()) return Errorf("route %q: unbalanced braces", pathTemplate);
        // Drops only the outer braces, so "{id:[0-9]{3}}" yields "id:[0-9]{3}". The first colon
        // then splits name from expression, and later colons stay in the expression.
        std::string_view var(pathTemplate.data() + open + 1, end - open - 1);
        Var v{std::string(var), {}};
        if (auto colon = var.find(':'); colon != std::string_view::npos) {
            v.name = std::string(var.substr(0, colon));
            v.expr = std::string(var.substr(colon + 1));
            if (v.expr.empty()) return Errorf("route %q: empty variable", pathTemplate);
        }
        // Names must not be empty: the piece matcher takes an empty var as the mark of a literal
        // piece.
        if (v.name.empty()) return Errorf("route %q: empty variable", pathTemplate);
        parts.push_back({std::string(), std::move(v)});
        i = end + 1;
    }

    bool anyExpr = false;
    for (const auto& [text, var] : parts) anyExpr = anyExpr || (var && !var->expr.empty());
    if (!anyExpr) {
        for (auto& [text, var] : parts) {
            if (var) {
                e.pieces.push_back(Piece{{}, std::move(var->name)});
            } else {
                e.pieces.push_back(Piece{std::move(text), {}});
            }
        }
        entries_.push_back(std::move(e));
        return nullptr;
    }

    std::string pattern;
    // Group 0 is the whole match, so variables start at 1.
    std::size_t group = 1;
    for (const auto& [text, var] : parts) {
        if (!var) {
            pattern += EscapeRegex(text);
            continue;
        }
        std::string expr = var->expr.empty() ? "[^/]+" : var->expr;
        pattern += "(" + expr + ")";
        e.groups.emplace_back(var->name, group);
        // Skips the variable's own group and those nested in it. For "/{id:(a|b)}/{n}", id is
        // group 1, (a|b) is group 2 and n is group 3.
        group += 1 + CountGroups(expr);
    }
    try {
        e.re = std::make_shared<const Compiled>(Compiled{std::regex(pattern, kSyntax)});
    } catch (const std::regex_error& ex) {
        return Errorf("route %q: %s", pathTemplate, ex.what());
    }
    entries_.push_back(std::move(e));
    return nullptr;
}

namespace {

// Matches a path against literal pieces and "{name}" variables, the first
// variable taking the longest text that lets the rest match (as the regular
// expression "[^/]+" would). Work is bounded: a template that would need more
// backtracking than the budget allows does not match.
template <class Piece>
class PieceMatcher {
  public:
    // Keeps references to the pieces and the map and a view of the path, so all three must outlive
    // the matcher. The budget grows linearly with the path (100 bytes give 10496 steps) and is
    // never refilled, so each matcher serves one top-level Match(0, 0).
    PieceMatcher(const std::vector<Piece>& pieces, std::string_view path,
                 std::map<std::string, std::string>& params)
        : pieces_(pieces), path_(path), params_(params), budget_(64 * path.size() + 4096) {}

    // Matches pieces from i onward against the path from pos, and succeeds only if the whole path
    // is used up. Parameters are written while successful calls return, so abandoned attempts
    // leave nothing in the map.
    bool Match(std::size_t i, std::size_t pos) {
        if (budget_ == 0) return false;
        --budget_;
        if (i == pieces_.size()) return pos == path_.size();
        const Piece& p = pieces_[i];
        if (p.var.empty()) {
            // The comparison stops at the end of the path, so a literal longer than the remaining
            // text simply differs.
            if (path_.compare(pos, p.literal.size(), p.literal) != 0) return false;
            return Match(i + 1, pos + p.literal.size());
        }
        std::size_t segEnd = path_.find('/', pos);
        if (segEnd == std::string_view::npos) segEnd = path_.size();
        // A variable needs at least one character, so an empty segment fails.
        if (!Spend(segEnd - pos) || segEnd == pos) return false;
        // A final variable has nothing to give back to, so it must reach the end of the path
        // without crossing a slash.
        if (i + 1 == pieces_.size()) {
            if (segEnd != path_.size()) return false;
            params_[p.var] = std::string(path_.substr(pos));
            return true;
        }
        const Piece& next = pieces_[i + 1];
        // Tries the longest text first and shortens it. For "/{name}.json" and "/a.b.json", e
        // falls from 9 to 4, where ".json" fits, giving name "a.b".
        for (std::size_t e = segEnd; e > pos; --e) {
            if (!Spend(1)) return false;
            // Checking a following literal here saves a recursive call for ends that cannot work.
            // With a variable next, as in "{a}{b}", the call is needed: "xyz" splits into "xy" and
            // "z".
            if (next.var.empty() && path_.compare(e, next.literal.size(), next.literal) != 0)
                continue;
            if (Match(i + 1, e)) {
                params_[p.var] = std::string(path_.substr(pos, e - pos));
                return true;
            }
        }
        return false;
    }

  private:
    bool Spend(std::size_t n) {
        if (n >= budget_) {
            // Zeroing the budget makes every pending call fail too, which ends the whole search
            // rather than one branch.
            budget_ = 0;
            return false;
        }
        budget_ -= n;
        return true;
    }

    const std::vector<Piece>& pieces_;
    std::string_view path_;
    std::map<std::string, std::string>& params_;
    std::size_t budget_;
};

}  // namespace

// Tries entries in the order they were added and returns the first that matches, with its index,
// so an earlier general route hides a later specific one.
std::optional<Router::Match> Router::Find(std::string_view path) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        // This test must come first: an entry with pieces has neither a regex nor literal text and
        // would otherwise be compared as an empty literal.
        if (!e.pieces.empty()) {
            Match found{i, {}};
            if (PieceMatcher<Piece>(e.pieces, path, found.params).Match(0, 0)) return found;
            continue;
        }
        if (!e.re) {
            if (path == e.literal) return Match{i, {}};
            continue;
        }
        // The expression engine may recurse once per byte: long paths could
        // exhaust the stack of a small task.
        if (path.size() > kMaxExpressionPath) continue;
        std::match_results<std::string_view::const_iterator> m;
        // The expression must cover the entire path, not just part of it.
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
