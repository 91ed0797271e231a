// Reading credential fields of a secret-store entry.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "backend/internal/secretstore/views.h"

namespace kelpo::notification {

// The trimmed value of the first listed field whose value is not blank, or "".
std::string FirstNonBlank(const secretstore::Values& values, std::initializer_list<std::string_view> fields);

}  // namespace kelpo::notification
