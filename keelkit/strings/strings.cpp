/*
 * Changes case, trims and replaces text byte by byte, with small ASCII helpers behind the public
 * functions. TrimSpace narrows the caller's view and copies nothing, so the text behind it must
 * outlive the result; the other text results are strings of their own.
 */
#include "keelkit/strings/strings.h"

namespace keelkit::strings {
namespace {

// Locale-free on purpose: std::tolower would follow a locale set by a library.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = LowerASCII(c);
    return out;
}

std::string ToUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = UpperASCII(c);
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
    }
    return true;
}

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    // An empty `from` matches at every position, so the loop below would never end.
    if (from.empty()) return s;
    std::size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
        s.replace(at, from.size(), to);
        // Steps over the inserted text: "aaa" with "a" to "aa" moves through 0, 2, 4 and 6.
        at += to.size();
    }
    return s;
}

}  // namespace keelkit::strings
