// URL query parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpo::httpapi {

// The first value of `name` in a raw query ("a=1&b=2"), percent-decoded
// ("+" is a space); "" when absent or malformed.
std::string QueryValue(std::string_view raw_query, std::string_view name);
// The same, but absent when the query does not name the parameter at all.
std::optional<std::string> QueryParam(std::string_view raw_query, std::string_view name);

// The "limit" parameter of a list: 50 when absent, 0 when not an integer (the
// repositories replace a limit outside their range by their default).
int ListLimit(std::string_view raw_query);

}  // namespace kelpo::httpapi
