// Property lists (XML or binary) read from other programs and from the
// receipt: checked for a sane shape before the property-list library sees
// them, since the library recurses once per nesting level and copies every
// shared object of a binary list anew.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace keelkit::plist {

// Frees a tree however deep it is (the library frees recursively, one call
// per level, which a deep enough tree would take past the end of the stack).
void FreeTree(plist_t tree);

struct PlistDeleter {
    void operator()(plist_t p) const { FreeTree(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Containers nested deeper than this are refused.
inline constexpr std::size_t kMaxPlistDepth = 256;
// A binary list whose objects, with every shared reference counted each time
// it is used, exceed this many nodes is refused.
inline constexpr std::size_t kMaxPlistNodes = 4u << 20;

// Refuses data that the library could not read safely: containers nested
// deeper than kMaxPlistDepth and, in binary form, references that loop or
// unfold to more than kMaxPlistNodes nodes. Anything else (including data
// that is not a property list at all) passes; the library judges it.
keelkit::Error CheckPlistShape(std::string_view data);

// Reads a property list in XML or binary form (an error for empty data, data
// of the wrong shape and data that is not a property list). The tree read is
// checked again: containers nested deeper than kMaxPlistDepth are refused
// whatever the text looked like.
keelkit::Result<PlistPtr> ParsePlist(std::string_view data);

// The text of a string node, read by pointer and length: a NUL inside is
// kept (the library's own getter aborts on it). False when the node is not a
// string.
bool StringValue(plist_t node, std::string& out);

// A date: seconds since 1970-01-01 UTC and microseconds.
struct Date {
    std::int64_t unixSeconds = 0;
    std::int32_t microseconds = 0;
};

// The date of a date node over the whole range a list can hold (the
// library's own getter is limited to 32-bit seconds from 2001). Nothing when
// the node is not a date.
std::optional<Date> DateValue(plist_t node);

}  // namespace keelkit::plist
