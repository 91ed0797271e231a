// application/x-www-form-urlencoded bodies.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::httpapi {

// Field name → its first value.
using Form = std::map<std::string, std::string>;

// Pairs separated by "&", "+" read as a space, percent escapes decoded; the
// first value of a repeated name wins. A malformed escape refuses the body.
core::Result<Form> ParseForm(std::string_view body);

}  // namespace kelpo::httpapi
