// Property lists (XML or binary) read from other programs and from the
// receipt: checked for a sane shape before the property-list library sees
// them, since the library recurses once per nesting level and copies every
// shared object of a binary list anew.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "keelkit/exception/error.h"

namespace keelkit::plist {

struct PlistDeleter {
    void operator()(plist_t p) const {
        if (p != nullptr) plist_free(p);
    }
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
// of the wrong shape and data that is not a property list).
keelkit::Result<PlistPtr> ParsePlist(std::string_view data);

}  // namespace keelkit::plist
