// A domain's JSON written straight into text: the same bytes as dumping the
// JSON value of the record (keys in order, WriteJSON's settings), without
// building that value, for lists of thousands of rows.
#pragma once

#include <string>
#include <vector>

#include "backend/internal/domain/domain.h"

namespace kelpo::httpapi {

// Appends the domain's object; with `servers` it also carries "servers".
void AppendDomainJSON(std::string* out, const domain::Domain& d, const std::vector<std::string>* servers = nullptr);

}  // namespace kelpo::httpapi
