#include "keelkit/json/source.h"

#include <cstdint>
#include <vector>

#include "keelkit/json/json.h"

namespace keelkit::json::detail {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

thread_local SourceScope* tInnermost = nullptr;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a token beginning with `c` can be the text of `v`.
bool Fits(char c, const Value& v) {
    switch (c) {
        case '{':
            return v.is_object();
        case '[':
            return v.is_array();
        case '"':
            return v.is_string();
        case 't':
        case 'f':
            return v.is_boolean();
        case 'n':
            return v.is_null();
        default:
            return (c == '-' || (c >= '0' && c <= '9')) && v.is_number();
    }
}

// The end (one past the closing quote) of the string token at t[i], or kNone.
std::size_t StringEnd(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') {
            ++i;
        } else if (t[i] == '"') {
            return i + 1;
        }
    }
    return kNone;
}

// The end of the number or literal token at t[i].
std::size_t BareEnd(std::string_view t, std::size_t i) {
    while (i < t.size()) {
        char c = t[i];
        if (IsWhite(c) || c == ',' || c == ':' || c == ']' || c == '}' || c == '[' || c == '{' ||
            c == '"')
            break;
        ++i;
    }
    return i;
}

bool Hex4(std::string_view s, std::size_t i, std::uint32_t& out) {
    if (i + 4 > s.size()) return false;
    out = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        char c = s[k];
        std::uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        out = out << 4 | d;
    }
    return true;
}

void AppendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text a string token (quotes included) stands for; false when the token
// is not a valid JSON string.
bool Unquote(std::string_view token, std::string& out) {
    out.clear();
    if (token.size() < 2) return false;
    std::string_view s = token.substr(1, token.size() - 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i >= s.size()) return false;
        switch (s[i]) {
            case '"':
            case '\\':
            case '/':
                out += s[i];
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!Hex4(s, i + 1, cp)) return false;
                i += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (i + 2 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u' ||
                        !Hex4(s, i + 3, low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUTF8(out, cp);
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// `text` without white space outside strings.
std::string Compact(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            std::size_t end = StringEnd(text, i);
            if (end == kNone) end = text.size();
            out.append(text.substr(i, end - i));
            i = end;
        } else {
            if (!IsWhite(c)) out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace

SourceScope::SourceScope(std::string_view text, const Value& root)
    : text_(text), root_(&root), outer_(tInnermost) {
    tInnermost = this;
}

SourceScope::~SourceScope() { tInnermost = outer_; }

bool SourceScope::Find(const Value& v, std::string& out) {
    for (SourceScope* s = tInnermost; s != nullptr; s = s->outer_) {
        if (!s->built_) s->Build();
        auto it = s->spans_.find(&v);
        if (it == s->spans_.end()) continue;
        std::string_view token =
            s->text_.substr(it->second.begin, it->second.end - it->second.begin);
        if (token.empty() || !Fits(token[0], v)) continue;
        out = Compact(token);
        return true;
    }
    return false;
}

// The text is the one the tree was parsed from, so they agree; should they
// not, nothing is noted and readers fall back to the parsed values. A key that
// appears twice in an object: the parsed object holds the last value at the
// place of the first key; walking every occurrence in order leaves the last
// one's positions in place.
void SourceScope::Build() {
    built_ = true;
    struct Frame {
        const Value* v;     // null: not in the tree (walked over only)
        std::size_t begin;  // of the opening bracket
        std::size_t next;   // member or element that comes next
        bool object;
    };
    std::vector<Frame> stack;
    std::string key;
    const std::string_view t = text_;
    std::size_t i = 0;
    const Value* target = root_;
    auto skip = [&] {
        while (i < t.size() && IsWhite(t[i])) ++i;
    };
    // Reads the key of the next member of the object at the top, up to its
    // colon, and finds the member's value in the tree.
    auto member = [&]() -> bool {
        Frame& f = stack.back();
        skip();
        if (i >= t.size() || t[i] != '"') return false;
        std::size_t end = StringEnd(t, i);
        if (end == kNone) return false;
        target = nullptr;
        if (f.v != nullptr) {
            if (!Unquote(t.substr(i, end - i), key)) return false;
            const auto& members = f.v->get_ref<const Value::object_t&>();
            auto at = f.next < members.size()
                          ? members.begin() + static_cast<std::ptrdiff_t>(f.next)
                          : members.end();
            if (at != members.end() && at->first == key) {
                target = &at->second;
                ++f.next;
            } else if (auto it = members.find(key); it != members.end()) {
                target = &it->second;
            }
        }
        i = end;
        skip();
        if (i >= t.size() || t[i] != ':') return false;
        ++i;
        return true;
    };
    auto element = [&] {
        Frame& f = stack.back();
        target = nullptr;
        if (f.v != nullptr) {
            const auto& elements = f.v->get_ref<const Value::array_t&>();
            if (f.next < elements.size()) target = &elements[f.next];
        }
        ++f.next;
    };
    auto fail = [&] { spans_.clear(); };

    if (t.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // byte-order mark, as the parser allows
    for (;;) {
        // A value (for `target`, when not null) begins here.
        skip();
        if (i >= t.size()) return fail();
        const char c = t[i];
        if (target != nullptr && !Fits(c, *target)) target = nullptr;
        if (c == '{' || c == '[') {
            if (stack.size() > static_cast<std::size_t>(kMaxDepth)) return fail();
            stack.push_back(Frame{target, i, 0, c == '{'});
            ++i;
            skip();
            if (i < t.size() && t[i] != (c == '{' ? '}' : ']')) {
                if (c == '{') {
                    if (!member()) return fail();
                } else {
                    element();
                }
                continue;
            }
            // Empty: closed below.
        } else {
            std::size_t end = c == '"' ? StringEnd(t, i) : BareEnd(t, i);
            if (end == kNone || end == i) return fail();
            if (target != nullptr) spans_[target] = Span{i, end};
            i = end;
        }
        // After a value: close what ends here, then go to the next member or
        // element; the document ends with its outermost value.
        for (;;) {
            if (stack.empty()) return;
            skip();
            if (i >= t.size()) return fail();
            Frame& f = stack.back();
            if (t[i] == ',') {
                ++i;
                if (f.object) {
                    if (!member()) return fail();
                } else {
                    element();
                }
                break;
            }
            if (t[i] != (f.object ? '}' : ']')) return fail();
            ++i;
            if (f.v != nullptr) spans_[f.v] = Span{f.begin, i};
            stack.pop_back();
        }
    }
}

}  // namespace keelkit::json::detail
