#include "keelkit/plist/plist.h"

#include <algorithm>
#include <cstdint>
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

// XML: the nesting of <array> and <dict> elements. Comments, CDATA sections,
// processing instructions and declarations are passed over; a quoted
// attribute value may hold ">".
keelkit::Error checkXml(std::string_view s) {
    std::size_t depth = 0;
    std::size_t i = 0;
    auto skipTo = [&](std::size_t from, std::string_view end) {
        auto at = s.find(end, from);
        return at == std::string_view::npos ? s.size() : at + end.size();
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
        if (rest.starts_with("<!")) {
            i = skipTo(i + 2, ">");
            continue;
        }
        bool closing = rest.size() > 1 && rest[1] == '/';
        std::size_t nameStart = i + (closing ? 2 : 1);
        std::size_t end = nameStart;
        char quote = 0;
        for (; end < s.size(); ++end) {
            char c = s[end];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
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

}  // namespace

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
    return {std::move(root), nullptr};
}

}  // namespace keelkit::plist
