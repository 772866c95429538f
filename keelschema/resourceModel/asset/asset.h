// Asset records shared by the registration data.
#pragma once

#include <string>

namespace keelschema::asset {

// A tag attached to an endpoint when it registers (plain text in JSON).
using Tag = std::string;

}  // namespace keelschema::asset
