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

}  // namespace sonar::model
