#include "keelkit/plist/plist.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "keelkit/exception/exception.h"

namespace keelkit::plist {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

keelkit::Error tooDeep() {
    return keelkit::Errorf("property list nested deeper than %d levels",
                           static_cast<long long>(kMaxPlistDepth));
}

// XML: the nesting of <array> and <dict> elements, read as the library reads
// it. Comments, CDATA sections, processing instructions and declarations are
// passed over, a document type with an internal subset up to "]>"; inside a
// tag and a subset only double quotes quote (a single quote is text to the
// library, so it must not hide tags from this check).
keelkit::Error checkXml(std::string_view s) {
    std::size_t depth = 0;
    std::size_t i = 0;
    auto skipTo = [&](std::size_t from, std::string_view end) {
        auto at = s.find(end, from);
        return at == std::string_view::npos ? s.size() : at + end.size();
    };
    auto skipQuotedTo = [&](std::size_t from, std::string_view end) {
        bool quoted = false;
        for (std::size_t k = from; k < s.size(); ++k) {
            if (s[k] == '"') {
                quoted = !quoted;
            } else if (!quoted && s.substr(k).starts_with(end)) {
                return k + end.size();
            }
        }
        return s.size();
    };
    while ((i = s.find('<', i)) != std::string_view::npos) {
        std::string_view rest = s.substr(i);
        if (rest.starts_with("<!--")) {
            i = skipTo(i + 4, "-->");
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            i = skipTo(i + 9, "]]>");
            continue;
        }
        if (rest.starts_with("<?")) {
            i = skipTo(i + 2, "?>");
            continue;
        }
        if (rest.starts_with("<!DOCTYPE")) {
            auto open = s.find_first_of("[>", i + 9);
            if (open != std::string_view::npos && s[open] == '[') {
                i = skipQuotedTo(open + 1, "]>");
            } else {
                i = open == std::string_view::npos ? s.size() : open + 1;
            }
            continue;
        }
        if (rest.starts_with("<!")) {
            i = skipTo(i + 2, ">");
            continue;
        }
        bool closing = rest.size() > 1 && rest[1] == '/';
        std::size_t nameStart = i + (closing ? 2 : 1);
        std::size_t end = nameStart;
        bool quoted = false;
        for (; end < s.size(); ++end) {
            char c = s[end];
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && c == '>') {
                break;
            }
        }
        if (end >= s.size()) return nullptr;  // unterminated tag: not a property list
        std::string_view tag = s.substr(nameStart, end - nameStart);
        bool selfClosing = !tag.empty() && tag.back() == '/';
        std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
        if (name == "array" || name == "dict") {
            if (closing) {
                if (depth > 0) --depth;
            } else if (!selfClosing && ++depth > kMaxPlistDepth) {
                return tooDeep();
            }
        }
        i = end + 1;
    }
    return nullptr;
}

std::uint64_t readBigEndian(std::string_view s, std::size_t at, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < size; ++k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
    return v;
}

// Binary: every container reachable from the top object is walked once
// (without recursion); nesting, loops and the unfolded node count are checked.
class BinaryShape {
  public:
    explicit BinaryShape(std::string_view s) : s_(s) {}

    keelkit::Error Check() {
        if (s_.size() < kBinaryMagic.size() + kTrailerSize) return bad("too short");
        std::size_t t = s_.size() - kTrailerSize;
        offsetSize_ = static_cast<unsigned char>(s_[t + 6]);
        refSize_ = static_cast<unsigned char>(s_[t + 7]);
        std::uint64_t count = readBigEndian(s_, t + 8, 8);
        std::uint64_t top = readBigEndian(s_, t + 16, 8);
        tableAt_ = readBigEndian(s_, t + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return bad("integer sizes");
        if (count == 0 || top >= count) return bad("object count");
        if (count > kMaxPlistNodes) return bad("too many objects");
        if (tableAt_ < kBinaryMagic.size() || tableAt_ > t ||
            count > (t - tableAt_) / offsetSize_) {
            return bad("offset table");
        }
        count_ = count;
        state_.assign(count_, 0);
        depth_.assign(count_, 0);
        nodes_.assign(count_, 0);
        return walk(top);
    }

  private:
    struct Frame {
        std::uint64_t obj;
        std::size_t refsAt;
        std::uint64_t refs;
        std::uint64_t next = 0;
        std::size_t maxChildDepth = 0;
        std::uint64_t nodes = 1;
    };

    keelkit::Error bad(const char* what) const {
        return keelkit::Errorf("binary property list: bad %s", what);
    }

    // The object's container header: false for an object that holds no
    // references. Sets the error for a malformed one.
    bool container(std::uint64_t obj, Frame& f, keelkit::Error& err) const {
        std::uint64_t at =
            readBigEndian(s_, static_cast<std::size_t>(tableAt_ + obj * offsetSize_), offsetSize_);
        if (at < kBinaryMagic.size() || at >= tableAt_) {
            err = bad("object offset");
            return false;
        }
        auto marker = static_cast<unsigned char>(s_[at]);
        unsigned type = marker >> 4;
        if (type != 0xA && type != 0xC && type != 0xD) return false;
        std::uint64_t n = marker & 0x0F;
        std::size_t pos = static_cast<std::size_t>(at) + 1;
        if (n == 0x0F) {
            if (pos >= tableAt_) {
                err = bad("container size");
                return false;
            }
            auto intMarker = static_cast<unsigned char>(s_[pos]);
            std::size_t width = std::size_t{1} << (intMarker & 0x0F);
            if ((intMarker >> 4) != 0x1 || width > 8 || pos + 1 + width > tableAt_) {
                err = bad("container size");
                return false;
            }
            n = readBigEndian(s_, pos + 1, width);
            pos += 1 + width;
        }
        std::uint64_t per = type == 0xD ? 2 : 1;
        std::uint64_t room = (tableAt_ - pos) / refSize_;
        if (n > room / per) {
            err = bad("container size");
            return false;
        }
        f.obj = obj;
        f.refsAt = pos;
        f.refs = n * per;
        return true;
    }

    keelkit::Error walk(std::uint64_t top) {
        std::vector<Frame> stack;
        keelkit::Error err;
        Frame first{};
        if (!container(top, first, err)) return err;
        state_[top] = 1;
        stack.push_back(first);
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next < f.refs) {
                std::uint64_t child = readBigEndian(
                    s_, f.refsAt + static_cast<std::size_t>(f.next) * refSize_, refSize_);
                ++f.next;
                if (child >= count_) return bad("object reference");
                if (state_[child] == 1)
                    return keelkit::exception::New("property list refers to itself");
                if (state_[child] == 2) {
                    // A shared object unfolds again below this one.
                    if (stack.size() + depth_[child] > kMaxPlistDepth) return tooDeep();
                    if (auto e = add(f, depth_[child], nodes_[child])) return e;
                    continue;
                }
                Frame next{};
                if (!container(child, next, err)) {
                    if (err) return err;
                    state_[child] = 2;
                    depth_[child] = 0;
                    nodes_[child] = 1;
                    if (auto e = add(f, 0, 1)) return e;
                    continue;
                }
                if (stack.size() >= kMaxPlistDepth) return tooDeep();
                state_[child] = 1;
                stack.push_back(next);
                continue;
            }
            Frame done = f;
            stack.pop_back();
            state_[done.obj] = 2;
            depth_[done.obj] = static_cast<std::uint16_t>(done.maxChildDepth + 1);
            nodes_[done.obj] = static_cast<std::uint32_t>(done.nodes);
            if (!stack.empty()) {
                if (auto e = add(stack.back(), depth_[done.obj], nodes_[done.obj])) return e;
            }
        }
        return nullptr;
    }

    keelkit::Error add(Frame& parent, std::size_t childDepth, std::uint64_t childNodes) const {
        parent.maxChildDepth = std::max(parent.maxChildDepth, childDepth);
        parent.nodes += childNodes;
        if (parent.nodes > kMaxPlistNodes) {
            return keelkit::Errorf("property list unfolds to more than %d objects",
                                   static_cast<long long>(kMaxPlistNodes));
        }
        return nullptr;
    }

    std::string_view s_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t tableAt_ = 0;
    std::vector<std::uint8_t> state_;   // 0 unseen, 1 being walked, 2 done
    std::vector<std::uint16_t> depth_;  // container levels at and below the object
    std::vector<std::uint32_t> nodes_;  // the object unfolded
};

bool isContainer(plist_t node) {
    plist_type type = plist_get_node_type(node);
    return type == PLIST_ARRAY || type == PLIST_DICT;
}

// The children of an array or a dictionary, one after the other.
class Children {
  public:
    explicit Children(plist_t node) : node_(node), type_(plist_get_node_type(node)) {}
    ~Children() { std::free(iter_); }  // the library allocates iterators with malloc
    Children(Children&& other) noexcept
        : node_(other.node_), type_(other.type_), index_(other.index_), iter_(other.iter_) {
        other.iter_ = nullptr;
    }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    Children& operator=(Children&&) = delete;

    // The next child; nullptr after the last.
    plist_t Next() {
        if (type_ == PLIST_ARRAY) {
            return index_ < plist_array_get_size(node_) ? plist_array_get_item(node_, index_++)
                                                        : nullptr;
        }
        if (type_ != PLIST_DICT) return nullptr;
        if (iter_ == nullptr) plist_dict_new_iter(node_, &iter_);
        if (iter_ == nullptr) return nullptr;
        // No key asked for: the library aborts when it copies a key that
        // holds a NUL byte.
        plist_t value = nullptr;
        plist_dict_next_item(node_, iter_, nullptr, &value);
        return value;
    }

  private:
    plist_t node_;
    plist_type type_;
    uint32_t index_ = 0;
    plist_dict_iter iter_ = nullptr;
};

// Levels of containers in a tree, counted without recursion (the root
// container is level 1). Counting stops past `limit`.
std::size_t treeDepth(plist_t root, std::size_t limit) {
    if (root == nullptr || !isContainer(root)) return 0;
    std::vector<Children> stack;
    stack.emplace_back(root);
    std::size_t deepest = 1;
    while (!stack.empty()) {
        plist_t child = stack.back().Next();
        if (child == nullptr) {
            stack.pop_back();
            continue;
        }
        if (!isContainer(child)) continue;
        stack.emplace_back(child);
        deepest = std::max(deepest, stack.size());
        if (deepest > limit) return deepest;
    }
    return deepest;
}

// The library frees a tree recursively, one call per level: this deep a tree
// is freed on the caller's stack, a deeper one on a thread whose stack fits
// it (a tree that deep takes far more memory itself). When no such thread can
// be started the tree is left: a leak, never a crash.
constexpr std::size_t kFreeOnCallerStack = 2048;
constexpr std::size_t kStackBytesPerLevel = 512;

void* freeOnThread(void* tree) {
    plist_free(static_cast<plist_t>(tree));
    return nullptr;
}

}  // namespace

void FreeTree(plist_t tree) {
    if (tree == nullptr) return;
    std::size_t depth = treeDepth(tree, SIZE_MAX);
    if (depth <= kFreeOnCallerStack) {
        plist_free(tree);
        return;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    std::size_t stack = (depth + kFreeOnCallerStack) * kStackBytesPerLevel;
    pthread_t thread;
    if (pthread_attr_setstacksize(&attr, stack) == 0 &&
        pthread_create(&thread, &attr, &freeOnThread, tree) == 0) {
        pthread_join(thread, nullptr);
    }
    pthread_attr_destroy(&attr);
}

bool StringValue(plist_t node, std::string& out) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return false;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    out.assign(text != nullptr ? text : "", text != nullptr ? static_cast<std::size_t>(length) : 0);
    return true;
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "<date>[-]Y...Y-MM-DDTHH:MM:SSZ</date>" in the library's XML form of the node.
std::optional<std::int64_t> dateSecondsFromXml(plist_t node) {
    char* xmlText = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xmlText, &length);
    if (xmlText == nullptr) return std::nullopt;
    std::string text(xmlText, length);
    plist_to_xml_free(xmlText);
    auto start = text.find("<date>");
    auto end = text.find("</date>");
    if (start == std::string::npos || end == std::string::npos || end < start) return std::nullopt;
    std::string_view v(text.data() + start + 6, end - start - 6);
    bool negative = !v.empty() && v.front() == '-';
    if (negative) v.remove_prefix(1);
    auto dash = v.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 12) return std::nullopt;
    std::int64_t year = 0;
    for (char c : v.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        year = year * 10 + (c - '0');
    }
    if (negative) year = -year;
    std::string_view rest = v.substr(dash);  // "-MM-DDTHH:MM:SSZ"
    static constexpr std::string_view shape = "-dd-ddTdd:dd:ddZ";
    if (rest.size() != shape.size()) return std::nullopt;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == 'd' ? (rest[k] < '0' || rest[k] > '9') : rest[k] != shape[k])
            return std::nullopt;
    }
    auto num = [&](std::size_t at) { return (rest[at] - '0') * 10 + (rest[at + 1] - '0'); };
    int month = num(1);
    int day = num(4);
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    std::int64_t days =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return days * 86400 + num(7) * 3600 + num(10) * 60 + num(13);
}

}  // namespace

std::optional<Date> DateValue(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
    int32_t sec = 0;
    int32_t usec = 0;
    plist_get_date_val(node, &sec, &usec);
    constexpr std::int64_t kSince1970 = 978307200;  // list dates count from 2001-01-01
    Date date{kSince1970 + sec, usec};
    // The library's getter gives 32-bit seconds: a date outside them comes
    // back clamped, so it is read from the library's own text of it.
    if (sec == INT32_MIN || sec == INT32_MAX) {
        auto full = dateSecondsFromXml(node);
        if (!full) return std::nullopt;
        date.unixSeconds = *full;
    }
    return date;
}

keelkit::Error CheckPlistShape(std::string_view data) {
    if (data.starts_with(kBinaryMagic)) return BinaryShape(data).Check();
    return checkXml(data);
}

keelkit::Result<PlistPtr> ParsePlist(std::string_view data) {
    if (data.empty()) return {nullptr, keelkit::exception::New("plist: empty property list")};
    if (data.size() > UINT32_MAX) {
        return {nullptr, keelkit::exception::New("plist: property list too large")};
    }
    if (auto err = CheckPlistShape(data)) return {nullptr, keelkit::Errorf("plist: %w", err)};
    plist_t raw = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
    PlistPtr root(raw);
    if (!root) return {nullptr, keelkit::exception::New("plist: invalid property list")};
    // The shape check reads the text as the library does; the tree the library
    // built is what counts, so its depth is checked too.
    if (treeDepth(root.get(), kMaxPlistDepth) > kMaxPlistDepth)
        return {nullptr, keelkit::Errorf("plist: %w", tooDeep())};
    return {std::move(root), nullptr};
}

}  // namespace keelkit::plist
