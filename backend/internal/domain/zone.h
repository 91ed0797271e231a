// The DNS zone a certificate name most likely lives in, without asking DNS:
// used to keep two challenges of one zone from running at the same time.
#pragma once

#include <string>
#include <string_view>

namespace kelpo::domain {

// The registrable part of a name: its last two labels, or three under a
// country code's common second level ("example.com.cn", "example.co.uk").
// A leading "*." is ignored; the result is lower case.
std::string ZoneOf(std::string_view name);

}  // namespace kelpo::domain
