// Name rules of certificates. They differ from the domain rules of managed
// domains: numeric labels (and so IPv4 text) pass, and no TLD rule applies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/status.h"

namespace kelpo::certificate {

// Expects lowercase input; one leading "*." is allowed.
bool ValidDomain(std::string_view name);
// Trimmed, one trailing "." dropped, lowercased, empty skipped, checked,
// de-duplicated and sorted by byte value.
core::Result<std::vector<std::string>> NormalizeDomains(const std::vector<std::string>& names);
// As NormalizeDomains, but order-preserving and with IP literals allowed.
core::Result<std::vector<std::string>> NormalizeValidationNames(const std::vector<std::string>& names);

// The host name tested for an expected name: a wildcard "*.rest" is probed
// with a concrete left-most label.
std::string MatchProbe(const std::string& name);

}  // namespace kelpo::certificate
