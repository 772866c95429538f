// Process-wide values of sonar-version-probe and small shared rules.
#pragma once

#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace sonar::model {

inline constexpr std::string_view kDefaultProductType = "Velmora";

// The product type of the request being served ("Velmora" until a request
// names another one in its "Product-Type" header).
std::string ProductType();
void SetProductType(std::string productType);

// The first three "."-separated parts of `version` joined by "." (all of them
// when there are three or fewer): 1.2.3.4 -> 1.2.3, 1.2 -> 1.2, "" -> "".
std::string GetSemanticVersion(std::string_view version);

// An error when what stands at `path` (links followed) is neither a regular
// file nor a folder: a FIFO or a device would block a reader or never end. A
// path where nothing stands passes; the reader reports that in its own words.
keelkit::Error RefuseSpecialFile(const std::string& path);

}  // namespace sonar::model
